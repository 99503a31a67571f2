/*
 * Opens, creates, reads and writes VHD images, either fixed (raw data followed by a footer) or
 * sparse (header, block table, and blocks each led by a sector bitmap). OpenInternal and
 * CreateInternal fill m_footer, and m_header for a sparse type, then install one extent: a flat
 * one for fixed images, ImExtentVhd otherwise. That extent keeps pointers to the disk's data end,
 * footer length and footer, so blocks added by a write also move the end that the disk saves from.
 * Sparse access goes from table entry to bitmap to data; a free block or a clear bit reads from
 * the parent, or as zeros.
 */
#include "api/byteorder.h"
#include "vhd/vhddisk.h"
#include <algorithm>
#include <cstring>
#include "api/trace.h"
#include "base/imparent.h"
#include "diraduru/imstatus.h"
#include "diraduru/imutil.h"
#include "flat/flatdisk.h"

namespace diraduru {

namespace {

constexpr char kFooterCookie[] = "conectix";
constexpr char kHeaderCookie[] = "cxsparse";
// The block table is filled in pieces of this size, so a large table needs no buffer of its own
// length.
constexpr uint64_t kBatPiece = 256 * 1024;
// 2000-01-01 in 100-ns units since 1601-01-01.
constexpr uint64_t kEpoch2000 = 125911584000000000ull;

// Rounds up to a whole sector: 0 stays 0, 1 gives 512, 513 gives 1024.
uint64_t Round512(uint64_t n) { return (n + 511) / 512 * 512; }

} // namespace

// One's complement of the byte sum, leaving out the four bytes of the checksum field itself. The
// result is therefore the same before and after the field is filled in, and one function serves
// both writing and checking.
uint32_t VhdChecksum(const uint8_t* p, uint32_t length, uint32_t checksumAt) {
    uint32_t sum = 0;
    for (uint32_t i = 0; i < length; ++i)
        if (i < checksumAt || i >= checksumAt + 4) sum += p[i];
    return ~sum;
}

// Picks a geometry for n sectors by trying 17, 31 and then 63 sectors per track until the cylinder
// count is small enough. For 20480 sectors: 20480 / 17 = 1204 tracks, heads raised to the minimum
// of 4, 301 cylinders. The divisions round down, so the geometry can cover fewer sectors than n.
// Each output pointer may be null.
void VhdComputeChsGeometry(uint64_t n, uint64_t* cylinders, uint32_t* heads, uint32_t* sectorsPerTrack) {
    uint64_t c = 0, h = 0, s = 0;
    if (n > 65535ull * 16 * 255) {
        c = 65296;
        h = 255;
        s = 255;
    } else if (n >= 65535ull * 16 * 63) {
        s = 255;
        h = 16;
        c = n / 255 / 16;
    } else {
        s = 17;
        uint64_t cth = n / 17;
        h = std::max<uint64_t>(4, (cth + 1023) / 1024);
        // The limit is 1024 cylinders or 16 heads. For 4194304 sectors, 17 per track would need
        // 241 heads, so 31 is tried; that leaves 135300 tracks, still over 16 * 1024, and 63 per
        // track ends at 66576 / 16 = 4161 cylinders.
        if (h > 16 || cth >= h * 1024) {
            s = 31;
            h = 16;
            cth = n / 31;
        }
        if (cth >= h * 1024) {
            s = 63;
            h = 16;
            cth = n / 63;
        }
        c = cth / h;
    }
    if (cylinders) *cylinders = c;
    if (heads) *heads = static_cast<uint32_t>(h);
    if (sectorsPerTrack) *sectorsPerTrack = static_cast<uint32_t>(s);
}

// Builds the path of a further part from the first part's path by replacing its extension: ".v"
// and the number up to index 99, the bare number from 100 on. Returns the length without the
// terminator. With a null out only the length is computed, so a caller can size the buffer first,
// adding one for the terminator.
uint32_t VhdPartName(const char* firstPath, uint32_t index, char* out) {
    const char* name = nullptr;
    const char* ext = nullptr;
    ImSplitPath(firstPath, &name, &ext);
    uint32_t keep = ImStrLen(firstPath);
    if (ext && ext > firstPath) keep = static_cast<uint32_t>(ext - 1 - firstPath); // drop ".ext"
    char suffix[16] = {'.'};
    uint32_t n = 1;
    if (index <= 99) {
        suffix[n++] = 'v';
        n += ImFormatNumber(index, suffix + n, 2, 2, 10, false);
    } else {
        n += ImFormatNumber(index, suffix + n, 10, 3, 10, false);
    }
    if (out) {
        ImMemCopy(out, firstPath, keep);
        ImMemCopy(out + keep, suffix, n);
        out[keep + n] = '\0';
    }
    return keep + n;
}

// Looks up the block size and the count of empty sectors after the block table by creator code.
// The four characters are compared as a big-endian number, the form in which the footer field is
// read. An unlisted creator gets 512 KB blocks and no empty sector.
void VhdCreatorTable(uint32_t creator, uint32_t* blockSize, uint32_t* emptySectors) {
    static const struct {
        char app[5];
        uint32_t block;
        uint32_t empty;
    } kTable[] = {{"vpc ", 2u << 20, 1}, {"vs  ", 2u << 20, 0}, {"vsi}", 2u << 20, 0},
                  {"wsv ", 512u << 10, 0}, {"win ", 2u << 20, 0}, {"kxt ", 32u << 10, 0}};
    *blockSize = 512u << 10;
    *emptySectors = 0;
    for (const auto& r : kTable)
        if (api::GetBe32(reinterpret_cast<const uint8_t*>(r.app), 0) == creator) {
            *blockSize = r.block;
            *emptySectors = r.empty;
        }
}

// ---- extent ----

ImExtentVhd::~ImExtentVhd() {
    if (m_bat) m_bat->Destroy();
    if (m_bitmap) m_mm->Free(m_bitmap);
}

// Binds the extent to a file and its block table. dataEnd, footerLength and footer point at
// variables of the owner, which must outlive the extent; they are read anew at each use. m_file is
// set only after the allocations and the table have succeeded, and the destructor releases
// whatever a failed call left behind.
api::status_t ImExtentVhd::Init(IMultiPartFile* file, uint64_t tableOffset, uint32_t entries, uint32_t blockSize,
                                uint64_t* dataEnd, uint32_t* footerLength, uint8_t** footer, uint64_t headerOffset) {
    if (!file || blockSize < 512 || !dataEnd || !footerLength || !footer) return API_ERR(m_log, api::ERR_INVALIDARG);
    // One bit per sector, rounded up to whole bytes and then to whole sectors: a 2 MB block has
    // 4096 sectors, so 512 bytes; a 512 KB block needs 128 bytes and still takes 512.
    m_bitmapSize = static_cast<uint32_t>(Round512((blockSize / 512 + 7) / 8));
    m_bitmap = static_cast<uint8_t*>(m_mm->Alloc(m_bitmapSize, 0));
    if (!m_bitmap) return API_ERR(m_log, api::ERR_NOMEMORY);
    m_bat = ImBase::Make<ImDWORDAllocTable>(m_mm, m_log);
    if (!m_bat) return API_ERR(m_log, api::ERR_NOMEMORY);
    const api::status_t st = m_bat->Init32(file, tableOffset, entries);
    if (st != api::OK) return API_ERR(m_log, st);
    m_file = file;
    m_tableOffset = tableOffset;
    m_headerOffset = headerOffset;
    m_blockSize = blockSize;
    m_dataEnd = dataEnd;
    m_footerLength = footerLength;
    m_footer = footer;
    // The entry count is no valid block number, so it marks the cached bitmap as belonging to no
    // block.
    m_bitmapBlock = entries;
    return api::OK;
}

api::status_t ImExtentVhd::Close(bool closeFile) { return CloseFileAndDestroy(m_file, closeFile); }

// Fetches a block's table entry in host byte order. The value is the sector where the block's
// bitmap starts, or VHD_FREE. Callers compute file offsets from it without further tests, so an
// entry is checked on every fetch.
api::status_t ImExtentVhd::Entry(uint64_t block, uint32_t* entry) {
    if (block >= m_bat->GetEntryCount()) return API_ERR(m_log, api::ERR_INVALIDARG);
    uint32_t raw = 0;
    const api::status_t st = m_bat->GetEntry(block, &raw);
    if (st != api::OK) return API_ERR(m_log, st);
    *entry = api::GetBe32(reinterpret_cast<const uint8_t*>(&raw), 0);
    if (*entry == VHD_FREE) return api::OK;
    // A block must not lie over the footer copy, the header or the table, nor past the data.
    const uint64_t start = static_cast<uint64_t>(*entry) * 512;
    // The block's extent in the file covers its bitmap as well as its data. With the table at 1536
    // and 512 entries the table ends at 3584, so a block at sector 6 (3072) is refused and one at
    // sector 7 (3584) passes.
    const uint64_t end = start + m_bitmapSize + m_blockSize;
    const uint64_t tableEnd = m_tableOffset + 4 * m_bat->GetEntryCount();
    if (start < VHD_FOOTER_SIZE || end > *m_dataEnd || (start < m_headerOffset + VHD_HEADER_SIZE && end > m_headerOffset) ||
        (start < tableEnd && end > m_tableOffset))
        return API_ERR(m_log, ERR_IMAGE_INVALID);
    return api::OK;
}

// Keeps one bitmap in memory, that of the block last used, so successive requests within a block
// read it once. The entry must be one that Entry accepted and that is not free.
api::status_t ImExtentVhd::LoadBitmap(uint64_t block, uint32_t entry) {
    if (m_bitmapBlock == block) return api::OK;
    const uint64_t at = static_cast<uint64_t>(entry) * 512;
    const api::status_t st = m_file->Read(&at, m_bitmap, m_bitmapSize);
    if (st != api::OK) {
        // A failed read may have overwritten part of the buffer, so it no longer counts as any
        // block's bitmap.
        m_bitmapBlock = m_bat->GetEntryCount();
        return API_ERR(m_log, st);
    }
    m_bitmapBlock = block;
    return api::OK;
}

// Writes out the buffer as it stands, so the bitmap of the same block must be loaded first.
api::status_t ImExtentVhd::StoreBitmap(uint32_t entry) {
    const uint64_t at = static_cast<uint64_t>(entry) * 512;
    const api::status_t st = m_file->Write(&at, m_bitmap, m_bitmapSize);
    if (st != api::OK) {
        // The buffer may now differ from the file; forgetting it forces the next access to read
        // the bitmap again.
        m_bitmapBlock = m_bat->GetEntryCount();
        return API_ERR(m_log, st);
    }
    return api::OK;
}

// Splits the request at block boundaries, then at changes in the sector bitmap. A prefetch may
// come without a buffer; then no zeros are filled in and just the prefetch flag travels on. *done
// grows by whole block pieces, so on failure it leaves out the piece in progress.
api::status_t ImExtentVhd::ReadBytes(uint64_t offset, void* buffer, uint64_t length, uint64_t* done, uint32_t flags) {
    uint64_t local = 0;
    if (!done) done = &local;
    *done = 0;
    const bool prefetch = (flags & IM_READ_PREFETCH) != 0;
    if (!m_file || (!buffer && !prefetch)) return API_ERR(m_log, api::ERR_INVALIDARG);
    ImageDisk* parent = m_disk->GetParent();
    uint64_t pos = 0;
    while (pos < length) {
        const uint64_t at = offset + pos;
        const uint64_t block = at / m_blockSize, inBlock = at % m_blockSize;
        // With 2 MB blocks, 1024 bytes at offset 2096640 become 512 bytes from block 0 and 512
        // from block 1.
        const uint64_t piece = std::min<uint64_t>(m_blockSize - inBlock, length - pos);
        uint8_t* dst = buffer ? static_cast<uint8_t*>(buffer) + pos : nullptr;
        uint32_t entry = 0;
        api::status_t st = Entry(block, &entry);
        if (st != api::OK) return API_ERR(m_log, st);
        // A free block has no bitmap to load; the whole piece comes from the parent or is zeros.
        if (entry == VHD_FREE) {
            if (parent) {
                st = ImReadParent(parent, at, dst, piece, flags & IM_READ_PREFETCH);
                if (st != api::OK) return API_ERR(m_log, st);
            } else if (!prefetch) {
                std::memset(dst, 0, piece);
            }
            *done += piece;
            pos += piece;
            continue;
        }
        st = LoadBitmap(block, entry);
        if (st != api::OK) return API_ERR(m_log, st);
        // Runs of sectors with the same bit.
        uint64_t p = 0;
        while (p < piece) {
            const uint32_t s = static_cast<uint32_t>((inBlock + p) / 512);
            const bool set = Bit(s);
            // End of the run, counted from the block's start. For inBlock 700 with sectors 1 and 2
            // set and 3 clear, end stops at 1536 and the first run is 836 bytes long; the next one
            // starts on the boundary of sector 3.
            uint64_t end = (static_cast<uint64_t>(s) + 1) * 512;
            while (end < inBlock + piece && Bit(static_cast<uint32_t>(end / 512)) == set) end += 512;
            const uint64_t n = std::min(end, inBlock + piece) - (inBlock + p);
            uint8_t* d = dst ? dst + p : nullptr;
            if (set) {
                // The stored data follows the bitmap, hence the bitmap size in the offset.
                const uint64_t fileAt = static_cast<uint64_t>(entry) * 512 + m_bitmapSize + inBlock + p;
                st = m_file->ReadEx(&fileAt, d, n, nullptr, flags & IM_READ_PREFETCH);
                if (st != api::OK) return API_ERR(m_log, st);
            } else if (parent) {
                st = ImReadParent(parent, at + p, d, n, flags & IM_READ_PREFETCH);
                if (st != api::OK) return API_ERR(m_log, st);
            } else if (!prefetch) {
                std::memset(d, 0, n);
            }
            p += n;
        }
        *done += piece;
        pos += piece;
    }
    return api::OK;
}

// Appends a block at the data end and enters it in the table. The new block takes the place of the
// footer, so the caller has to write the footer again behind the last block added. On return the
// cached bitmap is the new block's, with no bit set.
api::status_t ImExtentVhd::Allocate(uint64_t block, uint32_t* entry) {
    // An image closed by a 511-byte footer ends off a sector boundary: new
    // blocks start at the next one.
    const uint64_t d = Round512(*m_dataEnd);
    // Room for the footer is included, so the file already has its final length when the footer is
    // written.
    const uint64_t length = m_bitmapSize + static_cast<uint64_t>(m_blockSize) + *m_footerLength;
    // The start sector has to fit a 32-bit entry and must not equal the free marker.
    if (d / 512 >= VHD_FREE) return API_ERR(m_log, api::ERR_NOSPACE);
    // The zeros serve as an empty bitmap and also as the remaining bytes of sectors later written
    // in part. They go out before the table entry, so the table does not name a block that is yet
    // to be written.
    api::status_t st = m_file->WriteEx(&d, nullptr, length, nullptr, api::FILE_FLAG_ZERO);
    if (st != api::OK) return API_ERR(m_log, st);
    uint32_t raw = 0;
    api::PutBe32(reinterpret_cast<uint8_t*>(&raw), 0, static_cast<uint32_t>(d / 512));
    // The data end moves only after this succeeds; until then the space still counts as unused.
    st = m_bat->SetEntry(block, &raw);
    if (st != api::OK) return API_ERR(m_log, st);
    *m_dataEnd = d + m_bitmapSize + m_blockSize;
    // Matches the zeros just written, which saves reading the bitmap back.
    std::memset(m_bitmap, 0, m_bitmapSize);
    m_bitmapBlock = block;
    *entry = static_cast<uint32_t>(d / 512);
    return api::OK;
}

// Brings one sector of the parent into this image so that a partial write can go on top of it. The
// image must have a parent and the sector's block must already be allocated.
api::status_t ImExtentVhd::CopyParentSector(uint64_t diskSector) {
    const uint64_t block = diskSector * 512 / m_blockSize;
    // With 512 KB blocks, disk sector 1030 is byte 527360, which is sector 6 of block 1.
    const uint32_t s = static_cast<uint32_t>((diskSector * 512 % m_blockSize) / 512);
    uint32_t entry = 0;
    api::status_t st = Entry(block, &entry);
    if (st != api::OK) return API_ERR(m_log, st);
    if (entry == VHD_FREE) return API_ERR(m_log, ERR_IMAGE_INVALID);
    st = LoadBitmap(block, entry);
    if (st != api::OK) return API_ERR(m_log, st);
    // The sector already holds this image's own data; copying would replace it with older data
    // from the parent.
    if (Bit(s)) return api::OK;
    uint8_t sector[512];
    st = ImReadParent(m_disk->GetParent(), diskSector * 512, sector, 512, 0);
    if (st != api::OK) return API_ERR(m_log, st);
    const uint64_t at = static_cast<uint64_t>(entry) * 512 + m_bitmapSize + static_cast<uint64_t>(s) * 512;
    st = m_file->Write(&at, sector, 512);
    if (st != api::OK) return API_ERR(m_log, st);
    // The bit is set after the data is in the file, since a set bit makes reads stop consulting
    // the parent.
    SetBit(s);
    st = StoreBitmap(entry);
    if (st != api::OK) return API_ERR(m_log, st);
    return api::OK;
}

// Works in four steps: allocate the missing blocks, copy partly written edge sectors from the
// parent, write bitmaps and data block by block, then write the footer if the image grew. The
// steps depend on that order, because copying and writing both need allocated blocks. The mode
// argument is not used.
api::status_t ImExtentVhd::WriteBytes(uint64_t offset, const void* buffer, uint64_t length, uint32_t, uint64_t* done,
                                      uint32_t flags) {
    uint64_t local = 0;
    if (!done) done = &local;
    *done = 0;
    if (!buffer || !m_file || !*m_footer || m_blockSize == 0) return API_ERR(m_log, api::ERR_INVALIDARG);
    if (length == 0) return api::OK;
    const uint64_t first = offset / m_blockSize, last = (offset + length - 1) / m_blockSize;
    // Tested before anything is allocated, so a request past the table leaves the file unchanged.
    if (last >= m_bat->GetEntryCount()) return API_ERR(m_log, api::ERR_INVALIDARG);
    bool grew = false;
    api::status_t st = api::OK;
    for (uint64_t b = first; b <= last; ++b) {
        uint32_t entry = 0;
        st = Entry(b, &entry);
        if (st != api::OK) return API_ERR(m_log, st);
        if (entry != VHD_FREE) continue;
        st = Allocate(b, &entry);
        if (st != api::OK) return API_ERR(m_log, st);
        grew = true;
    }
    // Sectors written in part keep the rest of their bytes from the parent.
    if (m_disk->GetParent()) {
        const uint64_t head = offset / 512, tail = (offset + length - 1) / 512;
        // Only the first and last sectors can be partial. Offset 100 with length 1000 ends at
        // 1100: sector 0 and sector 2 are copied, while sector 1 is overwritten in full.
        if (offset % 512) {
            st = CopyParentSector(head);
            if (st != api::OK) return API_ERR(m_log, st);
        }
        // A write inside one sector, such as offset 100 with length 200, was handled by the head
        // copy already. If the offset is aligned, a short tail in that same sector still needs its
        // copy.
        if ((offset + length) % 512 && !(offset % 512 && tail == head)) {
            st = CopyParentSector(tail);
            if (st != api::OK) return API_ERR(m_log, st);
        }
    }
    const auto* src = static_cast<const uint8_t*>(buffer);
    uint64_t pos = 0;
    while (pos < length) {
        const uint64_t at = offset + pos;
        const uint64_t block = at / m_blockSize, inBlock = at % m_blockSize;
        const uint64_t piece = std::min<uint64_t>(m_blockSize - inBlock, length - pos);
        uint32_t entry = 0;
        st = Entry(block, &entry);
        if (st != api::OK) return API_ERR(m_log, st);
        st = LoadBitmap(block, entry);
        if (st != api::OK) return API_ERR(m_log, st);
        bool changed = false;
        // Partly covered sectors are marked as well; their other bytes were copied from the parent
        // above or are zeros in a newly allocated block.
        for (uint64_t s = inBlock / 512; s <= (inBlock + piece - 1) / 512; ++s)
            if (!Bit(static_cast<uint32_t>(s))) {
                SetBit(static_cast<uint32_t>(s));
                changed = true;
            }
        // Overwriting sectors that are already marked costs no bitmap write.
        if (changed) {
            st = StoreBitmap(entry);
            if (st != api::OK) return API_ERR(m_log, st);
        }
        const uint64_t fileAt = static_cast<uint64_t>(entry) * 512 + m_bitmapSize + inBlock;
        uint64_t put = 0;
        // put reports how much was written even if the call fails, so *done includes a partial
        // piece.
        st = m_file->WriteEx(&fileAt, src + pos, piece, &put, flags & ~IM_WRITE_ZEROS);
        *done += put;
        if (st != api::OK) {
            m_bitmapBlock = m_bat->GetEntryCount();
            return API_ERR(m_log, st);
        }
        pos += piece;
    }
    // Allocate put the new blocks over the old footer, and the footer now goes behind the last of
    // them. Without new blocks it has not moved and needs no write.
    if (grew) {
        st = m_file->Write(m_dataEnd, *m_footer, *m_footerLength);
        if (st != api::OK) return API_ERR(m_log, st);
    }
    return api::OK;
}

// Reports whether a sector is stored in this image and how many sectors from there on, within the
// same block, share that state. With bits 10 to 14 set and 15 clear, sector 10 gives 5 allocated
// sectors. Either output pointer may be null.
api::status_t ImExtentVhd::GetAllocation(uint64_t block, uint32_t sectorInBlock, uint32_t* sectors,
                                         uint8_t* allocated) {
    const uint32_t spb = m_blockSize / 512;
    if (sectorInBlock >= spb) return API_ERR(m_log, api::ERR_INVALIDARG);
    uint32_t entry = 0;
    api::status_t st = Entry(block, &entry);
    if (st != api::OK) return API_ERR(m_log, st);
    // A free block has no bitmap, so the rest of the block is one unallocated run.
    if (entry == VHD_FREE) {
        if (allocated) *allocated = 0;
        if (sectors) *sectors = spb - sectorInBlock;
        return api::OK;
    }
    st = LoadBitmap(block, entry);
    if (st != api::OK) return API_ERR(m_log, st);
    const bool set = Bit(sectorInBlock);
    uint32_t s = sectorInBlock + 1;
    while (s < spb && Bit(s) == set) ++s;
    if (allocated) *allocated = set;
    if (sectors) *sectors = s - sectorInBlock;
    return api::OK;
}

// Capacity of the block table, which is rounded up to whole blocks and can exceed the disk size: a
// 1000-sector disk with 512 KB blocks gives 1024. The size recorded in the footer comes from
// ImDiskVhd::GetExtentSectors.
uint64_t ImExtentVhd::GetSectorCount(uint64_t* leftoverBytes) {
    if (leftoverBytes) *leftoverBytes = 0;
    return m_bat ? m_bat->GetEntryCount() * (m_blockSize / 512) : 0;
}

void ImExtentVhd::Dump() {
    if (m_log) m_log->Print(api::LOG_I, 6, "VHD sparse extent");
}

// ---- disk ----

ImDiskVhd::~ImDiskVhd() { FreeState(); }

// The pointers are cleared because the destructor calls this again after a failed open or create
// has done so.
void ImDiskVhd::FreeState() {
    if (m_header) m_mm->Free(m_header);
    if (m_footer) m_mm->Free(m_footer);
    m_header = nullptr;
    m_footer = nullptr;
}

uint64_t ImDiskVhd::GetExtentSectors(uint32_t index) {
    if (index != 0 || !m_footer || !Extent(0)) return 0;
    return api::GetBe64(m_footer, vhdf::CURRENT_SIZE) / 512;
}

// Fills 32 bytes: type, creator application, version and host as four host-order integers, then a
// 16-byte identifier. CreateInternal reads the same layout from its format parameters. Without a
// footer the values are zero, apart from the type of a differencing child.
void ImDiskVhd::GetCreateParams(uint8_t* formatArea, bool differencing) {
    if (!formatArea) return;
    uint32_t v[4] = {differencing ? 2u : 0u, 0, 0, 0};
    if (m_footer) {
        const uint32_t t = api::GetBe32(m_footer, vhdf::DISK_TYPE);
        // Stored as an offset from VHD_FIXED; CreateInternal adds it back. A requested child keeps
        // the 2 set above, whatever this image's own type is.
        if (!differencing && t >= VHD_FIXED && t <= VHD_DIFFERENCING) v[0] = t - VHD_FIXED;
        v[1] = api::GetBe32(m_footer, vhdf::CREATOR_APP);
        v[2] = api::GetBe32(m_footer, vhdf::CREATOR_VERSION);
        v[3] = api::GetBe32(m_footer, vhdf::CREATOR_HOST);
    }
    std::memcpy(formatArea, v, sizeof(v));
    // A child made from these parameters needs an identifier of its own.
    if (m_footer && !differencing) std::memcpy(formatArea + 16, m_footer + vhdf::UNIQUE_ID, 16);
    else std::memset(formatArea + 16, 0, 16);
}

void ImDiskVhd::GetGeometry(uint64_t* cylinders, uint32_t* heads, uint32_t* sectorsPerTrack) {
    // The cylinder count is two bytes, high byte first, at no particular alignment.
    if (cylinders) *cylinders = m_footer ? (uint32_t(m_footer[vhdf::CYLINDERS]) << 8) | m_footer[vhdf::CYLINDERS + 1] : 0;
    if (heads) *heads = m_footer ? m_footer[vhdf::HEADS] : 0;
    if (sectorsPerTrack) *sectorsPerTrack = m_footer ? m_footer[vhdf::SECTORS] : 0;
}

void ImDiskVhd::GetUuid(uint8_t* uuid) {
    if (!uuid) return;
    if (m_footer) ImGuidLoad(m_footer + vhdf::UNIQUE_ID, uuid, false);
    else std::memset(uuid, 0, 16);
}

// Reads and checks the sparse header, then builds the extent. m_footer and m_dataEnd must be set
// already. On failure m_header stays allocated, and the caller releases it through FreeState.
api::status_t ImDiskVhd::OpenDynamic(IMultiPartFile* file, uint64_t fileSize) {
    api::ILog* log = Log();
    const uint64_t headerAt = api::GetBe64(m_footer, vhdf::DATA_OFFSET);
    // Compared by subtraction once headerAt is known not to exceed the data end, so a huge offset
    // from the footer cannot wrap around.
    if (headerAt < VHD_FOOTER_SIZE || headerAt > m_dataEnd || m_dataEnd - headerAt < VHD_HEADER_SIZE)
        return API_ERR(log, ERR_IMAGE_INVALID);
    m_header = static_cast<uint8_t*>(m_mm->Alloc(VHD_HEADER_SIZE, 0));
    if (!m_header) return API_ERR(log, api::ERR_NOMEMORY);
    api::status_t st = file->Read(&headerAt, m_header, VHD_HEADER_SIZE);
    if (st != api::OK) return API_ERR(log, st);
    if (std::memcmp(m_header, kHeaderCookie, 8) != 0 ||
        VhdChecksum(m_header, VHD_HEADER_SIZE, vhdh::CHECKSUM) != api::GetBe32(m_header, vhdh::CHECKSUM))
        return API_ERR(log, ERR_IMAGE_INVALID);
    const uint64_t table = api::GetBe64(m_header, vhdh::TABLE_OFFSET);
    const uint32_t entries = api::GetBe32(m_header, vhdh::MAX_ENTRIES);
    const uint32_t block = api::GetBe32(m_header, vhdh::BLOCK_BYTES);
    // The table lies inside the data, the blocks cover the disk, the block size is sane.
    if (block < 512 || (block & (block - 1)) != 0 || block > VHD_MAX_BLOCK || entries == 0 ||
        table < VHD_FOOTER_SIZE || table > m_dataEnd || 4ull * entries > m_dataEnd - table ||
        api::GetBe64(m_footer, vhdf::CURRENT_SIZE) > static_cast<uint64_t>(entries) * block)
        return API_ERR(log, ERR_IMAGE_INVALID);
    // Parent paths are collected before the extent is installed, so a failure there leaves no
    // extent on the disk object. Close is told to leave the file open, because the caller still
    // has to drop its parts.
    auto* extent = ImBase::Make<ImExtentVhd>(m_mm, log, this);
    if (!extent) return API_ERR(log, api::ERR_NOMEMORY);
    st = extent->Init(file, table, entries, block, &m_dataEnd, &m_footerLength, &m_footer, headerAt);
    if (st == api::OK && api::GetBe32(m_footer, vhdf::DISK_TYPE) == VHD_DIFFERENCING)
        st = CollectParentPaths(file, fileSize);
    if (st == api::OK) st = SetSingleExtent(extent);
    if (st != api::OK) {
        (void)extent->Close(false);
        return API_ERR(log, st);
    }
    return api::OK;
}

// Finds the footer, then lets the disk type decide which extent to install. Content that carries
// no valid footer yields ERR_UNSUPPORTED without a trace; an image that has one but contradicts
// itself yields ERR_IMAGE_INVALID.
api::status_t ImDiskVhd::OpenInternal(IMultiPartFile* file, uint32_t, const char*, uint32_t) {
    api::ILog* log = Log();
    if (!file || !file->GetPartPath(0)) return API_ERR(log, api::ERR_INVALIDARG);
    file->SetPartNameCallback(&VhdPartName);
    uint32_t parts = 0;
    // The footer lies at the end of the last part, so the parts have to be opened before the total
    // size means anything.
    api::status_t st = file->OpenAllParts(&VhdPartName, &parts);
    if (st != api::OK) return API_ERR(log, st);
    // Undoes this call's work on each later failure: frees the header and footer and drops the
    // parts opened above.
    auto fail = [&](api::status_t s, bool trace) {
        FreeState();
        file->DropLastParts(parts);
        return trace ? API_ERR(log, s) : s;
    };
    uint64_t size = 0;
    st = file->GetSize(&size);
    if (st != api::OK) return fail(st, true);
    if (size < VHD_FOOTER_SIZE) return fail(api::ERR_UNSUPPORTED, false);
    m_footer = static_cast<uint8_t*>(m_mm->Alloc(VHD_FOOTER_SIZE, 0));
    if (!m_footer) return fail(api::ERR_NOMEMORY, true);
    // Reads the last 512 bytes. A 511-byte footer then begins at index 1: in a file of 1049087
    // bytes the read starts at 1048575 and the footer at 1048576.
    const uint64_t tail = size - VHD_FOOTER_SIZE;
    st = file->Read(&tail, m_footer, VHD_FOOTER_SIZE);
    if (st != api::OK) return fail(st, true);
    bool found = false;
    m_footerLength = VHD_FOOTER_SIZE;
    if (std::memcmp(m_footer, kFooterCookie, 8) == 0) {
        found = true;
    } else if (std::memcmp(m_footer + 1, kFooterCookie, 8) == 0) {
        // The regions overlap, hence memmove. The freed last byte becomes zero, so the buffer
        // looks like a full-size footer.
        std::memmove(m_footer, m_footer + 1, VHD_FOOTER_SIZE - 1);
        m_footer[VHD_FOOTER_SIZE - 1] = 0;
        m_footerLength = VHD_FOOTER_SIZE - 1;
        found = true;
    }
    // A damaged or absent footer at the end leaves the copy at offset 0, which sparse images carry
    // ahead of their header.
    if (!found || VhdChecksum(m_footer, m_footerLength, vhdf::CHECKSUM) != api::GetBe32(m_footer, vhdf::CHECKSUM)) {
        const uint64_t zero = 0;
        st = file->Read(&zero, m_footer, VHD_FOOTER_SIZE);
        if (st != api::OK) return fail(st, true);
        if (std::memcmp(m_footer, kFooterCookie, 8) != 0 ||
            VhdChecksum(m_footer, VHD_FOOTER_SIZE, vhdf::CHECKSUM) != api::GetBe32(m_footer, vhdf::CHECKSUM))
            return fail(api::ERR_UNSUPPORTED, false);
    }
    // Everything before the footer is data; new blocks are appended here and entries are checked
    // against this limit.
    m_dataEnd = size - m_footerLength;
    const uint32_t type = api::GetBe32(m_footer, vhdf::DISK_TYPE);
    if (type == VHD_FIXED) {
        // A fixed image must actually hold as many bytes as the footer promises.
        if (api::GetBe64(m_footer, vhdf::CURRENT_SIZE) > m_dataEnd) return fail(ERR_IMAGE_INVALID, true);
        st = ImDiskFlat::InstallRawExtent(this, file, m_dataEnd, false);
        if (st != api::OK) return fail(st, true);
        return api::OK;
    }
    // No extent could serve another type.
    if (type != VHD_DYNAMIC && type != VHD_DIFFERENCING) return fail(ERR_IMAGE_INVALID, true);
    st = OpenDynamic(file, size);
    if (st != api::OK) return fail(st, true);
    return api::OK;
}

// Lays out a new sparse image: footer copy, header, block table, padding, parent locators, footer.
// q is the offset of the locators and a their length in bytes; *fileSize is set only on success.
// m_footer and m_header must be complete, checksums included, since they are written as they
// stand.
api::status_t ImDiskVhd::WriteDynamicLayout(IMultiPartFile* file, const uint8_t* locators, uint64_t q, uint32_t a,
                                            uint64_t* fileSize) {
    api::ILog* log = Log();
    const uint32_t type = api::GetBe32(m_footer, vhdf::DISK_TYPE);
    const uint64_t table = api::GetBe64(m_header, vhdh::TABLE_OFFSET);
    const uint32_t entries = api::GetBe32(m_header, vhdh::MAX_ENTRIES);
    // The footer copy takes 512 bytes and the header 1024, so a table below 1536 would overlap
    // them.
    if ((type != VHD_DYNAMIC && type != VHD_DIFFERENCING) || api::GetBe32(m_header, vhdh::BLOCK_BYTES) == 0 ||
        table < 1536)
        return API_ERR(log, api::ERR_INVALIDARG);
    const uint64_t g = Round512(4ull * entries);
    // h is the room from the table's start to the locators, including any empty sectors. For 512
    // entries and one empty sector, g is 2048 and q is 4096, so h is 2560; with no locators the
    // file is 1536 + 2560 + 512 = 4608 bytes long.
    const uint64_t h = table + g < q ? q - table : g;
    const uint64_t z = table + h + a + VHD_FOOTER_SIZE;
    api::status_t st = file->SetSize(&z);
    if (st != api::OK) return API_ERR(log, st);
    const uint64_t zero = 0, headerAt = 512, gap = 1536;
    st = file->Write(&zero, m_footer, VHD_FOOTER_SIZE);
    if (st == api::OK) st = file->Write(&headerAt, m_header, VHD_HEADER_SIZE);
    if (st == api::OK && table > gap) st = file->WriteEx(&gap, nullptr, table - gap, nullptr, api::FILE_FLAG_ZERO);
    if (st != api::OK) return API_ERR(log, st);
    api::CMemBlock ff(m_mm);
    if (!ff.Alloc(kBatPiece)) return API_ERR(log, api::ERR_NOMEMORY);
    // All bits set in an entry means a free block, so a new table holds nothing but free entries.
    m_mm->Memset(ff.Get(), 0xFF, kBatPiece);
    // For 100000 entries this writes 262144 bytes and then the remaining 137856.
    for (uint64_t done = 0; done < 4ull * entries;) {
        const uint64_t n = std::min<uint64_t>(kBatPiece, 4ull * entries - done);
        const uint64_t at = table + done;
        st = file->Write(&at, ff.Get(), n);
        if (st != api::OK) return API_ERR(log, st);
        done += n;
    }
    // Zeros the space between the last entry and the locators, which is at least the unused end of
    // the table's last sector.
    const uint64_t batEnd = table + 4ull * entries;
    if (batEnd < table + h) {
        st = file->WriteEx(&batEnd, nullptr, table + h - batEnd, nullptr, api::FILE_FLAG_ZERO);
        if (st != api::OK) return API_ERR(log, st);
    }
    if (locators && a) {
        st = file->Write(&q, locators, a);
        if (st != api::OK) return API_ERR(log, st);
    }
    const uint64_t footerAt = z - VHD_FOOTER_SIZE;
    st = file->Write(&footerAt, m_footer, VHD_FOOTER_SIZE);
    if (st != api::OK) return API_ERR(log, st);
    *fileSize = z;
    return api::OK;
}

// Builds the footer, and for a sparse type the header, in memory, writes them, and installs the
// extent. Once the file exists, errors are gathered in st and handled at the end, so a failed
// creation has a single cleanup path.
api::status_t ImDiskVhd::CreateInternal(const char* path, uint32_t flags, const char*, uint32_t, ImageDisk* parent,
                                        const char* parentPath, const ImCreateParams* params) {
    api::ILog* log = Log();
    if (!path || !params || params->sizeInSectors == 0) return API_ERR(log, api::ERR_INVALIDARG);
    uint32_t v[4];
    std::memcpy(v, params->format, sizeof(v));
    const uint64_t size = params->sizeInSectors;
    const uint32_t type = v[0] <= 2 ? v[0] + VHD_FIXED : 0;
    uint32_t blockSize = 0, empty = 0;
    VhdCreatorTable(v[1], &blockSize, &empty);
    // Rounded up so that the last, partly used block gets an entry: 1000 sectors in blocks of 1024
    // need 1, and 1025 sectors need 2.
    const uint64_t entries = (size + blockSize / 512 - 1) / (blockSize / 512);
    // The limits keep size * 512 within 64 bits and the table's 4 * entries bytes within 32 bits.
    if (type == 0 || size > (~0ull >> 10) || entries > 0x3FFFFFFFull) return API_ERR(log, api::ERR_INVALIDARG);
    IMultiPartFile* file = nullptr;
    api::status_t st = CreateImageFile(m_mm, log, m_services.fileIo, path, (flags & 0x2000) ? 0x200000 : 0, &file);
    if (st != api::OK) return API_ERR(log, st);
    uint64_t change = 0, mod = 0, access = 0;
    (void)file->GetTimes(&change, &mod, &access);
    // Whole seconds since 2000. A file time before that, or none obtained, gives 0 instead of
    // wrapping.
    const uint32_t stamp = change > kEpoch2000 ? static_cast<uint32_t>((change - kEpoch2000) / 10000000) : 0;
    m_footer = static_cast<uint8_t*>(m_mm->Alloc(VHD_FOOTER_SIZE, 0));
    if (type != VHD_FIXED) m_header = static_cast<uint8_t*>(m_mm->Alloc(VHD_HEADER_SIZE, 0));
    api::CMemBlock locators(m_mm);
    if (!m_footer || (type != VHD_FIXED && !m_header)) {
        st = API_ERR(log, api::ERR_NOMEMORY);
    } else {
        uint8_t* f = m_footer;
        std::memset(f, 0, VHD_FOOTER_SIZE);
        std::memcpy(f, kFooterCookie, 8);
        api::PutBe32(f, vhdf::FEATURES, 2);
        api::PutBe32(f, vhdf::FORMAT_VERSION, 0x00010000);
        // A fixed image has no header to point at and stores all ones; otherwise the header
        // follows the 512-byte footer copy.
        api::PutBe64(f, vhdf::DATA_OFFSET, type == VHD_FIXED ? ~0ull : 512);
        api::PutBe32(f, vhdf::TIME_STAMP, stamp);
        api::PutBe32(f, vhdf::CREATOR_APP, v[1]);
        api::PutBe32(f, vhdf::CREATOR_VERSION, v[2]);
        api::PutBe32(f, vhdf::CREATOR_HOST, v[3]);
        api::PutBe64(f, vhdf::ORIGINAL_SIZE, size * 512);
        api::PutBe64(f, vhdf::CURRENT_SIZE, size * 512);
        uint64_t c = 0;
        uint32_t h = 0, s = 0;
        VhdComputeChsGeometry(size, &c, &h, &s);
        f[vhdf::CYLINDERS] = uint8_t(c >> 8);
        f[vhdf::CYLINDERS + 1] = uint8_t(c);
        f[vhdf::HEADS] = uint8_t(h);
        f[vhdf::SECTORS] = uint8_t(s);
        api::PutBe32(f, vhdf::DISK_TYPE, type);
        // Seeded with the creation time in 100-ns units, not in seconds, so
        // that a parent and a child made in the same second differ.
        if (ImMemIsFilled(params->format + 16, 0, 16)) ImGenerateGuid(change, f + vhdf::UNIQUE_ID);
        else std::memcpy(f + vhdf::UNIQUE_ID, params->format + 16, 16);
        // Computed last, because it covers each footer field set above.
        api::PutBe32(f, vhdf::CHECKSUM, VhdChecksum(f, VHD_FOOTER_SIZE, vhdf::CHECKSUM));
        if (type == VHD_FIXED) {
            // The disk's bytes start at offset 0 and the footer directly follows them, so an
            // offset on the disk is the same offset in the file.
            const uint64_t bytes = size * 512, total = bytes + VHD_FOOTER_SIZE;
            st = file->SetSize(&total);
            if (st == api::OK) st = file->Write(&bytes, f, VHD_FOOTER_SIZE);
            if (st == api::OK) st = ImDiskFlat::InstallRawExtent(this, file, bytes, true);
            m_dataEnd = bytes;
        } else {
            uint8_t* hd = m_header;
            std::memset(hd, 0, VHD_HEADER_SIZE);
            std::memcpy(hd, kHeaderCookie, 8);
            api::PutBe64(hd, vhdh::DATA_OFFSET, ~0ull);
            api::PutBe64(hd, vhdh::TABLE_OFFSET, 1536);
            api::PutBe32(hd, vhdh::FORMAT_VERSION, 0x00010000);
            api::PutBe32(hd, vhdh::MAX_ENTRIES, static_cast<uint32_t>(entries));
            api::PutBe32(hd, vhdh::BLOCK_BYTES, blockSize);
            // Offset of the parent locators: three sectors for footer copy and header, the table
            // in whole sectors, then the creator's empty sectors. With 10240 entries and one empty
            // sector that is (3 + 80 + 1) * 512 = 43008.
            const uint64_t q = (3 + (4 * entries + 511) / 512 + empty) * 512;
            uint32_t total = 0, absLength = 0, relLength = 0;
            // A caller may pass just the open parent; its first part's path then stands in for the
            // missing one.
            if (!parentPath && parent) parentPath = parent->GetPartPath(0);
            if (parentPath)
                st = BuildLocatorData(parentPath, path, &locators, &total, &absLength, &relLength);
            if (st == api::OK) {
                if (parentPath || parent) SetParentFields(hd, parentPath, parent, q, absLength, relLength);
                // The parent fields lie inside the header, so the checksum has to wait until they
                // are set.
                api::PutBe32(hd, vhdh::CHECKSUM, VhdChecksum(hd, VHD_HEADER_SIZE, vhdh::CHECKSUM));
                uint64_t z = 0;
                st = WriteDynamicLayout(file, locators.Get<uint8_t>(), q, total, &z);
                m_dataEnd = z - VHD_FOOTER_SIZE;
            }
            ImExtentVhd* extent = nullptr;
            if (st == api::OK) {
                extent = ImBase::Make<ImExtentVhd>(m_mm, log, this);
                if (!extent) st = API_ERR(log, api::ERR_NOMEMORY);
            }
            if (st == api::OK)
                st = extent->Init(file, 1536, static_cast<uint32_t>(entries), blockSize, &m_dataEnd, &m_footerLength,
                                  &m_footer, 512);
            if (st == api::OK) st = SetSingleExtent(extent);
            // The file stays open here because the cleanup below still marks it for deletion and
            // closes it.
            if (st != api::OK && extent) (void)extent->Close(false);
        }
    }
    // The extent holds the address of this field, so setting it after Init is early enough: no
    // block has been written yet.
    m_footerLength = VHD_FOOTER_SIZE;
    if (st != api::OK) {
        FreeState();
        // Must come before Close, so that closing removes the unfinished image.
        file->SetDeleteOnClose(true);
        (void)file->Close();
        return API_ERR(log, st);
    }
    return api::OK;
}

// Cuts or extends the file to end right after the footer, then writes the footer at the data end.
// Works for fixed and sparse images alike, since both extents supply their file through GetFile.
api::status_t ImDiskVhd::SaveMetadataInternal() {
    api::ILog* log = Log();
    ImExtent* e = Extent(0);
    IMultiPartFile* file = e ? e->GetFile() : nullptr;
    if (!file || !m_footer) return API_ERR(log, api::ERR_INVALIDARG);
    // Uses the length found on opening, so an image with a 511-byte footer keeps that form.
    const uint64_t end = m_dataEnd + m_footerLength;
    api::status_t st = file->SetSize(&end);
    if (st == api::OK) st = file->Write(&m_dataEnd, m_footer, m_footerLength);
    if (st != api::OK) return API_ERR(log, st);
    return api::OK;
}

} // namespace diraduru
