// The volume's small tables: upcase rows, logfile information, and the
// volume information rows (record, label, the record copy's place).
#include <cstring>
#include "api/byteorder.h"
#include "fslib/refscursor.h"
#include "fslib/refsmeta.h"
#include "fslib/refsstatus.h"
#include "fslib/refsplainrows.h"

namespace VORN {

namespace {

// The writers pass the stored lengths as literals, which leaves out the terminating zero. A
// changed title needs its literal changed too.
constexpr char kUpcaseTitle[] = "Upcase Table";                 // 12 bytes stored
constexpr char kLogfileTitle[] = "Logfile Information Table";   // 25 bytes stored

// Key and value are referenced, not copied, so the buffers behind them must outlive the use of the
// row.
CmsRow Row(const uint8_t* key, uint32_t keyLength, const void* value, uint32_t valueLength) {
    return {keyLength, key, valueLength, static_cast<const uint8_t*>(value)};
}

// A row of a table of u32 keys.
api::status_t InsertU32(CmsTrCtx* tr, CmsTable* table, uint32_t key, const void* value, uint32_t length) {
    uint8_t k[4];
    api::PutLe32(k, key);
    return RefsInsertPlain(table, tr, Row(k, 4, value, length), 0);
}

api::status_t FindU64(CmsTrCtx* tr, CmsTable* table, uint64_t key, CmsRowBuffer* out) {
    uint8_t k[8];
    api::PutLe64(k, key);
    return table->FindRow(tr, Row(k, 8, nullptr, 0), out, 0);
}

api::status_t UpdateU64(CmsTrCtx* tr, CmsTable* table, uint64_t key, const void* value, uint32_t length) {
    uint8_t k[8];
    api::PutLe64(k, key);
    return RefsReplacePlain(table, tr, Row(k, 8, value, length));
}

} // namespace

// ---- upcase ----

CRefsUpcaseReader::~CRefsUpcaseReader() {
    if (m_table) m_memMgr->Free(m_table);
}

// Prepares the reader for another pass. The count flag has to go too, or AddRow would refuse the
// next count row as a duplicate.
void CRefsUpcaseReader::Reset() {
    if (m_table) m_memMgr->Free(m_table);
    m_table = nullptr;
    m_count = m_filled = 0;
    m_haveCount = false;
}

// Row 0 is a title and is skipped unread, row 1 gives the number of entries and allocates the
// table, and later rows are appended to it in the order they arrive.
api::status_t CRefsUpcaseReader::AddRow(const uint8_t* key, uint32_t keyLength, const uint8_t* value,
                                        uint32_t valueLength) {
    if (keyLength < 4) return REFS_DISK_CORRUPT;
    const uint32_t k = api::GetLe32(key);
    if (k == 0) return api::OK;
    if (k == 1) {
        // A second count row would resize a table already being filled.
        if (m_haveCount || valueLength < 4) return REFS_DISK_CORRUPT;
        const uint32_t count = api::GetLe32(value);
        if (count > REFS_UPCASE_ENTRIES) return REFS_DISK_CORRUPT;
        // One entry more than counted is allocated and zeroed: a count of 3 takes 8 bytes, and a
        // count of 0 still takes 2.
        m_table = static_cast<uint16_t*>(m_memMgr->Alloc(uint64_t{count} * 2 + 2, 0));
        if (!m_table) return api::ERR_NOMEMORY;
        m_memMgr->Memset(m_table, 0, uint64_t{count} * 2 + 2);
        m_count = count;
        m_haveCount = true;
        return api::OK;
    }
    // Data needs the count row first and may not pass the end of the table. With 100 entries and
    // 170 bytes filled, at most 30 more are accepted. m_filled stays within m_count * 2, so the
    // subtraction cannot wrap.
    if (!m_haveCount || valueLength > m_count * 2 - m_filled) return REFS_DISK_CORRUPT;
    // Copied as bytes at a byte offset, since a row may end in the middle of a 16-bit unit.
    if (valueLength) m_memMgr->Memcpy(reinterpret_cast<uint8_t*>(m_table) + m_filled, value, valueLength);
    m_filled += valueLength;
    return api::OK;
}

// The data must fill the table exactly; a count row without enough data is corrupt.
api::status_t CRefsUpcaseReader::Finish() const {
    return m_haveCount && m_filled == m_count * 2 ? api::OK : REFS_DISK_CORRUPT;
}

api::status_t RefsReadUpcaseRows(CmsTrCtx* tr, CmsTable* table, CRefsUpcaseReader* reader) {
    CmsMatchAllCursor cursor(tr->MemoryManager());
    // Starts at key 0 and walks forward. AddRow does not place rows by key, so this order is what
    // puts the chunks in sequence.
    uint8_t start[4] = {};
    cursor.start = {4, start};
    CmsRowBuffer out(tr->MemoryManager());
    api::status_t st;
    while ((st = table->ReadNext(tr, &cursor, REFS_READ_FORWARD | REFS_READ_CONTINUE, &out, false)) == api::OK) {
        const CmsRow r = out.View();
        st = reader->AddRow(r.key, r.keyLength, r.value, r.valueLength);
        if (st) return st;
    }
    // Only the regular end of the walk leads to Finish; another status is a read failure and is
    // passed on.
    if (st != REFS_END_OF_WALK) return st;
    return reader->Finish();
}

api::status_t RefsWriteUpcaseRows(CmsTrCtx* tr, CmsTable* table, uint32_t clusterBytes, const uint16_t* upcase,
                                  uint32_t count) {
    api::status_t st = InsertU32(tr, table, 0, kUpcaseTitle, 12);
    uint8_t c[4];
    api::PutLe32(c, count);
    if (!st) st = InsertU32(tr, table, 1, c, 4);
    // With 4096-byte clusters a chunk is 341 bytes, so 65536 entries (131072 bytes) take 385 rows,
    // keys 2 to 386, the last with 128 bytes. A cluster size under 12 would give a chunk of 0, and
    // the loop would not advance.
    const uint32_t chunk = clusterBytes / 12;
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(upcase);
    const uint32_t total = count * 2;
    // Stops at the first failed insert; the rows written before it are not taken back here.
    for (uint32_t at = 0, key = 2; !st && at < total; ++key) {
        const uint32_t n = total - at < chunk ? total - at : chunk;
        st = InsertU32(tr, table, key, bytes + at, n);
        at += n;
    }
    return st;
}

// ---- logfile information ----

void RefsPutLogfileInfo(const RefsLogfileInfo& info, uint8_t out[REFS_LOGFILE_INFO_BYTES]) {
    // The order of the fields is the stored layout, six little-endian 64-bit words, and
    // RefsParseLogfileInfo must read them in the same order.
    const uint64_t f[6] = {info.firstCluster, info.endCluster, info.clusters,
                           info.control0,     info.control1,   info.generation};
    for (int i = 0; i < 6; ++i) api::PutLe64(out + 8 * i, f[i]);
}

api::status_t RefsParseLogfileInfo(const uint8_t* value, uint32_t length, RefsLogfileInfo* info, bool* read) {
    // A short value counts as absent rather than corrupt: the status is OK and the read flag keeps
    // the caller's value.
    if (length < REFS_LOGFILE_INFO_BYTES) return api::OK;
    uint64_t f[6];
    for (int i = 0; i < 6; ++i) f[i] = api::GetLe64(value + 8 * i);
    *info = {f[0], f[1], f[2], f[3], f[4], f[5]};
    *read = true;
    // The structure and the read flag are already set when too few clusters are reported as
    // corrupt.
    return info->clusters < REFS_LOGFILE_MIN_CLUSTERS ? REFS_DISK_CORRUPT : api::OK;
}

bool RefsLogfileInfoFits(const RefsLogfileInfo& info, uint64_t clusters) {
    // The length is tested first so that the subtraction cannot wrap. On 1000 clusters, a log of
    // 64 may start at 936 at the latest, and its end must then be 1000.
    return info.firstCluster != 0 && info.clusters <= clusters && info.firstCluster <= clusters - info.clusters &&
           info.endCluster == info.firstCluster + info.clusters;
}

api::status_t RefsWriteLogfileInformation(CmsTrCtx* tr, CmsTable* table, const RefsLogfileInfo& info) {
    uint8_t v[REFS_LOGFILE_INFO_BYTES];
    RefsPutLogfileInfo(info, v);
    api::status_t st = InsertU32(tr, table, 0, kLogfileTitle, 25);
    return st ? st : InsertU32(tr, table, 1, v, sizeof v);
}

api::status_t RefsReadLogfileInformation(CmsTrCtx* tr, CmsTable* table, RefsLogfileInfo* info, bool* read) {
    *read = false;
    uint8_t k[4];
    api::PutLe32(k, 1);
    CmsRowBuffer out(tr->MemoryManager());
    const api::status_t st = table->FindRow(tr, Row(k, 4, nullptr, 0), &out, 0);
    // A missing row is no error; the caller learns of it from the read flag, which stays false.
    if (st == REFS_NOT_FOUND) return api::OK;
    if (st) return st;
    return RefsParseLogfileInfo(out.View().value, out.View().valueLength, info, read);
}

// ---- volume information ----

api::status_t RefsParseRecordCopy(const uint8_t* value, uint32_t length, uint64_t metadataEnd, RefsRecordCopy* out,
                                  bool* usable) {
    *usable = false;
    if (length < 16) return REFS_DISK_CORRUPT;
    const uint64_t cluster = api::GetLe64(value), count = api::GetLe64(value + 8);
    if (count == 0 || count > 0xFFFFFFFEull) return REFS_DISK_CORRUPT;
    // The place is handed out even when it is unusable, with status OK. With metadataEnd at 100
    // and cluster 98, a count of 2 is usable and a count of 3 is not.
    out->cluster = cluster;
    out->count = count;
    // A copy outside the metadata would overwrite whatever lives there.
    *usable = cluster != 0 && cluster < metadataEnd && count <= metadataEnd - cluster;
    return api::OK;
}

CRefsVolumeInfo::~CRefsVolumeInfo() {
    if (m_label) m_memMgr->Free(m_label);
}

// The new copy is made before the old one is freed, so a failed allocation leaves the kept label
// as it was. Zero units leave a null label.
api::status_t CRefsVolumeInfo::KeepLabel(const uint8_t* bytes, uint32_t units) {
    uint16_t* copy = nullptr;
    if (units) {
        copy = static_cast<uint16_t*>(m_memMgr->Alloc(uint64_t{units} * 2 + 2, 0));
        if (!copy) return api::ERR_NOMEMORY;
        m_memMgr->Memcpy(copy, bytes, uint64_t{units} * 2);
        copy[units] = 0;
    }
    if (m_label) m_memMgr->Free(m_label);
    m_label = copy;
    m_labelUnits = units;
    return api::OK;
}

api::status_t CRefsVolumeInfo::ReadVolumeInfoRecord(CmsTrCtx* tr, CmsTable* table,
                                                    uint8_t record[REFS_VOLINFO_RECORD_BYTES]) {
    CmsRowBuffer out(tr->MemoryManager());
    const api::status_t st = FindU64(tr, table, REFS_VOLINFO_RECORD, &out);
    if (st) return st;
    // A longer value is accepted and its tail ignored, but a shorter one would make the copy below
    // read past the row.
    if (out.View().valueLength < REFS_VOLINFO_RECORD_BYTES) return REFS_RECORD_TOO_SHORT;
    std::memcpy(record, out.View().value, REFS_VOLINFO_RECORD_BYTES);
    return api::OK;
}

api::status_t CRefsVolumeInfo::WriteVolumeInfoRecord(CmsTrCtx* tr, CmsTable* table,
                                                     const uint8_t record[REFS_VOLINFO_RECORD_BYTES]) {
    return UpdateU64(tr, table, REFS_VOLINFO_RECORD, record, REFS_VOLINFO_RECORD_BYTES);
}

api::status_t CRefsVolumeInfo::LoadVolumeInformation(CmsTrCtx* tr, CmsTable* table, uint8_t major, uint8_t minor,
                                                     bool readOnly, uint32_t* flags, bool* rewritten) {
    *rewritten = false;
    uint8_t record[REFS_VOLINFO_RECORD_BYTES];
    api::status_t st = ReadVolumeInfoRecord(tr, table, record);
    // The flags are taken from the record as read; the version rewrite below does not change them.
    if (st) return st;
    *flags = api::GetLe32(record + REFS_VOLREC_FLAGS_AT);
    // A read-only mount leaves the record as found.
    if ((record[REFS_VOLREC_MAJOR_AT] != major || record[REFS_VOLREC_MINOR_AT] != minor) && !readOnly) {
        record[REFS_VOLREC_MAJOR_AT] = major;
        record[REFS_VOLREC_MINOR_AT] = minor;
        st = WriteVolumeInfoRecord(tr, table, record);
        if (st) return st;
        *rewritten = true;
    }
    // A label already kept is not read again. An empty label is kept as null, so its row is looked
    // up on each load.
    if (m_label) return api::OK;
    CmsRowBuffer out(tr->MemoryManager());
    st = FindU64(tr, table, REFS_VOLINFO_LABEL, &out);
    if (st == REFS_NOT_FOUND) return api::OK;
    if (st) return st;
    uint32_t units = 0;
    st = RefsParseLabel(out.View().valueLength, &units);
    return st ? st : KeepLabel(out.View().value, units);
}

// Reads the record, changes the flags and writes it back whole, so its other fields are carried
// over.
api::status_t CRefsVolumeInfo::SetVolumeInfoFlags(CmsTrCtx* tr, CmsTable* table, uint32_t bits, bool set) {
    uint8_t record[REFS_VOLINFO_RECORD_BYTES];
    const api::status_t st = ReadVolumeInfoRecord(tr, table, record);
    if (st) return st;
    RefsSetVolumeFlags(record, bits, set);
    return WriteVolumeInfoRecord(tr, table, record);
}

api::status_t CRefsVolumeInfo::SetLabel(CmsTrCtx* tr, CmsTable* table, const uint16_t* units, uint32_t count) {
    // Widened before doubling: a count of 0x80000000 would wrap to 0 in 32 bits and pass the
    // limit.
    if (uint64_t{count} * 2 > REFS_LABEL_MAX_BYTES) return REFS_INVALID_PARAMETER;
    uint8_t empty[2] = {};
    // The row is written before the kept copy changes, so a failed write leaves the old label in
    // memory. An empty label is stored as a zero-length value with a valid pointer.
    const api::status_t st =
        UpdateU64(tr, table, REFS_VOLINFO_LABEL, count ? static_cast<const void*>(units) : empty, count * 2);
    if (st) return st;
    // Without memory the kept copy becomes empty; the row holds the label.
    if (KeepLabel(reinterpret_cast<const uint8_t*>(units), count)) static_cast<void>(KeepLabel(nullptr, 0));
    return api::OK;
}

api::status_t CRefsVolumeInfo::ReadRecordCopy(CmsTrCtx* tr, CmsTable* table, uint64_t metadataEnd, bool* usable) {
    *usable = false;
    CmsRowBuffer out(tr->MemoryManager());
    api::status_t st = FindU64(tr, table, REFS_VOLINFO_COPY, &out);
    if (st) return st;
    RefsRecordCopy copy;
    st = RefsParseRecordCopy(out.View().value, out.View().valueLength, metadataEnd, &copy, usable);
    // Kept whenever the row parses, even if its place is unusable; callers have to go by the
    // usable flag.
    if (!st) m_copy = copy;
    return st;
}

api::status_t CRefsVolumeInfo::FillRecordCopy(CmsTrCtx* tr, CmsTable* table, uint8_t* clusters, uint64_t bytes) {
    // Guards the read below, which copies a full record into the buffer without knowing its size.
    if (bytes < REFS_VOLINFO_RECORD_BYTES) return REFS_INVALID_PARAMETER;
    m_memMgr->Memset(clusters, 0, bytes);
    return ReadVolumeInfoRecord(tr, table, clusters);
}

} // namespace VORN
