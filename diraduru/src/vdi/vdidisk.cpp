/*
 * Reads, writes and creates disk images in which a header is followed by a map holding one 32-bit
 * data-block index per virtual block. Opening and creating both fill the header buffer first,
 * derive the layout from it and then build a single extent, which reaches the disk's scratch
 * buffer through a pointer to the disk's own pointer. Reads look up the map and take the bytes
 * from the file, from the parent image or as zeros; writes append new blocks at the end of the
 * data area and record them in the map. The extent counts the blocks it adds, and UpdateAfterWrite
 * carries that count into a version 1 header, so it has to follow the writes. The major version
 * selects one of two header layouts whenever a field is accessed.
 */
#include "api/byteorder.h"
#include "vdi/vdidisk.h"
#include <algorithm>
#include <cstring>
#include "api/trace.h"
#include "base/imparent.h"
#include "diraduru/imstatus.h"
#include "diraduru/imutil.h"

namespace diraduru {

namespace {

// Header field offsets of the two versions.
namespace v1 {
// Byte offsets from the start of the header. LCHS begins four 32-bit values: cylinders, heads,
// sectors per track and sector size at +0, +4, +8 and +12. END is where the padding begins.
constexpr uint32_t CB_HEADER = 72, TYPE = 76, FLAGS = 80, COMMENT = 84, OFF_BLOCKS = 340, OFF_DATA = 344,
                   CYLINDERS = 348, HEADS = 352, SECTORS = 356, CB_SECTOR = 360, TRANSLATION = 364,
                   CB_DISK = 368, CB_BLOCK = 376, CB_EXTRA = 380, BLOCKS = 384, ALLOCATED = 388,
                   UUID_CREATE = 392, UUID_MODIFY = 408, UUID_LINKAGE = 424, UUID_PARENT_MODIFY = 440,
                   LCHS = 456, END = 472;
}
namespace v0 {
// This layout stores neither the map offset nor the data offset, and no extra bytes per block. The
// map is taken to begin at byte 512 and the data offset is computed from the block count.
constexpr uint32_t TYPE = 72, FLAGS = 76, COMMENT = 80, CYLINDERS = 336, HEADS = 340, SECTORS = 344,
                   CB_SECTOR = 348, CB_DISK = 352, CB_BLOCK = 360, BLOCKS = 364, ALLOCATED = 368,
                   UUID_CREATE = 372, UUID_MODIFY = 388, UUID_LINKAGE = 404, END = 420;
}
// Both fields lie at the same place in the two layouts, so they can be read before it is known
// which layout applies.
constexpr uint32_t SIGNATURE = 64, VERSION = 68;
constexpr char kFileInfo[] = "<<< Sun VirtualBox Disk Image >>>\n";
// New images use 1 MiB blocks, which is 2048 sectors of 512 bytes; CreateInternal relies on that
// figure when it counts blocks.
constexpr uint32_t kCreateBlock = 1u << 20;
// Map entries written per step when an image is created: 262144 entries of 4 bytes fill a 1 MiB
// buffer.
constexpr uint32_t kMapChunk = 262144;

// Rejecting zero matters because callers divide by the sector size.
bool GoodSectorSize(uint32_t s) { return s != 0 && s % 512 == 0; }

} // namespace

// Header area of 512 bytes plus the map rounded up to whole 512-byte sectors. 100 blocks need 400
// map bytes, so the data begins at 512 + 512 = 1024; 1024 blocks need 4096, giving 4608. Creation
// uses it for version 1 images as well.
uint64_t VdiV0DataOffset(uint32_t blocks) { return 512 + (4ull * blocks + 511) / 512 * 512; }

// ---- extent ----

ImExtentVdi::~ImExtentVdi() {
    if (m_map) m_map->Destroy();
}

// Keeps the layout, finds where the next new block goes and loads the map. The scratch argument is
// the address of the disk's pointer, so the buffer itself may be allocated after this call, as
// OpenInternal does; it has to exist before the first write.
api::status_t ImExtentVdi::Init(IMultiPartFile* file, uint64_t fileSectors, uint32_t sectorSize, uint32_t blockSize,
                                uint32_t blockExtra, uint32_t offBlocks, uint32_t blocks, uint32_t offData,
                                uint32_t allocated, uint8_t** scratch) {
    if (!file || blockSize == 0 || sectorSize == 0 || blocks == 0 || sectorSize % 512 != 0 ||
        blockSize % sectorSize != 0)
        return API_ERR(m_log, api::ERR_INVALIDARG);
    m_file = file;
    m_sectorSize = sectorSize;
    m_blockSize = blockSize;
    m_blockExtra = blockExtra;
    m_offData = offData;
    m_allocated = allocated;
    m_scratch = scratch;
    const uint64_t s = fileSectors * sectorSize;
    // A file that ends at or before the data offset holds no blocks yet, and the subtraction below
    // would wrap around.
    if (offData >= s) {
        m_nextFree = offData;
    } else {
        // Rounds up, so a partly present last block keeps its whole slot. With one and a half
        // strides of data k is 2: a new block goes behind slot 1 instead of overlapping it, and
        // Entry still accepts index 1.
        const uint64_t k = (s - offData + Stride() - 1) / Stride();
        m_nextFree = offData + k * Stride();
    }
    m_map = ImBase::Make<ImDWORDAllocTable>(m_mm, m_log);
    if (!m_map) return API_ERR(m_log, api::ERR_NOMEMORY);
    const api::status_t st = m_map->Init32(file, offBlocks, blocks);
    if (st != api::OK) return API_ERR(m_log, st);
    return api::OK;
}

// With closeFile false the file stays with the caller; CreateInternal still marks it for deletion
// and closes it after closing the extent this way.
api::status_t ImExtentVdi::Close(bool closeFile) { return CloseFileAndDestroy(m_file, closeFile); }

// Looks up one block and vets the result for the other methods. The VDI_FREE and VDI_ZERO markers
// pass unchanged, so callers must test for them before computing a file position.
api::status_t ImExtentVdi::Entry(uint64_t block, uint32_t* entry) {
    if (block >= m_map->GetEntryCount()) return API_ERR(m_log, api::ERR_INVALIDARG);
    const api::status_t st = m_map->GetEntry(block, entry);
    if (st != api::OK) return API_ERR(m_log, st);
    if (*entry == VDI_FREE || *entry == VDI_ZERO) return api::OK;
    // A data index past what the file holds would read or write elsewhere.
    if (m_offData + (static_cast<uint64_t>(*entry) + 1) * Stride() > m_nextFree)
        return API_ERR(m_log, ERR_IMAGE_INVALID);
    return api::OK;
}

// Works through the range piece by piece, each piece having a single source. On failure done holds
// the bytes delivered by the earlier pieces, plus whatever part of the failing file read was
// reported. A null buffer is accepted only for a prefetch.
api::status_t ImExtentVdi::ReadBytes(uint64_t offset, void* buffer, uint64_t length, uint64_t* done, uint32_t flags) {
    uint64_t local = 0;
    if (!done) done = &local;
    *done = 0;
    const bool prefetch = (flags & IM_READ_PREFETCH) != 0;
    if (!m_file || (!buffer && !prefetch) || m_blockSize < m_sectorSize) return API_ERR(m_log, api::ERR_INVALIDARG);
    ImageDisk* parent = m_disk->GetParent();
    uint64_t pos = 0;
    while (pos < length) {
        const uint64_t at = offset + pos;
        const uint64_t block = at / m_blockSize, inBlock = at % m_blockSize;
        uint32_t entry = 0;
        api::status_t st = Entry(block, &entry);
        if (st != api::OK) return API_ERR(m_log, st);
        // Blocks that follow each other in the file go in one read.
        uint64_t piece = std::min<uint64_t>(m_blockSize - inBlock, length - pos);
        // Merging needs file positions that continue without a gap, so blocks with extra bytes
        // between them are read one at a time. Example with 1 MiB blocks: reading 2 MiB from
        // offset 1.5 MiB, with blocks 1, 2 and 3 at indexes 7, 8 and 9, grows the piece from 0.5
        // to 1.5 to 2 MiB and takes one file read.
        if (entry != VDI_FREE && entry != VDI_ZERO && m_blockExtra == 0) {
            for (uint64_t b = block + 1; pos + piece < length; ++b) {
                uint32_t next = 0;
                // A failed lookup here merely ends the run. The main loop meets the same block
                // next and reports the error then, after the good blocks before it have been
                // delivered.
                if (Entry(b, &next) != api::OK || next != entry + (b - block)) break;
                piece += std::min<uint64_t>(m_blockSize, length - pos - piece);
            }
        }
        uint8_t* dst = buffer ? static_cast<uint8_t*>(buffer) + pos : nullptr;
        // Only VDI_FREE falls through to the parent. VDI_ZERO means the block reads as zeros even
        // in a differencing image, so the two markers must be kept apart here.
        if (entry == VDI_FREE && parent) {
            st = ImReadParent(parent, at, dst, piece, flags & IM_READ_PREFETCH);
            if (st != api::OK) return API_ERR(m_log, st);
            *done += piece;
        } else if (entry == VDI_FREE || entry == VDI_ZERO) {
            // Without prefetch the check at the top guarantees a buffer, so dst is not null here.
            if (!prefetch) std::memset(dst, 0, piece);
            *done += piece;
        } else {
            const uint64_t fileAt = DataAt(entry, inBlock);
            uint64_t got = 0;
            st = m_file->ReadEx(&fileAt, dst, piece, &got, flags & IM_READ_PREFETCH);
            *done += got;
            if (st != api::OK) return API_ERR(m_log, st);
        }
        pos += piece;
    }
    return api::OK;
}

// Fills a newly taken data block with the parent's content, so that a write covering only part of
// the block leaves the remaining bytes as they read before. The caller has already checked that
// the scratch buffer exists, and it must hold m_blockSize bytes.
api::status_t ImExtentVdi::CopyParentBlock(uint64_t block, uint32_t entry) {
    uint8_t* buf = *m_scratch;
    // Any bytes the parent read does not fill then go out as zeros and not as leftovers of an
    // earlier copy.
    std::memset(buf, 0, m_blockSize);
    api::status_t st = ImReadParent(m_disk->GetParent(), block * m_blockSize, buf, m_blockSize, 0);
    if (st != api::OK) return API_ERR(m_log, st);
    const uint64_t fileAt = DataAt(entry, 0);
    st = m_file->Write(&fileAt, buf, m_blockSize);
    if (st != api::OK) return API_ERR(m_log, st);
    return api::OK;
}

// Splits the range into runs of neighbouring blocks that either all have a place in the file or
// all lack one, and handles each run at once. The map changes only with IM_WRITE_RECORD, and the
// caller's bytes are written only with IM_WRITE_DATA. done counts the caller's bytes alone, not
// zero fill or parent copies.
api::status_t ImExtentVdi::WriteBytes(uint64_t offset, const void* buffer, uint64_t length, uint32_t mode,
                                      uint64_t* done, uint32_t flags) {
    uint64_t local = 0;
    if (!done) done = &local;
    *done = 0;
    if (!buffer || !m_file || !m_scratch || !*m_scratch || m_blockSize < m_sectorSize)
        return API_ERR(m_log, api::ERR_INVALIDARG);
    // Must come before the computation of the last block, where offset + length - 1 would wrap for
    // an empty write at offset 0.
    if (length == 0) return api::OK;
    const uint64_t B = m_blockSize;
    const uint64_t first = offset / B, last = (offset + length - 1) / B;
    // Tests the end of the range up front, so a write running past the map fails before anything
    // has changed.
    if (last >= m_map->GetEntryCount()) return API_ERR(m_log, api::ERR_INVALIDARG);
    ImageDisk* parent = m_disk->GetParent();
    const auto* src = static_cast<const uint8_t*>(buffer);
    // Index of the next unused data slot, the value that the next new block gets in the map. It
    // moves in step with m_nextFree for the rest of the call.
    uint64_t k = (m_nextFree - m_offData + Stride() - 1) / Stride();
    uint64_t block = first;
    while (block <= last) {
        uint32_t entry = 0;
        api::status_t st = Entry(block, &entry);
        if (st != api::OK) return API_ERR(m_log, st);
        const bool fresh = entry == VDI_FREE || entry == VDI_ZERO;
        uint64_t r = 1;
        // Extends the run while the next block is in the same state. The indexes of existing
        // blocks need not be consecutive, which is why they are looked up again when the data is
        // written.
        while (block + r <= last) {
            uint32_t next = 0;
            st = Entry(block + r, &next);
            if (st != api::OK) return API_ERR(m_log, st);
            if ((next == VDI_FREE || next == VDI_ZERO) != fresh) break;
            ++r;
        }
        // The part of the request that falls within this run. With 1 MiB blocks, a 2 MiB write at
        // 0.5 MiB over three new blocks gives r = 3, runStart 0.5 MiB and runEnd 2.5 MiB.
        const uint64_t runStart = std::max(offset, block * B);
        const uint64_t runEnd = std::min(offset + length, (block + r) * B);
        if (fresh) {
            // The highest index handed out is k + r - 1. It has to stay below VDI_ZERO, because
            // that value is a marker in the map and not an index.
            if (k + r > VDI_ZERO) return API_ERR(m_log, api::ERR_NOSPACE);
            // Zeros over the new strides first, so a failure leaves no stale bytes.
            st = m_file->WriteEx(&m_nextFree, nullptr, r * Stride(), nullptr, api::FILE_FLAG_ZERO);
            if (st != api::OK) return API_ERR(m_log, st);
            if (mode & IM_WRITE_RECORD) {
                // The map is touched only after the zero fill has succeeded, so an entry never
                // points at space that has not been written.
                for (uint64_t i = 0; i < r; ++i) {
                    const uint32_t value = static_cast<uint32_t>(k + i);
                    st = m_map->SetEntry(block + i, &value);
                    if (st != api::OK) return API_ERR(m_log, st);
                }
            }
            m_allocated += static_cast<uint32_t>(r);
            // Entry refuses indexes at or beyond this position, so it has to move before the new
            // blocks are looked up again.
            m_nextFree += r * Stride();
            if ((mode & IM_WRITE_DATA) && parent) {
                // Only the first and last block of a run can be partly covered; those in between
                // are overwritten whole and need no copy. These copies must precede the data loop,
                // or they would overwrite the caller's bytes.
                const bool head = runStart % B != 0;
                if (head) {
                    st = CopyParentBlock(block, static_cast<uint32_t>(k));
                    if (st != api::OK) return API_ERR(m_log, st);
                }
                // When the run is a single block whose start is also uncovered, the head copy has
                // already filled all of it. Writing 0.25 to 0.75 MiB of one 1 MiB block therefore
                // copies once, while 0 to 0.5 MiB has no head and copies here.
                if (runEnd % B != 0 && !(head && r == 1)) {
                    st = CopyParentBlock(block + r - 1, static_cast<uint32_t>(k + r - 1));
                    if (st != api::OK) return API_ERR(m_log, st);
                }
            }
        }
        if (mode & IM_WRITE_DATA) {
            for (uint64_t b = block; b < block + r; ++b) {
                const uint32_t e = fresh ? static_cast<uint32_t>(k + (b - block)) : entry + 0;
                uint32_t use = e;
                if (!fresh) {
                    st = Entry(b, &use);
                    if (st != api::OK) return API_ERR(m_log, st);
                }
                // Clips the run to block b. In the 0.5 to 2.5 MiB example, block 2 gives from = 2
                // MiB and to = 2.5 MiB: the position in the block is 0 and the source begins 1.5
                // MiB into the buffer.
                const uint64_t from = std::max(runStart, b * B), to = std::min(runEnd, (b + 1) * B);
                const uint64_t fileAt = DataAt(use, from - b * B);
                uint64_t put = 0;
                // The source is a real buffer at this point, so IM_WRITE_ZEROS is kept out of the
                // flags passed to the file.
                st = m_file->WriteEx(&fileAt, src + (from - offset), to - from, &put, flags & ~IM_WRITE_ZEROS);
                *done += put;
                if (st != api::OK) return API_ERR(m_log, st);
            }
        }
        if (fresh) k += r;
        block += r;
    }
    return api::OK;
}

// Answers for the rest of one block only; a caller covering more has to ask again for the next
// block. Either output pointer may be null.
api::status_t ImExtentVdi::GetAllocation(uint64_t block, uint32_t sectorInBlock, uint32_t* sectors,
                                         uint8_t* allocated) {
    const uint32_t spb = GetBlockSectors();
    if (sectorInBlock >= spb) return API_ERR(m_log, api::ERR_INVALIDARG);
    uint32_t entry = 0;
    const api::status_t st = Entry(block, &entry);
    if (st != api::OK) return API_ERR(m_log, st);
    // A VDI_ZERO block counts as allocated although it has no data in the file, because this image
    // itself settles its content and the parent is not consulted for it.
    if (allocated) *allocated = entry != VDI_FREE;
    if (sectors) *sectors = spb - sectorInBlock;
    return api::OK;
}

// Counts whole blocks, so the result can exceed the disk size in the header. A disk of 3000
// sectors in blocks of 2048 takes two blocks and reports 4096.
uint64_t ImExtentVdi::GetSectorCount(uint64_t* leftoverBytes) {
    if (leftoverBytes) *leftoverBytes = 0;
    return m_map ? m_map->GetEntryCount() * GetBlockSectors() : 0;
}

void ImExtentVdi::Dump() {
    if (m_log) m_log->Print(api::LOG_I, 4, "VDI sparse extent");
}

// ---- disk ----

ImDiskVdi::~ImDiskVdi() { FreeState(); }

// Clears the pointers as well, so the destructor can call it again after a failed open or create,
// and the header accessors return to their defaults.
void ImDiskVdi::FreeState() {
    if (m_header) m_mm->Free(m_header);
    if (m_scratch) m_mm->Free(m_scratch);
    m_header = nullptr;
    m_scratch = nullptr;
}

// The major version is the upper half of the field: 0x00010001 gives 1. A missing header also
// gives 0, so callers for which that differs from version 0 test m_header themselves.
uint32_t ImDiskVdi::Major() const { return m_header ? api::GetLe32(m_header, VERSION) >> 16 : 0; }

// Version 1 has a second copy of the sector size at the end of the LCHS fields, used when the
// first is not a nonzero multiple of 512. If no usable value is found the result is 512, so it is
// always valid as a divisor.
uint32_t ImDiskVdi::GetSectorSize() {
    if (!m_header) return 512;
    uint32_t s = 0;
    if (Major() >= 1) {
        s = api::GetLe32(m_header, v1::CB_SECTOR);
        if (!GoodSectorSize(s)) s = api::GetLe32(m_header, v1::LCHS + 12);
    } else {
        s = api::GetLe32(m_header, v0::CB_SECTOR);
    }
    return GoodSectorSize(s) ? s : 512;
}

// Takes the size from the header's byte count, not from the map, so the unused tail of the last
// block is left out. Returns 0 until an extent is installed.
uint64_t ImDiskVdi::GetExtentSectors(uint32_t index) {
    if (index != 0 || !m_header || !Extent(0)) return 0;
    const uint64_t bytes = api::GetLe64(m_header, Major() >= 1 ? v1::CB_DISK : v0::CB_DISK);
    return bytes / (Major() >= 1 ? GetSectorSize() : 512);
}

// Fills the first 8 bytes of the format area, version then type, which CreateInternal reads back
// in the same order.
void ImDiskVdi::GetCreateParams(uint8_t* formatArea, bool differencing) {
    if (!formatArea) return;
    // Without a header (an empty disk object) the parameters ask for version 1.1.
    const uint32_t version = m_header ? Major() : 1;
    uint32_t type = 0;
    if (m_header) {
        const uint32_t t = api::GetLe32(m_header, Major() >= 1 ? v1::TYPE : v0::TYPE);
        // The header stores the type one higher than the parameters do: stored 2 becomes 1, and
        // CreateInternal adds the 1 again. A stored value outside 1 to 4 leaves type 0.
        if (t >= 1 && t <= 4) type = t - 1;
    }
    if (differencing) type = 3;
    std::memcpy(formatArea, &version, 4);
    std::memcpy(formatArea + 4, &type, 4);
}

// Tries the stored geometry and falls back to one computed from the disk size. A set is used only
// if cylinders, heads and sectors are all nonzero, so values from different sources are not mixed.
void ImDiskVdi::GetGeometry(uint64_t* cylinders, uint32_t* heads, uint32_t* sectorsPerTrack) {
    uint32_t c = 0, h = 0, s = 0;
    uint64_t disk = 0;
    if (m_header) {
        if (Major() >= 1) {
            disk = api::GetLe64(m_header, v1::CB_DISK);
            c = api::GetLe32(m_header, v1::CYLINDERS);
            h = api::GetLe32(m_header, v1::HEADS);
            s = api::GetLe32(m_header, v1::SECTORS);
            // Version 1 images made by CreateInternal leave the first geometry fields zero and
            // fill only LCHS, so they take this path.
            if (!GoodSectorSize(api::GetLe32(m_header, v1::CB_SECTOR)) || !c || !h || !s) {
                c = api::GetLe32(m_header, v1::LCHS);
                h = api::GetLe32(m_header, v1::LCHS + 4);
                s = api::GetLe32(m_header, v1::LCHS + 8);
            }
        } else {
            disk = api::GetLe64(m_header, v0::CB_DISK);
            c = api::GetLe32(m_header, v0::CYLINDERS);
            h = api::GetLe32(m_header, v0::HEADS);
            s = api::GetLe32(m_header, v0::SECTORS);
        }
    }
    if (c && h && s) {
        if (cylinders) *cylinders = c;
        if (heads) *heads = h;
        if (sectorsPerTrack) *sectorsPerTrack = s;
        return;
    }
    // One cylinder is 16 heads x 63 sectors x 512 bytes = 516096 bytes. A 1 GiB disk gives 2080
    // cylinders with the remainder dropped; without a header the result is 0 cylinders.
    if (cylinders) *cylinders = disk / 516096;
    if (heads) *heads = 16;
    if (sectorsPerTrack) *sectorsPerTrack = 63;
}

// Used when a child image is created, to store which parent it belongs to. Without a header both
// outputs are zeroed, so the caller does not see uninitialised bytes.
void ImDiskVdi::GetVdiUuids(uint8_t* create, uint8_t* modify) {
    const bool one = Major() >= 1;
    if (create) {
        if (m_header) std::memcpy(create, m_header + (one ? v1::UUID_CREATE : v0::UUID_CREATE), 16);
        else std::memset(create, 0, 16);
    }
    if (modify) {
        if (m_header) std::memcpy(modify, m_header + (one ? v1::UUID_MODIFY : v0::UUID_MODIFY), 16);
        else std::memset(modify, 0, 16);
    }
}

// Reads the header, checks it against itself and the file size, then builds the extent.
// ERR_UNSUPPORTED means the file is not in this format, ERR_NOTSUPPORTED that it is but with an
// unknown major version. On failure the file is left open for the caller.
api::status_t ImDiskVdi::OpenInternal(IMultiPartFile* file, uint32_t, const char*, uint32_t) {
    api::ILog* log = Log();
    if (!file) return API_ERR(log, api::ERR_INVALIDARG);
    uint64_t size = 0;
    api::status_t st = file->GetSize(&size);
    if (st != api::OK) return API_ERR(log, st);
    if (size < VDI_HEADER_SIZE) return api::ERR_UNSUPPORTED;
    m_header = static_cast<uint8_t*>(m_mm->Alloc(VDI_HEADER_SIZE, 0));
    if (!m_header) return API_ERR(log, api::ERR_NOMEMORY);
    const uint64_t zero = 0;
    st = file->Read(&zero, m_header, VDI_HEADER_SIZE);
    if (st != api::OK) {
        FreeState();
        return API_ERR(log, st);
    }
    if (api::GetLe32(m_header, SIGNATURE) != VDI_SIGNATURE) {
        FreeState();
        return api::ERR_UNSUPPORTED;
    }
    // Drops the header on the way out; otherwise the size and geometry getters would go on
    // answering from a rejected image.
    auto fail = [&](api::status_t s) {
        FreeState();
        return API_ERR(log, s);
    };
    // Must come before the field reads below, because the getters treat each major version from 1
    // upward as having the version 1 layout.
    if (Major() >= 2) return fail(api::ERR_NOTSUPPORTED);
    const bool one = Major() == 1;
    const uint32_t sectorSize = GetSectorSize();
    const uint32_t block = api::GetLe32(m_header, one ? v1::CB_BLOCK : v0::CB_BLOCK);
    const uint32_t extra = one ? api::GetLe32(m_header, v1::CB_EXTRA) : 0;
    const uint32_t blocks = api::GetLe32(m_header, one ? v1::BLOCKS : v0::BLOCKS);
    const uint32_t allocated = api::GetLe32(m_header, one ? v1::ALLOCATED : v0::ALLOCATED);
    const uint64_t disk = api::GetLe64(m_header, one ? v1::CB_DISK : v0::CB_DISK);
    const uint32_t type = api::GetLe32(m_header, one ? v1::TYPE : v0::TYPE);
    const uint64_t offBlocks = one ? api::GetLe32(m_header, v1::OFF_BLOCKS) : 512;
    const uint64_t offData = one ? api::GetLe32(m_header, v1::OFF_DATA) : VdiV0DataOffset(blocks);
    if (block == 0 || disk == 0) return fail(ERR_IMAGE_INVALID);
    // The map, the data and the blocks must agree with each other and the file.
    if (block % sectorSize != 0 || block > VDI_MAX_BLOCK || extra > VDI_MAX_BLOCK || blocks == 0 ||
        static_cast<uint64_t>(blocks) * block < disk || offBlocks < VDI_HEADER_SIZE ||
        offBlocks + 4ull * blocks > offData || offBlocks + 4ull * blocks > size || offData > 0xFFFFFFFFull)
        return fail(ERR_IMAGE_INVALID);
    auto* extent = ImBase::Make<ImExtentVdi>(m_mm, log, this);
    if (!extent) return fail(api::ERR_NOMEMORY);
    st = extent->Init(file, size / sectorSize, sectorSize, block, extra, static_cast<uint32_t>(offBlocks), blocks,
                      static_cast<uint32_t>(offData), allocated, &m_scratch);
    if (st == api::OK) {
        // The extent already holds the address of m_scratch, so it sees the buffer as soon as this
        // assignment is done.
        m_scratch = static_cast<uint8_t*>(m_mm->Alloc(block, 0));
        if (!m_scratch) st = api::ERR_NOMEMORY;
    }
    // A stored type of 3 or 4 needs the identifier of a parent. With the linkage field all zero
    // there is nothing to match a parent against, so the image is refused.
    if (st == api::OK && (type == 3 || type == 4)) {
        if (ImMemIsFilled(m_header + (one ? v1::UUID_LINKAGE : v0::UUID_LINKAGE), 0, 16)) st = ERR_IMAGE_INVALID;
    }
    if (st == api::OK) st = SetSingleExtent(extent);
    // The disk owns the extent only once SetSingleExtent has succeeded; until then it has to be
    // closed here.
    if (st != api::OK) {
        (void)extent->Close(false);
        return fail(st);
    }
    return api::OK;
}

// Writes the header again only if the block count has changed since the last time, so writes into
// existing blocks cost no header update. Version 0 headers are left as they are.
api::status_t ImDiskVdi::UpdateAfterWrite() {
    auto* extent = static_cast<ImExtentVdi*>(Extent(0));
    if (!extent || !extent->GetFile() || !m_header || Major() < 1) return api::OK;
    const uint32_t old = api::GetLe32(m_header, v1::ALLOCATED);
    if (extent->Allocated() == old) return api::OK;
    api::PutLe32(m_header, v1::ALLOCATED, extent->Allocated());
    const uint64_t zero = 0;
    const api::status_t st = extent->GetFile()->Write(&zero, m_header, VDI_HEADER_SIZE);
    if (st != api::OK) {
        // Restoring the old count keeps the difference visible, so the next call tries the write
        // again.
        api::PutLe32(m_header, v1::ALLOCATED, old);
        return API_ERR(Log(), st);
    }
    return api::OK;
}

// Lays down a new file from the finished header: size, header, map, then zeros up to the data
// area. The header must be complete before the call, since the block count, block size, type and
// data offset are read from it. fileSize is set only on success.
api::status_t ImDiskVdi::WriteHeaderAndMap(IMultiPartFile* file, uint64_t* fileSize) {
    api::ILog* log = Log();
    const bool one = Major() >= 1;
    const uint32_t c = api::GetLe32(m_header, one ? v1::BLOCKS : v0::BLOCKS);
    const uint32_t B = api::GetLe32(m_header, one ? v1::CB_BLOCK : v0::CB_BLOCK);
    const uint32_t t = api::GetLe32(m_header, one ? v1::TYPE : v0::TYPE);
    if (B == 0) return API_ERR(log, api::ERR_INVALIDARG);
    const uint64_t h = (one && api::GetLe32(m_header, v1::OFF_DATA)) ? api::GetLe32(m_header, v1::OFF_DATA) : VdiV0DataOffset(c);
    // Stored type 2 has all its blocks from the start, the others end at the data offset. Three 1
    // MiB blocks give h = 1024 and a file of 1024 + 3145728 = 3146752 bytes for type 2, or 1024
    // bytes otherwise.
    const uint64_t z = h + (t == 2 ? static_cast<uint64_t>(c) * B : 0);
    api::status_t st = file->SetSize(&z);
    if (st != api::OK) return API_ERR(log, st);
    const uint64_t zero = 0;
    st = file->Write(&zero, m_header, VDI_HEADER_SIZE);
    if (st != api::OK) return API_ERR(log, st);
    api::CMemBlock buffer(m_mm);
    if (!buffer.Alloc(4ull * kMapChunk)) return API_ERR(log, api::ERR_NOMEMORY);
    auto* map = buffer.Get<uint32_t>();
    for (uint32_t n = 0; n < c;) {
        const uint32_t count = std::min(kMapChunk, c - n);
        // In a type 2 image block n lies in data slot n, so the map simply counts up. Other types
        // begin with each block marked free.
        for (uint32_t i = 0; i < count; ++i) map[i] = t == 2 ? n + i : VDI_FREE;
        const uint64_t at = 512 + 4ull * n;
        st = file->Write(&at, map, 4ull * count);
        if (st != api::OK) return API_ERR(log, st);
        n += count;
    }
    const uint64_t mapEnd = 512 + 4ull * c;
    // Clears the gap left by rounding the map up to a sector. With three blocks the map ends at
    // 524 and bytes 524 to 1023 are zeroed; a map that fills its last sector leaves no gap.
    if (mapEnd < h) {
        st = file->WriteEx(&mapEnd, nullptr, h - mapEnd, nullptr, api::FILE_FLAG_ZERO);
        if (st != api::OK) return API_ERR(log, st);
    }
    *fileSize = z;
    return api::OK;
}

// Builds the header in memory, writes it with the map, then installs an extent just as opening
// does. A failure once the file exists runs into the common cleanup at the end, which removes the
// file.
api::status_t ImDiskVdi::CreateInternal(const char* path, uint32_t flags, const char*, uint32_t, ImageDisk* parent,
                                        const char*, const ImCreateParams* params) {
    api::ILog* log = Log();
    if (!path || !params || params->sizeInSectors == 0) return API_ERR(log, api::ERR_INVALIDARG);
    uint32_t version = 0, type = 0;
    std::memcpy(&version, params->format, 4);
    std::memcpy(&type, params->format + 4, 4);
    const uint64_t size = params->sizeInSectors;
    // Rounds up to whole 1 MiB blocks: 3000 sectors become 2 blocks, the second only partly used
    // by the disk.
    const uint64_t c = (size + 2047) / 2048;
    if (type >= 4 || c > 0x3FFFFFFFull) return API_ERR(log, api::ERR_INVALIDARG);
    uint8_t linkage[16] = {}, parentModify[16] = {};
    if (parent) {
        ImDiskInfo info;
        parent->GetInfo(&info);
        // The cast is allowed only because the vendor id was tested first. A parent of another
        // format supplies a single identifier, and parentModify then stays zero.
        if (info.vendorId == IM_VENDOR_VDI) static_cast<ImDiskVdi*>(parent)->GetVdiUuids(linkage, parentModify);
        else std::memcpy(linkage, info.uuid, 16);
    }
    IMultiPartFile* file = nullptr;
    api::status_t st = CreateImageFile(m_mm, log, m_services.fileIo, path, (flags & 0x2000) ? 0x200000 : 0, &file);
    if (st != api::OK) return API_ERR(log, st);
    // The file's change time feeds the new identifier. If the times cannot be read, change keeps
    // its initial 0 and creation goes on.
    uint64_t change = 0, mod = 0, access = 0;
    (void)file->GetTimes(&change, &mod, &access);
    uint8_t uuid[16];
    ImGenerateGuid(change, uuid);
    const uint32_t E = static_cast<uint32_t>(VdiV0DataOffset(static_cast<uint32_t>(c)));
    // Type 1 here is stored as 2, the type whose blocks are all present from the start, so its
    // count begins at the full number.
    const uint32_t allocated = type == 1 ? static_cast<uint32_t>(c) : 0;
    m_header = static_cast<uint8_t*>(m_mm->Alloc(VDI_HEADER_SIZE, 0));
    m_scratch = static_cast<uint8_t*>(m_mm->Alloc(kCreateBlock, 0));
    ImExtentVdi* extent = nullptr;
    if (!m_header || !m_scratch) {
        st = API_ERR(log, api::ERR_NOMEMORY);
    } else {
        uint8_t* h = m_header;
        std::memset(h, 0, VDI_HEADER_SIZE);
        // The text is copied without its terminator; the cleared header behind it ends the string.
        std::memcpy(h, kFileInfo, sizeof(kFileInfo) - 1);
        api::PutLe32(h, SIGNATURE, VDI_SIGNATURE);
        const uint32_t cyl = static_cast<uint32_t>(size / 1008);
        if (version) {
            api::PutLe32(h, VERSION, 0x00010001);
            // Counts from this field to the end of the version 1 fields: 472 - 72 = 400.
            api::PutLe32(h, v1::CB_HEADER, 400);
            api::PutLe32(h, v1::TYPE, type + 1);
            api::PutLe32(h, v1::OFF_BLOCKS, 512);
            api::PutLe32(h, v1::OFF_DATA, E);
            api::PutLe32(h, v1::CB_SECTOR, 512);
            api::PutLe32(h, v1::TRANSLATION, 1);
            api::PutLe64(h, v1::CB_DISK, size * 512);
            api::PutLe32(h, v1::CB_BLOCK, kCreateBlock);
            api::PutLe32(h, v1::BLOCKS, static_cast<uint32_t>(c));
            api::PutLe32(h, v1::ALLOCATED, allocated);
            std::memcpy(h + v1::UUID_CREATE, uuid, 16);
            std::memcpy(h + v1::UUID_MODIFY, uuid, 16);
            std::memcpy(h + v1::UUID_LINKAGE, linkage, 16);
            std::memcpy(h + v1::UUID_PARENT_MODIFY, parentModify, 16);
            // GetGeometry finds these values because the first geometry fields were left zero. A
            // disk below 1008 sectors gets 0 cylinders here and is then handled by the computed
            // fallback.
            api::PutLe32(h, v1::LCHS, cyl);
            api::PutLe32(h, v1::LCHS + 4, 16);
            api::PutLe32(h, v1::LCHS + 8, 63);
            api::PutLe32(h, v1::LCHS + 12, 512);
        } else {
            api::PutLe32(h, VERSION, 0);
            api::PutLe32(h, v0::TYPE, type + 1);
            api::PutLe32(h, v0::CYLINDERS, cyl);
            api::PutLe32(h, v0::HEADS, 16);
            api::PutLe32(h, v0::SECTORS, 63);
            api::PutLe32(h, v0::CB_SECTOR, 512);
            api::PutLe64(h, v0::CB_DISK, size * 512);
            api::PutLe32(h, v0::CB_BLOCK, kCreateBlock);
            api::PutLe32(h, v0::BLOCKS, static_cast<uint32_t>(c));
            api::PutLe32(h, v0::ALLOCATED, allocated);
            std::memcpy(h + v0::UUID_CREATE, uuid, 16);
            std::memcpy(h + v0::UUID_MODIFY, uuid, 16);
            std::memcpy(h + v0::UUID_LINKAGE, linkage, 16);
        }
        uint64_t z = 0;
        st = WriteHeaderAndMap(file, &z);
        if (st == api::OK) {
            extent = ImBase::Make<ImExtentVdi>(m_mm, log, this);
            if (!extent) st = API_ERR(log, api::ERR_NOMEMORY);
        }
        if (st == api::OK)
            st = extent->Init(file, z / 512, 512, kCreateBlock, 0, 512, static_cast<uint32_t>(c), E, allocated,
                              &m_scratch);
        if (st == api::OK) st = SetSingleExtent(extent);
        if (st != api::OK && extent) (void)extent->Close(false);
    }
    if (st != api::OK) {
        // Comes after the extent has been closed, because the extent points at m_scratch.
        FreeState();
        file->SetDeleteOnClose(true);
        (void)file->Close();
        return API_ERR(log, st);
    }
    return api::OK;
}

// Prints the raw field values with no checking, so it shows what the header holds even where the
// getters would substitute a default.
void ImDiskVdi::DumpHeader() {
    api::ILog* log = Log();
    if (!log || !m_header) return;
    const uint8_t* h = m_header;
    char hex[16 * 4 + 1] = {};
    char text[40] = {};
    auto hexLine = [&](const char* label, const uint8_t* bytes, uint32_t n) {
        // The hex buffer is sized for 16 bytes, so callers must not pass more; longer fields go
        // through the block helper, which cuts them up.
        hex[ImFormatHexBytes(bytes, hex, n)] = '\0';
        log->Print(api::LOG_I, 4, "%s%s", label, hex);
    };
    // A field of many bytes: 16-byte lines, or its first 8 and " ..." when all zero.
    auto block = [&](const char* label, const uint8_t* bytes, uint32_t n) {
        if (ImMemIsFilled(bytes, 0, n)) {
            hex[ImFormatHexBytes(bytes, hex, 8)] = '\0';
            log->Print(api::LOG_I, 4, "%s%s ...", label, hex);
            return;
        }
        for (uint32_t i = 0; i < n; i += 16)
            hexLine(i == 0 ? label : "                              ", bytes + i, std::min(16u, n - i));
    };
    auto guid = [&](const char* label, uint32_t at) {
        text[ImGuidToString(h + at, text)] = '\0';
        log->Print(api::LOG_I, 4, "%s%s", label, text);
    };
    log->Print(api::LOG_I, 4, "VDI Header");
    block("szFileInfo:                   ", h, 64);
    char info[65] = {};
    std::memcpy(info, h, 64);
    // Keeps control characters, such as the newline after the signature text, out of the log.
    // Bytes above 0x7F are caught too: where char is signed they are negative and fall under the
    // first test. Zero bytes stay, so printing stops at the first one.
    for (char& ch : info)
        if (ch && (ch < 0x20 || ch > 0x7E)) ch = '.';
    log->Print(api::LOG_I, 4, "                              %s", info);
    log->Print(api::LOG_I, 4, "u32Signature:                 0x%08x", api::GetLe32(h, SIGNATURE));
    log->Print(api::LOG_I, 4, "u32Version:                   0x%08x", api::GetLe32(h, VERSION));
    // Marks where the padding begins, which differs between the layouts; the last line of the dump
    // prints from here to the end of the header.
    uint32_t end = v0::END;
    if (Major() >= 1) {
        end = v1::END;
        log->Print(api::LOG_I, 4, "cbHeader:                     0x%08x", api::GetLe32(h, v1::CB_HEADER));
        log->Print(api::LOG_I, 4, "u32Type:                      0x%08x", api::GetLe32(h, v1::TYPE));
        log->Print(api::LOG_I, 4, "fFlags:                       0x%08x", api::GetLe32(h, v1::FLAGS));
        block("szComment:                    ", h + v1::COMMENT, 256);
        log->Print(api::LOG_I, 4, "offBlocks:                    0x%08x", api::GetLe32(h, v1::OFF_BLOCKS));
        log->Print(api::LOG_I, 4, "offData:                      0x%08x", api::GetLe32(h, v1::OFF_DATA));
        log->Print(api::LOG_I, 4, "Geometry");
        log->Print(api::LOG_I, 4, "  cCylinders:                 0x%08x", api::GetLe32(h, v1::CYLINDERS));
        log->Print(api::LOG_I, 4, "  cHeads:                     0x%08x", api::GetLe32(h, v1::HEADS));
        log->Print(api::LOG_I, 4, "  cSectors:                   0x%08x", api::GetLe32(h, v1::SECTORS));
        log->Print(api::LOG_I, 4, "  cbSector:                   0x%08x", api::GetLe32(h, v1::CB_SECTOR));
        log->Print(api::LOG_I, 4, "u32Translation:               0x%08x", api::GetLe32(h, v1::TRANSLATION));
        log->Print(api::LOG_I, 4, "cbDisk:                       0x%016llx",
                   static_cast<unsigned long long>(api::GetLe64(h, v1::CB_DISK)));
        log->Print(api::LOG_I, 4, "cbBlockExtra:                 0x%08x", api::GetLe32(h, v1::CB_EXTRA));
        log->Print(api::LOG_I, 4, "cbBlock:                      0x%08x", api::GetLe32(h, v1::CB_BLOCK));
        log->Print(api::LOG_I, 4, "cBlocks:                      0x%08x", api::GetLe32(h, v1::BLOCKS));
        log->Print(api::LOG_I, 4, "cBlocksAllocated:             0x%08x", api::GetLe32(h, v1::ALLOCATED));
        guid("uuidCreate:                   ", v1::UUID_CREATE);
        guid("uuidModify:                   ", v1::UUID_MODIFY);
        guid("uuidLinkage:                  ", v1::UUID_LINKAGE);
        guid("uuidParentModify:             ", v1::UUID_PARENT_MODIFY);
        log->Print(api::LOG_I, 4, "LCHSGeometry");
        log->Print(api::LOG_I, 4, "  cCylinders:                 0x%08x", api::GetLe32(h, v1::LCHS));
        log->Print(api::LOG_I, 4, "  cHeads:                     0x%08x", api::GetLe32(h, v1::LCHS + 4));
        log->Print(api::LOG_I, 4, "  cSectors:                   0x%08x", api::GetLe32(h, v1::LCHS + 8));
        log->Print(api::LOG_I, 4, "  cbSector:                   0x%08x", api::GetLe32(h, v1::LCHS + 12));
    } else {
        log->Print(api::LOG_I, 4, "u32Type:            0x%08x", api::GetLe32(h, v0::TYPE));
        log->Print(api::LOG_I, 4, "fFlags:             0x%08x", api::GetLe32(h, v0::FLAGS));
        block("szComment:                    ", h + v0::COMMENT, 256);
        log->Print(api::LOG_I, 4, "Geometry");
        log->Print(api::LOG_I, 4, "  cCylinders:                 0x%08x", api::GetLe32(h, v0::CYLINDERS));
        log->Print(api::LOG_I, 4, "  cHeads:                     0x%08x", api::GetLe32(h, v0::HEADS));
        log->Print(api::LOG_I, 4, "  cSectors:                   0x%08x", api::GetLe32(h, v0::SECTORS));
        log->Print(api::LOG_I, 4, "  cbSector:                   0x%08x", api::GetLe32(h, v0::CB_SECTOR));
        log->Print(api::LOG_I, 4, "cbDisk:                       0x%016llx",
                   static_cast<unsigned long long>(api::GetLe64(h, v0::CB_DISK)));
        log->Print(api::LOG_I, 4, "cbBlock                       0x%08x", api::GetLe32(h, v0::CB_BLOCK));
        log->Print(api::LOG_I, 4, "cBlocks                       0x%08x", api::GetLe32(h, v0::BLOCKS));
        log->Print(api::LOG_I, 4, "cBlocksAllocated              0x%08x", api::GetLe32(h, v0::ALLOCATED));
        guid("uuidCreate:                   ", v0::UUID_CREATE);
        guid("uuidModify:                   ", v0::UUID_MODIFY);
        guid("uuidLinkage:                  ", v0::UUID_LINKAGE);
    }
    block("padding:                      ", h + end, VDI_HEADER_SIZE - end);
}

} // namespace diraduru
