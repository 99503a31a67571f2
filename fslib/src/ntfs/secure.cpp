// $Secure: security descriptors stored once in $SDS (every entry twice, the
// copy one chunk further on), found by id through $SII and by hash through
// $SDH; and the built-in descriptors new files get.
#include <cstring>
#include <new>
#include "api/trace.h"
#include "fslib/ntfsattr.h"
#include "fslib/ntfsfile.h"
#include "fslib/ntfsformat.h"
#include "fslib/ntfssecure.h"
#include "secureentry.h"

namespace VORN {

namespace {

// Stores security descriptors and maintains the view indexes of $Secure, $ObjId and $Reparse. Load
// has to come first: it opens the stream and both indexes from one file record and derives the
// next id and write offset from what they hold. Insert looks for an equal descriptor by hash and
// calls Store only when there is none; Store writes the stream before the index entries that point
// into it. GetDescriptor goes the other way, from id to index entry to stream. The object id and
// reparse classes share one loader, search and flush, and differ in key layout and in how they
// treat an entry that exists.
constexpr uint32_t kChunkMask = NTFS_SDS_CHUNK - 1;
// Names are UTF-16 units without a terminator, so their length is passed separately.
constexpr uint16_t kSdsName[4] = {'$', 'S', 'D', 'S'};
constexpr uint16_t kSiiName[4] = {'$', 'S', 'I', 'I'};
constexpr uint16_t kSdhName[4] = {'$', 'S', 'D', 'H'};
constexpr uint16_t kSecureName[7] = {'$', 'S', 'e', 'c', 'u', 'r', 'e'};

// The built-in descriptors, made once by the formatter's builder.
struct Builtin {
    // Must hold the largest descriptor the builder makes; length says how much of it is used.
    uint8_t bytes[104];
    uint32_t length;
};

Builtin MakeBuiltin(uint32_t kind) {
    Builtin b{};
    b.length = NtfsMakeBuiltinDescriptor(kind, b.bytes);
    return b;
}

// A view-index entry header: data place, entry and key lengths.
void ViewEntry(uint8_t* e, uint16_t dataOffset, uint16_t dataLength, uint16_t length, uint16_t keyLength) {
    // Clearing the whole entry first leaves flags and padding zero, so callers fill in only the
    // key and data. The buffer must have length bytes.
    std::memset(e, 0, length);
    NtfsPut16(e, dataOffset);
    NtfsPut16(e + 2, dataLength);
    NtfsPut16(e + NTFS_IE_LENGTH, length);
    NtfsPut16(e + NTFS_IE_KEY_LENGTH, keyLength);
}

} // namespace

// The key is the id alone, and the data at 20 follows it directly. The data is a copy of the
// stream entry's header, which gives a reader the offset and length to fetch.
void NtfsMakeSiiEntry(const uint8_t header[NTFS_SDS_HEADER], uint8_t entry[NTFS_SII_ENTRY]) {
    ViewEntry(entry, 20, NTFS_SDS_HEADER, NTFS_SII_ENTRY, 4);
    NtfsPut32(entry + NTFS_IE_KEY, NtfsGet32(header + NTFS_SDS_ID));
    std::memcpy(entry + 20, header, NTFS_SDS_HEADER);
}

// The hash comes before the id in the key, so descriptors with equal hashes lie side by side; the
// search in Insert relies on that.
void NtfsMakeSdhEntry(const uint8_t header[NTFS_SDS_HEADER], uint8_t entry[NTFS_SDH_ENTRY]) {
    ViewEntry(entry, 24, NTFS_SDS_HEADER, NTFS_SDH_ENTRY, 8);
    NtfsPut32(entry + NTFS_IE_KEY, NtfsGet32(header + NTFS_SDS_HASH));
    NtfsPut32(entry + NTFS_IE_KEY + 4, NtfsGet32(header + NTFS_SDS_ID));
    std::memcpy(entry + 24, header, NTFS_SDS_HEADER);
    // The padding reads "II" in UTF-16.
    entry[44] = 0x49;
    // The bytes at 45 and 47 are the zeros ViewEntry left, the high halves of the two characters.
    entry[46] = 0x49;
}

// The table is built on the first call and lives as long as the program, so callers must not free
// the result. A kind above 3 gives null and length 0.
const uint8_t* GetDefaultSecurity(uint32_t kind, uint32_t* length) {
    static const Builtin kBuiltins[4] = {MakeBuiltin(0), MakeBuiltin(1), MakeBuiltin(2), MakeBuiltin(3)};
    if (kind > 3) {
        if (length) *length = 0;
        return nullptr;
    }
    if (length) *length = kBuiltins[kind].length;
    return kBuiltins[kind].bytes;
}

// These collation functions must agree with the root rules Load checks, because lookups depend on
// the order in which the entries were stored.
CNtfsSecure::CNtfsSecure(api::IMemoryManager* mm, CFileSystemNtfs* volume)
    : m_memMgr(mm), m_volume(volume), m_sii(mm, volume, CollateUlong, 4), m_sdh(mm, volume, CollateSecurityHash, 8) {}

// Drops the stream object before the record it was initialised from. The indexes are left to
// Destroy.
void CNtfsSecure::Close() {
    DeleteNtfsAttribute(m_memMgr, m_sds);
    if (m_record) m_record->Release();
    m_record = nullptr;
}

// The indexes were loaded from m_record, so they go before Close releases it.
void CNtfsSecure::Destroy() {
    m_sii.Destroy();
    m_sdh.Destroy();
    Close();
}

// May run again: a record already held is reused and the stream object is replaced. After a
// failure the parts taken so far stay until Close or Destroy.
api::status_t CNtfsSecure::Load() {
    api::ILog* log = m_volume->GetLog();
    api::status_t st = api::OK;
    if (!m_record && !(m_record = m_volume->TakeRecord(9, &st))) return st;
    // The record number alone is not enough; the record must also carry the expected file name.
    if (m_record->FindFileName(kSecureName, 7) != api::OK) return API_ERR(log, api::ERR_INCONSISTENT);
    const uint8_t* h = m_record->FindAttribute(nullptr, nullptr, 0x80, kSdsName, 4, nullptr, nullptr);
    if (!h) return API_ERR(log, api::ERR_INCONSISTENT);
    DeleteNtfsAttribute(m_memMgr, m_sds);
    if (!(m_sds = NewNtfsAttribute(m_memMgr, m_volume))) return API_ERR(log, api::ERR_NOMEMORY);
    if ((st = m_sds->Init(h, m_record, 0)) != api::OK) return API_ERR(log, st);
    if ((st = m_sii.Load(m_record, kSiiName, 4)) != api::OK) return API_ERR(log, st);
    if (!SecureRootIs(&m_sii, NTFS_COLLATE_ULONG)) return API_ERR(log, api::ERR_INCONSISTENT);
    if ((st = m_sdh.Load(m_record, kSdhName, 4)) != api::OK) return API_ERR(log, st);
    if (!SecureRootIs(&m_sdh, NTFS_COLLATE_SECURITY_HASH)) return API_ERR(log, api::ERR_INCONSISTENT);
    // The size less the mirror chunk, rounded up to 16. A stream without a
    // whole first chunk keeps offset 0 and takes no new descriptors.
    const uint64_t size = SecureStreamSize(m_sds);
    // For size 0x401F4, subtracting 0x3FFF1 gives 0x203 and masking gives 0x200, which is 0x1F4
    // rounded up to 16. The size test keeps the subtraction from wrapping.
    m_writeOffset = size >= NTFS_SDS_CHUNK ? (size - 0x3FFF1) & ~uint64_t{0xF} : 0;
    m_nextId = NTFS_FIRST_SECURITY_ID;
    m_entries = 0;
    uint8_t* e = nullptr;
    uint64_t position = 0;
    for (;;) {
        if ((st = m_sii.ScanNext(&e, &position)) != api::OK) return API_ERR(log, st);
        if (!e) break;
        // Entries too short for a header or an id are passed over and not counted.
        if (!SecureEntryData(e, NTFS_SDS_HEADER) || NtfsGet16(e + NTFS_IE_KEY_LENGTH) < 4) continue;
        const uint32_t id = NtfsGet32(e + NTFS_IE_KEY);
        // The next id is one above the largest in use, so gaps are not refilled: 0x101 and 0x105
        // lead to 0x106. For 0xFFFFFFFF the sum would wrap to 0.
        if (id != 0xFFFFFFFF && id + 1 > m_nextId) m_nextId = id + 1;
        ++m_entries;
    }
    if (log)
        log->Print(api::LOG_I, 4, "$Secure contains %zu entries. NextId %x", static_cast<size_t>(m_entries), m_nextId);
    return api::OK;
}

// On success the caller owns *out and frees it through the same memory manager; on failure it is
// null with length 0. The descriptor is read from the primary copy, without the stream header.
api::status_t CNtfsSecure::GetDescriptor(uint32_t id, uint8_t** out, uint32_t* length) {
    api::ILog* log = m_volume->GetLog();
    *out = nullptr;
    *length = 0;
    uint8_t key[4];
    NtfsPut32(key, id);
    int32_t c = 0;
    uint8_t* e = nullptr;
    if (api::status_t st = m_sii.Lookup(key, 4, nullptr, &c, &e)) return API_ERR(log, st);
    // A nonzero c means that the search ended without an exact match.
    if (c != 0 || !m_sds) return API_ERR(log, api::ERR_INVALIDARG);
    const uint8_t* data = SecureEntryData(e, NTFS_SDS_HEADER);
    if (!data) return API_ERR(log, api::ERR_INVALIDARG);
    const uint32_t hash = NtfsGet32(data + NTFS_SDS_HASH), stored = NtfsGet32(data + NTFS_SDS_LENGTH);
    const uint64_t offset = NtfsGet64(data + NTFS_SDS_OFFSET);
    // Bounded by the stream: a hostile length allocates nothing.
    const uint64_t size = SecureStreamSize(m_sds);
    // offset is tested against size before the subtraction, which therefore cannot wrap.
    if (stored < NTFS_SDS_HEADER || offset > size || stored > size - offset) return API_ERR(log, api::ERR_INVALIDARG);
    const uint32_t bytes = stored - NTFS_SDS_HEADER;
    // An empty descriptor still gets one byte, so null can only mean that memory ran out.
    auto* buffer = static_cast<uint8_t*>(m_memMgr->Alloc(bytes ? bytes : 1, 0));
    if (!buffer) return API_ERR(log, api::ERR_NOMEMORY);
    uint8_t header[NTFS_SDS_HEADER];
    uint64_t done = 0;
    api::status_t st = m_sds->Read(&offset, header, NTFS_SDS_HEADER, &done);
    // The header in the stream must repeat the offset, length, hash and id from the index;
    // otherwise the index entry points at something else.
    if (st == api::OK && (done != NTFS_SDS_HEADER || NtfsGet64(header + NTFS_SDS_OFFSET) != offset ||
                          NtfsGet32(header + NTFS_SDS_LENGTH) != stored || NtfsGet32(header + NTFS_SDS_HASH) != hash ||
                          NtfsGet32(header + NTFS_SDS_ID) != id))
        st = API_ERR(log, api::ERR_INVALIDARG);
    const uint64_t at = offset + NTFS_SDS_HEADER;
    if (st == api::OK) st = m_sds->Read(&at, buffer, bytes, &done);
    // A short read counts as a failure, so the caller does not get a partly filled buffer.
    if (st == api::OK && done != bytes) st = API_ERR(log, api::ERR_INVALIDARG);
    if (st != api::OK) {
        m_memMgr->Free(buffer);
        return st;
    }
    *out = buffer;
    *length = bytes;
    return api::OK;
}

// Equal hashes do not prove equal descriptors, so the stored bytes are compared. buffer must hold
// length plus the header. A different length or a short read means not equal; only a failing read
// is an error.
api::status_t CNtfsSecure::Matches(const uint8_t* entry, const uint8_t* descriptor, uint32_t length, uint8_t* buffer,
                                   bool* equal) {
    *equal = false;
    const uint8_t* data = SecureEntryData(entry, NTFS_SDS_HEADER);
    // The length in the index settles most mismatches without reading the stream.
    if (!data || NtfsGet32(data + NTFS_SDS_LENGTH) != length + NTFS_SDS_HEADER) return api::OK;
    const uint64_t offset = NtfsGet64(data + NTFS_SDS_OFFSET);
    uint64_t done = 0;
    if (api::status_t st = m_sds->Read(&offset, buffer, length + NTFS_SDS_HEADER, &done)) return st;
    *equal = done == length + NTFS_SDS_HEADER && NtfsGet32(buffer + NTFS_SDS_LENGTH) == length + NTFS_SDS_HEADER &&
             NtfsGet32(buffer + NTFS_SDS_HASH) == NtfsGet32(data + NTFS_SDS_HASH) &&
             std::memcmp(buffer + NTFS_SDS_HEADER, descriptor, length) == 0;
    return api::OK;
}

// Returns the id of an identical stored descriptor, or stores this one under a new id and sets
// isNew. On an early failure *id is 0.
api::status_t CNtfsSecure::Insert(const uint8_t* descriptor, uint32_t length, uint32_t* id, bool* isNew) {
    api::ILog* log = m_volume->GetLog();
    *id = 0;
    if (isNew) *isNew = false;
    const uint32_t hash = NtfsSecurityHash(descriptor, length);
    if (!m_sds || length == 0 || length > 0xFFFF) return API_ERR(log, api::ERR_INVALIDARG);
    // Entries are padded to 16 bytes: an 80-byte descriptor with its 20-byte header makes 100,
    // rounded to 112. The same buffer serves Matches and then Store.
    const uint32_t rounded = (length + NTFS_SDS_HEADER + 15) & ~15u;
    auto* buffer = static_cast<uint8_t*>(m_memMgr->Alloc(rounded, 0));
    if (!buffer) return API_ERR(log, api::ERR_NOMEMORY);
    std::memset(buffer, 0, rounded);
    api::status_t st = api::OK;
    // The first entry of this hash in key order: a search for (hash, 0),
    // which no stored id equals, leaves the position on it, and the
    // hash-only search that follows starts from there.
    uint8_t key[8];
    NtfsPut32(key, hash);
    NtfsPut32(key + 4, 0);
    const NtfsCollation both = m_sdh.Context(false);
    int32_t c = 0;
    uint8_t* e = nullptr;
    if ((st = m_sdh.Lookup(key, 8, &both, &c, &e)) == api::OK) st = m_sdh.Lookup(key, 8, nullptr, &c, &e);
    for (bool equal = false; st == api::OK && c == 0 && e;) {
        // Keys are sorted by hash first, so the first entry with another hash ends the candidates.
        if (NtfsGet16(e + NTFS_IE_KEY_LENGTH) < 8 || NtfsGet32(e + NTFS_IE_KEY) != hash) break;
        if ((st = Matches(e, descriptor, length, buffer, &equal)) != api::OK) break;
        if (equal) {
            *id = NtfsGet32(e + NTFS_IE_KEY + 4);
            m_memMgr->Free(buffer);
            return api::OK;
        }
        st = m_sdh.NextEntry(&e);
    }
    if (st == api::OK) {
        // Matches may have left another entry's bytes here, and Store writes the padding out with
        // the rest.
        std::memset(buffer, 0, rounded);
        st = Store(descriptor, length, hash, buffer, id);
        if (st == api::OK && isNew) *isNew = true;
    }
    m_memMgr->Free(buffer);
    return st ? API_ERR(log, st) : api::OK;
}

// buffer must be zeroed and hold the entry rounded up to 16. The next id, entry count and write
// offset move only after the stream and both indexes have taken the entry.
api::status_t CNtfsSecure::Store(const uint8_t* descriptor, uint32_t length, uint32_t hash, uint8_t* buffer,
                                 uint32_t* id) {
    api::ILog* log = m_volume->GetLog();
    if (log) log->Print(api::LOG_T, 6, "Insert new security descriptor");
    const uint64_t size = SecureStreamSize(m_sds);
    // Without a whole first chunk there is no place the layout allows.
    if (size < NTFS_SDS_CHUNK) return API_ERR(log, api::ERR_INCONSISTENT);
    const uint32_t entryLength = length + NTFS_SDS_HEADER;
    const uint32_t rounded = (entryLength + 15) & ~15u;
    uint64_t offset = m_writeOffset;
    const uint64_t inChunk = offset & kChunkMask;
    // With 256 KB chunks, a 100-byte entry at 0x3FFE0 would end at 0x40044, so it moves to
    // 0x80000, past the mirror chunk. Testing the unrounded length is enough, since offset and
    // chunk size are multiples of 16.
    if (inChunk + entryLength > NTFS_SDS_CHUNK) {
        // The rest of this chunk stays empty; the entry opens the next primary chunk.
        if (api::status_t st = m_sds->FillRange(offset, NTFS_SDS_CHUNK - inChunk, 0, 0)) return API_ERR(log, st);
        offset = offset - inChunk + 2 * NTFS_SDS_CHUNK;
    } else if (!m_sds->IsResident() && (size & kChunkMask) < inChunk && inChunk - (size & kChunkMask) <= offset) {
        // Load rounds the write offset up to 16, but the stream may end short of that. With size
        // 0x401F4 and offset 0x200, the 12 bytes from 0x1F4 are zeroed.
        const uint64_t gap = inChunk - (size & kChunkMask);
        if (api::status_t st = m_sds->FillRange(offset - gap, gap, 0, 0)) return API_ERR(log, st);
    }
    const uint32_t newId = m_nextId;
    NtfsPut32(buffer + NTFS_SDS_HASH, hash);
    NtfsPut32(buffer + NTFS_SDS_ID, newId);
    // Both copies carry the primary offset, which GetDescriptor compares with the index.
    NtfsPut64(buffer + NTFS_SDS_OFFSET, offset);
    NtfsPut32(buffer + NTFS_SDS_LENGTH, entryLength);
    std::memcpy(buffer + NTFS_SDS_HEADER, descriptor, length);
    uint64_t done = 0;
    if (api::status_t st = m_sds->Write(&offset, buffer, rounded, &done, false)) return API_ERR(log, st);
    if (done != rounded) return API_ERR(log, api::ERR_WRITE);
    const uint64_t mirror = offset + NTFS_SDS_CHUNK;
    if (api::status_t st = m_sds->Write(&mirror, buffer, rounded, &done, false)) return API_ERR(log, st);
    // A short mirror copy is a failed store: no id for a half-kept entry.
    if (done != rounded) return API_ERR(log, api::ERR_WRITE);

    // Sized for the longer $SDH entry and used for the $SII entry first.
    uint8_t entry[NTFS_SDH_ENTRY];
    NtfsMakeSiiEntry(buffer, entry);
    if (api::status_t st = m_sii.Insert(entry, nullptr, true)) return API_ERR(log, st);
    if (api::status_t st = m_sii.SaveAttributes()) return API_ERR(log, st);
    NtfsMakeSdhEntry(buffer, entry);
    const NtfsCollation both = m_sdh.Context(false);
    if (api::status_t st = m_sdh.Insert(entry, &both, true)) return API_ERR(log, st);
    if (api::status_t st = m_sdh.SaveAttributes()) return API_ERR(log, st);
    *id = newId;
    // Reached only when all the steps above succeeded; after an earlier error the next call uses
    // the same id and offset again.
    ++m_nextId;
    ++m_entries;
    m_writeOffset = offset + rounded;
    if (api::status_t st = m_sds->Save(m_record)) return API_ERR(log, st);
    return api::OK;
}

bool CNtfsSecure::IsDirty() { return (m_record && m_record->IsDirty()) || m_sii.IsDirty() || m_sdh.IsDirty(); }

// The record goes last and is not written if either index fails.
api::status_t CNtfsSecure::Flush() {
    if (api::status_t st = m_sii.Flush()) return st;
    if (api::status_t st = m_sdh.Flush()) return st;
    return m_record ? m_record->Flush(nullptr, 0) : api::OK;
}

// --- $ObjId and $Reparse ---

CNtfsIdIndex::CNtfsIdIndex(api::IMemoryManager* mm, CFileSystemNtfs* volume, uint32_t kind)
    : m_memMgr(mm), m_volume(volume), m_index(mm, volume, kind == 0 ? CollateUlongs : CollateReparseKey,
                                              kind == 0 ? 16 : 12),
      m_kind(kind) {}

// The index goes before the record it was loaded from.
void CNtfsIdIndex::Destroy() {
    m_index.Destroy();
    if (m_record) m_record->Release();
    m_record = nullptr;
}

// Kind 0 expects the file $ObjId with index $O, any other kind $Reparse with $R. The caller
// supplies the record number, so the file name is checked.
api::status_t CNtfsIdIndex::Load(uint32_t number) {
    api::ILog* log = m_volume->GetLog();
    static constexpr uint16_t kObjId[6] = {'$', 'O', 'b', 'j', 'I', 'd'};
    static constexpr uint16_t kReparse[8] = {'$', 'R', 'e', 'p', 'a', 'r', 's', 'e'};
    static constexpr uint16_t kO[2] = {'$', 'O'};
    static constexpr uint16_t kR[2] = {'$', 'R'};
    api::status_t st = api::OK;
    if (!m_record && !(m_record = m_volume->TakeRecord(number, &st))) return st;
    if (m_record->FindFileName(m_kind == 0 ? kObjId : kReparse, m_kind == 0 ? 6 : 8) != api::OK)
        return API_ERR(log, api::ERR_INCONSISTENT);
    if ((st = m_index.Load(m_record, m_kind == 0 ? kO : kR, 2)) != api::OK) return API_ERR(log, st);
    // Both kinds carry the same rule in the root, although the constructor gives reparse keys a
    // comparison function of their own.
    if (!SecureRootIs(&m_index, NTFS_COLLATE_ULONGS)) return API_ERR(log, api::ERR_INCONSISTENT);
    return api::OK;
}

bool CNtfsIdIndex::IsDirty() { return (m_record && m_record->IsDirty()) || m_index.IsDirty(); }

api::status_t CNtfsIdIndex::Flush() {
    if (api::status_t st = m_index.Flush()) return st;
    return m_record ? m_record->Flush(nullptr, 0) : api::OK;
}

// A missing key is not an error: the result is OK with *entry null. Callers have to test both.
api::status_t CNtfsIdIndex::Find(const uint8_t* key, uint32_t keyLength, uint8_t** entry) {
    *entry = nullptr;
    int32_t c = 0;
    uint8_t* e = nullptr;
    if (api::status_t st = m_index.Lookup(key, keyLength, nullptr, &c, &e)) return API_ERR(m_volume->GetLog(), st);
    if (c == 0) *entry = e;
    return api::OK;
}

// An existing id is never redirected. OK with *present false means that the id already belongs to
// another reference, or that its data is too short to tell.
api::status_t CNtfsObjId::Insert(const uint8_t id[16], uint64_t reference, bool* present) {
    if (present) *present = false;
    uint8_t* e = nullptr;
    if (api::status_t st = Find(id, 16, &e)) return st;
    if (e) {
        const uint8_t* data = SecureEntryData(e, 8);
        if (present && data && NtfsGet64(data) == reference) *present = true;
        return api::OK;
    }
    // The 16-byte key ends at 32 and 56 bytes of data bring the entry to 88. Only the first 8 data
    // bytes are set here; the rest stay zero.
    uint8_t entry[88];
    ViewEntry(entry, 32, 56, 88, 16);
    std::memcpy(entry + NTFS_IE_KEY, id, 16);
    NtfsPut64(entry + 32, reference);
    if (api::status_t st = m_index.Insert(entry, nullptr, true)) return API_ERR(m_volume->GetLog(), st);
    if (present) *present = true;
    return api::OK;
}

api::status_t CNtfsObjId::Get(const uint8_t id[16], uint64_t* reference) {
    *reference = 0;
    uint8_t* e = nullptr;
    if (api::status_t st = Find(id, 16, &e)) return st;
    const uint8_t* data = e ? SecureEntryData(e, 8) : nullptr;
    // An entry whose data is too short for a reference is treated like a missing one.
    if (!data) return api::ERR_NOFILEEXISTS;
    *reference = NtfsGet64(data);
    return api::OK;
}

// Deletes the id only while it still maps to this reference. An id that is missing or held by
// another file counts as done.
api::status_t CNtfsObjId::Remove(const uint8_t id[16], uint64_t reference) {
    uint64_t stored = 0;
    const api::status_t st = Get(id, &stored);
    if (st == api::ERR_NOFILEEXISTS || (st == api::OK && stored != reference)) return api::OK;
    if (st) return st;
    if (api::status_t del = m_index.Delete(id, 16, nullptr)) return API_ERR(m_volume->GetLog(), del);
    return api::OK;
}

// The key holds both tag and reference, so another file's entry with the same tag is not touched.
// Removing an absent entry succeeds.
api::status_t CNtfsReparse::Remove(uint32_t tag, uint64_t reference) {
    uint8_t key[12];
    NtfsPut32(key, tag);
    NtfsPut64(key + 4, reference);
    const api::status_t st = m_index.Delete(key, 12, nullptr);
    if (st == api::OK || st == api::ERR_NOFILEEXISTS) return api::OK;
    return API_ERR(m_volume->GetLog(), st);
}

api::status_t CNtfsReparse::Contains(uint32_t tag, uint64_t reference, bool* present) {
    uint8_t key[12];
    NtfsPut32(key, tag);
    NtfsPut64(key + 4, reference);
    uint8_t* e = nullptr;
    if (api::status_t st = Find(key, 12, &e)) return st;
    *present = e && NtfsGet64(e + NTFS_IE_KEY + 4) == reference;
    return api::OK;
}

// Inserting a pair that is already there succeeds and also sets *present, so repeated calls add
// one entry.
api::status_t CNtfsReparse::Insert(uint32_t tag, uint64_t reference, bool* present) {
    if (present) *present = false;
    bool found = false;
    if (api::status_t st = Contains(tag, reference, &found)) return st;
    if (!found) {
        // The key says everything, so the data length is 0. The 16-byte header and 12-byte key
        // make 28, padded to 32.
        uint8_t entry[32];
        ViewEntry(entry, 16, 0, 32, 12);
        NtfsPut32(entry + NTFS_IE_KEY, tag);
        NtfsPut64(entry + NTFS_IE_KEY + 4, reference);
        if (api::status_t st = m_index.Insert(entry, nullptr, true)) return API_ERR(m_volume->GetLog(), st);
    }
    if (present) *present = true;
    return api::OK;
}

} // namespace VORN
