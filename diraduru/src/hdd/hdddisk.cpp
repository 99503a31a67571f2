/*
 * Handles sparse disk images made of a header, a table of 32-bit entries and equal-sized data
 * blocks. An entry holds the file sector where its block starts, and 0 marks a block without file
 * space, which reads as zeros. The disk class checks or builds the header, then hands the file and
 * a shared block of zeros to the extent, which finds blocks through the table and appends new ones
 * at the end. Plain images use the raw extent instead; m_header is null for them, and the size and
 * geometry methods branch on that.
 */
#include "hdd/hdddisk.h"
#include <algorithm>
#include <cstring>
#include "api/trace.h"
#include "diraduru/imstatus.h"
#include "diraduru/imutil.h"
#include "flat/flatdisk.h"

namespace diraduru {

namespace {

// Fills all 16 bytes with no terminator, so it must be compared and copied by sizeof, not as a
// string.
constexpr char kSignature[16] = {'W', 'i', 't', 'h', 'o', 'u', 't', 'F', 'r', 'e', 'e', 'S', 'p', 'a', 'c', 'e'};
constexpr uint64_t kZeroPiece = 0x40000;

} // namespace

// Rounds twice: a partial last block still needs an entry, and data starts on a sector boundary.
// 1000 sectors in blocks of 63 take 15 + 1 = 16 entries, or 64 bytes of table.
uint64_t HddDataStart(uint64_t sectors, uint32_t blockSectors) {
    const uint64_t entries = sectors / blockSectors + (sectors % blockSectors ? 1 : 0);
    return (4 * entries + HDD_TABLE_OFFSET + 511) / 512 * 512;
}

// ---- extent ----

ImExtentHdd::~ImExtentHdd() {
    if (m_table) m_table->Destroy();
}

// zeroBlock is borrowed: the disk allocates and frees it, and it must hold one whole block for as
// long as this extent can write.
api::status_t ImExtentHdd::Init(IMultiPartFile* file, uint32_t entries, uint32_t blockSectors, uint64_t dataStart,
                                uint64_t nextFreeSector, const uint8_t* zeroBlock) {
    if (!file || entries == 0 || blockSectors == 0) return API_ERR(m_log, api::ERR_INVALIDARG);
    m_table = ImBase::Make<ImDWORDAllocTable>(m_mm, m_log);
    if (!m_table) return API_ERR(m_log, api::ERR_NOMEMORY);
    const api::status_t st = m_table->Init32(file, HDD_TABLE_OFFSET, entries);
    if (st != api::OK) return API_ERR(m_log, st);
    m_file = file;
    m_blockSectors = blockSectors;
    m_dataStart = dataStart;
    m_nextFree = nextFreeSector;
    m_zeroBlock = zeroBlock;
    return api::OK;
}

api::status_t ImExtentHdd::Close(bool closeFile) { return CloseFileAndDestroy(m_file, closeFile); }

// Reads, writes and allocation queries look blocks up here, so a bad entry is caught before file
// access. Entry 8 with 63-sector blocks spans bytes 4096 to 36352, which must lie between
// m_dataStart and m_nextFree * 512. The 64-bit casts keep the products from wrapping.
api::status_t ImExtentHdd::Entry(uint64_t block, uint32_t* sector) {
    api::status_t st = m_table->GetEntry(block, sector);
    if (st != api::OK) return API_ERR(m_log, st);
    if (*sector == 0) return api::OK;
    // A block lies in the data area and inside the file as we know it.
    const uint64_t first = static_cast<uint64_t>(*sector) * 512;
    const uint64_t end = first + static_cast<uint64_t>(m_blockSectors) * 512;
    if (first < m_dataStart || end > m_nextFree * 512) return API_ERR(m_log, ERR_IMAGE_INVALID);
    return api::OK;
}

// Splits the range into runs and reads each in one call. A prefetch may come without a buffer;
// blocks without file space then count as done with nothing to fill.
api::status_t ImExtentHdd::ReadBytes(uint64_t offset, void* buffer, uint64_t length, uint64_t* done, uint32_t flags) {
    uint64_t local = 0;
    if (!done) done = &local;
    *done = 0;
    const bool prefetch = (flags & api::FILE_FLAG_PREFETCH) != 0;
    if (!m_file || (!buffer && !prefetch) || m_blockSectors == 0) return API_ERR(m_log, api::ERR_INVALIDARG);
    const uint64_t blockBytes = static_cast<uint64_t>(m_blockSectors) * m_sectorSize;
    uint64_t pos = 0;
    while (pos < length) {
        const uint64_t at = offset + pos;
        const uint64_t block = at / blockBytes, inBlock = at % blockBytes;
        uint32_t entry = 0;
        api::status_t st = Entry(block, &entry);
        if (st != api::OK) return API_ERR(m_log, st);
        // Blocks contiguous in the file (or all unwritten) go in one piece.
        const uint64_t lastBlock = (offset + length - 1) / blockBytes;
        uint64_t count = 1;
        while (block + count <= lastBlock) {
            uint32_t next = 0;
            st = Entry(block + count, &next);
            if (st != api::OK) return API_ERR(m_log, st);
            // In a run starting at entry 8 with 63-sector blocks, the next entries must be 71,
            // then 134. A run without file space goes on while entries are 0.
            if (entry ? next != entry + count * m_blockSectors : next != 0) break;
            ++count;
        }
        // The first piece may start inside a block. With blocks of 32256 bytes, a read of 1000 at
        // offset 32000 is one piece if blocks 0 and 1 adjoin in the file, otherwise 256 and then
        // 744.
        const uint64_t piece = std::min(count * blockBytes - inBlock, length - pos);
        uint8_t* dst = buffer ? static_cast<uint8_t*>(buffer) + pos : nullptr;
        if (entry) {
            const uint64_t fileAt = static_cast<uint64_t>(entry) * 512 + inBlock;
            uint64_t got = 0;
            // The count is added before the status is checked, so the caller sees partial progress
            // even when the read fails.
            st = m_file->ReadEx(&fileAt, dst, piece, &got, flags & api::FILE_FLAG_PREFETCH);
            *done += got;
            if (st != api::OK) return API_ERR(m_log, st);
        } else {
            if (!prefetch) std::memset(dst, 0, piece);
            *done += piece;
        }
        pos += piece;
    }
    return api::OK;
}

api::status_t ImExtentHdd::WriteBytes(uint64_t offset, const void* buffer, uint64_t length, uint32_t mode,
                                      uint64_t* done, uint32_t) {
    uint64_t local = 0;
    if (!done) done = &local;
    *done = 0;
    if (!buffer || !m_file || m_blockSectors == 0) return API_ERR(m_log, api::ERR_INVALIDARG);
    // Must come before lastBlock is computed: at offset 0, offset + length - 1 would wrap.
    if (length == 0) return api::OK;
    const uint64_t blockBytes = static_cast<uint64_t>(m_blockSectors) * m_sectorSize;
    const uint64_t lastBlock = (offset + length - 1) / blockBytes;
    if (lastBlock >= m_table->GetEntryCount()) return API_ERR(m_log, api::ERR_INVALIDARG);
    const auto* src = static_cast<const uint8_t*>(buffer);
    uint64_t pos = 0;
    while (pos < length) {
        const uint64_t at = offset + pos;
        const uint64_t block = at / blockBytes, inBlock = at % blockBytes;
        uint32_t entry = 0;
        api::status_t st = Entry(block, &entry);
        if (st != api::OK) return API_ERR(m_log, st);
        // The run: blocks contiguous in the file, or blocks without file space.
        uint64_t count = 1;
        while (block + count <= lastBlock) {
            uint32_t next = 0;
            st = Entry(block + count, &next);
            if (st != api::OK) return API_ERR(m_log, st);
            if (entry ? next != entry + count * m_blockSectors : next != 0) break;
            ++count;
        }
        const uint64_t runBytes = count * blockBytes;
        const uint64_t piece = std::min(runBytes - inBlock, length - pos);
        uint64_t fileSector = entry;
        if (!entry) {
            // New blocks go at the end of the file, zeroed whole.
            fileSector = m_nextFree;
            // Entries are 32-bit sector numbers, so the end of the run must stay within that
            // range.
            if (fileSector + count * m_blockSectors > 0xFFFFFFFFull) return API_ERR(m_log, api::ERR_NOSPACE);
            const uint64_t fileAt = fileSector * 512;
            st = m_file->WriteEx(&fileAt, nullptr, runBytes, nullptr, api::FILE_FLAG_ZERO);
            if (st != api::OK) return API_ERR(m_log, st);
            // The payload covers the middle blocks of a run in full, but the first and last may be
            // covered in part. Those get real zeros from m_zeroBlock, so the bytes around the
            // payload read as zero. In a run of one block both tests can hit the same block.
            if (inBlock != 0) {
                st = m_file->Write(&fileAt, m_zeroBlock, blockBytes);
                if (st != api::OK) return API_ERR(m_log, st);
            }
            if ((inBlock + piece) % blockBytes != 0) {
                const uint64_t lastAt = fileAt + runBytes - blockBytes;
                st = m_file->Write(&lastAt, m_zeroBlock, blockBytes);
                if (st != api::OK) return API_ERR(m_log, st);
            }
            // Entries are set after the zeroing has succeeded, so none is recorded for a block
            // whose zeroing failed.
            if (mode & IM_WRITE_RECORD) {
                for (uint64_t i = 0; i < count; ++i) {
                    const uint32_t value = static_cast<uint32_t>(fileSector + i * m_blockSectors);
                    st = m_table->SetEntry(block + i, &value);
                    if (st != api::OK) return API_ERR(m_log, st);
                }
            }
            // Besides placing the next new block, this raises the limit in Entry, which would
            // otherwise reject the blocks just added.
            m_nextFree = fileSector + count * m_blockSectors;
        }
        // done counts payload bytes alone, so a pass without this bit can allocate blocks and
        // still report 0.
        if (mode & IM_WRITE_DATA) {
            const uint64_t fileAt = fileSector * 512 + inBlock;
            uint64_t put = 0;
            st = m_file->WriteEx(&fileAt, src + pos, piece, &put, 0);
            *done += put;
            if (st != api::OK) return API_ERR(m_log, st);
        }
        pos += piece;
    }
    return api::OK;
}

// Answers for one block at a time and does not merge neighbours: sector 60 of a 63-sector block
// reports 3 sectors.
api::status_t ImExtentHdd::GetAllocation(uint64_t block, uint32_t sectorInBlock, uint32_t* sectors,
                                         uint8_t* allocated) {
    if (sectorInBlock >= m_blockSectors) return API_ERR(m_log, api::ERR_INVALIDARG);
    uint32_t entry = 0;
    const api::status_t st = Entry(block, &entry);
    if (st != api::OK) return API_ERR(m_log, st);
    if (allocated) *allocated = entry != 0;
    if (sectors) *sectors = m_blockSectors - sectorInBlock;
    return api::OK;
}

// Counts whole blocks, so it can exceed the disk size: 1000 sectors in blocks of 63 give 16 * 63 =
// 1008. The disk therefore reports the header's size instead.
uint64_t ImExtentHdd::GetSectorCount(uint64_t* leftoverBytes) {
    if (leftoverBytes) *leftoverBytes = 0;
    return m_table ? m_table->GetEntryCount() * m_blockSectors : 0;
}

void ImExtentHdd::Dump() {
    if (m_log) m_log->Print(api::LOG_I, 4, "HDD sparse extent");
}

// ---- disk ----

ImDiskHdd::~ImDiskHdd() { FreeState(); }

// Can run again in the destructor after a failed open or create, so the pointers must be reset. A
// null m_header also marks a plain image.
void ImDiskHdd::FreeState() {
    if (m_header) m_mm->Free(m_header);
    if (m_zeroBlock) m_mm->Free(m_zeroBlock);
    m_header = nullptr;
    m_zeroBlock = nullptr;
}

void ImDiskHdd::PlainGeometry(uint64_t sectors, uint64_t* cylinders, uint32_t* heads, uint32_t* sectorsPerTrack) {
    if (cylinders) *cylinders = sectors / (HDD_HEADS * HDD_SECTORS_PER_TRACK) + 1;
    if (heads) *heads = HDD_HEADS;
    if (sectorsPerTrack) *sectorsPerTrack = HDD_SECTORS_PER_TRACK;
}

uint64_t ImDiskHdd::GetExtentSectors(uint32_t index) {
    ImExtent* e = Extent(index);
    if (index != 0 || !e) return 0;
    return m_header ? m_header->diskSectors : e->GetSectorCount(nullptr);
}

// Stores type 1 for an installed plain image and 0 for a sparse or differencing one;
// CreateInternal reads its type from four bytes in the same way.
void ImDiskHdd::GetCreateParams(uint8_t* formatArea, bool differencing) {
    if (!formatArea) return;
    const uint32_t type = (!differencing && !m_header && ExtentCount()) ? 1 : 0;
    std::memcpy(formatArea, &type, 4);
}

void ImDiskHdd::GetGeometry(uint64_t* cylinders, uint32_t* heads, uint32_t* sectorsPerTrack) {
    if (m_header) {
        if (cylinders) *cylinders = m_header->cylinders;
        if (heads) *heads = m_header->heads;
        if (sectorsPerTrack) *sectorsPerTrack = m_header->sectorsPerTrack;
        return;
    }
    PlainGeometry(GetExtentSectors(0), cylinders, heads, sectorsPerTrack);
}

// Needs m_header and m_zeroBlock set beforehand. On failure the file stays open for the caller.
api::status_t ImDiskHdd::InstallExtent(IMultiPartFile* file, uint32_t entries, uint64_t dataStart, uint64_t nextFree) {
    api::ILog* log = Log();
    auto* extent = ImBase::Make<ImExtentHdd>(m_mm, log, this);
    if (!extent) return API_ERR(log, api::ERR_NOMEMORY);
    api::status_t st = extent->Init(file, entries, m_header->sectorsPerTrack, dataStart, nextFree, m_zeroBlock);
    if (st == api::OK) st = SetSingleExtent(extent);
    if (st != api::OK) {
        (void)extent->Close(false);
        return API_ERR(log, st);
    }
    return api::OK;
}

api::status_t ImDiskHdd::OpenDynamic(IMultiPartFile* file, uint64_t fileSize) {
    api::ILog* log = Log();
    const uint32_t spt = m_header->sectorsPerTrack;
    // The track length serves as the block size: it is a divisor below and sets the size of the
    // zero block, so it is bounded first.
    if (spt == 0 || spt > HDD_MAX_BLOCK_SECTORS) return API_ERR(log, ERR_IMAGE_INVALID);
    const uint64_t sectors = m_header->diskSectors;
    const uint64_t entries = sectors / spt + (sectors % spt ? 1 : 0);
    if (entries == 0) return API_ERR(log, api::ERR_INVALIDARG);
    // The table must lie inside the file.
    if (HDD_TABLE_OFFSET + 4 * entries > fileSize) return API_ERR(log, ERR_IMAGE_INVALID);
    m_zeroBlock = static_cast<uint8_t*>(m_mm->Alloc(static_cast<uint64_t>(spt) * 512, 0));
    if (!m_zeroBlock) return API_ERR(log, api::ERR_NOMEMORY);
    std::memset(m_zeroBlock, 0, static_cast<size_t>(spt) * 512);
    // The file size is rounded down to whole sectors, so a block reaching into a partial last
    // sector fails the check in Entry. New blocks are appended from that sector on.
    const api::status_t st =
        InstallExtent(file, static_cast<uint32_t>(entries), HddDataStart(sectors, spt), fileSize / 512);
    if (st != api::OK) return API_ERR(log, st);
    return api::OK;
}

api::status_t ImDiskHdd::OpenInternal(IMultiPartFile* file, uint32_t, const char*, uint32_t) {
    api::ILog* log = Log();
    if (!file) return API_ERR(log, api::ERR_INVALIDARG);
    uint64_t size = 0;
    api::status_t st = file->GetSize(&size);
    if (st != api::OK) return API_ERR(log, st);
    if (size < 512) return api::ERR_UNSUPPORTED;
    m_header = static_cast<HddHeader*>(m_mm->Alloc(sizeof(HddHeader), 0));
    if (!m_header) return API_ERR(log, api::ERR_NOMEMORY);
    const uint64_t zero = 0;
    st = file->Read(&zero, m_header, sizeof(HddHeader));
    if (st != api::OK) {
        FreeState();
        return API_ERR(log, st);
    }
    // Without the signature the file may still be a plain image. The header is freed first because
    // a non-null m_header would make the disk report its fields as size and geometry.
    if (std::memcmp(m_header->signature, kSignature, sizeof(kSignature)) != 0) {
        FreeState();
        const char* ext = nullptr;
        ImSplitPath(file->GetPartPath(0), nullptr, &ext);
        // The name is the sole hint for a plain image, and the comparison is case-sensitive. Other
        // files are passed over as unsupported.
        if (!ImStrEqual(ext, "hdd")) return api::ERR_UNSUPPORTED;
        st = ImDiskFlat::InstallRawExtent(this, file, size, false);
        if (st != api::OK) return API_ERR(log, st);
        return api::OK;
    }
    st = OpenDynamic(file, size);
    if (st != api::OK) {
        FreeState();
        return st;
    }
    return api::OK;
}

// Where new images put their data: past the table and past the entries an
// outside reader sees when it takes the tracks field (offset 32) as the
// entry count, so that those read as zeros, not as data.
static uint64_t CreateDataStart(const HddHeader& h, uint64_t sectors) {
    // The tracks field comes from a cylinder count that is one more than the full cylinders, so it
    // can exceed the number of table entries. The larger bound wins.
    const uint64_t byTable = HddDataStart(sectors, HDD_SECTORS_PER_TRACK);
    const uint64_t byTracks = (4ull * h.tracks + HDD_TABLE_OFFSET + 511) / 512 * 512;
    return std::max(byTable, byTracks);
}

// Leaves a file that ends exactly at the data start, where the first block will be appended. The
// table is zeroed piece by piece, as a zero entry means no file space: 600000 bytes would go as
// 262144, 262144 and 75712.
api::status_t ImDiskHdd::WriteHeaderAndTable(IMultiPartFile* file, uint64_t sectors) {
    api::ILog* log = Log();
    const uint64_t dataStart = CreateDataStart(*m_header, sectors);
    api::status_t st = file->SetSize(&dataStart);
    if (st != api::OK) return API_ERR(log, st);
    const uint64_t zero = 0;
    st = file->Write(&zero, m_header, sizeof(HddHeader));
    if (st != api::OK) return API_ERR(log, st);
    api::CMemBlock buffer(m_mm);
    if (!buffer.Alloc(kZeroPiece)) return API_ERR(log, api::ERR_NOMEMORY);
    m_mm->Memset(buffer.Get(), 0, kZeroPiece);
    for (uint64_t at = HDD_TABLE_OFFSET; at < dataStart;) {
        const uint64_t n = std::min(kZeroPiece, dataStart - at);
        st = file->Write(&at, buffer.Get(), n);
        if (st != api::OK) return API_ERR(log, st);
        at += n;
    }
    return api::OK;
}

api::status_t ImDiskHdd::CreateInternal(const char* path, uint32_t flags, const char*, uint32_t, ImageDisk*,
                                        const char*, const ImCreateParams* params) {
    api::ILog* log = Log();
    if (!path || !params || params->sizeInSectors == 0) return API_ERR(log, api::ERR_INVALIDARG);
    const uint64_t sectors = params->sizeInSectors;
    uint32_t type = 0;
    std::memcpy(&type, params->format, 4);
    // The header keeps 32 bits of the size: a larger disk would reopen smaller.
    if (type != 1 && sectors > 0xFFFFFFFFull) return API_ERR(log, api::ERR_INVALIDARG);
    if (sectors > ~0ull / 512) return API_ERR(log, api::ERR_INVALIDARG);
    IMultiPartFile* file = nullptr;
    api::status_t st = CreateImageFile(m_mm, log, m_services.fileIo, path, (flags & 0x2000) ? 0x200000 : 0, &file);
    if (st != api::OK) return API_ERR(log, st);
    if (type == 1) {
        const uint64_t bytes = sectors * 512;
        st = file->SetSize(&bytes);
        if (st == api::OK) st = ImDiskFlat::InstallRawExtent(this, file, bytes, true);
    } else {
        m_header = static_cast<HddHeader*>(m_mm->Alloc(sizeof(HddHeader), 0));
        m_zeroBlock = static_cast<uint8_t*>(m_mm->Alloc(HDD_SECTORS_PER_TRACK * 512, 0));
        // Both allocations are tested together; if one failed, FreeState below releases the other.
        if (!m_header || !m_zeroBlock) {
            st = API_ERR(log, api::ERR_NOMEMORY);
        } else {
            std::memset(m_header, 0, sizeof(HddHeader));
            std::memset(m_zeroBlock, 0, HDD_SECTORS_PER_TRACK * 512);
            std::memcpy(m_header->signature, kSignature, sizeof(kSignature));
            m_header->version = 2;
            m_header->heads = HDD_HEADS;
            // The extra cylinder makes room for a partial one: 1000 sectors give 0 + 1. An exact
            // multiple gets a spare, so 2016 sectors give 3.
            m_header->cylinders = static_cast<uint32_t>(sectors / 1008 + 1);
            m_header->sectorsPerTrack = HDD_SECTORS_PER_TRACK;
            m_header->tracks = m_header->cylinders * HDD_HEADS;
            m_header->diskSectors = static_cast<uint32_t>(sectors);
            st = WriteHeaderAndTable(file, sectors);
            if (st == api::OK) {
                const uint64_t dataStart = CreateDataStart(*m_header, sectors);
                // Rounds the entry count up: (1000 + 62) / 63 = 16. The lower limit for entries
                // comes from the table size alone, as it does in OpenDynamic on reopening, while
                // the first new block goes to dataStart, which may lie further on.
                st = InstallExtent(file, static_cast<uint32_t>((sectors + 62) / 63), HddDataStart(sectors, 63),
                                   dataStart / 512);
            }
        }
    }
    // InstallRawExtent and InstallExtent leave the file open on failure, so it is marked for
    // deletion and closed here.
    if (st != api::OK) {
        FreeState();
        file->SetDeleteOnClose(true);
        (void)file->Close();
        return API_ERR(log, st);
    }
    return api::OK;
}

void ImDiskHdd::DumpHeader() {
    api::ILog* log = Log();
    if (!log || !m_header) return;
    char hex[16 * 4 + 1] = {};
    char text[17] = {};
    log->Print(api::LOG_I, 4, "HDD Sparse Header");
    // The returned length places the terminator. 16 bytes take 32 digits and 30 spaces, 62 chars,
    // which fits the 65-byte buffer; shorter fields reuse it.
    hex[ImFormatHexBytes(reinterpret_cast<const uint8_t*>(m_header->signature), hex, 16)] = '\0';
    log->Print(api::LOG_I, 4, "Signature:                    %s", hex);
    std::memcpy(text, m_header->signature, 16);
    // Zero bytes are kept, so the printed text ends at the first one; other unprintable bytes
    // become dots.
    for (char& c : text)
        if (c && (c < 0x20 || c > 0x7E)) c = '.';
    log->Print(api::LOG_I, 4, "                              %s", text);
    log->Print(api::LOG_I, 4, "Version:                      0x%08x", m_header->version);
    log->Print(api::LOG_I, 4, "Heads:                        0x%08x", m_header->heads);
    log->Print(api::LOG_I, 4, "Cylinders:                    0x%08x", m_header->cylinders);
    log->Print(api::LOG_I, 4, "Sectors:                      0x%08x", m_header->sectorsPerTrack);
    log->Print(api::LOG_I, 4, "Tracks:                       0x%08x", m_header->tracks);
    log->Print(api::LOG_I, 4, "DiskSize:                     0x%08x", m_header->diskSectors);
    hex[ImFormatHexBytes(m_header->reserved1, hex, 16)] = '\0';
    log->Print(api::LOG_I, 4, "Reserved:                     %s", hex);
    hex[ImFormatHexBytes(m_header->reserved2, hex, 8)] = '\0';
    log->Print(api::LOG_I, 4, "                              %s", hex);
}

} // namespace diraduru
