// The volume's schema list: built-in descriptions, rows from the on-disk
// schema table, and the writing of rows not yet on disk.
#include <algorithm>
#include <cstring>
#include <iterator>
#include "api/byteorder.h"
#include "fslib/refsschema.h"
#include "fslib/refsstatus.h"

namespace VORN {

namespace {

// Keeps the volume's schemas as a list of record copies sorted by id. Load and AddBuiltins build
// records from the two constant tables and AddDiskRow takes rows read from disk; all of them go
// through AddSchema, which checks the record, replaces placeholders with real sizes and files the
// copy. AddSchema also writes the row to the store, unless kUnsaved is set or the volume is
// read-only. An id already listed keeps its first record.
constexpr uint32_t kD = 24;                  // descriptor offset of the built-in records
constexpr uint32_t kNodePlaceholder = 2;     // the volume's node size
constexpr uint32_t kRowPlaceholder = 8;      // a quarter of the node size
constexpr uint32_t kNoLimit = 0xFFFFFFFF;
constexpr uint32_t kInsertFlags = 0x62;

// The descriptor's offset is read from the record, as a row from disk may place it elsewhere than
// kD.
uint32_t Descriptor(const uint8_t* record) { return api::GetLe32(record + 4); }

// A built-in schema without volume-dependent sizes; BuildRecord works those out once the cluster
// and node sizes are known.
struct Builtin {
    uint32_t id, keyType, rootTag, d20, fixedRoot, rootData, extra;
    bool volumeNode;      // node size from the placeholder (else the metadata node size)
    uint32_t largest;     // kRowPlaceholder, kNoLimit, or 0 for a quarter of the metadata node
    uint32_t flags;
};

// A marker, not a size: 1 cannot be mistaken for a real fixed root size, as AddSchema accepts only
// multiples of 8.
constexpr uint32_t kC85 = 1; // fixed root size: 85 % of a cluster

// The order here is free, since AddSchema sorts by id.
constexpr Builtin kSystem[] = {
    {REFS_SCHEMA_OF_SCHEMAS, 2, 0, 0, kC85, 200, 0, true, kRowPlaceholder, 0},
    {4, 1, 0, kNoLimit, 0, 0, 0, true, kNoLimit, 0},
    {0xE010, 3, 0xE010, kNoLimit, 0, 512, 0, true, kRowPlaceholder, 0x32},
    {6, 3, 0xE020, kNoLimit, 0, 512, 0, true, kRowPlaceholder, 0x32},
    {0xE0B0, 3, 0, 0, 0, 512, 0, true, kRowPlaceholder, 0x42},
    {0xE0C0, 10, 0, 0, 0, 512, 0, true, kRowPlaceholder, 0x500},
    {0xE100, 10, 0, 0, 0, 512, 0, true, kRowPlaceholder, 0x200},
    {0xE030, 6, 0, kNoLimit, 0, 512, 0, true, kRowPlaceholder, 0},
    {0xE040, 8, 0, 0, 0, 512, 0, true, kRowPlaceholder, 0},
    {0xE050, 3, 0, 0, 256, 72, 0, true, kRowPlaceholder, 0x4},
    {0xE070, 3, 0, 0, 0, 0, 0, true, kNoLimit, 0},
    {0xE090, 2, 0, 0, 256, 72, 256, true, kRowPlaceholder, 0},
    {0xE0D0, 6, 0, 0, 0, 192, 0, false, 0, 0},
    {0xE0E0, 9, 1, 0, 400, 128, 0, false, 0, 0x1},
    {0xE0F0, 3, 1, 0, 352, 96, 0, false, 0, 0xC},
    {0xE080, 3, 0, 0, 0, 512, 0, true, kRowPlaceholder, 0xC2},
    {0xE110, 1, 0, 0, 0, 512, 0, true, kRowPlaceholder, 0x80},
};

constexpr Builtin kFileLevel[] = {
    {0x130, 9, 1, 0, 0, 64, 0, false, 0, 0},      {0x110, 9, 1, 0, 400, 128, 0, false, 0, 0x1},
    {0x120, 3, 1, 0, 352, 96, 0, false, 0, 0xC},  {0x140, 1, 1, 0, 0, 192, 0, false, 0, 0x81},
    {0x150, 1, 1, 0, 0, 192, 512, false, 0, 0},   {0x160, 9, 1, 0, 0, 192, 0, false, 0, 0},
    {0x170, 9, 1, 0, 400, 128, 0, false, 0, 0x9},
};

void BuildRecord(const Builtin& b, const CmsVolumeIo& volume, uint8_t* r) {
    std::memset(r, 0, REFS_SCHEMA_RECORD_BYTES);
    const uint32_t cluster = 1u << volume.clusterShift, node = volume.nodeBytes;
    api::PutLe32(r, REFS_SCHEMA_RECORD_BYTES);
    api::PutLe32(r + 4, kD);
    uint8_t* d = r + kD;
    api::PutLe32(d, REFS_SCHEMA_DESCRIPTOR_BYTES);
    api::PutLe32(d + 4, b.keyType);
    api::PutLe16(d + 8, static_cast<uint16_t>(b.rootTag));
    api::PutLe32(d + 20, b.d20);
    // The result is rounded down to a multiple of 8, as AddSchema demands: a 4096-byte cluster
    // gives 3481, then 3480.
    api::PutLe32(d + 24, b.fixedRoot == kC85 ? (cluster * 85 / 100) & ~7u : b.fixedRoot);
    api::PutLe32(d + 28, b.rootData);
    api::PutLe32(d + 32, b.extra);
    api::PutLe32(d + 36, b.volumeNode ? kNodePlaceholder : node);
    // With 0 in the table the limit is computed now: a 16384-byte node gives 4096. Placeholders
    // are left for AddSchema to replace.
    api::PutLe32(d + 40, b.largest ? b.largest : (node >> 2) & ~7u);
    api::PutLe32(d + 44, b.flags);
    api::PutLe32(d + 48, 1);
    api::PutLe16(d + 52, 75);
}

} // namespace

// The offset counts from the descriptor, not the record, and is not checked here; it must stay
// within REFS_SCHEMA_DESCRIPTOR_BYTES.
uint32_t RefsSchemaWord(const uint8_t* record, uint32_t at) { return api::GetLe32(record + Descriptor(record) + at); }
uint32_t RefsFileLevelSchemaCount() { return static_cast<uint32_t>(std::size(kFileLevel)); }

uint32_t RefsSchemaKeyType(const uint8_t* record) { return RefsSchemaWord(record, 4); }
uint32_t RefsSchemaFlags(const uint8_t* record) { return RefsSchemaWord(record, 44); }

// Each entry owns its record copy, so the copies go before the array that points to them.
CmsSchemaTable::~CmsSchemaTable() {
    for (uint32_t i = 0; i < m_count; ++i)
        if (m_entries[i].record) m_memMgr->Free(m_entries[i].record);
    if (m_entries) m_memMgr->Free(m_entries);
}

// The pointer returned is the list's own copy. It stays valid until the table is destroyed, as
// growing the list moves the entries but not their records.
const uint8_t* CmsSchemaTable::Find(uint32_t id) const {
    for (uint32_t i = 0; i < m_count; ++i)
        if (m_entries[i].id == id && m_entries[i].record) return m_entries[i].record;
    return nullptr;
}

api::status_t CmsSchemaTable::AddSchema(CmsTransactionCore* tr, uint32_t id, const uint8_t* record,
                                        uint32_t length) {
    // A row from disk: its size, the descriptor and its fields inside the row.
    if (length < 8) return REFS_INVALID_PARAMETER;
    const uint32_t size = api::GetLe32(record), d = Descriptor(record);
    // The descriptor must start behind the two leading words and end within the record's stated
    // size; the sum is 64-bit so a huge offset cannot wrap.
    if (size > length || d < 8 || uint64_t{d} + REFS_SCHEMA_DESCRIPTOR_BYTES > size) return REFS_INVALID_PARAMETER;
    if (Find(id)) return REFS_NAME_COLLISION;
    if (api::GetLe32(record + d + 24) % 8) return REFS_INVALID_PARAMETER;
    const uint32_t ns = std::max(1u << m_volume->clusterShift, m_volume->nodeBytes);
    const uint32_t nodeSize = api::GetLe32(record + d + 36);
    // A concrete node size must equal the larger of the volume's cluster and node sizes.
    if (nodeSize != kNodePlaceholder && nodeSize != ns) return REFS_INVALID_PARAMETER;
    // Grows while one slot is still free: with 3 entries in 4 slots the array goes to 8. The
    // insertion below needs that room to shift entries up.
    if (m_count + 1u >= m_capacity) {
        const uint32_t capacity = m_capacity + 4u;
        if (capacity > UINT16_MAX) return api::ERR_NOMEMORY;
        auto* grown = static_cast<Entry*>(m_memMgr->Alloc(sizeof(Entry) * capacity, api::MEM_ZERO));
        if (!grown) return api::ERR_NOMEMORY;
        if (m_count) std::memcpy(grown, m_entries, sizeof(Entry) * m_count);
        if (m_entries) m_memMgr->Free(m_entries);
        m_entries = grown;
        m_capacity = static_cast<uint16_t>(capacity);
    }
    // The copy is padded with zeros to a multiple of 8 and its size field updated to match, so 77
    // bytes become 80.
    const uint32_t rounded = (size + 7) & ~7u;
    auto* copy = static_cast<uint8_t*>(m_memMgr->Alloc(rounded, api::MEM_ZERO));
    if (!copy) return api::ERR_NOMEMORY;
    std::memcpy(copy, record, size);
    api::PutLe32(copy, rounded);
    uint8_t* desc = copy + d;
    if (nodeSize == kNodePlaceholder) api::PutLe32(desc + 36, ns);
    // Must follow the node size replacement, because the quarter is taken from the resolved value.
    if (api::GetLe32(desc + 40) == kRowPlaceholder) api::PutLe32(desc + 40, (api::GetLe32(desc + 36) >> 2) & ~7u);
    api::PutLe32(desc + 12, id);
    api::PutLe32(desc + 16, id);
    // For these schemas the key type becomes 11 and the word at 20 becomes 0, whatever the record
    // held.
    if (api::GetLe32(desc + 44) & REFS_SCHEMA_SEPARATORS) {
        api::PutLe32(desc + 4, 11);
        api::PutLe32(desc + 44, api::GetLe32(desc + 44) | REFS_SCHEMA_FLAG_2);
        api::PutLe32(desc + 20, 0);
    }
    if (!(flags & kUnsaved) && !m_volume->readOnly) {
        // Written first and filed after: a failed insert leaves the list as it was.
        api::status_t st = m_store ? m_store->Insert(tr, id, copy, rounded, kInsertFlags) : REFS_UNSUCCESSFUL;
        // A row already in the store counts as written, and the copy is still filed in memory.
        if (st != api::OK && st != REFS_KEY_EXISTS) {
            m_memMgr->Free(copy);
            return st;
        }
    }
    // Finds the first entry with a larger id, which keeps the list ascending: 6 goes between 4 and
    // 0xE010.
    uint32_t at = 0;
    while (at < m_count && m_entries[at].id <= id) ++at;
    std::memmove(m_entries + at + 1, m_entries + at, sizeof(Entry) * (m_count - at));
    m_entries[at] = {id, copy};
    ++m_count;
    return api::OK;
}

api::status_t CmsSchemaTable::Load(CmsTransactionCore* tr) {
    // Set before the first AddSchema call, so these rows are listed without needing the store.
    flags |= kUnsaved;
    uint8_t record[REFS_SCHEMA_RECORD_BYTES];
    for (const Builtin& b : kSystem) {
        BuildRecord(b, *m_volume, record);
        // The first failure ends the load; entries filed before it stay in the list and are freed
        // with it.
        if (api::status_t st = AddSchema(tr, b.id, record, sizeof(record))) return st;
    }
    return api::OK;
}

void CmsSchemaTable::AddBuiltins(CmsTransactionCore* tr) {
    uint8_t record[REFS_SCHEMA_RECORD_BYTES];
    // An id already listed only makes AddSchema return a collision, and the loop goes on to the
    // next one.
    for (const Builtin& b : kFileLevel) {
        BuildRecord(b, *m_volume, record);
        (void)AddSchema(tr, b.id, record, sizeof(record));
    }
}

api::status_t CmsSchemaTable::AddDiskRow(CmsTransactionCore* tr, const uint8_t* key, uint32_t keyLength,
                                         const uint8_t* value, uint32_t valueLength) {
    if (keyLength < 4) return REFS_DISK_CORRUPT;
    const uint32_t id = api::GetLe32(key);
    // A listed id is no error here: its record stays and the disk row is skipped, where AddSchema
    // would report a collision.
    if (Find(id)) return api::OK;
    return AddSchema(tr, id, value, valueLength);
}

} // namespace VORN
