// The HFS+ control codes: one table of codes with their buffer minima, the
// dispatcher that checks buffers and object handles, and the handlers,
// growing the volume among them.
#include <cstring>
#include <vector>
#include "api/byteorder.h"
#include "api/trace.h"
#include "api/message.h"
#include "fslib/fsutil.h"
#include "fslib/hfs.h"
#include "fslib/hfsdir.h"
#include "fslib/maintenance.h"
#include "hfsplus/hfshrink_internal.h"
#include "hfsmem_internal.h"

namespace VORN {

// The state of one control call; handlers see the volume through it.
class CHfsControl {
public:
    CFileSystemHfs* fs;
    const void* input;
    uint64_t inputSize;
    void* output;
    uint64_t outputSize;
    // Not null inside the handlers: IoControl puts a local in its place when the caller passes
    // none. It starts at 0, so a handler that fails before setting it reports nothing returned.
    uint64_t* returned;
    // Set by Dispatch for codes whose table row asks for an object handle, and null for the
    // others. Handlers that use it depend on that flag in their row.
    CFSObject* object;

    using Handler = api::status_t (CHfsControl::*)();
    // One row of the dispatch table. A minimum of 0 switches the check off, so a handler with
    // optional input or output has to test the pointer and size itself.
    struct Code {
        uint64_t code;
        Handler handler;
        uint64_t inputMin;
        uint64_t outputMin;
        bool objectHandle;
    };
    static const Code kCodes[];

    api::status_t Dispatch(uint64_t code);

private:
    // Writes a value little-endian at a byte offset of the output. There is no bounds check here:
    // the row's outputMin, or a test in the handler, has to cover at + sizeof(T).
    template <class T>
    void Put(uint64_t at, T value) {
        api::PutLe<T>(output, at, value);
    }
    // The reading counterpart of Put, with the same precondition on the row's inputMin or on the
    // handler's own size test.
    template <class T>
    T Get(uint64_t at) const {
        return api::GetLe<T>(input, at);
    }
    void Log(uint32_t level, const char* text) {
        if (fs->m_log) fs->m_log->Print(level, level == api::LOG_T ? 6 : 4, "%s", text);
    }
    bool IsOpenObject(CFSObject* candidate);
    CHfsFileRecord* ObjectRecord();
    // Null when the open object is not a file, which lets handlers refuse folders or treat them
    // differently.
    CFileHfs* FileObject() { return object->GetKind() == FS_KIND_FILE ? static_cast<CFileHfs*>(object) : nullptr; }

