// The control-code dispatcher of the unix-family volumes and the handlers
// that need nothing but the superblock and the inode operations.
#include <cstring>
#include "api/byteorder.h"
#include "api/trace.h"
#include "fslib/unixfs.h"

namespace VORN {

namespace {

using Handler = api::status_t (CUnixFileSystem::*)();

// One row of the dispatch table. IoControl checks the buffers against it before the handler runs,
// so a handler can read inputMin bytes and write outputMin bytes without testing again. A row with
// objectHandle set needs an inputMin of at least 8, because IoControl reads the handle from offset
// 0 with no size check of its own.
struct ControlCode {
    uint64_t code;
    Handler handler;
    uint64_t inputMin;  // 0: not checked
    uint64_t outputMin; // 0: not checked
    bool objectHandle;  // the first u64 of the input names an open object
};

// Sizes are in bytes. Rows are matched by value, so their order and the gaps between codes do not
// matter, but the codes must stay unique: the search in IoControl runs to the end and a later
// duplicate would win.
constexpr ControlCode kCodes[] = {
    {1, &CUnixFileSystem::OnGetFsType, 0, 8, false},
    {10, &CUnixFileSystem::OnGetVolumeBitmap, 4, 8, false},
    {11, &CUnixFileSystem::OnGetFsVersion, 0, 4, false},
    {12, &CUnixFileSystem::OnGetBytesPerVolume, 0, 8, false},
    {13, &CUnixFileSystem::OnGetVolumeLcn2Lbo, 4, 8, false},
    {14, &CUnixFileSystem::OnGetVolumeLbo2Lcn, 8, 8, false},
    {16, &CUnixFileSystem::OnGetDirty, 0, 4, false},
    {17, &CUnixFileSystem::OnSetDirty, 0, 0, false},
    {18, &CUnixFileSystem::OnClearDirty, 0, 0, false},
    {21, &CUnixFileSystem::OnGetVolumeInfo, 0, sizeof(FsVolumeInformation), false},
    {29, &CUnixFileSystem::OnQueryFsExtend, 0, 8, false},
    {30, &CUnixFileSystem::OnFsExtend, 24, 0, false},
    {33, &CUnixFileSystem::OnQueryFsShrink, 0, 8, false},
    {34, &CUnixFileSystem::OnFsShrink, 0, 0, false},
    {40, &CUnixFileSystem::OnGetBadBlocks, 0, 4, false},
    {51, &CUnixFileSystem::OnGetRetrievalPointers, 32, 16, true},
    {55, &CUnixFileSystem::OnGetCompression, 16, 4, true},
    {89, &CUnixFileSystem::OnGetSizes, 16, 32, true},
    {140, &CUnixFileSystem::OnOpenFork, 16, 8, true},
    {512, &CUnixFileSystem::OnEnumInodes, 0, 0, false},
};

} // namespace

// Finds the row for code, checks the buffers against it, puts the request into the m_ctl members
// and calls the handler, which takes no arguments. Because the request lives in the volume object,
// calls on one volume must not overlap. The returned count is zeroed first, so an early failure
// reports no data.
api::status_t CUnixFileSystem::IoControl(uint64_t code, const void* input, uint64_t inputSize, void* output,
                                         uint64_t outputSize, uint64_t* returned) {
    if (m_log)
        m_log->Print(api::LOG_T, 6, "CUnixFileSystem::IoControl: %zu, [%p, %zx], [%p, %zx]", static_cast<size_t>(code),
                     input, static_cast<size_t>(inputSize), output, static_cast<size_t>(outputSize));
    // Handlers write through m_ctlReturned without a null test, so a caller that passes no counter
    // gets this one.
    uint64_t local = 0;
    if (!returned) returned = &local;
    *returned = 0;
    const ControlCode* entry = nullptr;
    for (const ControlCode& c : kCodes)
        if (c.code == code) entry = &c;
    if (!entry) {
        if (m_log)
            m_log->Print(api::LOG_T, 6, "CUnixFileSystem::IoControl(%zu): is not implemented", static_cast<size_t>(code));
        return api::ERR_NOTSUPPORTED;
    }
    if (entry->inputMin && (!input || inputSize < entry->inputMin))
        return API_ERR_FMT(m_log, api::ERR_INVALIDARG, "CUnixFileSystem::IoControl(%zu): input buffer 0x%zx is too small",
                           static_cast<size_t>(code), static_cast<size_t>(inputSize));
    if (entry->outputMin) {
        if (!output)
            return API_ERR_FMT(m_log, api::ERR_INVALIDARG, "CUnixFileSystem::IoControl(%zu): output buffer required",
                               static_cast<size_t>(code));
        // A missing buffer and a short one give different errors, which tells the caller when a
        // larger buffer would help: code 89 with 24 bytes gets ERR_BUFFERTOOSMALL, since it needs
        // 32.
        if (outputSize < entry->outputMin)
            return API_ERR_FMT(m_log, api::ERR_BUFFERTOOSMALL,
                               "CUnixFileSystem::IoControl(%zu): output buffer %zu is too small to return any data",
                               static_cast<size_t>(code), static_cast<size_t>(outputSize));
    }
    m_ctlInput = input;
    m_ctlInputSize = inputSize;
    m_ctlOutput = output;
    m_ctlOutputSize = outputSize;
    m_ctlReturned = returned;
    if (entry->objectHandle) {
        const uint64_t handle = api::GetLe<uint64_t>(input, 0);
        // The handle is a pointer the caller put into its input: only an
        // object open on this volume is taken, never an arbitrary address.
        auto* object = reinterpret_cast<CFSObject*>(static_cast<uintptr_t>(handle));
        if (handle == 0 || !IsOpenObject(object))
            return API_ERR_FMT(m_log, api::ERR_INVALIDARG, "CUnixFileSystem::IoControl(%zu): invalid object handle %p",
                               static_cast<size_t>(code), static_cast<void*>(object));
        m_ctlObject = object;
    } else {
        // Drops what an earlier request may have left, so a handler without a handle does not see
        // a stale object.
        m_ctlObject = nullptr;
        m_ctlObject2 = 0;
    }
    const api::status_t st = (this->*entry->handler)();
    // The pointer may refer to local, which ends with this call, so it must not stay in the
    // member.
    m_ctlReturned = nullptr;
    return st;
}

// --- handlers -------------------------------------------------------------------------------------

api::status_t CUnixFileSystem::OnGetFsType() {
    api::PutLe<uint64_t>(m_ctlOutput, 0, GetFsType());
    *m_ctlReturned = 8;
    return api::OK;
}

api::status_t CUnixFileSystem::OnGetFsVersion() {
    uint8_t major = 0, minor = 0;
    GetVersion(&major, &minor);
    // Byte 0 is the major number and byte 1 the minor: 4 and 2 read back as the little-endian
    // value 0x0204.
    const uint8_t version[4] = {major, minor, 0, 0};
    std::memcpy(m_ctlOutput, version, 4);
    *m_ctlReturned = 4;
    return api::OK;
}

api::status_t CUnixFileSystem::OnGetBytesPerVolume() {
    api::PutLe<uint64_t>(m_ctlOutput, 0, GetTotalBlocks() * GetBlockSize());
    *m_ctlReturned = 8;
    return api::OK;
}

api::status_t CUnixFileSystem::OnGetVolumeLcn2Lbo() {
    const uint32_t cluster = api::GetLe<uint32_t>(m_ctlInput, 0);
    // A cluster equal to the block count passes and gives the offset just past the last block.
    if (cluster > GetTotalBlocks()) return API_ERR(m_log, api::ERR_INVALIDARG);
    // Widened before the product, which can exceed 32 bits: cluster 0x200000 with 4096-byte blocks
    // lies at 0x200000000.
    api::PutLe<uint64_t>(m_ctlOutput, 0, uint64_t{cluster} * GetBlockSize());
    *m_ctlReturned = 8;
    return api::OK;
}

api::status_t CUnixFileSystem::OnGetVolumeLbo2Lcn() {
    const uint32_t bs = GetBlockSize();
    if (bs == 0) return API_ERR(m_log, api::ERR_INVALIDARG);
    // An offset inside a block gives that block: 10000 / 4096 = 2. The division is why a zero
    // block size is refused above.
    api::PutLe<uint64_t>(m_ctlOutput, 0, api::GetLe<uint64_t>(m_ctlInput, 0) / bs);
    *m_ctlReturned = 8;
    return api::OK;
}

api::status_t CUnixFileSystem::OnGetDirty() {
    if (m_log) m_log->Print(api::LOG_T, 6, "CUnixFileSystem::OnGetDirty");
    api::PutLe<uint32_t>(m_ctlOutput, 0, IsDirty() ? 1 : 0);
    *m_ctlReturned = 4;
    return api::OK;
}

api::status_t CUnixFileSystem::OnSetDirty() {
    // Tested before SetDirty, so a read-only volume keeps its state.
    if (IsReadOnly()) return API_ERR(m_log, api::ERR_WRITEPROTECTED);
    if (m_log) m_log->Print(api::LOG_T, 6, "CUnixFileSystem::OnSetDirty");
    SetDirty(true);
    return api::OK;
}

api::status_t CUnixFileSystem::OnClearDirty() {
    if (IsReadOnly()) return API_ERR(m_log, api::ERR_WRITEPROTECTED);
    if (m_log) m_log->Print(api::LOG_T, 6, "CUnixFileSystem::OnClearDirty");
    SetDirty(false);
    return api::OK;
}

api::status_t CUnixFileSystem::OnGetVolumeInfo() {
    FsVolumeInformation info;
    // The whole structure is copied out below, so fields and padding that nothing fills must be
    // zero rather than stack contents.
    std::memset(&info, 0, sizeof(info));
    if (const char* name = GetFsName()) {
        // Counts the terminator, which is copied along when the name fits the field.
        const uint64_t n = std::strlen(name) + 1;
        std::memcpy(info.fsName, name, n < sizeof(info.fsName) ? n : sizeof(info.fsName));
    }
    uint64_t length = 0;
    // The getter reports the length; a label shorter than the field is followed by the zeros set
    // above.
    if (const uint8_t* label = GetLabel(&length))
        std::memcpy(info.label, label, length < sizeof(info.label) ? length : sizeof(info.label));
    if (const uint8_t* id = GetVolumeId(&length))
        std::memcpy(&info.volumeId, id, length < sizeof(info.volumeId) ? length : sizeof(info.volumeId));
    info.maxFileSize = GetMaxFileSize();
    info.maxFileSize2 = 0;
    info.maxNameLength = GetMaxNameLength();
    info.flags = FS_VOLINFO_CASE_SENSITIVE | FS_VOLINFO_CASE_PRESERVED | (IsReadOnly() ? FS_VOLINFO_READONLY : 0);
    // Without a superblock both inode counts stay zero.
    if (m_superBlock) {
        info.inodesTotal = m_superBlock->GetTotalInodes();
        info.inodesUsed = info.inodesTotal - m_superBlock->GetFreeInodes();
    }
    std::memcpy(m_ctlOutput, &info, sizeof(info));
    *m_ctlReturned = sizeof(info);
    return api::OK;
}

// Writes the first block covered, the number of blocks from there to the end, then the bitmap
// bytes. The start is rounded down to a byte boundary. With 100 blocks, start 13 and a 16-byte
// output: start0 is 8, the second field is 92, 12 bytes are wanted, 8 fit, and the result is
// ERR_MOREDATA with 16 bytes returned.
api::status_t CUnixFileSystem::OnGetVolumeBitmap() {
    if (!m_ctlInput || m_ctlInputSize < 4 || !m_ctlOutput || m_ctlOutputSize < 8 || !m_superBlock)
        return API_ERR(m_log, api::ERR_INVALIDARG);
    const uint64_t total = GetTotalBlocks();
    const uint32_t start = api::GetLe<uint32_t>(m_ctlInput, 0);
    if (start > total) return API_ERR(m_log, api::ERR_INVALIDARG);
    const uint64_t start0 = start & ~7u;
    const uint64_t bitmapEnd = (total + 7) / 8;
    uint64_t wanted = (total - start0 + 7) / 8;
    if (start / 8 + wanted > bitmapEnd) wanted = bitmapEnd - start / 8;
    const uint64_t room = m_ctlOutputSize - 8;
    // Exactly 8 bytes pass the table check but hold the two header fields and no bitmap.
    if (room == 0) return API_ERR(m_log, api::ERR_BUFFERTOOSMALL);
    const uint64_t bytes = wanted < room ? wanted : room;
    api::PutLe<uint32_t>(m_ctlOutput, 0, static_cast<uint32_t>(start0));
    api::PutLe<uint32_t>(m_ctlOutput, 4, static_cast<uint32_t>(total - start0));
    if (bytes)
        if (api::status_t st = m_superBlock->ReadVolumeBitmap(start / 8, static_cast<uint8_t*>(m_ctlOutput) + 8, bytes))
            return API_ERR(m_log, st);
    *m_ctlReturned = 8 + bytes;
    // On ERR_MOREDATA the caller can go on at start0 + 8 * bytes, block 72 in the example above.
    return bytes == wanted ? api::OK : api::ERR_MOREDATA;
}

// Input: the handle, a 16-bit extra length at offset 16 and the first cluster at 28. Output: the
// pair count, the first cluster, then pairs of the cluster after a run and the run's place on the
// volume. A 20000-byte file in 4096-byte blocks has 5 clusters; runs of 3 at 100 and 2 at 200 give
// (3, 100) and (5, 200), 24 bytes in all.
api::status_t CUnixFileSystem::OnGetRetrievalPointers() {
    if (!m_ctlObject || !m_superBlock) return API_ERR(m_log, api::ERR_INVALIDARG);
    const uint64_t extra = api::GetLe<uint16_t>(m_ctlInput, 16);
    if (m_ctlInputSize < 32 + extra || m_ctlOutputSize < 16) return API_ERR(m_log, api::ERR_INVALIDARG);
    uint32_t vcn = api::GetLe<uint32_t>(m_ctlInput, 28);
    api::PutLe<uint32_t>(m_ctlOutput, 0, 0);
    *m_ctlReturned = 8;
    CUnixInode* inode = nullptr;
    if (api::status_t st = m_superBlock->GetInode(m_ctlObject->GetId(), false, &inode)) return API_ERR(m_log, st);
    const uint64_t bs = GetBlockSize();
    const uint64_t clusters = bs ? (inode->GetSize() + bs - 1) / bs : 0;
    // Cluster numbers in the reply are 32 bits wide, so the count is capped to match.
    const uint32_t total = clusters > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(clusters);
    // The 16-byte minimum already holds one pair after the 8-byte header; 40 bytes hold 4.
    const uint64_t maxPairs = (m_ctlOutputSize - 16) / 8 + 1;
    uint32_t count = 0;
    api::status_t st = api::OK;
    while (vcn < total) {
        // Tested while clusters remain, so a buffer that fits the last pair exactly still ends
        // with OK.
        if (count >= maxPairs) {
            st = api::ERR_MOREDATA;
            break;
        }
        uint64_t lcn = 0, run = 0;
        if ((st = inode->MapBlocks(vcn, total - vcn, &lcn, &run, false))) {
            st = API_ERR(m_log, st);
            break;
        }
        if (m_log)
            m_log->Print(api::LOG_D1, 8, "vcn = %x, TotalVcn = %x, lcn = %llx, len = %zx", vcn, total,
                         static_cast<unsigned long long>(lcn), static_cast<size_t>(run));
        // An empty run would not advance vcn and the loop would not end.
        if (run == 0) {
            st = API_ERR(m_log, api::ERR_INCONSISTENT);
            break;
        }
        // Keeps vcn from passing total and makes the cast to 32 bits below lossless.
        if (run > total - vcn) run = total - vcn;
        if (count == 0) api::PutLe<uint32_t>(m_ctlOutput, 4, vcn);
        vcn += static_cast<uint32_t>(run);
        api::PutLe<uint32_t>(m_ctlOutput, 8 + 8 * count, vcn);
        api::PutLe<uint32_t>(m_ctlOutput, 12 + 8 * count, static_cast<uint32_t>(lcn));
        ++count;
        // Count and returned size are brought up to date after each pair, so a later failure
        // leaves a consistent list of the runs found so far.
        api::PutLe<uint32_t>(m_ctlOutput, 0, count);
        *m_ctlReturned += 8;
    }
    // The breaks above lead here too, so the reference from GetInode is given back on errors as
    // well.
    inode->Release();
    return st;
}

api::status_t CUnixFileSystem::OnGetSizes() {
    if (!m_ctlObject || !m_superBlock) return API_ERR(m_log, api::ERR_INVALIDARG);
    // A failed inode lookup then leaves zeros in the output, with a returned size of 0.
    std::memset(m_ctlOutput, 0, 32);
    CUnixInode* inode = nullptr;
    if (api::status_t st = m_superBlock->GetInode(m_ctlObject->GetId(), false, &inode)) return API_ERR(m_log, st);
    const uint64_t allocated = inode->GetAllocatedBytes();
    const uint64_t size = inode->GetSize();
    // Two values fill four slots: the allocated bytes at 0 and 24, the file size at 8 and 16.
    api::PutLe<uint64_t>(m_ctlOutput, 0, allocated);
    api::PutLe<uint64_t>(m_ctlOutput, 8, size);
    api::PutLe<uint64_t>(m_ctlOutput, 16, size);
    api::PutLe<uint64_t>(m_ctlOutput, 24, allocated);
    *m_ctlReturned = 32;
    inode->Release();
    return api::OK;
}

api::status_t CUnixFileSystem::OnOpenFork() { return api::OK; }

api::status_t CUnixFileSystem::OnEnumInodes() { return api::OK; }

api::status_t CUnixFileSystem::OnGetCompression() { return api::OK; }

} // namespace VORN
