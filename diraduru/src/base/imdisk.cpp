// The disk object: spanning reads and writes, allocation queries, control
// requests, parents, open, create and close shared by every format.
#include <algorithm>
#include <cstring>
#include "api/file.h"
#include "api/trace.h"
#include "diraduru/im.h"
#include "diraduru/imdisk.h"
#include "diraduru/imstatus.h"
#include "diraduru/imutil.h"

namespace diraduru {

namespace {

// Clears the busy flag on every way out.
struct BusyGuard {
    // The guard is made only after the flag was found clear and then set, so a call refused as
    // busy does not clear the flag of the call still running.
    bool& flag;
    ~BusyGuard() { flag = false; }
};

} // namespace

// The services structure is copied, so the caller's own may go away. Of its interfaces only the
// log gets a reference here, which the destructor gives back.
ImDisk::ImDisk(api::IMemoryManager* mm, const ImInterfaces* services) : m_mm(mm), m_services(*services) {
    if (m_services.log) m_services.log->AddRef();
}

ImDisk::~ImDisk() {
    if (m_services.log) m_services.log->Release();
}

// The memory manager is saved first because the member is gone once the destructor has run. The
// object must have come from that same manager, and nothing may touch it afterwards.
void ImDisk::Destroy() {
    api::IMemoryManager* mm = m_mm;
    this->~ImDisk();
    mm->Free(this);
}

// Tears the disk down and frees the object, so the pointer is dead after this call whatever it
// returns. The format's own CloseInternal runs first, while the parent and the extents still
// exist. An error does not stop the rest of the teardown, and the first one is returned. m_opened
// is false if Open or Create did not finish, and the extents receive it as closeFiles.
api::status_t ImDisk::Close() {
    api::ILog* log = Log();
    api::status_t first = CloseInternal(m_opened);
    if (first != api::OK) (void)API_ERR(log, first);
    if (m_parent) {
        const api::status_t st = m_parent->Close();
        if (st != api::OK && first == api::OK) first = API_ERR(log, st);
        m_parent = nullptr;
    }
    while (m_parentPaths) {
        ParentPathNode* n = m_parentPaths;
        m_parentPaths = n->next;
        FreeParentPathNode(n);
    }
    const api::status_t st = CloseExtents(m_opened);
    if (st != api::OK && first == api::OK) first = st;
    Destroy();
    return first;
}

// Closes the extents in index order and clears their slots even when a close fails, keeping the
// first error. The disk is left with no extents, so a second call has nothing to do.
api::status_t ImDisk::CloseExtents(bool closeFiles) {
    api::status_t first = api::OK;
    for (uint32_t i = 0; i < m_extentCount; ++i) {
        if (!m_extents[i]) continue;
        const api::status_t st = m_extents[i]->Close(closeFiles);
        m_extents[i] = nullptr;
        if (st != api::OK && first == api::OK) first = API_ERR(Log(), st);
    }
    if (m_extents) m_mm->Free(m_extents);
    m_extents = nullptr;
    m_extentCount = 0;
    return first;
}

// Treats the extents as laid end to end in index order, with empty slots taking no space. For
// extents of 100 and 50 sectors, sector 120 gives index 1 and extentFirst 100. A sector past the
// end gives m_extentCount and leaves extentFirst untouched.
uint32_t ImDisk::FindExtent(uint64_t sector, uint64_t* extentFirst) {
    uint64_t start = 0;
    for (uint32_t i = 0; i < m_extentCount; ++i) {
        if (!m_extents[i]) continue;
        const uint64_t n = GetExtentSectors(i);
        // start never exceeds sector here, so the subtraction cannot wrap.
        if (sector - start < n) {
            if (extentFirst) *extentFirst = start;
            return i;
        }
        start += n;
    }
    return m_extentCount;
}

// Reads a byte range that may span several extents. transferred is also kept up to date on
// failure, so the caller can see how much arrived before the error.
api::status_t ImDisk::Read(uint64_t offset, void* buffer, uint64_t length, uint64_t* transferred, uint32_t flags) {
    uint64_t local = 0;
    if (!transferred) transferred = &local;
    *transferred = 0;
    api::ILog* log = Log();
    const uint32_t ss = GetSectorSize();
    if (!m_extents || m_extentCount == 0 || ss == 0) return API_ERR(log, api::ERR_INVALIDARG);
    // Refuses a range whose end wraps past 64 bits, which would upset the arithmetic below.
    if (offset + length < offset) return API_ERR(log, api::ERR_INVALIDARG);
    // Only a prefetch may come without a buffer; the extents then get a null destination.
    if (!buffer && !(flags & IM_READ_PREFETCH)) return API_ERR(log, api::ERR_INVALIDARG);
    if (length == 0) return api::OK;
    uint64_t extFirst = 0;
    uint32_t i = FindExtent(offset / ss, &extFirst);
    if (i >= m_extentCount) return API_ERR(log, api::ERR_INVALIDARG);
    // This is a plain flag that turns away a call made while another is running, instead of
    // waiting for it.
    if (m_busy) return API_ERR(log, ERR_IMAGE_BUSY);
    m_busy = true;
    BusyGuard guard{m_busy};
    // Byte offset inside the first extent. With 512-byte sectors, extFirst 100 and offset 61952,
    // it is 61952 - 51200 = 10752.
    uint64_t o = offset - extFirst * ss;
    uint64_t done = 0;
    // The loop step sets o to 0, since the extents after the first are read from their beginning.
    for (; done < length; ++i, o = 0) {
        // A range that runs past the last extent fails only here, after the part that does exist
        // has been read.
        if (i >= m_extentCount) return API_ERR(log, api::ERR_INVALIDARG);
        if (!m_extents[i]) continue;
        const uint64_t bytes = GetExtentSectors(i) * ss;
        if (o >= bytes) continue;
        const uint64_t n = std::min(bytes - o, length - done);
        uint64_t got = 0;
        void* dst = buffer ? static_cast<uint8_t*>(buffer) + done : nullptr;
        const api::status_t st = m_extents[i]->ReadBytes(o, dst, n, &got, flags);
        *transferred += got;
        if (st != api::OK) return API_ERR(log, st);
        done += n;
    }
    return api::OK;
}

// Follows the same path across the extents as Read. The data comes either from buffer or, with
// IM_WRITE_ZEROS, from nowhere; giving both or neither is an error.
api::status_t ImDisk::Write(uint64_t offset, const void* buffer, uint64_t length, uint64_t* transferred,
                            uint32_t flags) {
    uint64_t local = 0;
    if (!transferred) transferred = &local;
    *transferred = 0;
    api::ILog* log = Log();
    const bool zeros = (flags & IM_WRITE_ZEROS) != 0;
    if (zeros && buffer) return API_ERR(log, api::ERR_INVALIDARG);
    if (!zeros && !buffer) return API_ERR(log, api::ERR_INVALIDARG);
    const uint32_t ss = GetSectorSize();
    if (!m_extents || m_extentCount == 0 || ss == 0) return API_ERR(log, api::ERR_INVALIDARG);
    if (offset + length < offset) return API_ERR(log, api::ERR_INVALIDARG);
    if (length == 0) return api::OK;
    api::CMemBlock zeroBuffer(m_mm);
    // Zeros are written from a real buffer of the full length, so a large request needs as much
    // memory. The flag is removed before the extents are called, and they see an ordinary write.
    if (zeros) {
        if (!zeroBuffer.Alloc(length)) return API_ERR(log, api::ERR_NOMEMORY);
        m_mm->Memset(zeroBuffer.Get(), 0, length);
        buffer = zeroBuffer.Get();
    }
    uint64_t extFirst = 0;
    uint32_t i = FindExtent(offset / ss, &extFirst);
    if (i >= m_extentCount) return API_ERR(log, api::ERR_INVALIDARG);
    if (m_busy) return API_ERR(log, ERR_IMAGE_BUSY);
    m_busy = true;
    BusyGuard guard{m_busy};
    uint64_t o = offset - extFirst * ss;
    uint64_t done = 0;
    for (; done < length; ++i, o = 0) {
        if (i >= m_extentCount) return API_ERR(log, api::ERR_INVALIDARG);
        if (!m_extents[i]) continue;
        const uint64_t bytes = GetExtentSectors(i) * ss;
        if (o >= bytes) continue;
        const uint64_t n = std::min(bytes - o, length - done);
        uint64_t put = 0;
        const api::status_t st = m_extents[i]->WriteBytes(o, static_cast<const uint8_t*>(buffer) + done, n,
                                                          IM_WRITE_ALL, &put, flags & ~IM_WRITE_ZEROS);
        *transferred += put;
        if (st != api::OK) return API_ERR(log, st);
        done += n;
    }
    // Reached only when all bytes were written, and still under the busy flag, so UpdateAfterWrite
    // must not go through Read or Write of this same disk.
    const api::status_t st = UpdateAfterWrite();
    if (st != api::OK) return API_ERR(log, st);
    return api::OK;
}

void ImDisk::GetInfo(ImDiskInfo* info) {
    if (!info) return;
    // Fields that a format leaves unset read as zero.
    std::memset(info, 0, sizeof(*info));
    info->vendorId = GetVendorId();
    info->totalSectors = GetTotalSectors();
    info->sectorSize = GetSectorSize();
    info->extentCount = m_extentCount;
    GetGeometry(&info->cylinders, &info->heads, &info->sectorsPerTrack);
    GetUuid(info->uuid);
    GetCreateParams(info->format, false);
}

// An index out of range yields a default structure, not an error, and an empty slot leaves
// blockSectors at its default.
void ImDisk::GetExtentInfo(uint32_t index, ImExtentInfo* info) {
    if (!info) return;
    *info = ImExtentInfo{};
    if (index >= m_extentCount) return;
    info->sectors = GetExtentSectors(index);
    if (m_extents[index]) info->blockSectors = m_extents[index]->GetBlockSectors();
}

// The flag is handed to the parent as well, so it reaches beyond this disk's own files.
void ImDisk::SetDeleteOnClose(bool flag) {
    const uint32_t n = GetFileCount();
    for (uint32_t i = 0; i < n; ++i)
        if (IMultiPartFile* f = GetFile(i)) f->SetDeleteOnClose(flag);
    if (m_parent) m_parent->SetDeleteOnClose(flag);
}

// One file without write access makes the whole disk read-only. With no extents yet, the answer
// depends on IsReadOnlyInternal alone.
bool ImDisk::IsReadOnly() {
    if (IsReadOnlyInternal()) return true;
    if (m_extentCount == 0) return false;
    const uint32_t n = GetFileCount();
    for (uint32_t i = 0; i < n; ++i)
        if (IMultiPartFile* f = GetFile(i); f && !(f->GetMode() & api::FILE_ACCESS_WRITE)) return true;
    return false;
}

api::status_t ImDisk::ControlInternal(uint32_t, const void*, uint64_t, void*, uint64_t, uint64_t*) {
    return api::ERR_UNSUPPORTED;
}

// The format's ControlInternal is asked first, and the general codes below are tried only if it
// answers ERR_UNSUPPORTED. A format can therefore replace a general code with its own.
api::status_t ImDisk::Control(uint32_t code, const void* input, uint64_t inputSize, void* output, uint64_t outputSize,
                              uint64_t* returned) {
    api::status_t st = ControlInternal(code, input, inputSize, output, outputSize, returned);
    if (st != api::ERR_UNSUPPORTED) return st;
    api::ILog* log = Log();
    // Must be noted before returned is pointed at the local, because code 3 needs to know whether
    // the caller can receive a size.
    const bool callerReturned = returned != nullptr;
    uint64_t local = 0;
    if (!returned) returned = &local;
    *returned = 0;
    // Reads the i-th 32-bit value of the input; memcpy is used because the caller's buffer may be
    // unaligned.
    auto u32 = [](const void* p, size_t i) {
        uint32_t v;
        std::memcpy(&v, static_cast<const uint8_t*>(p) + 4 * i, 4);
        return v;
    };
    switch (code) {
    case 1: {
        if (!output || outputSize < 4) return API_ERR(log, api::ERR_INVALIDARG);
        const uint32_t n = GetFileCount();
        std::memcpy(output, &n, 4);
        *returned = 4;
        return api::OK;
    }
    case 2: {
        if (!input || inputSize < 4 || !output || outputSize < 4) return API_ERR(log, api::ERR_INVALIDARG);
        const uint32_t index = u32(input, 0);
        // The index counts files as GetFile does, skipping extents without one, so it can differ
        // from the extent's slot number.
        IMultiPartFile* f = index < GetFileCount() ? GetFile(index) : nullptr;
        if (!f) return API_ERR_FMT(log, api::ERR_INVALIDARG, "Extent number '%d' is out of range.", index);
        const uint32_t n = f->GetPartCount();
        std::memcpy(output, &n, 4);
        *returned = 4;
        return api::OK;
    }
    // Returns the path of one part of one file. Input is the file index followed by the part
    // index. Without an output buffer it reports the size needed and succeeds; with one that is
    // too small it reports the size and returns ERR_MOREDATA.
    case 3: {
        if (!input || inputSize < 8) return API_ERR(log, api::ERR_INVALIDARG);
        if (!output && !callerReturned)
            return API_ERR_FMT(log, api::ERR_INVALIDARG, "You need to provide 'outBuf' or 'ret' argument.");
        const uint32_t index = u32(input, 0), part = u32(input, 1);
        IMultiPartFile* f = index < GetFileCount() ? GetFile(index) : nullptr;
        if (!f) return API_ERR_FMT(log, api::ERR_INVALIDARG, "Extent number '%d' is out of range.", index);
        const uint32_t parts = f->GetPartCount();
        if (part >= parts)
            return API_ERR_FMT(log, api::ERR_INVALIDARG, "Extent's file number '%d' is to large: nFiles = '%d'.",
                               part, parts);
        const char* path = f->GetPartPath(part);
        // Includes the terminating zero: a path of 10 characters needs 11 bytes.
        const uint64_t need = ImStrLen(path) + 1ull;
        *returned = need;
        if (!output) return api::OK; // a size query
        if (outputSize < need) {
            if (log) log->Print(api::LOG_T, 6, "Output buffer size is not sufficient to store the result.");
            return api::ERR_MOREDATA;
        }
        std::memcpy(output, path ? path : "", need);
        return api::OK;
    }
    default:
        return api::ERR_UNSUPPORTED;
    }
}

// Reports whether firstSector is allocated and for how many sectors that state is known to hold.
// The run may stop before the state really changes, so callers continue from firstSector +
// runLength. depth is the number of parent levels to consult, and 0 looks at this disk alone.
api::status_t ImDisk::GetAllocation(uint64_t firstSector, uint64_t count, uint32_t depth, uint64_t* runLength,
                                    uint32_t* allocated) {
    api::ILog* log = Log();
    uint64_t run = 0;
    uint32_t state = 0;
    const uint64_t total = GetTotalSectors();
    // The position just past the last sector is accepted and gives an empty run.
    if (firstSector > total) return API_ERR(log, api::ERR_INVALIDARG);
    count = std::min(count, total - firstSector);
    if (count == 0) {
        if (runLength) *runLength = 0;
        if (allocated) *allocated = 0;
        return api::OK;
    }
    uint64_t extFirst = 0;
    uint32_t i = FindExtent(firstSector, &extFirst);
    if (i >= m_extentCount) return API_ERR(log, api::ERR_INVALIDARG);
    bool first = true, stop = false;
    uint64_t cur = firstSector;
    // Adds a piece; false when it has the other state (not added).
    auto join = [&](uint64_t piece, uint32_t a) {
        if (first) {
            state = a;
            first = false;
        } else if (a != state) {
            return false;
        }
        run += piece;
        cur += piece;
        return true;
    };
    for (; i < m_extentCount && !stop && run < count; ++i) {
        if (!m_extents[i]) continue;
        const uint64_t sectors = GetExtentSectors(i);
        if (cur < extFirst || cur - extFirst >= sectors) {
            extFirst += sectors;
            continue;
        }
        // Measured from the start of the extent: with 1000 sectors, cur 100 sectors in and 50
        // still wanted, it is 150.
        const uint64_t chunkEnd = std::min(sectors, cur - extFirst + (count - run));
        const uint32_t bs = m_extents[i]->GetBlockSectors();
        // An extent without blocks has no allocation data to ask for, so all of it counts as
        // allocated.
        if (bs == 0) {
            if (!join(chunkEnd - (cur - extFirst), 1)) stop = true;
        } else {
            while (!stop && cur - extFirst < chunkEnd) {
                const uint64_t p = cur - extFirst;
                uint32_t k = 0;
                uint8_t a = 0;
                api::status_t st = m_extents[i]->GetAllocation(p / bs, static_cast<uint32_t>(p % bs), &k, &a);
                if (st != api::OK) return API_ERR(log, st);
                // A run of 0 would never advance cur, and the loop would not end.
                if (k == 0) return API_ERR(log, ERR_IMAGE_INVALID);
                uint64_t piece = std::min<uint64_t>(k, chunkEnd - p);
                // A run that stops short of its block's end means the state changes there, so the
                // search ends after this piece. With 128-sector blocks and p = 300, the place in
                // the block is 44: a k of 20 ends inside, while a k of 84 reaches the border and
                // the next block is examined.
                bool endsInside = (p % bs) + k < bs;
                uint32_t pieceState = a ? 1 : 0;
                // A sector not allocated here may still be held by the parent, whose answer then
                // replaces this disk's own.
                if (!a && depth != 0 && m_parent) {
                    uint64_t prun = 0;
                    uint32_t pa = 0;
                    st = m_parent->GetAllocation(extFirst + p, piece, depth - 1, &prun, &pa);
                    if (st != api::OK) return API_ERR(log, st);
                    // The parent's state holds only for prun sectors, so the piece is cut to that
                    // and the search stops. A prun of 0 leaves the piece whole.
                    if (prun != 0 && prun < piece) {
                        piece = prun;
                        endsInside = true;
                    }
                    pieceState = pa ? 1 : 0;
                }
                if (!join(piece, pieceState) || endsInside) stop = true;
            }
        }
        extFirst += sectors;
    }
    if (runLength) *runLength = run;
    if (allocated) *allocated = state;
    return api::OK;
}

uint32_t ImDisk::GetParentPathCount() {
    uint32_t n = 0;
    for (ParentPathNode* p = m_parentPaths; p; p = p->next) ++n;
    return n;
}

// Returns null past the end of the list, but also for an entry stored without a path, so use
// GetParentPathCount to tell the two apart.
const char* ImDisk::GetParentPath(uint32_t n) {
    ParentPathNode* p = m_parentPaths;
    for (uint32_t i = 0; p && i < n; ++i) p = p->next;
    return p ? p->path : nullptr;
}

// Tries the stored paths in list order and takes the first that opens. With no paths the disk
// simply has no parent, which is a success with a null result. Errors of single attempts are
// dropped, and if no path opens the answer is ERR_IMAGE_NO_PARENT.
api::status_t ImDisk::OpenParent(uint32_t flags, ImageDisk** parent, const char* password, uint32_t passwordLength) {
    if (!parent) return API_ERR(Log(), api::ERR_INVALIDARG);
    *parent = nullptr;
    if (!m_parentPaths) return api::OK;
    for (ParentPathNode* p = m_parentPaths; p; p = p->next) {
        // Create can store an entry without a path when the parent has none to give.
        if (!p->path) continue;
        ImageDisk* disk = nullptr;
        if (OpenVirtualDisk(&m_services, IM_VENDOR_ALL, p->path, flags, password, passwordLength, &disk) ==
            api::OK) {
            *parent = disk;
            return api::OK;
        }
    }
    return API_ERR(Log(), ERR_IMAGE_NO_PARENT);
}

api::status_t ImDisk::SetParentLink(const char*, ImageDisk*) { return API_ERR(Log(), api::ERR_NOTSUPPORTED); }

uint32_t ImDisk::GetPartCount() {
    uint32_t n = 0;
    const uint32_t files = GetFileCount();
    for (uint32_t i = 0; i < files; ++i)
        if (IMultiPartFile* f = GetFile(i)) n += f->GetPartCount();
    return n;
}

// Parts are numbered through all files in order. With files of 2 and 3 parts, number 3 is part 1
// of the second file.
const char* ImDisk::GetPartPath(uint32_t n) {
    const uint32_t files = GetFileCount();
    for (uint32_t i = 0; i < files; ++i) {
        IMultiPartFile* f = GetFile(i);
        if (!f) continue;
        const uint32_t parts = f->GetPartCount();
        if (n < parts) return f->GetPartPath(n);
        n -= parts;
    }
    return nullptr;
}

// Uses the same numbering as GetPartPath. A number past the last part returns OK and leaves info
// as it was.
api::status_t ImDisk::GetPartInfo(uint32_t n, ImPartInfo* info) {
    const uint32_t files = GetFileCount();
    for (uint32_t i = 0; i < files; ++i) {
        IMultiPartFile* f = GetFile(i);
        if (!f) continue;
        const uint32_t parts = f->GetPartCount();
        if (n < parts) {
            const api::status_t st = f->GetPartInfo(n, info);
            if (st != api::OK) return API_ERR(Log(), st);
            return api::OK;
        }
        n -= parts;
    }
    return api::OK;
}

api::status_t ImDisk::LoadMetadata() {
    const api::status_t st = LoadMetadataInternal();
    if (st != api::OK) return API_ERR(Log(), st);
    return api::OK;
}

api::status_t ImDisk::SaveMetadata() {
    const api::status_t st = SaveMetadataInternal();
    if (st != api::OK) return API_ERR(Log(), st);
    return api::OK;
}

// Lets the format read the file, then opens the parent chain unless IM_OPEN_NO_PARENTS is given.
// m_opened is set last, so after a failure on the way Close passes false for closing files.
api::status_t ImDisk::Open(IMultiPartFile* file, uint32_t flags, const char* password, uint32_t passwordLength) {
    api::ILog* log = Log();
    if (!file) return API_ERR(log, api::ERR_INVALIDARG);
    api::status_t st = OpenInternal(file, flags, password, passwordLength);
    // Passed back without logging, unlike the other errors.
    if (st == api::ERR_UNSUPPORTED) return st;
    if (st != api::OK) return API_ERR(log, st);
    DumpInfo();
    if (!(flags & IM_OPEN_NO_PARENTS)) {
        // Parents are opened read-only whatever the caller asked for, and with the same password.
        // Of the caller's flags only IM_OPEN_PARENT_KEEP goes along.
        st = OpenParent((flags & IM_OPEN_PARENT_KEEP) | IM_OPEN_READONLY, &m_parent, password, passwordLength);
        if (st != api::OK) return API_ERR(log, st);
    }
    m_opened = true;
    return api::OK;
}

// Creates a plain disk from params or, with a parent, a child disk that takes its size from that
// parent. For a child params may be null.
api::status_t ImDisk::Create(const char* path, uint32_t flags, const char* password, uint32_t passwordLength,
                             ImageDisk* parent, const ImCreateParams* params) {
    api::ILog* log = Log();
    if (!path || (!parent && !params)) return API_ERR(log, api::ERR_INVALIDARG);
    ImCreateParams local;
    const char* parentPath = nullptr;
    if (parent) {
        if (params) {
            // Changes go into a copy, so the caller's parameters stay as they are.
            local = *params;
            // For VHDX the first four bytes of format are overwritten, so with a parent the
            // caller's value there does not count.
            if (GetVendorId() == IM_VENDOR_VHDX) {
                const uint32_t differencing = 3;
                std::memcpy(local.format, &differencing, 4);
            }
        } else {
            std::memset(&local, 0, sizeof(local));
            // A parent of the same vendor supplies the format parameters; otherwise this disk
            // fills in its own.
            if (parent->GetVendorId() == GetVendorId()) parent->GetCreateParams(local.format, true);
            else GetCreateParams(local.format, true);
        }
        // Replaces any size in params, so that child and parent cover the same sectors.
        local.sizeInSectors = parent->GetTotalSectors();
        params = &local;
        parentPath = parent->GetPartPath(0);
        ParentPathNode* node = nullptr;
        const api::status_t st = NewParentPathNode(parentPath, &node);
        if (st != api::OK) return API_ERR(log, st);
        // Goes to the front of the list, where OpenParent looks first, and is in place before
        // CreateInternal runs. If creation fails, the entry stays until Close frees it.
        node->next = m_parentPaths;
        m_parentPaths = node;
    }
    const api::status_t st = CreateInternal(path, flags, password, passwordLength, parent, parentPath, params);
    if (st != api::OK) return API_ERR(log, st);
    // From here on Close also closes the parent. On the failure paths above m_parent is not set,
    // so the parent remains the caller's to close.
    m_parent = parent;
    DumpInfo();
    m_opened = true;
    return api::OK;
}

// Writes the disk's state to the log for diagnosis. Without a log or memory for the text it
// quietly does nothing, so callers need not check.
void ImDisk::DumpInfo() {
    api::ILog* log = Log();
    if (!log) return;
    api::CMemBlock text(m_mm);
    if (!text.Alloc(64)) return;
    ImDiskInfo info;
    GetInfo(&info);
    const char* name = GetVendorName(info.vendorId);
    log->Print(api::LOG_I, 4, "======================= VIRTUAL DISK INFORMATION =======================");
    log->Print(api::LOG_I, 4, "Vendor:                       0x%08x %s%s%s", info.vendorId, name ? "(" : "",
               name ? name : "", name ? ")" : "");
    // This size, like those of the extents below, is in sectors and not in bytes.
    log->Print(api::LOG_I, 4, "Size:                         0x%016llx",
               static_cast<unsigned long long>(info.totalSectors));
    log->Print(api::LOG_I, 4, "Sector size:                  0x%08x", info.sectorSize);
    log->Print(api::LOG_I, 4, "Cylinders:                    0x%016llx",
               static_cast<unsigned long long>(info.cylinders));
    log->Print(api::LOG_I, 4, "Heads:                        0x%08x", info.heads);
    log->Print(api::LOG_I, 4, "Sectors:                      0x%08x", info.sectorsPerTrack);
    char* t = text.Get<char>();
    // The returned length is used as the place for the terminating zero.
    t[ImGuidToString(info.uuid, t)] = '\0';
    log->Print(api::LOG_I, 4, "UUID:                         %s", t);
    uint32_t i = 0;
    for (ParentPathNode* p = m_parentPaths; p; p = p->next, ++i)
        log->Print(api::LOG_I, 4, "Parent path %03x:              %s", i,
                   p->path ? (m_services.fileIo ? m_services.fileIo->GetPathFromConnection(p->path) : p->path)
                           : "<null>");
    log->Print(api::LOG_I, 4, "Number of extents:            0x%08x", m_extentCount);
    DumpHeader();
    for (uint32_t e = 0; e < m_extentCount; ++e) {
        log->Print(api::LOG_I, 4, "---------------------------- EXTENT %03x --------------------------------", e);
        log->Print(api::LOG_I, 4, "Size:                         0x%016llx",
                   static_cast<unsigned long long>(GetExtentSectors(e)));
        // The capacity is what the extent itself reports, while the size above comes from the
        // disk's GetExtentSectors. An empty slot shows 0.
        const uint64_t capacity = m_extents[e] ? m_extents[e]->GetSectorCount(nullptr) : 0;
        log->Print(api::LOG_I, 4, "Capacity:                     0x%016llx", static_cast<unsigned long long>(capacity));
        DumpExtent(e);
        if (m_extents[e]) m_extents[e]->Dump();
    }
    const uint32_t files = GetFileCount();
    for (uint32_t f = 0; f < files; ++f) {
        log->Print(api::LOG_I, 4, "----------------------------- FILE %03x ---------------------------------", f);
        if (IMultiPartFile* file = GetFile(f)) file->Dump();
    }
    log->Print(api::LOG_I, 4, "========================================================================");
}

// Skips empty slots just as FindExtent does, so a sector at or beyond this total is found in no
// extent.
uint64_t ImDisk::GetTotalSectors() {
    uint64_t total = 0;
    for (uint32_t i = 0; i < m_extentCount; ++i)
        if (m_extents[i]) total += GetExtentSectors(i);
    return total;
}

// Default for formats without an identifier: all zeros.
void ImDisk::GetUuid(uint8_t* uuid) {
    if (uuid) std::memset(uuid, 0, 16);
}

// Counts per extent, so two extents that share a file count it twice. GetFile numbers them the
// same way, and indexes below this count give a file as long as the extents stay unchanged.
uint32_t ImDisk::GetFileCount() {
    uint32_t n = 0;
    for (uint32_t i = 0; i < m_extentCount; ++i)
        if (m_extents[i] && m_extents[i]->GetFile()) ++n;
    return n;
}

IMultiPartFile* ImDisk::GetFile(uint32_t n) {
    for (uint32_t i = 0; i < m_extentCount; ++i) {
        IMultiPartFile* f = m_extents[i] ? m_extents[i]->GetFile() : nullptr;
        if (!f) continue;
        if (n == 0) return f;
        --n;
    }
    return nullptr;
}

// Resizes the slot array while keeping the extents in place. New slots are null, and the code that
// walks the array skips or tests for them.
api::status_t ImDisk::SetExtentCount(uint32_t n) {
    api::ILog* log = Log();
    // With slots 0 and 2 in use, used is 2 and highest is 3, so a count of 3 is accepted and 2 is
    // refused.
    uint32_t used = 0, highest = 0;
    for (uint32_t i = 0; i < m_extentCount; ++i)
        if (m_extents[i]) {
            ++used;
            highest = i + 1;
        }
    // A used slot must keep its index.
    if (m_extents && (n < used || n < highest)) return API_ERR(log, api::ERR_INVALIDARG);
    // With an array present, this point is reached only if no slot is in use, so no extent is
    // lost.
    if (n == 0) {
        if (m_extents) m_mm->Free(m_extents);
        m_extents = nullptr;
        m_extentCount = 0;
        return api::OK;
    }
    // The new array is complete before the old one is freed, so running out of memory leaves the
    // disk unchanged.
    auto** array = static_cast<ImExtent**>(m_mm->Alloc(sizeof(ImExtent*) * static_cast<uint64_t>(n), 0));
    if (!array) return API_ERR(log, api::ERR_NOMEMORY);
    std::memset(array, 0, sizeof(ImExtent*) * static_cast<uint64_t>(n));
    for (uint32_t i = 0; i < m_extentCount; ++i)
        if (m_extents[i]) array[i] = m_extents[i];
    if (m_extents) m_mm->Free(m_extents);
    m_extents = array;
    m_extentCount = n;
    return api::OK;
}

// Call this while slot 0 is empty, as a pointer already there is replaced without being closed. On
// success the extent is closed by CloseExtents; on failure it stays with the caller.
api::status_t ImDisk::SetSingleExtent(ImExtent* extent) {
    const api::status_t st = SetExtentCount(1);
    if (st != api::OK) return API_ERR(Log(), st);
    m_extents[0] = extent;
    return api::OK;
}

// Appends the path, so OpenParent tries it after those already stored. A path that is already in
// the list is accepted and not added twice.
api::status_t ImDisk::AddParentPath(const char* path) {
    if (!path) return API_ERR(Log(), api::ERR_INVALIDARG);
    // Pointing at the link instead of the node makes an empty list and a filled one the same case.
    ParentPathNode** tail = &m_parentPaths;
    for (; *tail; tail = &(*tail)->next)
        if (ImStrEqual((*tail)->path, path)) return api::OK;
    ParentPathNode* node = nullptr;
    const api::status_t st = NewParentPathNode(path, &node);
    if (st != api::OK) return API_ERR(Log(), st);
    *tail = node;
    return api::OK;
}

// Makes an unlinked node with its own copy of the path, to be freed with FreeParentPathNode. A
// null path is allowed and stays null in the node. On failure the result is null.
api::status_t ImDisk::NewParentPathNode(const char* path, ParentPathNode** node) {
    *node = nullptr;
    auto* n = static_cast<ParentPathNode*>(m_mm->Alloc(sizeof(ParentPathNode), 0));
    if (!n) return API_ERR(Log(), api::ERR_NOMEMORY);
    n->next = nullptr;
    n->path = nullptr;
    if (path) {
        n->path = static_cast<char*>(m_mm->Alloc(ImStrLen(path) + 1ull, 0));
        if (!n->path) {
            // The node is not in any list yet, so it must be freed here or it would leak.
            m_mm->Free(n);
            return API_ERR(Log(), api::ERR_NOMEMORY);
        }
        ImStrCopy(n->path, path);
    }
    *node = n;
    return api::OK;
}

// Frees one node and its path without following next, so the caller must take it out of the list
// first, as Close does.
void ImDisk::FreeParentPathNode(ParentPathNode* node) {
    if (!node) return;
    if (node->path) m_mm->Free(node->path);
    m_mm->Free(node);
}

} // namespace diraduru