    api::status_t OnGetFsType();
    api::status_t OnGetVolumeBitmap();
    api::status_t OnGetFsVersion();
    api::status_t OnGetBytesPerVolume();
    api::status_t OnGetVolumeLcn2Lbo();
    api::status_t OnGetVolumeLbo2Lcn();
    api::status_t OnGetDirty();
    api::status_t OnSetDirty();
    api::status_t OnClearDirty();
    api::status_t OnGetVolumeInfo();
    api::status_t QueryHfsExtend();
    api::status_t OnFsExtend();
    api::status_t QueryHfsShrink();
    api::status_t OnFsShrink();
    api::status_t OnGetBadBlocks();
    // The code keeps its row, so a missing or short input still gives ERR_INVALIDARG from
    // Dispatch; a well-formed call gets this answer.
    api::status_t OnSetBadBlocks() { return api::ERR_NOTSUPPORTED; }
    api::status_t OnTrimRange();
    api::status_t OnGetTimes();
    api::status_t OnSetTimes();
    api::status_t OnGetSizes();
    api::status_t OnSetValidData();
    api::status_t OnGetAttributes();
    api::status_t OnOpenFork();
    api::status_t OnGetRetrievalPointers();
    api::status_t OnFsSieve();
    api::status_t SieveWalk(uint32_t step, CFileHfs* sieve, uint64_t* taken);
    api::status_t WriteSieveExtents(CFileHfs* sieve, std::vector<HfsExtentDescriptor>* pending,
                                    uint32_t* recordStart, uint32_t sieved);
    api::status_t SetCleanBit(bool clean);
    api::status_t GrowAllocationFile(uint32_t oldBlocks, uint32_t newBlocks, uint64_t bitmapBytes);
};

// The columns are code, handler, smallest input, smallest output, and whether the input starts
// with an object handle. Code 51, for example, needs 32 input bytes, 16 output bytes and a handle
// at offset 0. Rows that take a handle need an inputMin of at least 16, because Dispatch reads no
// handle from a shorter input. A handler that starts reading further into its buffer needs its
// minimum raised here.
const CHfsControl::Code CHfsControl::kCodes[] = {
    {1, &CHfsControl::OnGetFsType, 0, 8, false},
    {10, &CHfsControl::OnGetVolumeBitmap, 4, 8, false},
    {11, &CHfsControl::OnGetFsVersion, 0, 4, false},
    {12, &CHfsControl::OnGetBytesPerVolume, 0, 8, false},
    {13, &CHfsControl::OnGetVolumeLcn2Lbo, 0, 8, false},
    {14, &CHfsControl::OnGetVolumeLbo2Lcn, 8, 4, false},
    {16, &CHfsControl::OnGetDirty, 0, 4, false},
    {17, &CHfsControl::OnSetDirty, 0, 0, false},
    {18, &CHfsControl::OnClearDirty, 0, 0, false},
    {21, &CHfsControl::OnGetVolumeInfo, 0, sizeof(FsVolumeInformation), false},
    {29, &CHfsControl::QueryHfsExtend, 0, 8, false},
    {30, &CHfsControl::OnFsExtend, 24, 0, false},
    {33, &CHfsControl::QueryHfsShrink, 0, 8, false},
    {34, &CHfsControl::OnFsShrink, 0, 0, false},
    {38, &CHfsControl::OnFsSieve, 0, 0, false},
    {40, &CHfsControl::OnGetBadBlocks, 0, 4, false},
    {41, &CHfsControl::OnSetBadBlocks, 4, 0, false},
    {44, &CHfsControl::OnTrimRange, 40, 24, false},
    {51, &CHfsControl::OnGetRetrievalPointers, 32, 16, true},
    {73, &CHfsControl::OnGetTimes, 16, 32, true},
    {75, &CHfsControl::OnSetTimes, 48, 0, true},
    {89, &CHfsControl::OnGetSizes, 16, 32, true},
    {91, &CHfsControl::OnSetValidData, 24, 0, true},
    {95, &CHfsControl::OnGetAttributes, 16, 4, true},
    {140, &CHfsControl::OnOpenFork, 16, 8, true},
};

namespace {

// Swaps the nibbles, then the bit pairs, then neighbouring bits. 0x01 becomes 0x10, then 0x40,
// then 0x80.
uint8_t ReverseBits(uint8_t b) {
    b = uint8_t((b & 0xF0) >> 4 | (b & 0x0F) << 4);
    b = uint8_t((b & 0xCC) >> 2 | (b & 0x33) << 2);
    return uint8_t((b & 0xAA) >> 1 | (b & 0x55) << 1);
}

} // namespace

// Asks the root folder and the two link folders whether the candidate is open below them; any of
// the three may be null. The candidate is still an unverified address at this point, so it must
// not be dereferenced here.
bool CHfsControl::IsOpenObject(CFSObject* candidate) {
    CDir* roots[3] = {fs->m_root, fs->m_fileLinkDir, fs->m_dirLinkDir};
    for (CDir* root : roots)
        if (root && root->IsOpenBelow(candidate)) return true;
    return false;
}

// Whatever is not a file is cast to a folder. Usable only in handlers whose row sets objectHandle,
// as object is null otherwise.
CHfsFileRecord* CHfsControl::ObjectRecord() {
    if (object->GetKind() == FS_KIND_FILE) return static_cast<CFileHfs*>(object)->Record();
    return static_cast<CDirHfs*>(object)->Record();
}

// Checks run in a fixed order: known code, input size, output size, object handle, then the
// handler. Handlers can therefore read and write up to their row's minima without testing again.
api::status_t CHfsControl::Dispatch(uint64_t code) {
    api::ILog* log = fs->m_log;
    const Code* entry = nullptr;
    // The scan does not stop at a match, so if a code were listed twice the later row would win.
    for (const Code& c : kCodes)
        if (c.code == code) entry = &c;
    if (!entry) {
        if (log)
            log->Print(api::LOG_T, 6, "CFileSystemHfs::IoControl: I/O code %zu is not implemented", size_t(code));
        return api::ERR_NOTSUPPORTED;
    }
    if (entry->inputMin && (!input || inputSize < entry->inputMin)) {
        if (log)
            log->Print(api::LOG_T, 6, "CFileSystemHfs::IoControl(%zu): input buffer 0x%zx is too small", size_t(code),
                       size_t(inputSize));
        return api::ERR_INVALIDARG;
    }
    // A missing output and a short one give different errors, so a caller can tell a wrong call
    // from one to repeat with a larger buffer.
    if (entry->outputMin) {
        if (!output) {
            if (log) log->Print(api::LOG_T, 6, "CFileSystemHfs::IoControl(%zu): output buffer required", size_t(code));
            return api::ERR_INVALIDARG;
        }
        if (outputSize < entry->outputMin) {
            if (log)
                log->Print(api::LOG_T, 6, "CFileSystemHfs::IoControl(%zu): output buffer %zu is too small to return any data",
                           size_t(code), size_t(outputSize));
            return api::ERR_BUFFERTOOSMALL;
        }
    }
    object = nullptr;
    if (entry->objectHandle) {
        const uint64_t handle = input && inputSize >= 16 ? Get<uint64_t>(0) : 0;
        // The handle is a pointer the caller put into its input: only an
        // object open on this volume is taken, never an arbitrary address.
        auto* candidate = reinterpret_cast<CFSObject*>(static_cast<uintptr_t>(handle));
        if (!handle || !IsOpenObject(candidate)) {
            if (log)
                log->Print(api::LOG_T, 6, "CFileSystemHfs::IoControl(%zu): invalid object handle %p", size_t(code),
                           static_cast<void*>(candidate));
            return api::ERR_INVALIDARG;
        }
        object = candidate;
    }
    return (this->*entry->handler)();
}

// Entry point for control calls. It settles the returned counter before the first check, so an
// early failure also reports 0 bytes.
api::status_t CFileSystemHfs::IoControl(uint64_t code, const void* input, uint64_t inputSize, void* output,
                                        uint64_t outputSize, uint64_t* returned) {
    uint64_t local = 0;
    if (!returned) returned = &local;
    *returned = 0;
    if (!m_block) return API_ERR(m_log, api::ERR_FS_NOTMOUNTED);
    // Aggregate initialisation: the values follow the declaration order of the fields, so moving a
    // field in the class means changing this line too.
    CHfsControl call{this, input, inputSize, output, outputSize, returned, nullptr};
    return call.Dispatch(code);
}

// --- volume ---------------------------------------------------------------------------------------

api::status_t CHfsControl::OnGetFsType() {
    Put<uint64_t>(0, 32);
    *returned = 8;
    return api::OK;
}

api::status_t CHfsControl::OnGetFsVersion() {
    // Only the low byte of the header's version is reported; the other three bytes are zero.
    const uint8_t version[4] = {uint8_t(fs->m_vh.version), 0, 0, 0};
    std::memcpy(output, version, 4);
    *returned = 4;
    return api::OK;
}

api::status_t CHfsControl::OnGetBytesPerVolume() {
    // Widened before the multiplication: 1048576 blocks of 4096 bytes already make 2^32, which a
    // 32-bit product would lose.
    Put<uint64_t>(0, uint64_t(fs->m_vh.totalBlocks) * fs->m_vh.blockSize);
    *returned = 8;
    return api::OK;
}

// The reply is the first block covered, the number of blocks from there to the volume's end, then
// the bits. With first 13 and 100 blocks, start is 8, count is 92 and 12 bytes are needed. An
// output of 16 bytes takes 8 of them and the call returns ERR_MOREDATA; the caller can go on at
// block 72.
api::status_t CHfsControl::OnGetVolumeBitmap() {
    const uint32_t first = Get<uint32_t>(0);
    const uint32_t total = fs->m_vh.totalBlocks;
    if (first > total || !fs->m_bitmap) return API_ERR(fs->m_log, api::ERR_INVALIDARG);
    // Room for the two header fields but for no bits. The table guarantees at least 8 bytes, so
    // outputSize - 8 below cannot wrap.
    if (outputSize == 8) return api::ERR_BUFFERTOOSMALL;
    // Bits are copied as whole bytes, so the start moves down to a multiple of 8. Callers must
    // take the start from the reply, not from their request.
    const uint32_t start = first & ~7u;
    const uint32_t count = total - start;
    const uint64_t need = (uint64_t(count) + 7) / 8;
    const uint64_t bytes = need < outputSize - 8 ? need : outputSize - 8;
    Put<uint32_t>(0, start);
    Put<uint32_t>(4, count);
    uint8_t* bits = static_cast<uint8_t*>(output) + 8;
    if (api::status_t st = fs->m_bitmap->GetBits(bits, start / 8, bytes)) return st;
    // The allocation file is most-significant bit first; callers read the
    // least-significant bit first.
    for (uint64_t i = 0; i < bytes; i++) bits[i] = ReverseBits(bits[i]);
    *returned = 8 + bytes;
    return bytes < need ? api::ERR_MOREDATA : api::OK;
}

api::status_t CHfsControl::OnGetVolumeLcn2Lbo() {
    // The table asks for no input here; without one the call answers for block 0.
    const uint32_t block = input && inputSize >= 4 ? Get<uint32_t>(0) : 0;
    if (block >= fs->m_vh.totalBlocks) return API_ERR(fs->m_log, api::ERR_INVALIDARG);
    Put<uint64_t>(0, uint64_t(block) * fs->m_vh.blockSize);
    *returned = 8;
    return api::OK;
}

api::status_t CHfsControl::OnGetVolumeLbo2Lcn() {
    // Rounds down, so an offset anywhere inside a block names that block: 8292 with 4096-byte
    // blocks gives 2. The range check is done in 64 bits, before the value is narrowed.
    const uint64_t block = Get<uint64_t>(0) / fs->m_vh.blockSize;
    if (block >= fs->m_vh.totalBlocks) return API_ERR(fs->m_log, api::ERR_INVALIDARG);
    Put<uint32_t>(0, uint32_t(block));
    *returned = 4;
    return api::OK;
}

api::status_t CHfsControl::OnGetDirty() {
    // Dirty is the inverse of the unmounted bit in the header held in memory.
    Put<uint32_t>(0, (fs->m_vh.attributes & HFS_ATTR_UNMOUNTED) ? 0 : 1);
    *returned = 4;
    return api::OK;
}

// Shared by the set and clear codes. Asking for the state the volume already has succeeds without
// a write, and does so on a read-only mount too, because that test comes first.
api::status_t CHfsControl::SetCleanBit(bool clean) {
    const bool isClean = (fs->m_vh.attributes & HFS_ATTR_UNMOUNTED) != 0;
    if (isClean == clean) return api::OK;
    if (fs->m_readOnly) return API_ERR(fs->m_log, api::ERR_WRITEPROTECTED);
    if (clean) fs->m_vh.attributes |= HFS_ATTR_UNMOUNTED;
    else fs->m_vh.attributes &= ~HFS_ATTR_UNMOUNTED;
    // Without this mark WriteHeaders would take the header as unchanged and skip it.
    fs->m_headerDirty |= HFS_DIRTY_PRIMARY;
    return fs->WriteMetadata();
}

api::status_t CHfsControl::OnSetDirty() { return SetCleanBit(false); }
api::status_t CHfsControl::OnClearDirty() { return SetCleanBit(true); }

api::status_t CHfsControl::OnGetVolumeInfo() {
    Log(api::LOG_T, "ioctl:OnGetVolumeInfo");
    FsVolumeInformation info;
    // The structure is copied out whole, so fields not filled in below must read as zero.
    std::memset(&info, 0, sizeof(info));
    const bool hfsx = fs->m_vh.signature == HFS_SIG_X;
    std::memcpy(info.fsName, hfsx ? "HFSX" : "HFS+", 4);
    // A failure here leaves before the output is touched, as the answer is built in a local and
    // copied at the end.
    if (api::status_t st = fs->GetLabelText(api::ENC_UTF8, info.label, sizeof(info.label))) return st;
    info.volumeId = fs->m_vh.createDate;
    info.maxFileSize = uint64_t(fs->m_vh.totalBlocks) * fs->m_vh.blockSize - 1;
    info.maxFileSize2 = ~0ull;
    info.maxNameLength = 255;
    info.flags = FS_VOLINFO_CASE_PRESERVED | FS_VOLINFO_UNICODE;
    // Binary key comparison counts as case sensitive only together with the HFSX signature.
    if (fs->m_catalog && fs->m_catalog->keyCompareType() == HFS_KEY_BINARY && hfsx)
        info.flags |= FS_VOLINFO_CASE_SENSITIVE;
    // A device that refuses writes is reported as read-only even where the mount itself allows
    // them.
    if (fs->m_readOnly || fs->m_device->IsReadOnly()) info.flags |= FS_VOLINFO_READONLY;
    if (!(fs->m_vh.attributes & HFS_ATTR_UNMOUNTED)) info.flags |= FS_VOLINFO_NOT_CLEAN;
    if (fs->m_journalNotEmpty) info.flags |= FS_VOLINFO_JOURNAL_PENDING;
    std::memcpy(output, &info, sizeof(info));
    *returned = sizeof(info);
    return api::OK;
}

// Writes the number of bad runs, then pairs of start block and length. Counting goes on when the
// room is used up, so the first field tells how much to allocate. With 20 output bytes and three
// runs, two pairs are written, the count says 3 and the result is ERR_MOREDATA.
api::status_t CHfsControl::OnGetBadBlocks() {
    const uint64_t pairsRoom = (outputSize - 4) / 8;
    uint32_t count = 0;
    api::status_t st = api::OK;
    for (uint64_t i = 0; i < fs->m_badRuns.GetCount(); i++) {
        uint32_t vcn, lcn, len;
        // Sparse runs only fill the gaps between bad areas in the run list and are not bad blocks
        // themselves.
        if (!fs->m_badRuns.GetRun(i, &vcn, &lcn, &len) || lcn == CRunList::SPARSE_LCN) continue;
        if (count < pairsRoom) {
            Put<uint32_t>(4 + 8ull * count, lcn);
            Put<uint32_t>(8 + 8ull * count, len);
        } else {
            st = api::ERR_MOREDATA;
        }
        count++;
    }
    Put<uint32_t>(0, count);
    *returned = 4 + 8 * (count < pairsRoom ? count : pairsRoom);
    return st;
}

// Walks the range in the bitmap, gathers neighbouring free blocks into runs and discards those of
// at least the requested minimum. The number of bytes trimmed goes to offset 8 of the output.
api::status_t CHfsControl::OnTrimRange() {
    const uint64_t offset = Get<uint64_t>(16), length = Get<uint64_t>(24), minimum = Get<uint64_t>(32);
    if (fs->m_log) {
        fs->m_log->Print(api::LOG_T, 6, "ioctl:OnTrimRange\n");
        fs->m_log->Print(api::LOG_I, 4, "Trim: %llx, %llx, %llx", (unsigned long long)offset,
                         (unsigned long long)length, (unsigned long long)minimum);
    }
    const uint32_t bs = fs->m_vh.blockSize;
    const uint64_t total = fs->m_vh.totalBlocks;
    // Rounds up, so a first block covered only in part stays out. Offset 5000 with 4096-byte
    // blocks starts at block 2.
    const uint64_t first = (offset + bs - 1) / bs;
    uint64_t last;
    if (length == ~0ull) last = total ? total - 1 : 0;
    else if (length > ~0ull - offset - bs) return API_ERR(fs->m_log, api::ERR_INVALIDARG);
    else last = (offset + length + bs - 1) / bs;
    if (!(first < last && last < total) || !fs->m_bitmap) return API_ERR(fs->m_log, api::ERR_INVALIDARG);
    // At least one block, so that an empty run does not pass the length test in endRun, which also
    // runs for used blocks with no free block before them.
    uint64_t minBlocks = (minimum + bs - 1) / bs;
    if (!minBlocks) minBlocks = 1;
    // Free blocks whose freeing is not durable yet keep their data.
    if (api::status_t st = fs->m_alloc->SettleFrees()) return st;
    // Cleared so the device is asked again even if it refused earlier; DiscardBlocks sets the flag
    // once more on a refusal.
    fs->m_stateWord &= ~HFS_SW_NO_DISCARD;
    uint64_t trimmed = 0, runStart = 0, runLength = 0;
    api::status_t st = api::OK;
    // Closes the current run. DiscardBlocks returns no status, so the flag it sets is how a device
    // without discard support is noticed; that error also ends the walk.
    auto endRun = [&]() {
        if (runLength >= minBlocks) {
            fs->DiscardBlocks(uint32_t(runStart), uint32_t(runLength));
            if (fs->m_stateWord & HFS_SW_NO_DISCARD) st = api::ERR_NOTSUPPORTED;
            else trimmed += runLength;
        }
        runLength = 0;
    };
    for (uint64_t b = first; b <= last && !st; b++) {
        if (fs->m_bitmap->IsFree(b, 1)) {
            if (!runLength) runStart = b;
            runLength++;
        } else {
            endRun();
        }
    }
    // A run that reaches the end of the range has no used block after it to close it.
    if (!st) endRun();
    Put<uint64_t>(8, trimmed * bs);
    if (fs->m_log)
        fs->m_log->Print(api::LOG_I, 4, "Trim => %x, %llx bytes", st, (unsigned long long)(trimmed * bs));
    return st;
}

// --- grow -----------------------------------------------------------------------------------------

api::status_t CHfsControl::QueryHfsExtend() {
    // With a journal the limit is 2^40 - 512 bytes, the last sector-aligned size below 1 TiB, in
    // line with the boundary test in OnFsExtend. Otherwise the 32-bit block count sets it.
    const uint64_t bytes = fs->JournalActive() ? 1099511627264ull : 0xFFFFFFFFull * fs->m_vh.blockSize;
    if (fs->m_log) fs->m_log->Print(api::LOG_T, 6, " QueryHfsExtend => %llx bytes", (unsigned long long)bytes);
    Put<uint64_t>(0, bytes);
    *returned = 8;
    return api::OK;
}

// Grows the allocation file for the new block count, in place if possible, else by moving it to
// the added area. The file has to be large enough before the bitmap is resized over it. The old
// tail reserve, now in the middle of the volume, becomes free space.
api::status_t CHfsControl::GrowAllocationFile(uint32_t oldBlocks, uint32_t newBlocks, uint64_t bitmapBytes) {
    const uint32_t reserve = fs->m_geometry.altReserve;
    const uint32_t bs = fs->m_vh.blockSize;
    uint64_t size = (bitmapBytes + bs - 1) / bs * bs;
    api::status_t st =
        fs->ResizeFork(&fs->m_allocRuns, nullptr, HFS_FORK_DATA, HFS_ID_ALLOCATION, &size, HFS_RESIZE_FREE, nullptr);
    if (st == api::OK) {
        // SuspendTreeJournal writes the journal out and switches it off, so the bitmap's writes go
        // straight to the device. Its result goes back to ResumeTreeJournal, which then leaves a
        // journal that was not suspended as it is.
        const bool journal = fs->SuspendTreeJournal();
        st = fs->m_bitmap->Resize(newBlocks);
        if (!st) fs->m_bitmap->MarkFree(oldBlocks - reserve, reserve);
        fs->ResumeTreeJournal(journal);
        return st;
    }
    // Lack of space is the one failure that leads to the move; other errors go back to the caller.
    if (st != api::ERR_FS_NOCLUSTERS) return st;
    // No room next to the old bitmap: it moves to the start of the added area.
    if (fs->m_log) fs->m_log->Print(api::LOG_I, 4, "Move bitmap in new place");
    const uint32_t needed = uint32_t((bitmapBytes + bs - 1) / bs);
    // The whole new bitmap must fit in the added blocks. This return comes before the journal is
    // suspended, so there is nothing to resume.
    if (newBlocks - oldBlocks < needed) return api::ERR_FS_NOCLUSTERS;
    const bool journal = fs->SuspendTreeJournal();
    // The new file starts on the old tail reserve. With 1000 old blocks and a reserve of 1, it
    // starts at block 999.
    const uint32_t target = oldBlocks - reserve;
    const uint32_t oldFileBlocks = fs->m_vh.allocationFile.totalBlocks;
    st = api::OK;
    // Copies the old bitmap block by block, with m_block as scratch space. It must come before the
    // fork is cut to zero, since the reads still go through the old runs.
    for (uint32_t i = 0; i < oldFileBlocks && !st; i++) {
        uint32_t done = 0;
        st = fs->m_forks->ForkIo(&fs->m_allocRuns, nullptr, HFS_FORK_DATA, HFS_ID_ALLOCATION, uint64_t(i) * bs,
                                 fs->m_block, bs, &done, false);
        const uint64_t at = uint64_t(target + i) << fs->m_geometry.blockShift;
        if (!st) st = fs->BlockIo(&at, bs, fs->m_block, HFS_IO_WRITE);
    }
    uint64_t zero = 0;
    if (!st) st = fs->ResizeFork(&fs->m_allocRuns, nullptr, HFS_FORK_DATA, HFS_ID_ALLOCATION, &zero,
                                 HFS_RESIZE_FREE, nullptr);
    if (!st) {
        HfsForkData& fork = fs->m_vh.allocationFile;
        // The fork is rewritten by hand as a single extent at the new place, and the cached runs
        // are cut so that lookups stop finding the old one.
        std::memset(fork.extents, 0, sizeof(fork.extents));
        fork.extents[0] = {target, needed};
        fork.logicalSize = bitmapBytes;
        fork.totalBlocks = needed;
        fs->m_allocRuns.Truncate(0);
        fs->m_headerDirty |= 0xFFFE;
        st = fs->m_bitmap->Resize(newBlocks);
    }
    if (!st) {
        // The order matters: the reserve overlaps the start of the new file. With target 999,
        // reserve 1 and 4 blocks needed, 999 is freed, then 999 to 1002 are marked used. The other
        // way round, the bitmap's own first block would end up free.
        fs->m_bitmap->MarkFree(target, reserve);
        fs->m_bitmap->MarkUsed(target, needed);
    }
    fs->ResumeTreeJournal(journal);
    return st;
}

// Input is the new size in bytes, an optional message sink and a verify flag. Checks and
// verification come before the first change, so a refusal up to there leaves the volume as it was.
api::status_t CHfsControl::OnFsExtend() {
    const uint64_t newSize = Get<uint64_t>(0);
    auto* sink = reinterpret_cast<api::IMessage*>(static_cast<uintptr_t>(Get<uint64_t>(8)));
    const bool verify = Get<uint64_t>(16) != 0;
    const uint32_t bs = fs->m_vh.blockSize;
    const uint64_t oldBlocks = fs->m_vh.totalBlocks;
    // Rounds down: a part of a block at the end of the new size is not used.
    const uint64_t newBlocks = newSize / bs;
    uint64_t bitmapBytes = (newBlocks + 7) / 8;
    // 0x20000000 bytes hold 2^32 bits, one for each block number that 32 bits can express.
    if (bitmapBytes > 0x20000000) bitmapBytes = 0x20000000;
    const uint64_t oldBytes = oldBlocks * bs;
    uint32_t oh = 0, nh = 0;
    const uint32_t og = SizeToGb(&oldBytes, &oh), ng = SizeToGb(&newSize, &nh);
    if (fs->m_log)
        fs->m_log->Print(api::LOG_T, 6, "Extend HFS+: 0x%llx sct, 0x%x blocks, %u.%02u GB -> 0x%llx sct, 0x%x blocks, %u.%02u GB",
                         (unsigned long long)(oldBytes / 512), uint32_t(oldBlocks), og, oh,
                         (unsigned long long)(newSize / 512), uint32_t(newBlocks), ng, nh);
    if (sink) sink->Print(api::MSG_PRINT_RESULT, "Extending HFS+ volume %u.%02u GB -> %u.%02u GB.", og, oh, ng, nh);
    // Compares the whole TiB of both sizes. Growing from 0.9 to 1.1 TiB gives 0 and 1 and is
    // refused; from 1.2 to 1.8 TiB gives 1 twice and passes.
    if (fs->JournalActive() && ((oldBytes >> 40) != (newSize >> 40))) {
        if (sink) sink->Print(api::MSG_PRINT_RESULT, "Can't extend journaled volume 'cause logical sector size must be changed.");
        return api::ERR_FS_BADSTATE;
    }
    if (newBlocks >> 32) {
        char hex[17];
        if (sink)
            sink->Print(api::MSG_PRINT_RESULT, "Impossible to extend 'cause number of blocks 0x%s does not fit in 32 bit!",
                        U64ToHex(newBlocks, hex));
        return API_ERR(fs->m_log, api::ERR_INVALIDARG);
    }
    if (newSize < oldBytes) return API_ERR(fs->m_log, api::ERR_INVALIDARG);
    // An unchanged block count is a success even on a read-only volume, because this test comes
    // before the write check.
    if (newBlocks == oldBlocks) return api::OK;
    if (fs->m_readOnly) return API_ERR(fs->m_log, api::ERR_WRITEPROTECTED);
    // The added area must exist on the device, whether or not it is verified.
    if (newSize > fs->m_device->GetSize()) return API_ERR(fs->m_log, api::ERR_INVALIDARG);
    if (verify) {
        const uint64_t from = oldBytes, length = newBlocks * bs - oldBytes;
        FsBadArea* bad = nullptr;
        api::status_t st = VerifyArea(&from, &length, fs->m_device, fs->m_memMgr, sink, "", &bad);
        // The list of bad areas is not used, only released, and that on failure as well; the
        // status alone decides.
        if (bad) fs->m_memMgr->Free(bad);
        if (st) return st;
    }

    // The transactions that ResizeFork opens nest inside this one. The fields set next are not put
    // back by an abort, which is why the failure path below stops further writes.
    fs->BeginTransaction();
    fs->m_vh.freeBlocks += uint32_t(newBlocks - oldBlocks);
    fs->m_vh.totalBlocks = uint32_t(newBlocks);
    fs->m_geometry.searchLimit = uint32_t(newBlocks);
    // AltHeaderIo and WriteHeaders place the alternate header 1024 bytes before this size, so it
    // must change before the headers are written.
    fs->m_volumeSize = newSize & ~uint64_t(511);
    api::status_t st = GrowAllocationFile(uint32_t(oldBlocks), uint32_t(newBlocks), bitmapBytes);
    const uint32_t reserve = fs->m_geometry.altReserve;
    // Keeps the new end of the volume out of allocation, as the old reserve was given up in
    // GrowAllocationFile.
    if (!st && fs->m_bitmap->IsFree(newBlocks - reserve, reserve)) fs->m_bitmap->MarkUsed(newBlocks - reserve, reserve);
    if (!st && fs->JournalActive()) {
        st = fs->m_jnl->Flush();
        // WriteHeaders compares this sector with the one it derives from m_volumeSize, and puts
        // the alternate header into the transaction only if they match. A size of 10485760 bytes
        // gives sector 20478 both ways.
        if (!st && fs->JournalActive()) fs->m_jnl->SetAlternateSector((newSize - 1024) / 512);
    }
    if (!st) {
        fs->m_headerDirty |= 0xFFFE;
        // EndTransaction aborts by itself when it fails, so there is no second abort for that
        // case.
        st = fs->EndTransaction();
    } else {
        fs->AbortTransaction();
    }
    if (!st) st = fs->Flush(0);
    if (st) {
        // Half-grown: nothing more may be written.
        fs->m_readOnly = true;
        return API_ERR(fs->m_log, st);
    }
    if (sink) sink->Print(api::MSG_PRINT_RESULT, "HFS+ extended successfully.");
    return api::OK;
}

// --- shrink ---------------------------------------------------------------------------------------

api::status_t CHfsControl::QueryHfsShrink() {
    // Measured on a bitmap not read whole, the unread blocks would count as used.
    if (fs->m_bitmap && fs->m_bitmap->BuildStatus() != api::OK) return API_ERR(fs->m_log, fs->m_bitmap->BuildStatus());
    const uint64_t options = input && inputSize >= 8 ? Get<uint64_t>(0) : HFS_SHRINK_QUERY_MINIMAL;
    CHfsShrink shrink(fs, nullptr, 0);
    Put<uint64_t>(0, shrink.Query(options));
    *returned = 8;
    return api::OK;
}

api::status_t CHfsControl::OnFsShrink() {
    // Tells Shrink whether the caller supplied a request; with a missing or short input all fields
    // of r are zero and could not show it.
    const bool request = input && inputSize >= sizeof(HfsShrinkRequest);
    HfsShrinkRequest r{};
    if (request) std::memcpy(&r, input, sizeof(r));
    CHfsShrink shrink(fs, reinterpret_cast<api::IMessage*>(static_cast<uintptr_t>(r.sink)), r.options);
    return shrink.Shrink(r.newSize, request);
}

// --- objects --------------------------------------------------------------------------------------

api::status_t CHfsControl::OnGetTimes() {
    const HfsCatalogFolder& r = ObjectRecord()->Record()->folder; // the dates sit alike in both records
    // The dates go out as the catalog record stores them, widened to 64 bits but not converted.
    Put<uint64_t>(0, r.createDate);
    Put<uint64_t>(8, r.contentModDate);
    Put<uint64_t>(16, r.attributeModDate);
    Put<uint64_t>(24, r.accessDate);
    *returned = 32;
    return api::OK;
}

api::status_t CHfsControl::OnSetTimes() {
    CHfsFileRecord* record = ObjectRecord();
    HfsCatalogFolder& r = record->Record()->folder;
    // The new dates follow 16 bytes that begin with the handle. They are expected in the record's
    // own 32-bit form; higher bits are dropped.
    r.createDate = uint32_t(Get<uint64_t>(16));
    r.contentModDate = uint32_t(Get<uint64_t>(24));
    r.attributeModDate = uint32_t(Get<uint64_t>(32));
    r.accessDate = uint32_t(Get<uint64_t>(40));
    record->MarkDirty();
    return record->Flush(false);
}

// Returns allocated bytes, the logical size twice, and a zero. A folder gets zeros throughout: its
// record has no fork, so the reference taken below is not read for it.
api::status_t CHfsControl::OnGetSizes() {
    Log(api::LOG_T, "ioctl:OnGetSizes");
    const HfsForkData& fork = ObjectRecord()->Record()->file.dataFork;
    const bool folder = ObjectRecord()->IsFolder();
    Put<uint64_t>(0, folder ? 0 : uint64_t(fork.totalBlocks) * fs->m_vh.blockSize);
    Put<uint64_t>(8, folder ? 0 : fork.logicalSize);
    Put<uint64_t>(16, folder ? 0 : fork.logicalSize);
    Put<uint64_t>(24, 0);
    *returned = 32;
    return api::OK;
}

api::status_t CHfsControl::OnSetValidData() {
    CFileHfs* file = FileObject();
    if (!file) return API_ERR(fs->m_log, api::ERR_INVALIDARG);
    CHfsFileRecord* record = file->Record();
    const bool data = file->Fork() == 0;
    // A reference, so the assignment at the end changes the record's own field. Only memory is
    // changed; the record is neither marked dirty nor flushed here.
    uint64_t& valid = data ? record->m_validData : record->m_validRsrc;
    const uint64_t logical = data ? record->Record()->file.dataFork.logicalSize : record->Record()->file.resourceFork.logicalSize;
    const uint64_t value = Get<uint64_t>(16);
    if (fs->m_log)
        fs->m_log->Print(api::LOG_T, 6, "OnSetValidData %llx, [%llx, %llx]", (unsigned long long)value,
                         (unsigned long long)valid, (unsigned long long)logical);
    // Repeating the current value succeeds before the range test; other values may not exceed the
    // fork's logical size.
    if (value == valid) return api::OK;
    if (value > logical) return API_ERR(fs->m_log, api::ERR_INVALIDARG);
    valid = value;
    return api::OK;
}

api::status_t CHfsControl::OnGetAttributes() {
    Log(api::LOG_T, "ioctl:OnGetAttributes");
    FSObjectInfo info;
    std::memset(&info, 0, sizeof(info));
    if (api::status_t st = object->GetInfo(&info)) return st;
    // Drops bits 0x1000 and 0x2000 and everything above 16 bits: 0x3020 comes out as 0x0020.
    Put<uint32_t>(0, info.attributes & 0xCFFF);
    *returned = 4;
    return api::OK;
}

// Opens the resource fork of a file whose data fork is already open. The new object works on the
// same catalog record, and its address is returned as a handle.
api::status_t CHfsControl::OnOpenFork() {
    Log(api::LOG_T, "ioctl:OnOpenFork");
    CFileHfs* file = FileObject();
    if (!file || file->Fork() != 0) return API_ERR(fs->m_log, api::ERR_INVALIDARG);
    CHfsFileRecord* record = file->Record();
    auto* fork = CFSObject::New<CFileHfs>(fs->m_memMgr, fs, record, -1, file->OpenId());
    if (!fork) return API_ERR(fs->m_log, api::ERR_NOMEMORY);
    // Both objects now share the record, so the new one needs a reference of its own. It is taken
    // before Init so that it is in place when the failure path destroys the object.
    record->AddRef();
    if (api::status_t st = fork->Init(file->GetParentDir())) {
        fork->Destroy();
        return API_ERR(fs->m_log, st);
    }
    // Cast to the base class first: Dispatch turns the number back into a CFSObject pointer, so
    // the two addresses must agree.
    Put<uint64_t>(0, reinterpret_cast<uintptr_t>(static_cast<CFSObject*>(fork)));
    *returned = 8;
    return api::OK;
}

// Lists a fork's runs from a given block on. The reply is a count, the first block, then pairs of
// the block after the run and its place on the volume. Runs of 10 blocks at 500 and 5 at 900 give
// (10, 500) and (15, 900), 24 bytes in all.
api::status_t CHfsControl::OnGetRetrievalPointers() {
    if (Get<uint16_t>(16) != 0) return API_ERR(fs->m_log, api::ERR_INVALIDARG);
    const uint32_t selector = Get<uint32_t>(20);
    const uint32_t first = Get<uint32_t>(28);
    Put<uint32_t>(0, 0);
    Put<uint32_t>(4, first);
    *returned = 16;
    CRunList catalogRuns(fs->m_memMgr, CRunList::NO_LIMIT);
    CRunList* runs = nullptr;
    const HfsForkData* fork = nullptr;
    uint8_t type = HFS_FORK_DATA;
    uint32_t fileId = 0;
    if (CFileHfs* file = FileObject()) {
        CHfsFileRecord* record = file->Record();
        int32_t which;
        // Selector 0 means the fork this object is open on, 1 the resource fork whichever one is
        // open.
        if (selector == 0) which = file->Fork();
        else if (selector == 1) which = -1;
        else return API_ERR(fs->m_log, api::ERR_INVALIDARG);
        if (which != 0 && !record->ResourceRuns()) {
            if (api::status_t st = record->CreateResourceRuns()) return st;
        }
        runs = record->ForkRuns(which);
        fork = record->ForkData(which);
        type = which == 0 ? HFS_FORK_DATA : HFS_FORK_RESOURCE;
        fileId = record->Id();
    } else {
        // Other folders have no runs to show and succeed with the count of 0 written above.
        if (ObjectRecord()->Id() != HFS_ID_ROOT_FOLDER) return api::OK;
        if (selector != 0) return API_ERR(fs->m_log, api::ERR_INVALIDARG);
        // The root answers with the catalog file.
        runs = &catalogRuns;
        fork = &fs->m_vh.catalogFile;
        fileId = HFS_ID_CATALOG;
    }
    const uint64_t room = (outputSize - 8) / 8;
    uint32_t count = 0;
    for (uint32_t block = first; block < fork->totalBlocks;) {
        uint32_t lcn = 0, left = 0;
        // The cached runs are asked first; on a miss LoadExtents supplies the mapping.
        if (!runs->Lookup(block, &lcn, &left, nullptr, nullptr)) {
            if (api::status_t st = fs->m_forks->LoadExtents(runs, fork, type, fileId, block, &lcn, &left, nullptr, nullptr))
                return st;
        }
        // A run of length zero would not advance the loop.
        if (!left) return API_ERR(fs->m_log, api::ERR_INCONSISTENT);
        // Tested once a further run is known to exist, so a list that exactly fills the buffer
        // still returns OK.
        if (count == room) {
            Put<uint32_t>(0, count);
            *returned = 8 + 8ull * count;
            return api::ERR_MOREDATA;
        }
        // Cuts a run that reaches past the fork's block count.
        const uint32_t run = left < fork->totalBlocks - block ? left : fork->totalBlocks - block;
        block += run;
        Put<uint32_t>(8 + 8ull * count, block);
        Put<uint32_t>(12 + 8ull * count, lcn);
        count++;
    }
    Put<uint32_t>(0, count);
    *returned = count ? 8 + 8ull * count : 16;
    return api::OK;
}

// --- sieve ----------------------------------------------------------------------------------------

// The pending runs of "$Sieve" into its record and overflow records: full
// records are final, a partial last one is written again with the next runs.
api::status_t CHfsControl::WriteSieveExtents(CFileHfs* sieve, std::vector<HfsExtentDescriptor>* pending,
                                             uint32_t* recordStart, uint32_t sieved) {
    CHfsFileRecord* record = sieve->Record();
    HfsForkData& fork = record->Record()->file.dataFork;
    // The sizes cover all blocks taken so far, not just the pending ones.
    fork.totalBlocks = sieved;
    fork.logicalSize = uint64_t(sieved) * fs->m_vh.blockSize;
    size_t at = 0;
    while (at < pending->size()) {
        HfsExtentDescriptor rec[8] = {};
        const size_t n = pending->size() - at < 8 ? pending->size() - at : 8;
        uint32_t blocks = 0;
        for (size_t i = 0; i < n; i++) {
            rec[i] = (*pending)[at + i];
            blocks += rec[i].blockCount;
        }
        // The first eight extents live in the catalog record. Later groups go to overflow records,
        // keyed by the first fork block they cover.
        if (*recordStart == 0) {
            std::memcpy(fork.extents, rec, sizeof(rec));
        } else {
            HfsExtentKey key{HFS_EXTENT_KEY_MAX, HFS_FORK_DATA, 0, record->Id(), *recordStart};
            HfsExtentDescriptor old[8];
            uint32_t length = 0;
            // A partial record written by an earlier call is found and replaced; otherwise a new
            // one is inserted. ReplaceRecord gets no key, so it depends on this search coming
            // directly before it.
            api::status_t st = fs->m_extents->SearchRecord(&key, record->Id(), old, sizeof(old), &length, nullptr);
            if (st == api::OK) st = fs->m_extents->ReplaceRecord(nullptr, rec, nullptr);
            else if (st == api::ERR_NOFILEEXISTS) st = fs->m_extents->InsertRecord(&key, record->Id(), rec, sizeof(rec));
            if (st) return API_ERR(fs->m_log, st);
        }
        // A partial record stays in pending and recordStart stays at its first block, so the next
        // call writes it again with more runs. Of 11 pending runs, 8 become final and 3 remain.
        if (n < 8) break;
        *recordStart += blocks;
        at += 8;
    }
    pending->erase(pending->begin(), pending->begin() + long(at));
    record->MarkDirty();
    if (api::status_t st = record->Flush(false)) return st;
    return fs->Flush(0);
}

// Takes the last block of each group of step free blocks, breaking up long free runs. With step 2,
// a free run of five loses its second and fourth block and single blocks remain. Without a sieve
// file the blocks are marked used but belong to no file.
api::status_t CHfsControl::SieveWalk(uint32_t step, CFileHfs* sieve, uint64_t* taken) {
    IBitmap* bitmap = fs->m_bitmap;
    std::vector<HfsExtentDescriptor> pending;
    uint32_t recordStart = 0, sieved = 0, sinceWrite = 0;
    for (;;) {
        const uint64_t zs = bitmap->GetZoneStart(), zl = bitmap->GetZoneLength();
        uint32_t run = 0;
        for (uint64_t b = 0; b < fs->m_vh.totalBlocks; b++) {
            if (zl && b >= zs && b < zs + zl) continue;
            if (!bitmap->IsFree(b, 1)) {
                run = 0;
                continue;
            }
            if (++run < step) continue;
            run = 0;
            bitmap->MarkUsed(b, 1);
            (*taken)++;
            if (!sieve) continue;
            if (!pending.empty() && pending.back().startBlock + pending.back().blockCount == b)
                pending.back().blockCount++;
            else
                pending.push_back({uint32_t(b), 1});
            sieved++;
            // Writing out after 256 blocks keeps the pending list short and the file's record
            // close to the bitmap.
            if (++sinceWrite == 256) {
                sinceWrite = 0;
                if (api::status_t st = WriteSieveExtents(sieve, &pending, &recordStart, sieved)) return st;
            }
        }
        // One pass is enough here, as OnFsSieve has emptied the zone for this case.
        if (!sieve) return api::OK;
        if (api::status_t st = WriteSieveExtents(sieve, &pending, &recordStart, sieved)) return st;
        // The zone is walked too, half of it at a time.
        const uint64_t left = bitmap->GetZoneLength();
        // The zone keeps its first half and the next pass walks what was released. A zone of 8
        // blocks shrinks to 4, 2 and 1, and the walk then ends.
        if (left < 2) return api::OK;
        bitmap->SetZone(bitmap->GetZoneStart(), left / 2);
    }
}

// Thins out the free space, either into the file "$Sieve" (flag 1) or by marking blocks used
// alone. Once the journal is suspended errors are carried in st rather than returned, so that zone
// and journal are restored at the end.
api::status_t CHfsControl::OnFsSieve() {
    if (fs->m_readOnly) return API_ERR(fs->m_log, api::ERR_WRITEPROTECTED);
    uint32_t step = 2, flags = 0;
    // Two input forms: 16 bytes or more carry the step at offset 8 and flags at 12; 8 to 15 bytes
    // carry just the step at offset 0. Without input the step is 2.
    if (input && inputSize >= 16) {
        step = Get<uint32_t>(8);
        flags = Get<uint32_t>(12);
    } else if (input && inputSize >= 8) {
        step = Get<uint32_t>(0);
    }
    // A step of 1 would take all the free blocks.
    if (step < 2) step = 2;
    const bool journal = fs->SuspendTreeJournal();
    const uint32_t oldState = fs->m_stateWord;
    CFileHfs* sieve = nullptr;
    api::status_t st = api::OK;
    if (flags & 1) {
        static const uint16_t kName[] = {'$', 'S', 'i', 'e', 'v', 'e'};
        CFSObject* object = nullptr;
        st = fs->m_root->CreateSpecial(api::ENC_UTF16, kName, 6, 0, 0, nullptr, &object);
        sieve = st ? nullptr : static_cast<CFileHfs*>(object);
    } else {
        // With no file the zone is switched off and emptied, so the walk covers the whole volume
        // in one pass.
        fs->m_stateWord |= HFS_SW_NO_ZONE;
        fs->m_alloc->SetZoneDisabled(true);
        fs->m_bitmap->SetZone(0, 0);
    }
    uint64_t taken = 0;
    if (!st) st = SieveWalk(step, sieve, &taken);
    if (!st) st = fs->Flush(0);
    // The table sets no output minimum, so the count is returned only if there is room for it.
    if (!st && output && outputSize >= 8) {
        Put<uint64_t>(0, taken);
        *returned = 8;
    }
    if (sieve) {
        const api::status_t closed = sieve->Flush(1);
        if (!st) st = closed;
    }
    // Restores just the zone bit from the saved state; other bits may have changed during the walk
    // and keep their new values.
    fs->m_stateWord = (fs->m_stateWord & ~HFS_SW_NO_ZONE) | (oldState & HFS_SW_NO_ZONE);
    fs->m_alloc->SetZoneDisabled((fs->m_stateWord & HFS_SW_NO_ZONE) != 0);
    fs->m_bitmap->SetZone(0, 0);
    // The zone is built afresh from the changed bitmap. A failure here does not alter the result
    // of the call.
    if (!(fs->m_stateWord & HFS_SW_NO_ZONE)) (void)fs->m_alloc->SetupZone();
    fs->ResumeTreeJournal(journal);
    if (fs->m_log) fs->m_log->Print(api::LOG_I, 4, "Sieved %x clusters", uint32_t(taken));
    return st ? API_ERR(fs->m_log, st) : api::OK;
}

} // namespace VORN
