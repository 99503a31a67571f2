// The FAT control-code dispatcher and the volume-level answers that need
// nothing but the geometry, the boot copy and the FAT: type, sizes, cluster
// and byte-offset conversions, the dirty mark, statistics, the volume
// information record and the volume bitmap. Grow and shrink pass through.
#include <cstring>
#include "api/trace.h"
#include "fslib/fat.h"
#include "fslib/fatdir.h"

namespace VORN {

namespace {

using Handler = api::status_t (CFileSystemFat::*)();

// How a code names an object: by an open object's handle, or only by a
// non-zero first input word that is never followed.
enum ObjectCheck : uint8_t { kNoObject, kOpenObject, kNonZeroHandle };

// One row per code that IoControl answers. The sizes are minimums in bytes that it checks before
// the call, so handlers read and subtract without checking again. A zero means no check: such a
// handler must test the buffer itself, as OnGetVolumeLcn2Lbo does.
struct ControlCode {
    uint16_t code;
    Handler handler; // null: no FAT answer (code 67)
    uint16_t inputMin;
    uint16_t outputMin;
    // Any value but kNoObject makes IoControl read an 8-byte handle from the start of the input,
    // so such a row needs an inputMin of at least 8.
    ObjectCheck object;
};

// The minimums are load-bearing: OnGetVolumeBitmap subtracts 8 from the output size,
// OnGetBadClusters 12, and OnSetBadClusters 4 from the input size. Lowering one would let that
// unsigned subtraction wrap to a huge capacity.
constexpr ControlCode kCodes[] = {
    {1, &CFileSystemFat::OnGetFsType, 0, 8, kNoObject},
    {10, &CFileSystemFat::OnGetVolumeBitmap, 4, 8, kNoObject},
    {12, &CFileSystemFat::OnGetBytesPerVolume, 0, 8, kNoObject},
    {13, &CFileSystemFat::OnGetVolumeLcn2Lbo, 0, 8, kNoObject},
    {14, &CFileSystemFat::OnGetVolumeLbo2Lcn, 8, 4, kNoObject},
    {16, &CFileSystemFat::OnGetDirty, 0, 4, kNoObject},
    {17, &CFileSystemFat::OnSetDirty, 0, 0, kNoObject},
    {18, &CFileSystemFat::OnClearDirty, 0, 0, kNoObject},
    {19, &CFileSystemFat::OnGetIoStatistics, 0, FAT_IOSTAT_WORDS * 8, kNoObject},
    {21, &CFileSystemFat::OnGetVolumeInfo, 0, sizeof(FsVolumeInformation), kNoObject},
    {29, &CFileSystemFat::OnQueryFatExtend, 0, 8, kNoObject},
    {30, nullptr, 24, 0, kNoObject}, // the grow is called with its arguments
    {32, &CFileSystemFat::OnFsWipe, 0, 0, kNoObject},
    {33, &CFileSystemFat::OnQueryFsShrink, 0, 8, kNoObject},
    {34, &CFileSystemFat::OnFsShrink, 0, 0, kNoObject},
    {38, &CFileSystemFat::OnFsSieve, 0, 0, kNoObject},
    {40, &CFileSystemFat::OnGetBadClusters, 0, 12, kNoObject},
    {41, &CFileSystemFat::OnSetBadClusters, 12, 0, kNoObject},
    {44, &CFileSystemFat::OnTrimRange, 40, 24, kNonZeroHandle},
    {51, &CFileSystemFat::OnGetRetrievalPointers, 32, 16, kOpenObject},
    {53, &CFileSystemFat::OnSetRetrievalPointers, 28, 0, kOpenObject},
    {67, nullptr, 48, 0, kNonZeroHandle},
    {79, &CFileSystemFat::OnSetShortName, 19, 0, kOpenObject},
    {89, &CFileSystemFat::OnGetSizes, 8, 32, kOpenObject},
    {95, &CFileSystemFat::OnGetAttributes, 16, 4, kOpenObject},
};

// Casts const away, so it is meant for output buffers only; input goes through In.
uint8_t* Out(const void* p) { return static_cast<uint8_t*>(const_cast<void*>(p)); }
const uint8_t* In(const void* p) { return static_cast<const uint8_t*>(p); }

} // namespace

// Checks run in a fixed order: known code, mounted volume, input size, output size, object handle.
// The request then reaches its handler through m_ctl, and the handler reports its byte count
// through m_ctl.returned.
api::status_t CFileSystemFat::IoControl(uint64_t code, const void* input, uint64_t inputSize, void* output,
                                        uint64_t outputSize, uint64_t* returned) {
    if (m_log)
        m_log->Print(api::LOG_T, 6, "CFileSystemFat::IoControl: %zu, [%p, %zx], [%p, %zx]", size_t(code), input,
                     size_t(inputSize), output, size_t(outputSize));
    uint64_t local = 0;
    // Handlers write the count without a null test, so a caller that passes none gets a local. It
    // starts at zero, which is what a failure before the handler's own store leaves.
    if (!returned) returned = &local;
    *returned = 0;
    const ControlCode* entry = nullptr;
    // The 16-bit table code is widened for the comparison, so 65537 does not match code 1. The
    // loop has no break: with a duplicate row the last one would win, so codes must stay unique.
    for (const ControlCode& c : kCodes)
        if (c.code == code) entry = &c;
    if (!entry) {
        if (m_log) m_log->Print(api::LOG_T, 6, "CFileSystemFat::IoControl: I/O code %u is not implemented", uint32_t(code));
        return api::ERR_NOTSUPPORTED;
    }
    if (!m_mounted || !m_bitmap) return API_ERR(m_log, api::ERR_FS_NOTMOUNTED);
    // Every size the handlers rely on is checked here, also for the codes
    // whose sizes are fixed by their layout (16 and 44).
    if (entry->inputMin && (!input || inputSize < entry->inputMin))
        return API_ERR_FMT(m_log, api::ERR_INVALIDARG, "CFileSystemFat::IoControl(%zu): input buffer 0x%zx is too small",
                           size_t(code), size_t(inputSize));
    if (entry->outputMin) {
        if (!output) {
            if (m_log) m_log->Print(api::LOG_T, 6, "No output buffer");
            return API_ERR(m_log, api::ERR_INVALIDARG);
        }
        if (outputSize < entry->outputMin) {
            if (m_log) m_log->Print(api::LOG_T, 6, "Output buffer is too small to return any data");
            return API_ERR(m_log, api::ERR_INVALIDARG);
        }
    }
    CFSObject* object = nullptr;
    if (entry->object != kNoObject) {
        uint64_t handle = 0;
        std::memcpy(&handle, input, 8);
        object = reinterpret_cast<CFSObject*>(static_cast<uintptr_t>(handle));
        // The handle is an address from the caller's input: only an object
        // open on this volume is ever followed.
        if (!object || (entry->object == kOpenObject && !IsOpenObject(object))) {
            if (m_log) m_log->Print(api::LOG_T, 6, "Invalid object handle %p", static_cast<void*>(object));
            return API_ERR(m_log, api::ERR_INVALIDARG);
        }
        // A handle that was only tested for non-zero is dropped here, so its handler sees a null
        // object and cannot follow it.
        if (entry->object != kOpenObject) object = nullptr;
    }
    // Must come before the null-handler test below, because row 30 has a null handler too. The
    // input holds new size, sink and verify in that order, while OnFsExtend takes the size last.
    if (code == 30) {
        uint64_t newSize = 0, sink = 0, verify = 0;
        std::memcpy(&newSize, input, 8);
        std::memcpy(&sink, In(input) + 8, 8);
        std::memcpy(&verify, In(input) + 16, 8);
        const api::status_t st =
            OnFsExtend(reinterpret_cast<api::IMessage*>(static_cast<uintptr_t>(sink)), verify, newSize);
        return st ? API_ERR(m_log, st) : api::OK;
    }
    if (!entry->handler) {
        // Code 67 moves clusters on other volumes; FAT moves them only
        // through its defragmenter.
        if (m_log) m_log->Print(api::LOG_T, 6, "CFileSystemFat::IoControl: I/O code %u is not implemented", uint32_t(code));
        return api::ERR_NOTSUPPORTED;
    }
    // m_ctl is one member shared by all handlers and valid only during the call. A handler that
    // called IoControl on the same volume would find its own buffers cleared on return.
    m_ctl.input = input;
    m_ctl.inputSize = inputSize;
    m_ctl.output = output;
    m_ctl.outputSize = outputSize;
    m_ctl.returned = returned;
    m_ctl.object = object;
    const api::status_t st = (this->*entry->handler)();
    m_ctl = {};
    return st;
}

// --- type, sizes and conversions ------------------------------------------------------------------

api::status_t CFileSystemFat::OnGetFsType() {
    const uint64_t type = GetTypeBit();
    std::memcpy(m_ctl.output, &type, 8);
    *m_ctl.returned = 8;
    return api::OK;
}

api::status_t CFileSystemFat::OnGetBytesPerVolume() {
    // Widened before the shift: 0x1000000 sectors of 512 bytes are 2^33 bytes, which 32 bits
    // cannot hold.
    const uint64_t bytes = uint64_t(GetTotalSectors()) << m_sectorShift;
    std::memcpy(m_ctl.output, &bytes, 8);
    *m_ctl.returned = 8;
    return api::OK;
}

api::status_t CFileSystemFat::OnGetVolumeLcn2Lbo() {
    uint32_t lcn = 0;
    // The input is optional: without at least 4 bytes the answer is the offset of cluster 0, the
    // start of the data area.
    if (m_ctl.input && m_ctl.inputSize >= 4) lcn = FatGet32(In(m_ctl.input));
    // Cluster numbers in these requests count from 0, those in the FAT from FAT_FIRST_CLUSTER, so
    // the limit is the difference.
    if (lcn >= m_clusterEnd - FAT_FIRST_CLUSTER) return API_ERR(m_log, api::ERR_INVALIDARG);
    const uint64_t offset = m_dataOffset + (uint64_t(lcn) << m_clusterShift);
    std::memcpy(m_ctl.output, &offset, 8);
    *m_ctl.returned = 8;
    return api::OK;
}

api::status_t CFileSystemFat::OnGetVolumeLbo2Lcn() {
    uint64_t offset = 0;
    std::memcpy(&offset, m_ctl.input, 8);
    const uint64_t sector = offset >> m_sectorShift;
    // An offset before the data area has no cluster; refusing it here also keeps the subtraction
    // below from wrapping.
    if (sector > 0xFFFFFFFFull || sector < m_firstDataSector) return API_ERR(m_log, api::ERR_INVALIDARG);
    // Rounds down to the cluster that holds the offset. With 512-byte sectors, 8 per cluster and
    // data from sector 100, offset 55296 is sector 108 and gives cluster 1; sector 107 still gives
    // 0.
    const uint64_t lcn = (sector - m_firstDataSector) >> m_spcShift;
    if (lcn >= m_clusterEnd - FAT_FIRST_CLUSTER) return API_ERR(m_log, api::ERR_INVALIDARG);
    FatPut32(Out(m_ctl.output), uint32_t(lcn));
    *m_ctl.returned = 4;
    return api::OK;
}

// --- the dirty mark ---------------------------------------------------------------------------------

api::status_t CFileSystemFat::OnGetDirty() {
    // Answers from the flag in memory without reading the FAT; OnGetVolumeInfo takes its mark from
    // GetFatState instead.
    const bool dirty = (m_volumeFlags & FAT_VOL_DIRTY) != 0;
    FatPut32(Out(m_ctl.output), dirty ? 1 : 0);
    if (m_log) m_log->Print(api::LOG_T, 6, "ioctl:OnGetDirty -> %s", dirty ? "yes" : "no");
    *m_ctl.returned = 4;
    return api::OK;
}

api::status_t CFileSystemFat::OnSetDirty() {
    if (m_log) m_log->Print(api::LOG_T, 6, "ioctl:OnSetDirty");
    // Only the state argument carries a value here; OnClearDirty makes the same call with the
    // clean state.
    if (api::status_t st = SetVolumeInfo(nullptr, 0, 0, nullptr, FAT_STATE_DIRTY)) return API_ERR(m_log, st);
    return api::OK;
}

api::status_t CFileSystemFat::OnClearDirty() {
    if (m_log) m_log->Print(api::LOG_T, 6, "ioctl:OnClearDirty");
    if (api::status_t st = SetVolumeInfo(nullptr, 0, 0, nullptr, FAT_STATE_CLEAN)) return API_ERR(m_log, st);
    return api::OK;
}

// --- statistics and volume information ----------------------------------------------------------------

api::status_t CFileSystemFat::OnGetIoStatistics() {
    uint8_t* out = Out(m_ctl.output);
    std::memcpy(out, m_ioStats, FAT_IOSTAT_WORDS * 8);
    // Written after the copy on purpose: the type and the 1 replace bytes 312 to 315 of the copied
    // counters.
    FatPut16(out + 312, uint32_t(GetTypeBit()));
    FatPut16(out + 314, 1);
    *m_ctl.returned = FAT_IOSTAT_WORDS * 8;
    return api::OK;
}

api::status_t CFileSystemFat::OnGetVolumeInfo() {
    FsVolumeInformation info;
    // Clears the whole record first, so padding and fields not set below reach the caller as
    // zeros.
    std::memset(&info, 0, sizeof(info));
    std::memcpy(info.fsName, GetFsName(), 6); // "FATnn" and its NUL
    const uint8_t* label = FindLabelEntry();
    // The label entry wins when one is found; otherwise the label comes from GetLabelPtr. Both are
    // copied at fixed length, so the terminating zero is added separately.
    std::memcpy(info.label, label ? label : GetLabelPtr(), FAT_LABEL_SIZE);
    info.label[FAT_LABEL_SIZE] = 0;
    info.volumeId = FatGet32(GetSerialPtr());
    // FAT keeps a file's size in 32 bits, hence this limit.
    info.maxFileSize = 0xFFFFFFFF;
    info.maxFileSize2 = 0xFFFFFFFF;
    info.maxNameLength = 255;
    info.flags = FS_VOLINFO_CASE_PRESERVED | FS_VOLINFO_UNICODE;
    if ((m_volumeFlags & FAT_VOL_STRUCTURAL) || m_device->IsReadOnly()) info.flags |= FS_VOLINFO_READONLY;
    if (GetFatState() == FAT_STATE_DIRTY) info.flags |= FS_VOLINFO_NOT_CLEAN;
    std::memcpy(m_ctl.output, &info, sizeof(info));
    *m_ctl.returned = sizeof(info);
    return api::OK;
}

// --- volume bitmap --------------------------------------------------------------------------------------

api::status_t CFileSystemFat::OnGetVolumeBitmap() {
    const uint32_t clusters = m_clusterEnd - FAT_FIRST_CLUSTER;
    const uint32_t start = FatGet32(In(m_ctl.input));
    // A start equal to the cluster count passes and gives an answer with few or no bits.
    if (start > clusters) return API_ERR(m_log, api::ERR_INVALIDARG);
    // Smaller buffers were refused by IoControl, so 8 is the one size that holds the header but no
    // map byte.
    if (m_ctl.outputSize == 8) return API_ERR(m_log, api::ERR_BUFFERTOOSMALL);
    // The map starts on a byte boundary, so the start is rounded down to a multiple of 8 and the
    // header returns the rounded value. With 20 clusters, start 13 gives first 8, 12 bits and 2
    // map bytes.
    const uint32_t first = start & ~7u;
    const uint64_t bits = clusters - first;
    const uint64_t wanted = (bits + 7) / 8;
    const uint64_t room = m_ctl.outputSize - 8;
    const uint64_t bytes = wanted < room ? wanted : room;
    uint8_t* out = Out(m_ctl.output);
    FatPut32(out, first);
    // This is the count from the rounded start to the end of the volume, even when the buffer
    // holds fewer.
    FatPut32(out + 4, uint32_t(bits));
    // The FAT, not the in-memory bitmap, says what is in use.
    uint8_t* map = out + 8;
    // Every bit starts as used and only free clusters clear theirs, so spare bits past the last
    // cluster stay set. In the 20-cluster example these are the top 4 bits of the second byte.
    std::memset(map, 0xFF, bytes);
    // Stops at the last cluster or at the end of the buffer, whichever comes first: a 9-byte
    // buffer in that example takes 8 bits.
    const uint64_t filled = bytes * 8 < bits ? bytes * 8 : bits;
    for (uint64_t i = 0; i < filled; ++i) {
        uint32_t value = 0;
        if (api::status_t st = GetFatEntry(uint32_t(first + i + FAT_FIRST_CLUSTER), &value)) return API_ERR(m_log, st);
        // Only a zero entry is free; chained, end-of-chain and bad clusters all remain marked as
        // used.
        if (value == 0) map[i / 8] &= uint8_t(~(1u << (i % 8)));
    }
    *m_ctl.returned = bytes + 8;
    // A partial map is still valid data: the caller gets its byte count and can go on from the
    // first cluster not covered, 16 in the 9-byte case.
    return bytes == wanted ? api::OK : api::ERR_MOREDATA;
}

// --- grow and shrink ----------------------------------------------------------------------------------------

// The grow is in fatext, the shrink in fatshrnk.

} // namespace VORN
