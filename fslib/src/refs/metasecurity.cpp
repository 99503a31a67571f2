// Security descriptors of the ReFS v3 volume: rows keyed (id, hash), ids
// unique per hash, a 128-bucket cache, and the two built-in descriptors.
#include <cstring>
#include "api/byteorder.h"
#include "fslib/fsutil.h"
#include "fslib/refscursor.h"
#include "fslib/refsmeta.h"
#include "fslib/refsstatus.h"
#include "fslib/refsplainrows.h"

namespace VORN {

namespace {

constexpr uint32_t kEntryKind = 3;
// Stored lengths count these 12 bytes as well: a descriptor of 88 bytes has length 100 in its row
// and in its cache entry.
constexpr uint32_t kRowHeader = 12;   // hash, id, length

// These are the well-known SIDs S-1-3-0 and S-1-5-32-545.
constexpr SecuritySid kCreatorOwner{3, 1, {0}};
constexpr SecuritySid kUsers{5, 2, {32, 545}};

// Owned by the administrators, group SYSTEM.
template <uint32_t N>
struct Builtin {
    // Must stay declared before length. Members are initialised in declaration order, and the
    // initialiser of length fills this array; the other way round, the zeroing would wipe the
    // finished descriptor.
    uint8_t bytes[256]{};
    uint32_t length = 0;
    explicit Builtin(const SecurityAce (&aces)[N])
        : length(PutSelfRelativeDescriptor(bytes, aces, N, 0, kSidAdministrators, kSidSystem)) {}
};

// The entry count is repeated as the template argument in RefsRootDescriptor, and the two must
// agree or the constructor does not compile.
constexpr SecurityAce kRootAces[] = {
    {0x1F01FF, &kSidAdministrators, 0x3}, {0x1F01FF, &kSidSystem, 0x3}, {0x10000000, &kCreatorOwner, 0xB},
    {0x1200A9, &kUsers, 0x3},          {0x4, &kUsers, 0x2},       {0x2, &kUsers, 0x3},
    {0x1200A9, &kSidEveryone, 0x3},
};
constexpr SecurityAce kMetadataAces[] = {{0x1F01FF, &kSidSystem, 0}, {0x1F01FF, &kSidAdministrators, 0}};

// The key holds id, then hash, while the row's value starts with hash, then id. Id 2 with hash
// 0x11223344 gives the bytes 02 00 00 00 44 33 22 11.
void PutKey(uint8_t key[8], uint32_t id, uint32_t hash) {
    api::PutLe32(key, id);
    api::PutLe32(key + 4, hash);
}

} // namespace

const uint8_t* RefsRootDescriptor(uint32_t* length) {
    // Built on the first call and kept until the program ends, so callers share the bytes and must
    // not free them.
    static const Builtin<7> root(kRootAces);
    *length = root.length;
    return root.bytes;
}

const uint8_t* RefsMetadataDescriptor(uint32_t* length) {
    static const Builtin<2> metadata(kMetadataAces);
    *length = metadata.length;
    return metadata.bytes;
}

// The parsed descriptor points into the value and lives no longer than it does. Value bytes past
// the stored length are ignored.
api::status_t RefsParseSecurityRow(const uint8_t* key, uint32_t keyLength, const uint8_t* value, uint32_t valueLength,
                                   RefsSecurityRow* out) {
    if (keyLength < 8 || valueLength < kRowHeader) return REFS_DISK_CORRUPT;
    const uint32_t hash = api::GetLe32(value), id = api::GetLe32(value + 4), length = api::GetLe32(value + 8);
    // The lower bound lets ReadDescriptorRow subtract the header without wrapping; the upper one
    // keeps the descriptor inside the value.
    if (length < kRowHeader || length > valueLength) return REFS_DISK_CORRUPT;
    // Id and hash are stored in both key and value, and a row whose two copies differ is refused.
    if (id != api::GetLe32(key) || hash != api::GetLe32(key + 4)) return REFS_DISK_CORRUPT;
    *out = {hash, id, length, value + kRowHeader};
    return api::OK;
}

CRefsSecurity::~CRefsSecurity() {
    for (RefsSecurityEntry*& e : m_buckets)
        if (e) {
            // Drops the cache's own reference; an entry that a caller still holds stays allocated.
            Release(e);
            e = nullptr;
        }
}

// Entry and descriptor share one allocation, so a single Free releases both. The initial reference
// belongs to the caller.
RefsSecurityEntry* CRefsSecurity::NewEntry(const uint8_t* descriptor, uint32_t length, uint32_t hash, uint32_t id) {
    auto* e = static_cast<RefsSecurityEntry*>(m_memMgr->Alloc(sizeof(RefsSecurityEntry) + length, 0));
    if (!e) return nullptr;
    *e = {1, kEntryKind, hash, id, length + kRowHeader};
    if (length) m_memMgr->Memcpy(e + 1, descriptor, length);
    return e;
}

void CRefsSecurity::Release(RefsSecurityEntry* entry) {
    if (entry && --entry->refs == 0) m_memMgr->Free(entry);
}

void CRefsSecurity::PutInBucket(RefsSecurityEntry* entry) {
    // The mask picks the bucket from the low bits of the hash, which needs a power of two: with
    // 128 buckets, hash 0x1234 goes to bucket 0x34. A bucket holds one entry, and a newcomer
    // displaces it.
    RefsSecurityEntry*& slot = m_buckets[entry->hash & (REFS_SECURITY_BUCKETS - 1)];
    if (slot == entry) return;
    Release(slot);
    slot = entry;
    // The cache counts its own reference beside the caller's, so a new entry goes from 1 to 2.
    ++entry->refs;
}

// The row count and largest id are complete only when the result is REFS_NO_SUCH_DESCRIPTOR,
// because a match ends the walk early.
api::status_t CRefsSecurity::FindDescriptorRow(CmsTrCtx* tr, const uint8_t* descriptor, uint32_t length,
                                               uint32_t hash, uint32_t* id, uint32_t* rowsOfHash, uint32_t* largestId) {
    *rowsOfHash = 0;
    if (largestId) *largestId = 0;
    // Rows are ordered by hash, then id: walk from (0, hash) while the hash
    // holds. The hash is compared here on the key without its header (the
    // long-matching cursor would see the header's words).
    CmsMatchAllCursor cursor(tr->MemoryManager());
    uint8_t start[8];
    PutKey(start, 0, hash);
    cursor.start = {8, start};
    CmsRowBuffer out(tr->MemoryManager());
    api::status_t st;
    while ((st = m_table->ReadNext(tr, &cursor, REFS_READ_FORWARD | REFS_READ_CONTINUE, &out, false)) == api::OK) {
        const CmsRow r = out.View();
        RefsSecurityRow row;
        // Leaves the loop with st still OK, which the final return turns into
        // REFS_NO_SUCH_DESCRIPTOR. A key under 8 bytes skips this test and is refused by the
        // parser.
        if (r.keyLength >= 8 && api::GetLe32(r.key + 4) != hash) break;
        st = RefsParseSecurityRow(r.key, r.keyLength, r.value, r.valueLength, &row);
        if (st) return st;
        // The count stops at its maximum instead of wrapping; StoreDescriptor takes that value as
        // a full hash.
        if (*rowsOfHash < 0xFFFFFFFF) ++*rowsOfHash;
        if (largestId && row.id > *largestId) *largestId = row.id;
        if (row.length == length + kRowHeader && std::memcmp(row.descriptor, descriptor, length) == 0) {
            *id = row.id;
            return api::OK;
        }
    }
    return st == api::OK || st == REFS_END_OF_WALK ? REFS_NO_SUCH_DESCRIPTOR : st;
}

api::status_t CRefsSecurity::InsertDescriptorRow(CmsTrCtx* tr, const RefsSecurityEntry* entry) {
    uint8_t key[8];
    PutKey(key, entry->id, entry->hash);
    const uint32_t n = entry->length;
    // entry->length already includes the header, so it is both the size of the value and the
    // length written into it.
    auto* value = static_cast<uint8_t*>(m_memMgr->Alloc(n, 0));
    if (!value) return api::ERR_NOMEMORY;
    api::PutLe32(value, entry->hash);
    api::PutLe32(value + 4, entry->id);
    api::PutLe32(value + 8, n);
    m_memMgr->Memcpy(value + kRowHeader, entry->Descriptor(), entry->DescriptorLength());
    const api::status_t st = RefsInsertPlain(m_table, tr, {8, key, n, value}, REFS_INSERT_REWRITE);
    m_memMgr->Free(value);
    return st == REFS_KEY_EXISTS ? REFS_NAME_COLLISION : st;
}

// Gives the entry the id of an equal stored descriptor, or inserts a row under a new id. Id 0
// means not stored, and new ids start at 1.
api::status_t CRefsSecurity::StoreDescriptor(CmsTrCtx* tr, RefsSecurityEntry* entry) {
    if (!m_table) return REFS_NO_SUCH_DESCRIPTOR;
    uint32_t id = 0, rows = 0, largest = 0;
    api::status_t st =
        FindDescriptorRow(tr, entry->Descriptor(), entry->DescriptorLength(), entry->hash, &id, &rows, &largest);
    if (!st) {
        entry->id = id;
        return api::OK;
    }
    if (st != REFS_NO_SUCH_DESCRIPTOR) return st;
    if (m_readOnly) return REFS_NO_SUCH_DESCRIPTOR;
    if (rows == 0xFFFFFFFF) return REFS_HASH_FULL;
    // One more than the rows of the hash. The walk saw every id of the hash:
    // none above the count leaves that one free. Otherwise a gap left by a
    // damaged or removed row may make it taken: then the next free one.
    id = rows + 1;
    // With ids 1 and 3 there are two rows and the largest id is 3: the first candidate, 3, is
    // taken, and the loop settles on 4.
    if (largest > rows) {
        CmsRowBuffer out(tr->MemoryManager());
        for (;; ++id) {
            uint8_t key[8];
            PutKey(key, id, entry->hash);
            st = m_table->FindRow(tr, {8, key, 0, nullptr}, &out, 0);
            if (st == REFS_NOT_FOUND) break;
            if (st) return st;
            // Tested before the increment, which would wrap to 0, the mark of an entry without a
            // row.
            if (id == 0xFFFFFFFF) return REFS_HASH_FULL;
        }
    }
    entry->id = id;
    st = InsertDescriptorRow(tr, entry);
    // Restores the unstored mark, so the entry does not carry an id that has no row.
    if (st) entry->id = 0;
    return st;
}

api::status_t CRefsSecurity::GetOrAddDescriptor(CmsTrCtx* tr, const uint8_t* descriptor, uint32_t length,
                                                RefsSecurityEntry** out) {
    *out = nullptr;
    const uint32_t hash = NtfsSecurityHash(descriptor, length);
    RefsSecurityEntry* e = m_buckets[hash & (REFS_SECURITY_BUCKETS - 1)];
    // Different hashes share a bucket, and different descriptors can share a hash, so length and
    // bytes are compared too.
    if (e && (e->hash != hash || e->DescriptorLength() != length || std::memcmp(e->Descriptor(), descriptor, length)))
        e = nullptr;
    // The caller gets a reference of its own and must release it; a new entry is born with it.
    if (e) ++e->refs;
    else if (!(e = NewEntry(descriptor, length, hash, 0))) return api::ERR_NOMEMORY;
    if (e->id == 0) {
        const api::status_t st = StoreDescriptor(tr, e);
        if (st) {
            Release(e);
            return st;
        }
        PutInBucket(e);
    }
    *out = e;
    return api::OK;
}

api::status_t CRefsSecurity::ReadDescriptorRow(CmsTrCtx* tr, uint32_t hash, uint32_t id, RefsSecurityEntry** out) {
    uint8_t key[8];
    PutKey(key, id, hash);
    CmsRowBuffer row(tr->MemoryManager());
    api::status_t st = m_table->FindRow(tr, {8, key, 0, nullptr}, &row, 0);
    if (st) return st == REFS_NOT_FOUND ? REFS_NO_SUCH_DESCRIPTOR : st;
    RefsSecurityRow r;
    const CmsRow v = row.View();
    // Parsing against the requested key also checks that the value carries the id and hash that
    // were asked for.
    st = RefsParseSecurityRow(key, 8, v.value, v.valueLength, &r);
    if (st) return st;
    *out = NewEntry(r.descriptor, r.length - kRowHeader, r.hash, r.id);
    return *out ? api::OK : api::ERR_NOMEMORY;
}

api::status_t CRefsSecurity::GetDescriptorById(CmsTrCtx* tr, uint64_t securityId, RefsSecurityEntry** out) {
    *out = nullptr;
    // The low half is the hash and the high half the id: 0x0000000211223344 means hash 0x11223344,
    // id 2.
    const uint32_t hash = static_cast<uint32_t>(securityId), id = static_cast<uint32_t>(securityId >> 32);
    RefsSecurityEntry* cached = m_buckets[hash & (REFS_SECURITY_BUCKETS - 1)];
    if (cached && cached->hash == hash && cached->id == id) {
        ++cached->refs;
        *out = cached;
        return api::OK;
    }
    // Success with a null entry: without a table there is nothing to look up, so callers must test
    // the output as well as the status.
    if (!m_table) return api::OK;
    RefsSecurityEntry* e = nullptr;
    api::status_t st = ReadDescriptorRow(tr, hash, id, &e);
    if (st) {
        // Lack of memory says nothing about the stored descriptor, so it is reported rather than
        // answered with a substitute.
        if (st == api::ERR_NOMEMORY) return st;
        // An unreadable descriptor gives the object the root's, a private
        // entry that is neither cached nor stored.
        uint32_t length = 0;
        const uint8_t* root = RefsRootDescriptor(&length);
        *out = NewEntry(root, length, NtfsSecurityHash(root, length), 0);
        return *out ? api::OK : api::ERR_NOMEMORY;
    }
    // The row holds the same bytes as the cached entry under another id. The cached entry takes
    // over that id, and the second copy is dropped.
    if (cached && cached->hash == hash && cached->DescriptorLength() == e->DescriptorLength() &&
        std::memcmp(cached->Descriptor(), e->Descriptor(), e->DescriptorLength()) == 0) {
        cached->id = e->id;
        Release(e);
        ++cached->refs;
        *out = cached;
        return api::OK;
    }
    PutInBucket(e);
    *out = e;
    return api::OK;
}

} // namespace VORN
