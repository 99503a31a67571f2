/*
 * Maps byte ranges of a virtual disk extent to grains in a sparse VMDK file and reads, writes or
 * creates such files. A request is split by grain, and the grain number goes through a two-level
 * lookup (directory entry, then table entry) to a file sector, where 0 means unallocated and sends
 * reads to the parent disk or to zeros. New grains are appended at m_end, the sector up to which
 * the file is in use. Stream files differ: between BeginStream and EndStream the directory and the
 * table being filled stay in memory, and tables, directory and footer are appended behind the
 * grains. OpenSparse must succeed before any data call, and writes and compressed reads also need
 * the buffers from SetBuffers.
 */
#include "vmdk/vmdkextent.h"
#include <algorithm>
#include <cstring>
#include "api/trace.h"
#include "diraduru/imstatus.h"
#include "diraduru/imutil.h"

namespace diraduru {

namespace {

constexpr uint32_t kWindow = 128;
// Value of gdOffset in a header whose real directory position stands in the footer at the file's
// end. CreateStreamFile writes it and OpenSparse looks for it. It is larger than any file size in
// sectors, so InitFromHeader refuses it if no footer has replaced it.
constexpr uint64_t kNoDirectory = ~0ull;

// Rounds up without forming a + b - 1, which could overflow; b must not be 0. CeilDiv(100, 128) is
// 1 and CeilDiv(256, 128) is 2.
uint64_t CeilDiv(uint64_t a, uint64_t b) { return a / b + (a % b ? 1 : 0); }

} // namespace

// ---- grain tables ----

api::status_t VMDKGrainTable::InitFromHeader(api::IFile* file, uint32_t unit, const VmdkSparseHeader* h) {
    // The grain size and entries per table are divisors below and in the lookups, so zeros are
    // refused before anything is computed.
    if (!file || !h || unit == 0 || unit % 512 || h->numGTEsPerGT == 0 || h->grainSize == 0)
        return API_ERR(m_log, api::ERR_INVALIDARG);
    uint64_t size = 0;
    api::status_t st = file->GetSize(&size);
    if (st != api::OK) return API_ERR(m_log, st);
    // Comparing in units rather than bytes keeps gdOffset * unit below from overflowing on a huge
    // header value.
    if (h->gdOffset > size / unit) return API_ERR(m_log, ERR_IMAGE_INVALID);
    // One directory entry serves one whole table. A capacity of 2097152 sectors with 128-sector
    // grains and 512 entries per table gives 16384 grains and 32 directory entries.
    const uint64_t entries = CeilDiv(h->capacity / h->grainSize, h->numGTEsPerGT);
    // The directory lies in the file.
    if (entries > (size - h->gdOffset * unit) / 4) return API_ERR(m_log, ERR_IMAGE_INVALID);
    st = m_dir.Init(file, h->gdOffset * unit, 4, entries, kWindow);
    if (st != api::OK) return API_ERR(m_log, st);
    // The base class serves as the grain table in use. It starts at offset 0, which stands for no
    // table chosen yet; GetGrainEntry moves it to the table it needs.
    st = Init(file, 0, 4, h->numGTEsPerGT, kWindow);
    if (st != api::OK) return API_ERR(m_log, st);
    // These are set only after both tables are ready. Until then m_perTable is 0, which makes
    // GetGrainEntry and SetGrainEntry refuse to work.
    m_unit = unit;
    m_perTable = h->numGTEsPerGT;
    m_gdOffset = h->gdOffset;
    // Zero here turns off the second write in SetGrainEntry, so an rgdOffset without its flag is
    // ignored.
    m_rgdOffset = (h->flags & VMDK_FLAG_REDUNDANT) ? h->rgdOffset : 0;
    m_fileSize = size;
    return api::OK;
}

// Switches lookups between memory and file. When going back to the file, SetDirectoryOffsets has
// to be called first, because the directory is rebased on m_gdOffset here.
void VMDKGrainTable::SetStreamTables(uint32_t* directory, uint32_t* table) {
    m_memDir = directory;
    m_memTable = table;
    if (!directory) m_dir.SetBaseOffset(m_gdOffset * m_unit);
    // No real table has base 0, so the next lookup that goes to the file is sure to select its
    // table anew.
    SetBaseOffset(0);
    m_streamIndex = 0;
}

// The caller has already written the held table at the given sector. This only enters that sector
// in the directory, in memory or in the file, then empties the held table and moves on to the next
// index.
api::status_t VMDKGrainTable::CommitStreamTable(uint32_t sector) {
    if (!m_memTable || m_streamIndex >= m_dir.GetEntryCount()) return API_ERR(m_log, api::ERR_INVALIDARG);
    if (m_memDir) {
        m_memDir[m_streamIndex] = sector;
    } else {
        const api::status_t st = m_dir.SetEntry(m_streamIndex, &sector);
        if (st != api::OK) return API_ERR(m_log, st);
    }
    // The same buffer holds the next table, so entries left over would show up there as allocated
    // grains.
    std::memset(m_memTable, 0, static_cast<uint64_t>(m_perTable) * 4);
    ++m_streamIndex;
    return api::OK;
}

// Splits the grain number into a directory index and an index within the table: with 512 entries
// per table, grain 1000 is entry 488 of table 1. An entry of 0 with status OK means unallocated,
// whether the table is missing or just the grain. dirIndex is set even when the grain is out of
// range; dirEntry is set only when the directory was consulted.
api::status_t VMDKGrainTable::GetGrainEntry(uint64_t grain, uint32_t* entry, uint64_t* dirIndex,
                                            uint32_t* dirEntry) {
    if (m_perTable == 0 || !entry) return API_ERR(m_log, api::ERR_INVALIDARG);
    const uint64_t d = grain / m_perTable, i = grain % m_perTable;
    if (dirIndex) *dirIndex = d;
    if (d >= m_dir.GetEntryCount()) return API_ERR(m_log, api::ERR_INVALIDARG);
    // While a stream is being filled, the table at m_streamIndex exists only in memory and later
    // ones do not exist yet, so those read as unallocated. Earlier tables have been written out
    // and take the path through the file below.
    if (m_memTable && d >= m_streamIndex) {
        *entry = d == m_streamIndex ? m_memTable[i] : 0;
        return api::OK;
    }
    uint32_t e = 0;
    api::status_t st = m_memDir ? api::OK : m_dir.GetEntry(d, &e);
    if (m_memDir) e = m_memDir[d];
    if (st != api::OK) return API_ERR(m_log, st);
    if (dirIndex) *dirIndex = d;
    if (dirEntry) *dirEntry = e;
    if (e == 0) {
        *entry = 0;
        return api::OK;
    }
    // Widened to 64 bits first, as a 32-bit sector number times the unit does not fit in 32 bits.
    const uint64_t base = static_cast<uint64_t>(e) * m_unit;
    // The table lies in the file, past the header.
    if (e < 1 || base > m_fileSize || m_fileSize - base < static_cast<uint64_t>(m_perTable) * 4)
        return API_ERR(m_log, ERR_IMAGE_INVALID);
    // Rebasing only on a change of table keeps the cached window in use for neighbouring grains.
    if (base != GetBaseOffset()) SetBaseOffset(base);
    st = GetEntry(i, entry);
    if (st != api::OK) return API_ERR(m_log, st);
    return api::OK;
}

// Writes one table entry straight to the file at an absolute byte offset, and patches the cached
// window if it covers that offset. Without the patch a later GetGrainEntry could return the old
// value from the window. The window is touched only after the file write has succeeded.
api::status_t VMDKGrainTable::WriteEntryAt(uint64_t offset, uint32_t value) {
    if (!m_file || !m_window) return API_ERR(m_log, api::ERR_INVALIDARG);
    const api::status_t st = m_file->Write(&offset, &value, 4);
    if (st != api::OK) return API_ERR(m_log, st);
    const uint64_t first = m_base + WindowFirst() * 4;
    if (offset >= first && offset < first + WindowEntries() * 4)
        std::memcpy(m_window + (offset - first), &value, 4);
    return api::OK;
}

// Stores an entry in the held stream table or directly in the file. In the file case the table
// must already exist, and a redundant copy, if there is one, is updated as well.
api::status_t VMDKGrainTable::SetGrainEntry(uint64_t grain, uint32_t value) {
    if (m_perTable == 0) return API_ERR(m_log, api::ERR_INVALIDARG);
    const uint64_t d = grain / m_perTable, i = grain % m_perTable;
    if (d >= m_dir.GetEntryCount()) return API_ERR(m_log, api::ERR_INVALIDARG);
    if (m_memTable && d >= m_streamIndex) {
        // May jump over tables that got no grains. The held table then counts as table d, so a
        // dirty table with a lower index has to be flushed before; WriteMarkers does that on its
        // compressed path.
        m_streamIndex = d;
        m_memTable[i] = value;
        m_dirty = true;
        return api::OK;
    }
    uint32_t e = 0;
    api::status_t st = m_memDir ? api::OK : m_dir.GetEntry(d, &e);
    if (m_memDir) e = m_memDir[d];
    if (st != api::OK) return API_ERR(m_log, st);
    // Grain tables are never created here.
    if (e == 0) return API_ERR(m_log, api::ERR_INVALIDARG);
    const uint64_t o = static_cast<uint64_t>(e) * m_unit + i * 4;
    st = WriteEntryAt(o, value);
    if (st != api::OK) return API_ERR(m_log, st);
    if (m_rgdOffset) {
        // Relies on both copies having the same layout, so that each table lies as far from its
        // twin as the two directories do. With rgdOffset 21 and gdOffset 150 the copy is 129
        // sectors earlier, and the unsigned wraparound yields exactly that.
        const uint64_t copy = o + (m_rgdOffset - m_gdOffset) * m_unit; // wraps to a minus when earlier
        st = WriteEntryAt(copy, value);
        if (st != api::OK) return API_ERR(m_log, st);
    }
    m_dirty = true;
    return api::OK;
}

// ---- extent ----

ImExtentVmdk::~ImExtentVmdk() {
    // The grain buffers from SetBuffers are shared with other extents and are not freed here. The
    // file is not closed either; that is the work of Close.
    FreeStreamBuffers();
    if (m_trailer) m_mm->Free(m_trailer);
    if (m_header) m_mm->Free(m_header);
    if (m_codec) m_codec->Release();
}

// Reads and checks the header, takes the footer in its place for stream files, creates the codec
// and sets up the tables. m_header and m_file are assigned only at the end, so after a failure the
// data calls refuse to run on a fresh object. firstSector is where the extent starts on the disk
// and is needed to address the parent.
api::status_t ImExtentVmdk::OpenSparse(IMultiPartFile* file, uint64_t fileSize, uint64_t firstSector,
                                       VmdkSparseHeader* out) {
    if (!file) return API_ERR(m_log, api::ERR_INVALIDARG);
    if (fileSize < 512) return API_ERR(m_log, ERR_IMAGE_INVALID);
    auto* h = static_cast<VmdkSparseHeader*>(m_mm->Alloc(512, 0));
    if (!h) return API_ERR(m_log, api::ERR_NOMEMORY);
    const uint64_t zero = 0;
    api::status_t st = file->Read(&zero, h, 512);
    // Frees all that was acquired so far and clears the members, so that the destructor does not
    // free them again.
    auto fail = [&](api::status_t code) {
        m_mm->Free(h);
        if (m_trailer) m_mm->Free(m_trailer);
        m_trailer = nullptr;
        if (m_codec) m_codec->Release();
        m_codec = nullptr;
        return API_ERR(m_log, code);
    };
    if (st != api::OK) return fail(st);
    if (h->magicNumber != VMDK_MAGIC) return fail(ERR_IMAGE_INVALID);
    uint64_t end = fileSize / 512;
    // The header of a stream file is written before the directory position is known. The last
    // three sectors hold a footer with the same layout and the real gdOffset.
    if ((h->flags & VMDK_FLAG_MARKERS) && h->gdOffset == kNoDirectory && fileSize >= 2560) {
        m_trailer = static_cast<uint8_t*>(m_mm->Alloc(1536, 0));
        if (!m_trailer) return fail(api::ERR_NOMEMORY);
        const uint64_t at = fileSize - 1536;
        st = file->Read(&at, m_trailer, 1536);
        if (st != api::OK) return fail(st);
        VmdkSparseHeader footer;
        std::memcpy(&footer, m_trailer + 512, 512);
        // The footer must agree with the header on these three fields, otherwise the last sectors
        // are not taken for a footer.
        if (footer.magicNumber != h->magicNumber || footer.version != h->version || footer.flags != h->flags)
            return fail(ERR_IMAGE_INVALID);
        // From here on the footer acts as the header, so m_header has the true directory offset
        // while sector 0 of the file keeps the placeholder.
        std::memcpy(h, &footer, 512);
        // Kept to be written back: footer marker, footer, end-of-stream marker.
        std::memset(m_trailer, 0, 512);
        // The marker says that one sector follows and that it is of type 3, the same bytes
        // PutMarker makes for kMarkerFooter.
        const uint64_t one = 1;
        const uint32_t footerType = 3;
        std::memcpy(m_trailer, &one, 8);
        std::memcpy(m_trailer + 12, &footerType, 4);
        std::memset(m_trailer + 1024, 0, 512);
        // Grains must end before the trailer, so its three sectors do not count as usable space.
        end -= 3;
    }
    // A codec is created even for algorithm 0. Later code tells compressed extents from plain ones
    // by m_codec alone, not by the flag.
    if (h->flags & VMDK_FLAG_COMPRESSED) {
        api::ICompressFactory* factory = m_disk ? m_disk->Services().compress : nullptr;
        if (!factory) return fail(ERR_IMAGE_NO_COMPRESS);
        if (h->compressAlgorithm > 1) return fail(ERR_IMAGE_NO_COMPRESS);
        st = factory->CreateCompressor(h->compressAlgorithm == 1 ? api::COMPRESS_ZLIB : api::COMPRESS_NONE,
                                       &m_codec);
        if (st != api::OK) return fail(st);
    }
    // Checked before any grain size in bytes is computed. The upper limit of 65536 sectors keeps a
    // grain at 32 MiB or less.
    if (h->grainSize == 0 || h->numGTEsPerGT == 0 || h->grainSize > VMDK_MAX_GRAIN_SECTORS)
        return fail(ERR_IMAGE_INVALID);
    st = m_table.InitFromHeader(file, 512, h);
    if (st != api::OK) return fail(st);
    m_header = h;
    m_file = file;
    m_end = end;
    m_first = firstSector;
    if (out) std::memcpy(out, h, 512);
    return api::OK;
}

namespace {

// The header of a new file: 128-sector grains, 512-entry tables.
void NewHeader(VmdkSparseHeader* h, uint32_t version, uint32_t flags, uint64_t grains, uint64_t descriptorSectors,
               uint64_t descriptorSize) {
    std::memset(h, 0, sizeof(*h));
    h->magicNumber = VMDK_MAGIC;
    h->version = version;
    h->flags = flags;
    // Capacity is counted in whole grains: a request for 100 sectors becomes one grain and a
    // capacity of 128.
    h->capacity = grains * 128;
    h->grainSize = 128;
    h->numGTEsPerGT = 512;
    h->descriptorOffset = descriptorSectors ? 1 : 0;
    h->descriptorSize = descriptorSize;
    h->singleEndLineChar = '\n';
    h->nonEndLineChar = ' ';
    h->doubleEndLineChar1 = '\r';
    h->doubleEndLineChar2 = '\n';
    h->compressAlgorithm = (flags & VMDK_FLAG_COMPRESSED) ? 1 : 0;
}

} // namespace

// The layout is header, descriptor area, redundant directory with its tables, main directory with
// its tables, then padding up to a full grain. For a capacity of 2097152 sectors and n = 20 there
// are 32 tables and one directory sector, so a copy takes 129 sectors; rgdOffset is 21, gdOffset
// 150 and overHead 384. No grain is allocated.
api::status_t ImExtentVmdk::CreateSparseFile(api::ILog* log, IMultiPartFile* file, uint64_t n, uint64_t capacity,
                                             uint32_t flags, uint64_t* fileSize) {
    if (!file) return API_ERR(log, api::ERR_INVALIDARG);
    const uint64_t grains = CeilDiv(capacity, 128);
    const uint64_t tables = CeilDiv(grains, 512);
    const uint64_t dirSectors = CeilDiv(tables * 4, 512);
    // A table of 512 four-byte entries fills 2048 bytes, which is 4 sectors.
    const uint64_t copy = dirSectors + 4 * tables; // one directory and its tables
    const uint64_t area = n ? std::max<uint64_t>(n, 20) : 0;
    const uint64_t overHead = (area + 2 * copy + 1 + 127) / 128 * 128;
    // Table entries are 32-bit sector numbers, so the file with all grains allocated must stay
    // within that range.
    if (overHead + grains * 128 > 0xFFFFFFFFull) return API_ERR(log, api::ERR_INVALIDARG);
    // A new file reads as zeros: only the header and the directories need writing.
    const uint64_t bytes = overHead * 512;
    api::status_t st = file->SetSize(&bytes);
    if (st != api::OK) return API_ERR(log, st);
    if (fileSize) *fileSize = bytes;
    VmdkSparseHeader h;
    NewHeader(&h, 1, flags | VMDK_FLAG_NEWLINE_TEST | VMDK_FLAG_REDUNDANT, grains, n, area);
    h.rgdOffset = area + 1;
    h.gdOffset = area + 1 + copy;
    h.overHead = overHead;
    const uint64_t zero = 0;
    st = file->Write(&zero, &h, 512);
    if (st != api::OK) return API_ERR(log, st);
    uint32_t entries[128];
    // Both directories are filled, each pointing to its own set of tables. All tables exist from
    // the start, which SetGrainEntry depends on since it refuses a directory entry of 0.
    for (const uint64_t dir : {h.rgdOffset, h.gdOffset}) {
        for (uint64_t i = 0; i < tables; i += 128) {
            const uint64_t k = std::min<uint64_t>(128, tables - i);
            // Table number i + j starts 4 * (i + j) sectors after the directory: with dir = 150
            // and one directory sector, table 0 is at 151 and table 1 at 155.
            for (uint64_t j = 0; j < k; ++j) entries[j] = static_cast<uint32_t>(dir + dirSectors + 4 * (i + j));
            const uint64_t at = dir * 512 + i * 4;
            st = file->Write(&at, entries, k * 4);
            if (st != api::OK) return API_ERR(log, st);
        }
    }
    return api::OK;
}

api::status_t ImExtentVmdk::Close(bool closeFile) { return CloseFileAndDestroy(m_file, closeFile); }

// Looks up a grain and refuses a sector outside the data area, so that callers can use a nonzero
// result as a file position at once.
api::status_t ImExtentVmdk::Entry(uint64_t grain, uint32_t* entry) {
    api::status_t st = m_table.GetGrainEntry(grain, entry, nullptr, nullptr);
    if (st != api::OK) return API_ERR(m_log, st);
    if (*entry == 0) return api::OK;
    // A grain lies past the header and tables and starts inside the file.
    if (*entry >= m_end || *entry < m_header->overHead) return API_ERR(m_log, ERR_IMAGE_INVALID);
    // A plain grain must fit whole before m_end: with m_end 1000 and 128-sector grains, 872 is the
    // last valid start. A compressed grain has no fixed size; Decompress checks its length
    // instead.
    if (!m_codec && m_end - *entry < m_header->grainSize) return API_ERR(m_log, ERR_IMAGE_INVALID);
    return api::OK;
}

// Unpacks the grain at a file sector into m_grainBuf, overwriting both shared buffers. On disk a
// grain is a 12-byte marker (8 bytes sector number, 4 bytes data size) followed by the data.
api::status_t ImExtentVmdk::Decompress(uint64_t sector) {
    const uint64_t g = m_header->grainSize * 512;
    if (g == 0 || sector >= m_end || !m_grainBuf || !m_compBuf) return API_ERR(m_log, api::ERR_INVALIDARG);
    // The data size is unknown before the read, so the largest accepted grain is fetched, cut off
    // at m_end. For 64 KiB grains that is at most 131084 bytes.
    const uint64_t n = std::min(2 * g + 12, (m_end - sector) * 512);
    const uint64_t at = sector * 512;
    api::status_t st = m_file->Read(&at, m_compBuf, n);
    if (st != api::OK) return API_ERR(m_log, st);
    uint32_t size = 0;
    std::memcpy(&size, m_compBuf + 8, 4);
    // The stored size must fit both the limit of two grains and the bytes actually read, or the
    // codec would run past the data.
    if (size > 2 * g || size > n - std::min<uint64_t>(n, 12)) return API_ERR(m_log, api::ERR_INVALIDARG);
    uint64_t produced = 0;
    st = m_codec->Decompress(m_compBuf + 12, size, m_grainBuf, g, &produced);
    if (st != api::OK) return API_ERR(m_log, st);
    // Clears what an earlier grain left in the shared buffer when the data unpacks to less than a
    // full grain.
    if (produced < g) std::memset(m_grainBuf + produced, 0, g - produced);
    return api::OK;
}

// Offsets are relative to the extent. *done counts the bytes handled so far and stays valid on
// failure. With IM_READ_PREFETCH the buffer may be null, and no data is copied out of the grain
// buffer or zero-filled.
api::status_t ImExtentVmdk::ReadBytes(uint64_t offset, void* buffer, uint64_t length, uint64_t* done,
                                      uint32_t flags) {
    uint64_t local = 0;
    if (!done) done = &local;
    *done = 0;
    const bool prefetch = (flags & IM_READ_PREFETCH) != 0;
    if (!m_file || !m_header || (!buffer && !prefetch)) return API_ERR(m_log, api::ERR_INVALIDARG);
    const uint64_t g = m_header->grainSize * 512;
    if (g == 0) return API_ERR(m_log, api::ERR_INVALIDARG);
    auto* dst = static_cast<uint8_t*>(buffer);
    while (*done < length) {
        const uint64_t at = offset + *done;
        const uint64_t grain = at / g, v = at % g;
        const uint64_t chunk = std::min(length - *done, g - v);
        uint32_t entry = 0;
        api::status_t st = Entry(grain, &entry);
        if (st != api::OK) return API_ERR(m_log, st);
        uint8_t* out = dst ? dst + *done : nullptr;
        if (entry && m_codec) {
            st = Decompress(entry);
            if (st != api::OK) return API_ERR(m_log, st);
            if (out && !prefetch) std::memcpy(out, m_grainBuf + v, chunk);
            *done += chunk;
        } else if (entry) {
            // Grains that follow each other in the file go in one read.
            uint64_t piece = chunk, k = 1;
            // With 128-sector grains and entry 1000, following entries of 1128 and 1256 extend the
            // run. Each entry is checked before the read starts, so an invalid one fails the call
            // before any byte of this run is read.
            while (*done + piece < length) {
                uint32_t next = 0;
                st = Entry(grain + k, &next);
                if (st != api::OK) return API_ERR(m_log, st);
                if (next != entry + k * m_header->grainSize) break;
                piece += std::min(length - *done - piece, g);
                ++k;
            }
            const uint64_t fileAt = static_cast<uint64_t>(entry) * 512 + v;
            uint64_t got = 0;
            st = m_file->ReadEx(&fileAt, out, piece, &got, flags & IM_READ_PREFETCH);
            *done += got;
            if (st != api::OK) return API_ERR(m_log, st);
            if (got < piece) return API_ERR(m_log, ERR_IMAGE_INVALID);
        } else if (m_disk && m_disk->GetParent()) {
            uint64_t got = 0;
            // The parent is addressed by disk offset, so the start of this extent is added.
            st = m_disk->GetParent()->Read(at + m_first * 512, out, chunk, &got, flags);
            *done += got;
            if (st != api::OK) return API_ERR(m_log, st);
        } else {
            if (out && !prefetch) std::memset(out, 0, chunk);
            *done += chunk;
        }
    }
    return api::OK;
}

// Prepares m_grainBuf with what an unallocated grain reads as. Zeroing first covers both the case
// without a parent and bytes the parent does not deliver.
api::status_t ImExtentVmdk::FillFromParent(uint64_t grain) {
    const uint64_t g = m_header->grainSize * 512;
    std::memset(m_grainBuf, 0, g);
    if (!m_disk || !m_disk->GetParent()) return api::OK;
    uint64_t got = 0;
    const api::status_t st = m_disk->GetParent()->Read(grain * g + m_first * 512, m_grainBuf, g, &got, 0);
    if (st != api::OK) return API_ERR(m_log, st);
    return api::OK;
}

// Plain grains are overwritten in place, and missing ones are appended at m_end. Files with
// markers go to WriteMarkers instead. The loop takes one run of grains at a time, with grain and
// entry always describing the start of the next run.
api::status_t ImExtentVmdk::WriteBytes(uint64_t offset, const void* buffer, uint64_t length, uint32_t mode,
                                       uint64_t* done, uint32_t) {
    uint64_t local = 0;
    if (!done) done = &local;
    *done = 0;
    if (!buffer || !m_file || !m_header || !m_grainBuf) return API_ERR(m_log, api::ERR_INVALIDARG);
    if (m_header->flags & VMDK_FLAG_MARKERS)
        return WriteMarkers(offset, static_cast<const uint8_t*>(buffer), length, mode, done);
    const uint64_t gs = m_header->grainSize, g = gs * 512;
    const auto* src = static_cast<const uint8_t*>(buffer);
    uint64_t grain = offset / g;
    uint32_t entry = 0;
    api::status_t st = Entry(grain, &entry);
    if (st != api::OK) return API_ERR(m_log, st);
    while (*done < length) {
        const uint64_t at = offset + *done;
        const uint64_t v = at % g;
        const uint64_t lastGrain = (offset + length - 1) / g;
        // A run of grains contiguous in the file, or all unallocated.
        uint64_t r = 1;
        uint32_t next = 0;
        (void)next;
        while (grain + r <= lastGrain) {
            st = Entry(grain + r, &next);
            if (st != api::OK) return API_ERR(m_log, st);
            if (entry ? next != entry + r * gs : next != 0) break;
            ++r;
        }
        // The run ends on a grain boundary, but its first v bytes are not part of this write. With
        // 64 KiB grains, offset 70000 and length 200000, grain is 1, v is 4464 and r is 4, so all
        // 200000 bytes go in one piece.
        const uint64_t chunk = std::min(length - *done, r * g - v);
        uint64_t sector = entry;
        if (entry == 0) {
            sector = m_end;
            // The new grains' sector numbers have to fit the 32-bit table entries.
            if (sector + r * gs > 0xFFFFFFFFull) return API_ERR(m_log, api::ERR_INVALIDARG);
            if (mode & IM_WRITE_RECORD)
                for (uint64_t k = 0; k < r; ++k) {
                    st = m_table.SetGrainEntry(grain + k, static_cast<uint32_t>(sector + k * gs));
                    if (st != api::OK) return API_ERR(m_log, st);
                }
            // The space is used up even when the mode does not ask for entries to be recorded.
            m_end += r * gs;
            // Partial head or tail grains take the rest from the parent (or zeros).
            const bool head = v > 0;
            // In the example above the data ends 204464 bytes into the run, 7856 bytes into its
            // fourth grain. That grain and the first get filled from the parent, while the two
            // between are covered fully by the data.
            const uint64_t endInRun = v + chunk;
            const bool tail = endInRun % g != 0;
            if (head) {
                st = FillFromParent(grain);
                const uint64_t fa = sector * 512;
                if (st == api::OK) st = m_file->Write(&fa, m_grainBuf, g);
                if (st != api::OK) return API_ERR(m_log, st);
            }
            // When the run is a single grain with a partial head, the write above has already
            // covered its tail too.
            if (tail && !(head && r == 1)) {
                const uint64_t lg = (endInRun - 1) / g;
                st = FillFromParent(grain + lg);
                const uint64_t fa = (sector + lg * gs) * 512;
                if (st == api::OK) st = m_file->Write(&fa, m_grainBuf, g);
                if (st != api::OK) return API_ERR(m_log, st);
            }
        }
        const uint64_t fa = sector * 512 + v;
        uint64_t wrote = 0;
        st = m_file->WriteEx(&fa, src + *done, chunk, &wrote, 0);
        *done += wrote;
        if (st != api::OK) return API_ERR(m_log, st);
        grain += r;
        // Stops before looking up a grain behind the write, which may lie past the end of the
        // directory and would turn a finished write into an error.
        if (grain > lastGrain) break;
        st = Entry(grain, &entry);
        if (st != api::OK) return API_ERR(m_log, st);
    }
    return api::OK;
}

namespace {

// Builds a marker sector: 8 bytes value, 4 bytes size, 4 bytes type, the rest zeros. For tables,
// directories and footers the value is the number of sectors that follow and the size is 0. A
// grain marker has the same first 12 bytes, but its data starts right there.
void PutMarker(uint8_t* sector, uint64_t value, uint32_t size, uint32_t type) {
    std::memset(sector, 0, 512);
    std::memcpy(sector, &value, 8);
    std::memcpy(sector + 8, &size, 4);
    std::memcpy(sector + 12, &type, 4);
}

constexpr uint32_t kMarkerTable = 1, kMarkerDirectory = 2, kMarkerFooter = 3;

} // namespace

// The unrounded size of the directory: 32 tables take 128 bytes. Callers round it up to whole
// sectors.
uint64_t ImExtentVmdk::DirectoryBytes() const {
    return CeilDiv(m_header->capacity, m_header->grainSize * m_header->numGTEsPerGT) * 4;
}

void ImExtentVmdk::FreeStreamBuffers() {
    if (m_streamDir) m_mm->Free(m_streamDir);
    if (m_streamTable) m_mm->Free(m_streamTable);
    m_streamDir = m_streamTable = nullptr;
}

// Appends the held table behind the grains, preceded by its marker. With m_end at 1000 and 512
// entries, the marker goes to 1000 and the table to 1001, the directory gets 1001, and m_end
// becomes 1005. The marker in the buffer stays as it is and serves the next table.
api::status_t ImExtentVmdk::FlushStreamTable() {
    const uint64_t tableSectors = CeilDiv(static_cast<uint64_t>(m_header->numGTEsPerGT) * 4, 512);
    const uint64_t at = m_end * 512;
    api::status_t st = m_file->Write(&at, m_streamTable, (tableSectors + 1) * 512);
    if (st != api::OK) return API_ERR(m_log, st);
    st = m_table.CommitStreamTable(static_cast<uint32_t>(m_end + 1));
    if (st != api::OK) return API_ERR(m_log, st);
    m_end += tableSectors + 1;
    // The table just written lies beyond the old limit, and GetGrainEntry would refuse it without
    // this.
    m_table.SetFileLimit(m_end * 512);
    m_table.ClearDirty();
    return api::OK;
}

// Grains with markers: each write appends the whole grain again (compressed
// when the extent is), and its entry moves there.
api::status_t ImExtentVmdk::WriteMarkers(uint64_t offset, const uint8_t* src, uint64_t length, uint32_t mode,
                                         uint64_t* done) {
    // Outside the stream mode the end of a stream file is its footer.
    if (m_trailer && !m_streamDir) return API_ERR(m_log, api::ERR_WRITEPROTECTED);
    if (m_codec && !m_compBuf) return API_ERR(m_log, api::ERR_INVALIDARG);
    const uint64_t gs = m_header->grainSize, g = gs * 512;
    if (g == 0) return API_ERR(m_log, api::ERR_INVALIDARG);
    while (*done < length) {
        const uint64_t at = offset + *done;
        const uint64_t grain = at / g, v = at % g;
        const uint64_t chunk = std::min(length - *done, g - v);
        uint32_t entry = 0;
        uint64_t d = 0;
        api::status_t st = m_table.GetGrainEntry(grain, &entry, &d, nullptr);
        if (st != api::OK) return API_ERR(m_log, st);
        // Without a codec, a grain that already has a place is written there in place; only a
        // missing one is appended.
        if (!m_codec) {
            uint64_t sector = entry;
            if (entry == 0) {
                sector = m_end;
                if (sector + gs > 0xFFFFFFFFull) return API_ERR(m_log, api::ERR_INVALIDARG);
                if (mode & IM_WRITE_RECORD) {
                    st = m_table.SetGrainEntry(grain, static_cast<uint32_t>(sector));
                    if (st != api::OK) return API_ERR(m_log, st);
                }
                m_end += gs;
                m_table.SetFileLimit(m_end * 512);
                // A new grain written in part must still be complete in the file, so it is merged
                // with the parent's data and written whole.
                if ((mode & IM_WRITE_DATA) && chunk < g) {
                    st = FillFromParent(grain);
                    if (st != api::OK) return API_ERR(m_log, st);
                    std::memcpy(m_grainBuf + v, src + *done, chunk);
                    const uint64_t fa = sector * 512;
                    st = m_file->Write(&fa, m_grainBuf, g);
                    if (st != api::OK) return API_ERR(m_log, st);
                    *done += chunk;
                    continue;
                }
            }
            if (mode & IM_WRITE_DATA) {
                const uint64_t fa = sector * 512 + v;
                st = m_file->Write(&fa, src + *done, chunk);
                if (st != api::OK) return API_ERR(m_log, st);
            }
            *done += chunk;
            continue;
        }
        // The write has moved on to a later table, so the held one is complete. With 512 entries
        // per table, grain 512 causes table 0 to be flushed. This has to come before the grain is
        // placed, because the flush moves m_end.
        if (m_streamDir && m_table.Dirty() && m_table.StreamTableIndex() < d) {
            st = FlushStreamTable();
            if (st != api::OK) return API_ERR(m_log, st);
        }
        if (chunk < g) {
            // The rest of the grain keeps what it holds now.
            st = entry ? Decompress(entry) : FillFromParent(grain);
            if (st != api::OK) return API_ERR(m_log, st);
        }
        std::memcpy(m_grainBuf + v, src + *done, chunk);
        uint64_t c = 0;
        // The codec gets room for two grains, so with the marker and rounding up to sectors
        // m_compBuf must hold 2 * g + 512 bytes.
        st = m_codec->Compress(m_grainBuf, g, m_compBuf + 12, 2 * g, &c);
        if (st != api::OK) return API_ERR(m_log, st);
        // The marker stores the grain's first sector within the extent, not its position in the
        // file.
        const uint64_t lba = grain * gs;
        const uint32_t size = static_cast<uint32_t>(c);
        std::memcpy(m_compBuf, &lba, 8);
        std::memcpy(m_compBuf + 8, &size, 4);
        // The marker shares the first sector with the data: 5000 compressed bytes plus 12 need 10
        // sectors, and the last 108 bytes are zeroed.
        const uint64_t sectors = CeilDiv(12 + c, 512);
        if (m_end + sectors > 0xFFFFFFFFull) return API_ERR(m_log, api::ERR_INVALIDARG);
        if (mode & IM_WRITE_DATA) {
            // Whole sectors, so that nothing stale follows the marker.
            std::memset(m_compBuf + 12 + c, 0, sectors * 512 - 12 - c);
            const uint64_t fa = m_end * 512;
            st = m_file->Write(&fa, m_compBuf, sectors * 512);
            if (st != api::OK) return API_ERR(m_log, st);
        }
        if (mode & IM_WRITE_RECORD) {
            // The entry now points to the new copy. A former copy of the grain stays in the file
            // without being referenced.
            st = m_table.SetGrainEntry(grain, static_cast<uint32_t>(m_end));
            if (st != api::OK) return API_ERR(m_log, st);
        }
        m_end += sectors;
        m_table.SetFileLimit(m_end * 512);
        *done += chunk;
    }
    return api::OK;
}

// Loads the directory into memory, sets up an empty held table and moves the append position back
// to overHead. Does nothing for a file without a trailer. Until EndStream is called the directory
// and the current table exist only in these buffers, so the file is not complete.
api::status_t ImExtentVmdk::BeginStream() {
    if (!m_trailer) return api::OK;
    if (!m_header || !m_file) return API_ERR(m_log, api::ERR_INVALIDARG);
    // The stream mode writes only one directory and one set of tables, so a file with a redundant
    // copy is refused.
    if (m_header->grainSize == 0 || (m_header->flags & VMDK_FLAG_REDUNDANT)) return API_ERR(m_log, api::ERR_INVALIDARG);
    const uint64_t dirBytes = DirectoryBytes();
    const uint64_t dirRound = (dirBytes + 511) / 512 * 512;
    // One marker sector plus the table, rounded up to sectors: 2560 bytes for 512 entries, of
    // which the marker counts the last 4 sectors.
    const uint64_t tableBytes = (static_cast<uint64_t>(m_header->numGTEsPerGT) * 4 + 512 + 511) / 512 * 512;
    if (m_header->gdOffset == 0) return API_ERR(m_log, ERR_IMAGE_INVALID);
    FreeStreamBuffers();
    m_streamDir = static_cast<uint8_t*>(m_mm->Alloc(dirRound + 512, 0));
    m_streamTable = static_cast<uint8_t*>(m_mm->Alloc(tableBytes, 0));
    if (!m_streamDir || !m_streamTable) {
        FreeStreamBuffers();
        return API_ERR(m_log, api::ERR_NOMEMORY);
    }
    // The directory's marker sits in the sector before it. Both are read together so that the
    // buffer has the form in which EndStream writes it back.
    const uint64_t at = (m_header->gdOffset - 1) * 512;
    api::status_t st = m_file->Read(&at, m_streamDir, dirBytes + 512);
    if (st != api::OK) {
        FreeStreamBuffers();
        return API_ERR(m_log, st);
    }
    PutMarker(m_streamDir, dirRound / 512, 0, kMarkerDirectory);
    std::memset(m_streamDir + 512 + dirBytes, 0, dirRound - dirBytes);
    std::memset(m_streamTable, 0, tableBytes);
    PutMarker(m_streamTable, tableBytes / 512 - 1, 0, kMarkerTable);
    // Appending starts right behind the header area, over the place where an empty stream file
    // keeps its directory and footer.
    m_end = m_header->overHead;
    m_table.SetFileLimit(m_end * 512);
    m_table.SetStreamTables(reinterpret_cast<uint32_t*>(m_streamDir + 512),
                            reinterpret_cast<uint32_t*>(m_streamTable + 512));
    m_table.ClearDirty();
    return api::OK;
}

// Writes the last table, the directory and the trailer in this order, as each one holds the
// position of the one before. Without a trailer or an open stream it does nothing and returns OK.
api::status_t ImExtentVmdk::EndStream() {
    if (!m_trailer) return api::OK;
    if (!m_header || !m_file) return API_ERR(m_log, api::ERR_INVALIDARG);
    if (!m_streamDir) return api::OK;
    api::status_t st = api::OK;
    if (m_table.Dirty()) {
        st = FlushStreamTable();
        if (st != api::OK) return API_ERR(m_log, st);
    }
    const uint64_t dirRound = (DirectoryBytes() + 511) / 512 * 512;
    uint64_t at = m_end * 512;
    st = m_file->Write(&at, m_streamDir, dirRound + 512);
    if (st != api::OK) return API_ERR(m_log, st);
    const uint64_t oldGd = m_header->gdOffset;
    // The directory begins one sector after its marker. This has to be set before the header is
    // copied into the trailer, since the footer is what OpenSparse takes the directory position
    // from.
    m_header->gdOffset = m_end + 1;
    // With m_end 5000 and a one-sector directory, the marker is at 5000, the directory at 5001 and
    // the trailer at 5002, and the file ends at sector 5005.
    const uint64_t trailerSector = m_end + dirRound / 512 + 1;
    std::memcpy(m_trailer + 512, m_header, 512);
    at = trailerSector * 512;
    st = m_file->Write(&at, m_trailer, 1536);
    // The footer is the file's last sectors.
    const uint64_t fileEnd = at + 1536;
    if (st == api::OK) st = m_file->SetSize(&fileEnd);
    if (st != api::OK) {
        // m_end and the stream buffers are unchanged at this point as well, so another call would
        // write the directory and trailer to the same place.
        m_header->gdOffset = oldGd;
        return API_ERR(m_log, st);
    }
    // As after OpenSparse, the usable part ends where the trailer begins.
    m_end = trailerSector;
    FreeStreamBuffers();
    // The offsets come before SetStreamTables, which rebases the directory on them. That call also
    // drops the table's pointers into the buffers just freed, so no lookup may come between.
    m_table.SetDirectoryOffsets(m_header->gdOffset, 0);
    m_table.SetFileLimit(m_end * 512);
    m_table.SetStreamTables(nullptr, nullptr);
    return api::OK;
}

// Creates the header, the descriptor area, an all-zero directory with its marker, and the trailer.
// There are no grain tables yet; they are appended while the stream is filled. Such a file can be
// opened at once and reads as unallocated.
api::status_t ImExtentVmdk::CreateStreamFile(api::ILog* log, IMultiPartFile* file, uint64_t n, uint64_t capacity,
                                             uint64_t* fileSize) {
    if (!file) return API_ERR(log, api::ERR_INVALIDARG);
    const uint64_t grains = CeilDiv(capacity, 128);
    const uint64_t tables = CeilDiv(grains, 512);
    const uint64_t dirSectors = CeilDiv(tables * 4, 512);
    const uint64_t area = n ? std::max<uint64_t>(n, 20) : 0;
    const uint64_t overHead = (area + 1 + 127) / 128 * 128;
    // The 2048 bytes are the directory's marker and the three trailer sectors. With overHead 128
    // and one directory sector the file has 133 sectors, and the trailer starts at 130.
    const uint64_t bytes = (overHead + dirSectors) * 512 + 2048;
    api::status_t st = file->SetSize(&bytes);
    if (st != api::OK) return API_ERR(log, st);
    if (fileSize) *fileSize = bytes;
    VmdkSparseHeader h;
    NewHeader(&h, 3, VMDK_FLAG_NEWLINE_TEST | VMDK_FLAG_COMPRESSED | VMDK_FLAG_MARKERS, grains, n, n);
    h.gdOffset = kNoDirectory;
    h.overHead = overHead;
    uint64_t at = 0;
    st = file->Write(&at, &h, 512);
    if (st != api::OK) return API_ERR(log, st);
    uint8_t sector[512];
    PutMarker(sector, dirSectors, 0, kMarkerDirectory);
    at = overHead * 512;
    st = file->Write(&at, sector, 512);
    if (st != api::OK) return API_ERR(log, st);
    uint8_t trailer[1536];
    PutMarker(trailer, 1, 0, kMarkerFooter);
    VmdkSparseHeader footer = h;
    footer.descriptorSize = area;
    // Only the footer has the real directory position; the header written above keeps
    // kNoDirectory, which makes OpenSparse look for the footer.
    footer.gdOffset = overHead + 1;
    std::memcpy(trailer + 512, &footer, 512);
    std::memset(trailer + 1024, 0, 512);
    at = (overHead + dirSectors + 1) * 512;
    st = file->Write(&at, trailer, sizeof(trailer));
    if (st != api::OK) return API_ERR(log, st);
    return api::OK;
}

// A block is a grain. The state holds up to the end of that grain: for sector 100 of a 128-sector
// grain, 28 sectors are reported. An unallocated grain is reported as such without asking the
// parent.
api::status_t ImExtentVmdk::GetAllocation(uint64_t block, uint32_t sectorInBlock, uint32_t* sectors,
                                          uint8_t* allocated) {
    if (!m_header || sectorInBlock >= m_header->grainSize || !sectors || !allocated)
        return API_ERR(m_log, api::ERR_INVALIDARG);
    uint32_t entry = 0;
    const api::status_t st = m_table.GetGrainEntry(block, &entry, nullptr, nullptr);
    if (st != api::OK) return API_ERR(m_log, st);
    *sectors = static_cast<uint32_t>(m_header->grainSize - sectorInBlock);
    *allocated = entry != 0;
    return api::OK;
}

// Counts the sectors the directory can address, which may exceed the header's capacity because
// tables are whole: a single grain of 128 sectors still gives 512 * 128 = 65536.
uint64_t ImExtentVmdk::GetSectorCount(uint64_t* leftoverBytes) {
    if (leftoverBytes) *leftoverBytes = 0;
    return m_header ? m_table.GetEntryCount() * m_header->grainSize : 0;
}

void ImExtentVmdk::Dump() {
    if (!m_log || !m_header) return;
    const VmdkSparseHeader& h = *m_header;
    // The width is the number of hex digits, twice the field's size in bytes, so values are padded
    // with zeros to their full width.
    auto p = [&](const char* label, unsigned long long v, int width) {
        m_log->Print(api::LOG_I, 4, "%-30s0x%0*llx", label, width, v);
    };
    m_log->Print(api::LOG_I, 4, "Hosted VMDK sparse extent");
    // When a trailer was read, the values below come from the footer, which has replaced the
    // header in memory.
    m_log->Print(api::LOG_I, 4, "%s", m_trailer ? "Footer" : "Header");
    p("magicNumber:", h.magicNumber, 8);
    p("version:", h.version, 8);
    p("flags:", h.flags, 8);
    p("capacity:", h.capacity, 16);
    p("grainSize:", h.grainSize, 16);
    p("descriptorOffset:", h.descriptorOffset, 16);
    p("descriptorSize:", h.descriptorSize, 16);
    p("numGTEsPerGT:", h.numGTEsPerGT, 8);
    p("rgdOffset:", h.rgdOffset, 16);
    p("gdOffset:", h.gdOffset, 16);
    p("overHead:", h.overHead, 16);
    p("uncleanShutdown:", h.uncleanShutdown, 2);
    p("singleEndLineChar:", static_cast<uint8_t>(h.singleEndLineChar), 2);
    p("nonEndLineChar:", static_cast<uint8_t>(h.nonEndLineChar), 2);
    p("doubleEndLineChar1:", static_cast<uint8_t>(h.doubleEndLineChar1), 2);
    p("doubleEndLineChar2:", static_cast<uint8_t>(h.doubleEndLineChar2), 2);
    if (h.flags & VMDK_FLAG_COMPRESSED) p("compressAlgorithm:", h.compressAlgorithm & 0xFF, 2);
}

} // namespace diraduru
