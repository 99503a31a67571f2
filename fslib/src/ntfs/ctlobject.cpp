// The per-object control handlers the conversion engine's scan needs first:
// the compression flag and the cluster runs of one attribute of an open
// file or directory.
#include <cstring>
#include "api/trace.h"
#include "fslib/ntfsattr.h"
#include "fslib/ntfsattrlist.h"
#include "fslib/ntfsfile.h"
#include "fslib/ntfsrecord.h"

namespace VORN {

namespace {

constexpr uint32_t kCompressedAttribute = 0x800;
// Four UTF-16 units without a terminator, so sizeof gives the 8 bytes that are copied into the
// name buffer.
constexpr uint16_t kI30[4] = {'$', 'I', '3', '0'};

} // namespace

// The answer comes from the attribute word at offset 32 of the standard information. A record
// whose standard information is missing or shorter than 48 bytes is reported as not compressed,
// not as an error.
api::status_t CFileSystemNtfs::OnGetCompression() {
    if (m_log) m_log->Print(api::LOG_T, 6, "ioctl:OnGetCompression");
    uint32_t length = 0;
    const uint8_t* si = m_ctl.record->StandardInfo(&length);
    const bool compressed = si && length >= 48 && (NtfsGet32(si + 32) & kCompressedAttribute);
    NtfsPut32(static_cast<uint8_t*>(m_ctl.output), compressed ? 1 : 0);
    *m_ctl.returned = 4;
    return api::OK;
}

api::status_t CFileSystemNtfs::OnGetRetrievalPointers() {
    const auto* in = static_cast<const uint8_t*>(m_ctl.input);
    auto* out = static_cast<uint8_t*>(m_ctl.output);
    const uint32_t nameBytes = NtfsGet16(in + 16);
    uint32_t type = NtfsGet32(in + 20);
    const uint16_t instance = NtfsGet16(in + 24);
    const bool useInstance = in[26] != 0;
    const uint8_t options = in[27];
    const uint32_t startVcn = NtfsGet32(in + 28);
    if (m_log) m_log->Print(api::LOG_T, 6, "ioctl:OnGetRetrievalPointers %x from %x", type, startVcn);
    // A nonzero type must be a multiple of 16: 0x80 passes, 0x85 does not. The limit of 510 name
    // bytes is 255 units, the size of name[], so the copy loop below stays inside both the input
    // and the array.
    if ((type && (type < 16 || (type & 15))) || m_ctl.inputSize < 32ull + nameBytes || nameBytes > 2 * 255)
        return API_ERR(m_log, api::ERR_INVALIDARG);
    // The empty answer is put down before the lookup, so the early OK returns for an absent or
    // resident attribute leave a valid list of no extents.
    NtfsPut32(out, 0);
    NtfsPut32(out + 4, startVcn);
    *m_ctl.returned = 16;
    uint16_t name[255];
    uint32_t units = nameBytes / 2;
    for (uint32_t i = 0; i < units; ++i) name[i] = NtfsGet16(in + 32 + 2 * i);
    const bool explicitType = type != 0;
    if (!explicitType) {
        // A directory's index blocks, a file's unnamed data.
        if (m_ctl.record->IsDirectory()) {
            type = 0xA0;
            std::memcpy(name, kI30, sizeof(kI30));
            units = 4;
        } else {
            type = 0x80;
            units = 0;
        }
    }
    const uint8_t* def = FindAttrDef(type);
    // The instance number narrows the search only for types whose definition is flagged indexable;
    // for other types the caller's number is ignored.
    const bool withInstance = useInstance && def && (NtfsGet32(def + NTFS_ATTRDEF_FLAGS) & NTFS_ATTRDEF_INDEXABLE);
    const uint64_t first = 0;
    const uint8_t* h = m_ctl.record->FindAttribute(nullptr, nullptr, type, units ? name : nullptr, units, &first,
                                                   withInstance ? &instance : nullptr);
    // The attribute list is no entry of itself: its object holds its header.
    CAttrList* list = m_ctl.record->GetAttrList();
    CAttribute* listObject = nullptr;
    if (!h && type == 0x20 && units == 0 && list && list->GetAttribute()->GetHeader()) {
        listObject = list->GetAttribute();
        h = listObject->GetHeader();
    }
    // A type the caller named must exist. With type 0 the caller asked for the default, and its
    // absence is simply an empty list.
    if (!h) return explicitType ? api::ERR_NOFILEEXISTS : api::OK;
    if (!h[NTFS_AH_NONRESIDENT]) {
        if (!(options & 1) || startVcn != 0) return api::OK;
        // Where the value lies on the device: its record through $MFT's data.
        CMftRecord* holder = m_ctl.record->Holder(h);
        CAttribute* mft = m_mftFile ? m_mftFile->GetDataSlot() : nullptr;
        if (!holder || !mft) return api::OK;
        FsMapInfo map{};
        // The value may sit in an extension record, so the holder's number counts, not the file's.
        // If that record maps to device offset 0x1400, a header at 0x98 with value offset 0x18
        // gives 0x14B0. The 8 returned bytes replace the 16-byte empty list.
        const uint64_t at = uint64_t{holder->GetNumber()} << m_recordShift;
        if (api::status_t st = mft->Map(at, m_recordSize, 0, &map)) return API_ERR(m_log, st);
        if (map.deviceOffset < 0) return API_ERR(m_log, api::ERR_INCONSISTENT);
        NtfsPut64(out, static_cast<uint64_t>(map.deviceOffset) + static_cast<uint64_t>(h - holder->GetBuffer()) +
                           NtfsGet16(h + NTFS_AH_VALUE_OFFSET));
        *m_ctl.returned = 8;
        return api::OK;
    }
    CAttribute temporary(m_memMgr, this);
    // The list object is used in place, while any other attribute is built in the temporary, which
    // stays without Init otherwise.
    CAttribute& attribute = listObject ? *listObject : temporary;
    api::status_t st = listObject ? api::OK : temporary.Init(h, m_ctl.record, 0);
    if (st == api::OK) st = attribute.LoadAllRuns();
    if (st) return API_ERR(m_log, st);
    // One extent fits in the first 16 bytes and each further 8 bytes hold another: 40 bytes give
    // 4. The formula counts on an output of at least 16 bytes.
    const uint64_t capacity = (m_ctl.outputSize - 16) / 8 + 1;
    uint32_t bytes = 16;
    st = attribute.GetRetrievalPointers(startVcn, out, capacity > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(capacity),
                                        (options & 2) != 0, &bytes);
    *m_ctl.returned = bytes;
    return st;
}

} // namespace VORN
