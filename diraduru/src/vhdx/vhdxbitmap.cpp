// VHDX sector bitmaps.
#include "vhdx/vhdxbitmap.h"
#include "api/trace.h"
#include "diraduru/imbitmap.h"
#include "vhdx/vhdxcommon.h"

namespace diraduru::VHDX {

namespace {

// Bytes of a bitmap block that SectorBitmap::Bind keeps in memory at a time, enough for 32768
// sectors. Attach refuses a window larger than its bitmap, so this must not exceed 1 MiB.
constexpr uint32_t kWindow = 4096;

} // namespace

// ---- a bitmap in a file ----

BitmapProxy::~BitmapProxy() {
    // A destructor cannot return a status, so a failed last write is only logged and its changed
    // bits are lost. A caller that must know calls Flush first, and the file has to outlive this
    // object.
    const api::status_t st = Flush();
    if (st != api::OK) (void)API_ERR(m_log, st);
    if (m_window) m_mm->Free(m_window);
}

// Moves the proxy to another bitmap. The new window is allocated and the old one flushed before
// any field changes, so on either failure the old bitmap stays attached with its changes still
// pending.
api::status_t BitmapProxy::Attach(api::IFile* file, uint64_t baseOffset, uint64_t size, uint32_t windowSize) {
    if (!file || size == 0 || windowSize == 0 || size < windowSize) return API_ERR(m_log, api::ERR_INVALIDARG);
    auto* window = static_cast<uint8_t*>(m_mm->Alloc(windowSize, 0));
    if (!window) return API_ERR(m_log, api::ERR_NOMEMORY);
    // Must run while m_pfile, m_base and m_first still describe the old bitmap, or its changed
    // bits would land in the new one.
    const api::status_t st = Flush();
    if (st != api::OK) {
        m_mm->Free(window);
        return API_ERR(m_log, st);
    }
    if (m_window) m_mm->Free(m_window);
    m_window = window;
    m_pfile = file;
    m_base = baseOffset;
    m_size = size;
    m_windowSize = windowSize;
    m_first = 0;
    m_loaded = m_dirty = false;
    return api::OK;
}

api::status_t BitmapProxy::LoadWindow(uint64_t b) {
    // Refuses use before Attach and keeps the subtraction of the window size below from wrapping.
    if (!m_pfile || !m_window || m_windowSize == 0 || m_size < m_windowSize || b > m_size)
        return API_ERR(m_log, api::ERR_INVALIDARG);
    if (m_loaded && b >= m_first && b - m_first < m_windowSize) return api::OK;
    api::status_t st = Flush();
    if (st != api::OK) return API_ERR(m_log, st);
    // The window begins at the wanted byte, except near the end, where it slides back to stay
    // whole. In a 1 MiB bitmap with a 4096-byte window, byte 1048000 gives start 1044480.
    const uint64_t start = b < m_size - m_windowSize ? b : m_size - m_windowSize;
    const uint64_t at = m_base + start;
    // A failed read may leave the buffer half overwritten, so the window counts as unloaded until
    // the read succeeds. Nothing is lost, as the flush above has succeeded.
    m_loaded = false;
    st = m_pfile->Read(&at, m_window, m_windowSize);
    if (st != api::OK) return API_ERR(m_log, st);
    m_first = start;
    m_loaded = true;
    return api::OK;
}

api::status_t BitmapProxy::GetBit(uint64_t bit, bool* value) {
    if (!value || bit >= GetBitCount()) return API_ERR(m_log, api::ERR_INVALIDARG);
    const api::status_t st = LoadWindow(bit / 8);
    if (st != api::OK) return API_ERR(m_log, st);
    // Bit positions are relative to the window: with m_first 1044480, bit 8384000 becomes local
    // 28160, which is bit 0 of window byte 3520.
    const uint64_t local = bit - m_first * 8;
    *value = (m_window[local / 8] >> (local % 8)) & 1;
    return api::OK;
}

// Changes the bits in memory, one window after another. They reach the file when a window is
// replaced, on Attach, on Flush or in the destructor. An error midway leaves the earlier pieces
// changed.
api::status_t BitmapProxy::SetRange(uint64_t first, uint64_t count, bool value) {
    const uint64_t bits = GetBitCount();
    if (count == 0 || first > bits || count > bits - first) return API_ERR(m_log, api::ERR_INVALIDARG);
    for (uint64_t bit = first, left = count; left;) {
        const api::status_t st = LoadWindow(bit / 8);
        if (st != api::OK) return API_ERR(m_log, st);
        const uint64_t local = bit - m_first * 8, room = uint64_t(m_windowSize) * 8 - local;
        const uint64_t piece = left < room ? left : room;
        if (value) ImBitmapSetRange(m_window, local, piece);
        else ImBitmapClearRange(m_window, local, piece);
        // Without this mark the next LoadWindow would drop the window and the change with it.
        m_dirty = true;
        bit += piece;
        left -= piece;
    }
    return api::OK;
}

api::status_t BitmapProxy::CountRun(uint64_t first, uint64_t count, bool zeros, uint64_t* run) {
    const uint64_t bits = GetBitCount();
    if (!run || count == 0 || first >= bits || count > bits - first) return API_ERR(m_log, api::ERR_INVALIDARG);
    *run = 0;
    for (uint64_t bit = first, left = count; left;) {
        const api::status_t st = LoadWindow(bit / 8);
        if (st != api::OK) return API_ERR(m_log, st);
        const uint64_t local = bit - m_first * 8, room = uint64_t(m_windowSize) * 8 - local;
        const uint64_t piece = left < room ? left : room;
        const uint64_t r =
            zeros ? ImBitmapClearRunLength(m_window, local, piece) : ImBitmapSetRunLength(m_window, local, piece);
        *run += r;
        // A run shorter than its piece ended inside this window. A full piece may continue in the
        // next window, so the loop goes on.
        if (r < piece) break;
        bit += piece;
        left -= piece;
    }
    return api::OK;
}

// Writes the whole window back, not just the changed bytes. The dirty mark falls only after a
// successful write, so a failed flush can be repeated.
api::status_t BitmapProxy::Flush() {
    if (!m_loaded || !m_dirty) return api::OK;
    if (!m_pfile || !m_window) return API_ERR(m_log, api::ERR_INVALIDARG);
    const uint64_t at = m_base + m_first;
    const api::status_t st = m_pfile->Write(&at, m_window, m_windowSize);
    if (st != api::OK) return API_ERR(m_log, st);
    m_dirty = false;
    return api::OK;
}

// ---- one sector bitmap block ----

api::status_t SectorBitmap::Init(api::IFile* file, VhdxBat* bat, IAllocater* allocator, uint64_t block) {
    if (!file || !bat || !allocator) return API_ERR(m_log, api::ERR_INVALIDARG);
    m_file = file;
    m_bat = bat;
    m_alloc = allocator;
    // Forced, because m_block may hold the same number from an earlier Init with another file or
    // table.
    const api::status_t st = Bind(block, true);
    if (st != api::OK) return API_ERR(m_log, st);
    return api::OK;
}

// Reads the block's entry and attaches the proxy to its storage. For a block that is not present
// the proxy stays on the previous one: m_state keeps the bit methods away from it, and its pending
// changes still go to their old place.
api::status_t SectorBitmap::Bind(uint64_t block, bool force) {
    if (!m_bat || !m_file) return API_ERR(m_log, api::ERR_INVALIDARG);
    if (block == m_block && !force) return api::OK;
    // Until the entry is read nothing is bound: a failed bind serves no bits.
    m_block = ~0ull;
    m_state = SB_BLOCK_NOT_PRESENT;
    uint64_t entry = 0;
    api::status_t st = m_bat->GetBitmapEntry(block, &entry);
    if (st != api::OK) return API_ERR(m_log, st);
    const uint32_t state = static_cast<uint32_t>(entry & BAT_STATE_MASK);
    if (state == SB_BLOCK_PRESENT) {
        st = Attach(m_file, BatOffset(entry), MIB, kWindow);
        if (st != api::OK) return API_ERR(m_log, st);
    }
    m_block = block;
    m_state = state;
    return api::OK;
}

api::status_t SectorBitmap::AllocateBlock() {
    if (!m_bat || !m_alloc || m_block == ~0ull) return API_ERR(m_log, api::ERR_INVALIDARG);
    uint64_t entry = 0;
    // The entry is read again instead of relying on m_state, so a block that already has a place
    // is never given a second one.
    api::status_t st = m_bat->GetBitmapEntry(m_block, &entry);
    if (st != api::OK) return API_ERR(m_log, st);
    if ((entry & BAT_STATE_MASK) != SB_BLOCK_NOT_PRESENT) return API_ERR(m_log, api::ERR_INVALIDARG);
    uint64_t offset = 0;
    st = m_alloc->Allocate(MIB, &offset, true);
    if (st != api::OK) return API_ERR(m_log, st);
    // The entry holds the state in its low bits and BatOffset drops the low 20, so only a multiple
    // of 1 MiB survives: 0x500000 is stored as 0x500006 and read back as 0x500000.
    if (offset % MIB) return API_ERR(m_log, ERR_IMAGE_INVALID);
    st = m_bat->SetBitmapEntry(m_block, offset | SB_BLOCK_PRESENT);
    // Forced, because the block number is unchanged and a plain Bind would return early with the
    // old state.
    if (st == api::OK) st = Bind(m_block, true);
    if (st != api::OK) return API_ERR(m_log, st);
    return api::OK;
}

api::status_t SectorBitmap::GetBit(uint64_t bit, bool* value) {
    if (!value || bit >= SECTOR_BITMAP_BITS) return API_ERR(m_log, api::ERR_INVALIDARG);
    if (m_state != SB_BLOCK_PRESENT) {
        *value = false; // the sector is in the parent
        return api::OK;
    }
    return BitmapProxy::GetBit(bit, value);
}

api::status_t SectorBitmap::CountRun(uint64_t first, uint64_t count, bool zeros, uint64_t* run) {
    if (!run || first > SECTOR_BITMAP_BITS || count > SECTOR_BITMAP_BITS - first)
        return API_ERR(m_log, api::ERR_INVALIDARG);
    // With nothing stored every bit is clear: asked for 100 bits, the clear run is 100 and the set
    // run is 0.
    if (m_state != SB_BLOCK_PRESENT) {
        *run = zeros ? count : 0;
        return api::OK;
    }
    return BitmapProxy::CountRun(first, count, zeros, run);
}

// Clearing bits also allocates a missing block, although it already reads as clear.
// VhdxDataBlock::AllocateBlock gets its bitmap storage this way.
api::status_t SectorBitmap::SetRange(uint64_t first, uint64_t count, bool value) {
    if (first > SECTOR_BITMAP_BITS || count > SECTOR_BITMAP_BITS - first) return API_ERR(m_log, api::ERR_INVALIDARG);
    if (m_state != SB_BLOCK_PRESENT) {
        const api::status_t st = AllocateBlock();
        if (st != api::OK) return API_ERR(m_log, st);
    }
    return BitmapProxy::SetRange(first, count, value);
}

// ---- the whole disk ----

ConcatenatedSectorBitmap::~ConcatenatedSectorBitmap() = default; // the embedded bitmap flushes itself

api::status_t ConcatenatedSectorBitmap::Init(VhdxBat* bat, api::IFile* file, IAllocater* allocator,
                                             uint64_t bitCount) {
    if (!bat || !file || !allocator || bitCount == 0) return API_ERR(m_log, api::ERR_INVALIDARG);
    m_bits = bitCount;
    const api::status_t st = m_bitmap.Init(file, bat, allocator, 0);
    if (st != api::OK) return API_ERR(m_log, st);
    m_ready = true;
    return api::OK;
}

api::status_t ConcatenatedSectorBitmap::GetBit(uint64_t bit, bool* value) {
    if (!m_ready || !value || bit >= m_bits) return API_ERR(m_log, api::ERR_INVALIDARG);
    const api::status_t st = m_bitmap.Bind(bit / SECTOR_BITMAP_BITS, false);
    if (st != api::OK) return API_ERR(m_log, st);
    return m_bitmap.GetBit(bit % SECTOR_BITMAP_BITS, value);
}

// Splits the range at bitmap block borders. For first 8388600 and count 20, block 0 takes 8 bits
// at local 8388600 and block 1 takes 12 at local 0. Blocks already done stay changed if a later
// one fails.
api::status_t ConcatenatedSectorBitmap::SetRange(uint64_t first, uint64_t count, bool value) {
    if (!m_ready || count == 0 || first > m_bits || count > m_bits - first) return API_ERR(m_log, api::ERR_INVALIDARG);
    for (uint64_t bit = first, left = count; left;) {
        const uint64_t local = bit % SECTOR_BITMAP_BITS, room = SECTOR_BITMAP_BITS - local;
        const uint64_t piece = left < room ? left : room;
        api::status_t st = m_bitmap.Bind(bit / SECTOR_BITMAP_BITS, false);
        if (st == api::OK) st = m_bitmap.SetRange(local, piece, value);
        if (st != api::OK) return API_ERR(m_log, st);
        bit += piece;
        left -= piece;
    }
    return api::OK;
}

api::status_t ConcatenatedSectorBitmap::CountRun(uint64_t first, uint64_t count, bool zeros, uint64_t* run) {
    if (!m_ready || !run || count == 0 || first >= m_bits) return API_ERR(m_log, api::ERR_INVALIDARG);
    // A count past the end is cut here, while BitmapProxy::CountRun refuses it.
    if (count > m_bits - first) count = m_bits - first;
    *run = 0;
    for (uint64_t bit = first, left = count; left;) {
        const uint64_t local = bit % SECTOR_BITMAP_BITS, room = SECTOR_BITMAP_BITS - local;
        const uint64_t piece = left < room ? left : room;
        uint64_t r = 0;
        api::status_t st = m_bitmap.Bind(bit / SECTOR_BITMAP_BITS, false);
        if (st == api::OK) st = m_bitmap.CountRun(local, piece, zeros, &r);
        if (st != api::OK) return API_ERR(m_log, st);
        *run += r;
        // Only a run that fills its piece up to the block border can go on in the next block.
        if (r < piece) break;
        bit += piece;
        left -= piece;
    }
    return api::OK;
}

// All blocks share one window, and attaching to another block flushes it, so this window holds the
// only changes still pending.
api::status_t ConcatenatedSectorBitmap::Flush() { return m_bitmap.Flush(); }

} // namespace diraduru::VHDX
