// The MFT-wide control reports of NTFS: counts of files, directories and
// names, and the pages of every name with what a copier needs of it.
#include <cstring>
#include "api/rwblock.h"
#include "api/trace.h"
#include "fslib/ntfsattr.h"
#include "fslib/ntfsfile.h"
#include "fslib/ntfsrecord.h"

namespace VORN {

namespace {

// Both requests walk the MFT by record number, pass over numbers that the MFT bitmap shows as
// free, and load the others into one CFileRecord that is closed and reused. Input, output and the
// returned size travel through m_ctl. The count finishes in one call and can report progress to a
// message sink. The name listing fills one page per call: its output starts with the record and
// name index to go on from, laid out like the start of the input, and the record reads 0xFFFFFFFF
// once the scan is complete.
constexpr uint32_t kFileName = 0x30;
// The 66 fixed bytes of the value plus one UTF-16 unit.
constexpr uint32_t kFileNameMin = 68;
constexpr uint8_t kDosNamespace = 2;
constexpr uint32_t kEntryHead = 60;
// Output bytes reckoned per name when the read-ahead is sized; real entries may be shorter or
// longer.
constexpr uint32_t kReadAheadEntry = 102;
// Holds the longest name: its length is one byte, so at most 255 units of up to 3 UTF-8 bytes, 765
// in all.
constexpr uint32_t kUtf8Capacity = 1024;
constexpr uint32_t kExtendRecord = 11;

// A usable resident $FILE_NAME value (the name inside it), or null.
const uint8_t* FileNameValue(const uint8_t* h) {
    if (!h || h[NTFS_AH_NONRESIDENT]) return nullptr;
    const uint32_t size = NtfsGet32(h + NTFS_AH_VALUE_LENGTH), at = NtfsGet16(h + NTFS_AH_VALUE_OFFSET);
    // The sum is taken in 64 bits so that a huge value length cannot wrap and pass as lying inside
    // the attribute.
    if (size < kFileNameMin || uint64_t{at} + size > NtfsGet32(h + NTFS_AH_LENGTH)) return nullptr;
    const uint8_t* v = h + at;
    // The name's own length must fit too: a value of 68 bytes may claim 1 unit (66 + 2), while a
    // claim of 2 units needs 70 and is refused.
    if (66u + 2u * v[64] > size) return nullptr;
    return v;
}

// Extension records carry the number of their base record here; they are passed over because their
// attributes are reached through that base.
bool IsBaseInUse(const uint8_t* record) {
    return (NtfsGet16(record + NTFS_REC_FLAGS) & NTFS_REC_IN_USE) && NtfsGet64(record + NTFS_REC_BASE) == 0;
}

} // namespace

api::status_t CFileSystemNtfs::OnGetNtfsEntriesCount() {
    if (m_log) m_log->Print(api::LOG_T, 6, "ioctl:OnGetNtfsEntriesCount");
    uint8_t* o = static_cast<uint8_t*>(m_ctl.output);
    std::memset(o, 0, 24);
    const uint32_t records = m_mftRecordsInUse;
    NtfsPut32(o, records);
    api::IMessage* sink = nullptr;
    if (m_ctl.input && m_ctl.inputSize >= 8) {
        uint64_t address = 0;
        std::memcpy(&address, m_ctl.input, 8);
        sink = reinterpret_cast<api::IMessage*>(static_cast<uintptr_t>(address));
    }
    *m_ctl.returned = 24;
    if (sink) {
        // The total is the number of used MFT bits, which matches the one step made below for each
        // used record, loaded or not.
        const uint64_t total = m_mftBitmap->GetUsedCount();
        sink->SetTotal(api::MSG_PRINT_PROGRESS, &total, "Please wait...");
    }
    uint32_t files = 0, userFiles = 0, userNames = 0, dirs = 0, userDirs = 0;
    const bool ntfs3 = m_ntfsVersion >= 0x0300;
    CFileRecord file(m_memMgr, this);
    for (uint32_t r = 0; r < records; ++r) {
        if (!m_mftBitmap->IsUsed(r, 1)) continue;
        if (sink) {
            // The output then keeps the totals stored after the last user file, and the returned
            // size is already set.
            if (sink->IsBreak(0)) return api::ERR_USERBREAK;
            const uint64_t one = 1;
            sink->AddPos(&one);
        }
        file.Close();
        if (file.GetBase()->Load(r) != api::OK || !IsBaseInUse(file.GetBase()->GetBuffer())) continue;
        // A failed list does not drop the file from the counts; it only makes its names count as
        // one below.
        const bool listed = file.LoadAttrList() == api::OK;
        // System: the first 16 records and the entries of $Extend.
        bool system = r < NTFS_FIRST_USER_RECORD;
        uint32_t names = 0;
        const uint8_t* cursor = nullptr;
        for (const uint8_t* h = file.FindAttribute(nullptr, &cursor, kFileName, nullptr, 0, nullptr, nullptr); h;
             h = file.FindAttribute(h, &cursor, kFileName, nullptr, 0, nullptr, nullptr)) {
            const uint8_t* v = FileNameValue(h);
            // A DOS name is the short alias of another name of the same file, so counting it would
            // count one link twice.
            if (!v || v[65] == kDosNamespace) continue;
            ++names;
            // The low 32 bits of the parent reference are compared, which leaves out the sequence
            // number in its top 16 bits.
            if (ntfs3 && static_cast<uint32_t>(NtfsGet64(v)) == kExtendRecord && r != kExtendRecord) system = true;
        }
        if (file.IsDirectory()) {
            ++dirs;
            if (!system) ++userDirs;
            continue;
        }
        ++files;
        if (system) continue;
        ++userFiles;
        // The link count in the header includes DOS names, so it only hints at hard links. A file
        // with one long name and its DOS alias has count 2 but names 1, and adds 1; two long names
        // and one alias give count 3 and names 2, and add 2.
        const bool links = NtfsGet16(file.GetBase()->GetBuffer() + NTFS_REC_LINK_COUNT) >= 2 && listed;
        userNames += links && names >= 2 ? names : 1;
        NtfsPut32(o + 4, files);
        NtfsPut32(o + 8, userFiles);
        NtfsPut32(o + 12, userNames);
        NtfsPut32(o + 16, dirs);
        NtfsPut32(o + 20, userDirs);
    }
    // Stored once more for the directories and system files met after the last user file, or when
    // there was no user file.
    NtfsPut32(o + 4, files);
    NtfsPut32(o + 8, userFiles);
    NtfsPut32(o + 12, userNames);
    NtfsPut32(o + 16, dirs);
    NtfsPut32(o + 20, userDirs);
    return api::OK;
}

// Input: start record at 0, names to skip in it at 4, flags at 6 with bit 0 for UTF-8. Entries
// start at output offset 8. Errors inside the scan leave the loop instead of returning, so that
// the end of the page, the buffer and the returned size are still taken care of.
api::status_t CFileSystemNtfs::OnGetNtfsNames() {
    if (m_log) m_log->Print(api::LOG_T, 6, "ioctl:OnGetNtfsNames");
    const uint8_t* in = static_cast<const uint8_t*>(m_ctl.input);
    uint8_t* o = static_cast<uint8_t*>(m_ctl.output);
    const uint64_t size = m_ctl.outputSize;
    const uint32_t start = NtfsGet32(in);
    uint32_t skip = NtfsGet16(in + 4);
    const bool utf8 = (NtfsGet16(in + 6) & 1) != 0;
    NtfsPut32(o, 0xFFFFFFFF);
    NtfsPut16(o + 4, 0);
    uint64_t pos = 8;
    uint32_t written = 0;
    api::status_t status = api::OK;
    uint8_t* converted = nullptr;
    const bool ntfs3 = m_ntfsVersion >= 0x0300;

    // Records are read ahead in runs sized by what the output can take.
    const uint64_t budget = ((size - 8) / kReadAheadEntry) << m_recordShift;
    CAttribute* mftData = m_mftFile->GetDataSlot();
    CRunList* runs = mftData && !mftData->IsResident() ? mftData->GetRunList() : nullptr;
    bool readAhead = runs && budget && m_device;
    uint64_t aheadRecords = 0;

    CFileRecord file(m_memMgr, this);
    bool stop = false;
    for (uint32_t r = start; r < m_mftRecordsInUse && !stop; ++r) {
        if (!m_mftBitmap->IsUsed(r, 1)) continue;
        if (aheadRecords) {
            --aheadRecords;
        } else if (readAhead) {
            const uint64_t offset = uint64_t{r} << m_recordShift;
            uint32_t lcn = 0, left = 0;
            if (runs->Lookup(static_cast<uint32_t>(offset >> m_clusterShift), &lcn, &left, nullptr, nullptr) && left) {
                const uint64_t inCluster = offset & m_clusterMask;
                // From this record to the end of its run. With 4 KiB clusters and 1 KiB records,
                // record 6 lies at 6144: cluster 1, 2048 bytes in. If 3 clusters are left, 12288 -
                // 2048 = 10240 bytes can be read ahead, this record and 9 more.
                uint64_t bytes = (uint64_t{left} << m_clusterShift) - inCluster;
                if (bytes > budget) bytes = budget;
                const uint64_t at = (uint64_t{lcn} << m_clusterShift) + inCluster;
                // Read-ahead is only a help: a failure turns it off and the scan goes on with
                // plain loads.
                if (m_device->ReadBytes(&at, nullptr, bytes, api::RW_FLAG_PREFETCH) != api::OK) readAhead = false;
                else if (bytes >> m_recordShift) aheadRecords = (bytes >> m_recordShift) - 1;
            }
        }
        file.Close();
        api::status_t st = file.GetBase()->Load(r);
        if (st == api::ERR_INCONSISTENT) {
            // A damaged record in use: the caller learns of it instead of
            // losing the file's names from its scan.
            if (m_log) m_log->Print(api::LOG_W, 0, "OnGetNtfsNames: record r=%x is damaged", r);
            // Entries already written stay valid and are returned along with the error. A new call
            // from this same record would meet the damage again.
            NtfsPut32(o, r);
            NtfsPut16(o + 4, 0);
            status = api::ERR_INCONSISTENT;
            break;
        }
        if (st) {
            NtfsPut32(o, r);
            status = API_ERR(m_log, st);
            break;
        }
        // The skip count belongs to the first record loaded; it is cleared here so that later
        // records list from their first name.
        const uint32_t firstSkip = skip;
        skip = 0;
        if (!IsBaseInUse(file.GetBase()->GetBuffer())) {
            status = api::OK;
            continue;
        }
        if ((st = file.LoadAttrList())) {
            NtfsPut32(o, r);
            status = API_ERR(m_log, st);
            break;
        }
        // No room for even an entry head. The caller resumes here, but if nothing was written a
        // retry with the same buffer could not advance, hence the error.
        if (pos + kEntryHead >= size) {
            NtfsPut32(o, r);
            NtfsPut16(o + 4, static_cast<uint16_t>(firstSkip));
            status = written ? api::OK : api::ERR_BUFFERTOOSMALL;
            break;
        }
        const bool directory = file.IsDirectory();
        uint32_t securityId = 0;
        uint32_t siLength = 0;
        // The security id exists only in the longer form of the value used since NTFS 3.0, so the
        // length is tested as well.
        if (ntfs3)
            if (const uint8_t* si = file.StandardInfo(&siLength); si && siLength >= 0x38) securityId = NtfsGet32(si + 0x34);
        uint64_t dataSize = 0;
        if (!directory) {
            // Only the piece of the data attribute that starts at cluster 0 holds the stream's
            // size.
            const uint64_t first = 0;
            const uint8_t* d = file.FindAttribute(nullptr, nullptr, 0x80, nullptr, 0, &first, nullptr);
            if (d && d[NTFS_AH_NONRESIDENT]) dataSize = NtfsGet64(d + NTFS_AH_DATA_SIZE);
            else if (d) dataSize = NtfsGet32(d + NTFS_AH_VALUE_LENGTH);
        }
        const uint8_t* cursor = nullptr;
        uint32_t j = 0;
        for (const uint8_t* h = file.FindAttribute(nullptr, &cursor, kFileName, nullptr, 0, nullptr, nullptr); h;
             h = file.FindAttribute(h, &cursor, kFileName, nullptr, 0, nullptr, nullptr), ++j) {
            // The index counts DOS and unusable names too, so it means the same on the next call.
            // If the names are long, DOS, long and the third does not fit, 2 is stored and the
            // next call passes over the first two.
            if (j < firstSkip) continue;
            const uint8_t* v = FileNameValue(h);
            if (!v || v[65] == kDosNamespace) continue;
            const uint8_t* name = v + 66;
            uint64_t nameBytes = 2u * v[64];
            if (utf8) {
                if (!converted) {
                    converted = static_cast<uint8_t*>(m_memMgr->Alloc(kUtf8Capacity, 0));
                    if (!converted) {
                        NtfsPut32(o, r);
                        NtfsPut16(o + 4, static_cast<uint16_t>(j));
                        status = API_ERR(m_log, api::ERR_NOMEMORY);
                        stop = true;
                        break;
                    }
                }
                uint64_t count = 0;
                if (!m_strMgr ||
                    m_strMgr->Convert(api::ENC_UTF16, name, v[64], api::ENC_UTF8, converted, kUtf8Capacity, &count) !=
                        api::OK)
                    count = 0;
                // A name that cannot be converted is left out, and the scan goes on.
                if (count == 0) continue;
                name = converted;
                nameBytes = count;
            }
            // Entries are multiples of 8 bytes: a 10-byte name gives 10 + 60 = 70, rounded up to
            // 72.
            const uint64_t length = (nameBytes + kEntryHead + 7) & ~uint64_t{7};
            if (pos + length > size) {
                NtfsPut32(o, r);
                NtfsPut16(o + 4, static_cast<uint16_t>(j));
                status = written ? api::OK : api::ERR_BUFFERTOOSMALL;
                stop = true;
                break;
            }
            uint8_t* e = o + pos;
            std::memset(e, 0, length);
            NtfsPut16(e, static_cast<uint16_t>(length));
            NtfsPut16(e + 2, static_cast<uint16_t>(nameBytes));
            NtfsPut32(e + 4, r);
            NtfsPut32(e + 8, static_cast<uint32_t>(NtfsGet64(v)));
            // The mask drops the offline (0x1000) and not-content-indexed (0x2000) bits and the
            // upper half, where NTFS keeps its own directory flag; 0x10 is the ordinary directory
            // bit.
            NtfsPut32(e + 12, (NtfsGet32(v + 56) & 0xCFFF) | (directory ? 0x10 : 0));
            NtfsPut64(e + 16, directory ? 0 : dataSize);
            std::memcpy(e + 24, v + 8, 32); // creation, modification, record change, access
            NtfsPut32(e + 56, securityId);
            std::memcpy(e + kEntryHead, name, nameBytes);
            pos += length;
            ++written;
        }
        if (!stop) status = api::OK;
    }
    // A zero length ends the list. When the last entry leaves no room for it, the returned size
    // alone marks the end.
    if (pos + 2 <= size) {
        NtfsPut16(o + pos, 0);
        pos += 2;
    }
    if (converted) m_memMgr->Free(converted);
    *m_ctl.returned = pos;
    return status;
}

} // namespace VORN
