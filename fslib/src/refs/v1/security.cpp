// Security descriptors of the ReFS v1 volume: the rows of the security
// table and the cache in front of them.
#include <cstring>
#include "api/byteorder.h"
#include "api/trace.h"
#include "fslib/fsutil.h"
#include "fslib/refs1cursor.h"
#include "fslib/refs1security.h"
#include "fslib/refsstatus.h"

namespace VORN {

namespace {

// Translates between security descriptors and the hash and id that name them, with a cache of one
// counted entry per hash bucket in front of the table. By descriptor, an entry comes from the
// cache or is made anew, and AssignSecurityId finds an equal row or inserts one. By id, the row is
// read and its entry cached. The cache slot and the caller hold separate references, and the
// caller gives its own back through Release.
constexpr uint32_t kEntryKind = 3;
constexpr uint32_t kRowHeader = 12; // hash, id, length
constexpr uint32_t kSplit = 50;
// A stored value this long cannot take its 12-byte head in a 32-bit length.
constexpr uint32_t kLongestValue = 0xFFFFFFF7;

// The id comes first in the bytes although the table orders by hash first, so comparing raw bytes
// does not give the table's order.
struct SecurityKey {
    SecurityKey(uint32_t id, uint32_t hash) {
        api::PutLe32(bytes, id);
        api::PutLe32(bytes + 4, hash);
    }
    CmsKey1 Key() const { return {8, bytes}; }
    uint8_t bytes[8];
};

bool SameBytes(const RefsSecurityEntry& e, uint32_t hash, const uint8_t* descriptor, uint32_t length) {
    return e.hash == hash && e.DescriptorLength() == length &&
           (length == 0 || std::memcmp(e.Descriptor(), descriptor, length) == 0);
}

} // namespace

CRefsSecurity1::~CRefsSecurity1() {
    for (RefsSecurityEntry*& e : m_slots) {
        Release(e);
        e = nullptr;
    }
}

// The descriptor follows the entry in the same block, and the caller owns the first reference. The
// stored length includes the 12-byte row head, so a descriptor of 100 bytes gives 112.
RefsSecurityEntry* CRefsSecurity1::NewEntry(const uint8_t* descriptor, uint32_t length, uint32_t hash, uint32_t id) {
    if (length > kLongestValue - kRowHeader) return nullptr;
    auto* e = static_cast<RefsSecurityEntry*>(m_memMgr->Alloc(sizeof(RefsSecurityEntry) + length, 0));
    if (!e) return nullptr;
    *e = {1, kEntryKind, hash, id, length + kRowHeader};
    if (length) std::memcpy(e + 1, descriptor, length);
    return e;
}

void CRefsSecurity1::Release(RefsSecurityEntry* entry) {
    if (entry && --entry->refs == 0) m_memMgr->Free(entry);
}

// The slot's previous entry lives on in the nodes still holding it.
void CRefsSecurity1::PutInSlot(RefsSecurityEntry* entry) {
    // The mask reaches all slots only while the number of buckets is a power of two.
    RefsSecurityEntry*& slot = m_slots[entry->hash & (REFS_SECURITY_BUCKETS - 1)];
    // An entry already in its slot has the slot's reference and must not be counted again.
    if (slot == entry) return;
    Release(slot);
    slot = entry;
    ++entry->refs;
}

// Looks for an equal descriptor among the rows of the hash. Without a match, ordinal is one more
// than the number of rows seen and largestId the highest id: ids 1, 2 and 3 give 4 and 3. A match
// ends the walk early, so both then cover just the rows up to it.
api::status_t CRefsSecurity1::FindSecurityRow(CmsTrCtx1* ctx, const RefsSecurityEntry& entry, uint32_t* id,
                                              uint32_t* ordinal, uint32_t* largestId) {
    *ordinal = 1;
    *largestId = 0;
    if (!m_table) return REFS_NO_SUCH_DESCRIPTOR;
    // Keys order by hash, then id: from (0, hash) the rows of the hash come
    // first, and the first other row ends the walk.
    const SecurityKey start(0, entry.hash);
    CmsMatchLongCursor1 cursor(m_memMgr);
    cursor.Retarget(ctx, m_table, start.Key(), nullptr);
    CmsRowBuffer out(m_memMgr);
    api::status_t st;
    while ((st = m_table->ReadNext(ctx, &cursor, REFS1_CURSOR_FORWARD, &out, 0)) == api::OK) {
        const CmsRow& r = out.View();
        RefsSecurityRow row{};
        if ((st = RefsParseSecurityRow(r.key, r.keyLength, r.value, r.valueLength, &row)) != api::OK) break;
        if (*ordinal < 0xFFFFFFFF) ++*ordinal;
        if (row.id > *largestId) *largestId = row.id;
        // Both lengths include the 12-byte head, so equal lengths mean equally long descriptors
        // and the comparison stays within both.
        if (row.length == entry.length &&
            std::memcmp(row.descriptor, entry.Descriptor(), entry.DescriptorLength()) == 0) {
            *id = row.id;
            break;
        }
    }
    cursor.Retarget(ctx, nullptr, {}, nullptr);
    if (st == REFS_END_OF_WALK || st == REFS_NOT_FOUND) return REFS_NO_SUCH_DESCRIPTOR;
    return st;
}

api::status_t CRefsSecurity1::InsertSecurityRow(CmsTrCtx1* ctx, const RefsSecurityEntry& entry) {
    CmsRowBuffer row(m_memMgr);
    // The value is as long as entry.length says: hash, id and length, then the descriptor.
    if (api::status_t st = row.Allocate(8, entry.length, 0, 0)) return st;
    const SecurityKey key(entry.id, entry.hash);
    std::memcpy(row.Key(), key.bytes, 8);
    api::PutLe32(row.Value(), entry.hash);
    api::PutLe32(row.Value() + 4, entry.id);
    api::PutLe32(row.Value() + 8, entry.length);
    if (entry.DescriptorLength()) std::memcpy(row.Value() + kRowHeader, entry.Descriptor(), entry.DescriptorLength());
    const api::status_t st = m_table->InsertRow(ctx, row.View(), kSplit, 0);
    return st == REFS_KEY_EXISTS ? REFS_NAME_COLLISION : st;
}

api::status_t CRefsSecurity1::AssignSecurityId(CmsTrCtx1* ctx, RefsSecurityEntry* entry) {
    uint32_t id = 0, ordinal = 0, largest = 0;
    api::status_t st = FindSecurityRow(ctx, *entry, &id, &ordinal, &largest);
    if (!st) {
        entry->id = id;
        return api::OK;
    }
    // Without a table, or on a read-only volume, the missing descriptor is reported as such;
    // GetSecurityForDescriptor then accepts it with id 0.
    if (st != REFS_NO_SUCH_DESCRIPTOR || !m_table || m_readOnly) return st;
    if (ordinal == 0xFFFFFFFF) return API_ERR(m_log, REFS_HASH_FULL);
    // The ordinal is free unless a row of the hash was lost and left a gap
    // below a larger id: then the next id no row holds.
    id = ordinal;
    // With ids 1 and 3 stored, the ordinal is 3 and the largest id is 3. Id 3 is found taken, so
    // the search moves on and settles on 4.
    if (largest >= ordinal) {
        CmsRowBuffer out(m_memMgr);
        for (;; ++id) {
            const SecurityKey key(id, entry->hash);
            st = m_table->FindRow(ctx, key.Key(), &out, 0);
            if (st == REFS_NOT_FOUND) break;
            if (st) return st;
            if (id == 0xFFFFFFFE) return API_ERR(m_log, REFS_HASH_FULL);
        }
    }
    entry->id = id;
    if ((st = InsertSecurityRow(ctx, *entry)) != api::OK) {
        // An id without a row must not stay in the entry, which may be shared through the cache; 0
        // lets a later call try again.
        entry->id = 0;
        return API_ERR(m_log, st);
    }
    return api::OK;
}

// Either way the caller gets one reference of its own. A new entry has id 0, meaning that no row
// has been assigned.
RefsSecurityEntry* CRefsSecurity1::CachedOrNewEntry(const uint8_t* descriptor, uint32_t length) {
    const uint32_t hash = NtfsSecurityHash(descriptor, length);
    RefsSecurityEntry* e = m_slots[hash & (REFS_SECURITY_BUCKETS - 1)];
    if (e && SameBytes(*e, hash, descriptor, length)) {
        ++e->refs;
        return e;
    }
    return NewEntry(descriptor, length, hash, 0);
}

api::status_t CRefsSecurity1::GetSecurityForDescriptor(CmsTrCtx1* ctx, const uint8_t* descriptor, uint32_t length,
                                                       RefsSecurityEntry** out) {
    if (!out || (length && !descriptor)) return api::ERR_INVALIDARG;
    *out = nullptr;
    RefsSecurityEntry* e = CachedOrNewEntry(descriptor, length);
    if (!e) return api::ERR_NOMEMORY;
    // A cached entry can have id 0 as well, so the row is looked for again on such a hit.
    if (e->id == 0) {
        const api::status_t st = AssignSecurityId(ctx, e);
        // A read-only volume, or one without its table, adds no row: the
        // descriptor keeps id 0.
        if (st && !(st == REFS_NO_SUCH_DESCRIPTOR && (m_readOnly || !m_table))) {
            // Drops the caller's reference; an entry that came from the cache lives on in its
            // slot.
            Release(e);
            return st;
        }
    }
    PutInSlot(e);
    *out = e;
    return api::OK;
}

api::status_t CRefsSecurity1::ReadSecurityRow(CmsTrCtx1* ctx, uint32_t hash, uint32_t id, RefsSecurityEntry** out) {
    *out = nullptr;
    if (!m_table) return REFS_NO_SUCH_DESCRIPTOR;
    const SecurityKey key(id, hash);
    CmsRowBuffer row(m_memMgr);
    api::status_t st = m_table->FindRow(ctx, key.Key(), &row, 0);
    if (st) return st == REFS_NOT_FOUND ? REFS_NO_SUCH_DESCRIPTOR : st;
    const CmsRow& v = row.View();
    // NewEntry refuses longer values with null, which would be reported below as lack of memory.
    if (v.valueLength > kLongestValue) return REFS_DISK_CORRUPT;
    RefsSecurityRow r{};
    if ((st = RefsParseSecurityRow(key.bytes, 8, v.value, v.valueLength, &r)) != api::OK) return st;
    *out = NewEntry(r.descriptor, r.length - kRowHeader, r.hash, r.id);
    return *out ? api::OK : api::ERR_NOMEMORY;
}

api::status_t CRefsSecurity1::GetSecurityById(CmsTrCtx1* ctx, uint32_t hash, uint32_t id, RefsSecurityEntry** out) {
    if (!out) return api::ERR_INVALIDARG;
    *out = nullptr;
    RefsSecurityEntry* cached = m_slots[hash & (REFS_SECURITY_BUCKETS - 1)];
    if (cached && cached->hash == hash && cached->id == id) {
        ++cached->refs;
        *out = cached;
        return api::OK;
    }
    // Succeeds with out left null, so callers must test the entry as well as the status.
    if (!m_table) return api::OK;
    RefsSecurityEntry* e = nullptr;
    const api::status_t st = ReadSecurityRow(ctx, hash, id, &e);
    // A shortage of memory says nothing about the row, so it is returned and not covered by the
    // root's descriptor.
    if (st == api::ERR_NOMEMORY) return st;
    if (st) {
        // An object whose descriptor cannot be read gets the root's.
        static_cast<void>(API_ERR(m_log, st));
        uint32_t length = 0;
        const uint8_t* root = RefsRootDescriptor(&length);
        return GetSecurityForDescriptor(ctx, root, length, out);
    }
    // The slot may hold the same descriptor under another id, such as 0. That entry takes the id
    // from the row and is shared, so its present holders see the id too.
    if (cached && SameBytes(*cached, e->hash, e->Descriptor(), e->DescriptorLength())) {
        cached->id = e->id;
        Release(e);
        ++cached->refs;
        *out = cached;
        return api::OK;
    }
    PutInSlot(e);
    *out = e;
    return api::OK;
}

// Does not touch the table, so no transaction is needed and the entry may come back with id 0.
api::status_t CRefsSecurity1::AttachDefaultSecurity(const uint8_t* descriptor, uint32_t length,
                                                    RefsSecurityEntry** out) {
    if (!out || (length && !descriptor)) return api::ERR_INVALIDARG;
    *out = nullptr;
    RefsSecurityEntry* e = CachedOrNewEntry(descriptor, length);
    if (!e) return api::ERR_NOMEMORY;
    // A new entry has id 0 and stays out of the cache; one with an id came from its slot.
    if (e->id) PutInSlot(e);
    *out = e;
    return api::OK;
}

} // namespace VORN
