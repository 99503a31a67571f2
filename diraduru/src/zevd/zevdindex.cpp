/*
 * Maps a block number to its index entry in two steps: a window of the level-one table gives the
 * page's offset in the image file, and a cached slot holds the page itself. GetEntry and SetEntry
 * both go through Locate and then FindPage, and need a successful Init first. Changes stay in
 * memory, marked by one dirty flag per slot and one for the window, until a slot is reused, the
 * window moves or a flush is requested. New pages take their space from an allocation end shared
 * with the caller.
 */
#include "zevd/zevdindex.h"
#include <algorithm>
#include <cstring>
#include "api/trace.h"

namespace diraduru {

ImAllocTableIndex::~ImAllocTableIndex() {
    m_mm->Free(m_records);
    m_mm->Free(m_slots);
}

// Keeps the allocationEnd pointer, not its value, so the caller's variable must stay valid for as
// long as entries are set.
api::status_t ImAllocTableIndex::Init(api::IFile* imageFile, uint64_t baseOffset, uint64_t blockCount,
                                      uint32_t extent, uint32_t entriesPerPage, uint64_t* allocationEnd) {
    // A non-null m_slots marks the object as set up, so a second Init is refused.
    if (m_slots) return API_ERR(m_log, api::ERR_INVALIDARG);
    // A page has room for exactly 1024 entries.
    if (entriesPerPage != zea::ENTRIES_PER_PAGE) return API_ERR(m_log, ERR_IMAGE_INVALID);
    if (!imageFile || !allocationEnd || blockCount == 0) return API_ERR(m_log, api::ERR_INVALIDARG);
    m_slots = static_cast<Slot*>(m_mm->Alloc(sizeof(Slot) * zea::CACHE_SLOTS, 0));
    m_records = static_cast<uint8_t*>(m_mm->Alloc(static_cast<uint64_t>(zea::WRITTEN) * zea::CACHE_SLOTS, 0));
    if (!m_slots || !m_records) {
        m_mm->Free(m_slots);
        m_mm->Free(m_records);
        // Both pointers go back to null so that the destructor does not free them again and Init
        // can be tried once more.
        m_slots = nullptr;
        m_records = nullptr;
        return API_ERR(m_log, api::ERR_NOMEMORY);
    }
    m_slotCount = zea::CACHE_SLOTS;
    m_extent = extent;
    for (uint32_t i = 0; i < m_slotCount; ++i) {
        m_slots[i] = Slot{0, m_records + static_cast<uint64_t>(i) * zea::WRITTEN, ZEVD_NONE, false};
        std::memset(m_slots[i].record, 0, zea::WRITTEN);
        ZevdRecordHead h{};
        h.tag = ZEVD_TAG_INDEX_PAGE;
        h.recordSize = zea::RECORD_SIZE;
        h.dataLength = zea::DATA_LENGTH;
        std::memcpy(m_slots[i].record, &h, sizeof(h));
        ZevdPut32(m_slots[i].record, zea::EXTENT, extent);
    }
    m_blockCount = blockCount;
    m_perPage = entriesPerPage;
    m_allocationEnd = allocationEnd;
    // Rounds up, so 1,025 blocks need 2 pages. The window then covers all the pages or 65,536 of
    // them, whichever is less.
    const uint64_t pages = (blockCount + m_perPage - 1) / m_perPage;
    const api::status_t st = ImBaseAllocTable::Init(imageFile, baseOffset, 8, pages,
                                                    static_cast<uint32_t>(std::min<uint64_t>(pages, zea::MAX_WINDOW)));
    if (st != api::OK) return API_ERR(m_log, st);
    return api::OK;
}

// The clock is raised before it is stored, so a slot in use has at least 1 and ranks as newer than
// an emptied one, which has 0.
void ImAllocTableIndex::ToFront(uint32_t slot) { m_slots[slot].used = ++m_clock; }

void ImAllocTableIndex::Empty(uint32_t slot) {
    m_slots[slot].offset = ZEVD_NONE;
    m_slots[slot].dirty = false;
    m_slots[slot].used = 0;
}

// Splits the block number and brings the page's level-one entry into the window. Block 2,500 gives
// page 2 and entry 452. The answered offset is all ones when the page has not been allocated yet.
api::status_t ImAllocTableIndex::Locate(uint64_t block, uint64_t* page, uint32_t* entry, uint64_t* pageOffset) {
    if (!m_slots || !m_file) return API_ERR(m_log, api::ERR_INVALIDARG);
    const uint64_t p = block / m_perPage;
    if (p >= m_count) return API_ERR(m_log, api::ERR_INVALIDARG);
    if (!InWindow(p)) {
        // A changed window has to reach the file before another one is loaded in its place, or its
        // new page offsets would be lost.
        if (m_windowDirty) {
            const api::status_t st = Flush(NO_SLOT, true);
            if (st != api::OK) return st;
        }
        const api::status_t st = LoadWindow(p);
        if (st != api::OK) return API_ERR(m_log, st);
    }
    *page = p;
    *entry = static_cast<uint32_t>(block % m_perPage);
    *pageOffset = ZevdGet64(m_window, static_cast<uint32_t>((p - m_windowFirst) * 8));
    return api::OK;
}

// Emptied slots count as oldest and are therefore taken first, the lowest index winning a tie. If
// the write-back fails, the slot keeps its page and stays dirty.
api::status_t ImAllocTableIndex::FreeSlot(uint32_t* slot) {
    uint32_t best = 0;
    for (uint32_t i = 1; i < m_slotCount; ++i)
        if (m_slots[i].used < m_slots[best].used) best = i;
    if (m_slots[best].dirty) {
        const api::status_t st = Flush(best, false);
        if (st != api::OK) return st;
    }
    Empty(best);
    *slot = best;
    return api::OK;
}

// Slots are matched by file offset, and emptied ones hold all ones there, so callers must handle
// an unallocated page before calling.
api::status_t ImAllocTableIndex::FindPage(uint64_t page, uint64_t offset, uint32_t* slot) {
    for (uint32_t i = 0; i < m_slotCount; ++i) {
        if (m_slots[i].offset != offset) continue;
        // Two level-one entries naming one offset: the table is damaged.
        if (ZevdGet32(m_slots[i].record, 8) != page + 1) return API_ERR(m_log, ERR_IMAGE_INVALID);
        *slot = i;
        return api::OK;
    }
    uint32_t s = 0;
    api::status_t st = FreeSlot(&s);
    if (st != api::OK) return st;
    uint8_t* r = m_slots[s].record;
    // The read fills 24,628 bytes but a flush writes 25,088, so the last 460 are cleared here.
    std::memset(r + zea::RECORD_BYTES, 0, zea::WRITTEN - zea::RECORD_BYTES);
    st = m_file->Read(&offset, r, zea::RECORD_BYTES);
    if (st != api::OK) return API_ERR(m_log, st);
    const ZevdRecordHead h = ZevdLoadHead(r);
    // The record must carry this page's own number, counted from 1, and its own first block, so an
    // intact page reached through the wrong level-one entry is refused as well.
    if (!ZevdHeadAcceptable(h, ZEVD_TAG_INDEX_PAGE, static_cast<uint32_t>(page + 1), zea::RECORD_BYTES) ||
        h.dataLength != zea::DATA_LENGTH || ZevdGet64(r, zea::FIRST_BLOCK) != page * m_perPage ||
        !ZevdVerifyRecordChecksums(m_checksum, r, zea::RECORD_BYTES, true))
        return API_ERR(m_log, ERR_IMAGE_INVALID);
    // Set only after the checks pass; until then the slot counts as empty, and a failed load
    // cannot be found later.
    m_slots[s].offset = offset;
    *slot = s;
    return api::OK;
}

api::status_t ImAllocTableIndex::GetEntry(uint64_t block, void* entry) {
    if (!entry) return API_ERR(m_log, api::ERR_INVALIDARG);
    uint64_t page = 0, offset = 0;
    uint32_t i = 0;
    api::status_t st = Locate(block, &page, &i, &offset);
    if (st != api::OK) return st;
    // Without a page none of its blocks is stored, so the answer is all ones and no slot is used
    // up.
    if (offset == ZEVD_NONE) {
        std::memset(entry, 0xFF, sizeof(ZevdIndexEntry));
        return api::OK;
    }
    uint32_t s = 0;
    st = FindPage(page, offset, &s);
    if (st != api::OK) return st;
    ToFront(s);
    std::memcpy(entry, m_slots[s].record + zea::ENTRIES + 24ull * i, sizeof(ZevdIndexEntry));
    return api::OK;
}

// Builds an empty page in memory only. Its entries are all ones, so blocks that are never set read
// back as not stored.
void ImAllocTableIndex::NewPage(uint32_t slot, uint64_t page) {
    uint8_t* r = m_slots[slot].record;
    std::memset(r, 0, zea::WRITTEN);
    ZevdRecordHead h{};
    h.tag = ZEVD_TAG_INDEX_PAGE;
    h.recordSize = zea::RECORD_SIZE;
    h.index = static_cast<uint32_t>(page + 1);
    h.dataLength = zea::DATA_LENGTH;
    std::memcpy(r, &h, sizeof(h));
    ZevdPut32(r, zea::EXTENT, m_extent);
    ZevdPut64(r, zea::FIRST_BLOCK, page * m_perPage);
    ZevdPut32(r, zea::PER_PAGE, m_perPage);
    std::memset(r + zea::ENTRIES, 0xFF, 24ull * m_perPage);
}

api::status_t ImAllocTableIndex::SetEntry(uint64_t block, const void* entry) {
    if (!entry) return API_ERR(m_log, api::ERR_INVALIDARG);
    uint64_t page = 0, offset = 0;
    uint32_t i = 0;
    api::status_t st = Locate(block, &page, &i, &offset);
    if (st != api::OK) return st;
    uint32_t s = 0;
    if (offset != ZEVD_NONE) {
        st = FindPage(page, offset, &s);
        if (st != api::OK) return st;
    } else {
        // A new page at the image file's allocation end, written at the next flush.
        st = FreeSlot(&s);
        if (st != api::OK) return st;
        NewPage(s, page);
        // Nothing is reserved until FreeSlot has succeeded. The page then gets 28,672 bytes at the
        // allocation end, more than the 25,088 a flush writes, and the window entry must name the
        // same offset as the slot for FindPage to match it.
        m_slots[s].offset = *m_allocationEnd;
        ZevdPut64(m_window, static_cast<uint32_t>((page - m_windowFirst) * 8), *m_allocationEnd);
        m_windowDirty = true;
        *m_allocationEnd += zea::RECORD_SIZE;
    }
    ToFront(s);
    std::memcpy(m_slots[s].record + zea::ENTRIES + 24ull * i, entry, sizeof(ZevdIndexEntry));
    m_slots[s].dirty = true;
    return api::OK;
}

// Passing NO_SLOT fails the range check below, so only the window is written. Each dirty flag is
// cleared after its write succeeds, which lets a failed flush be repeated.
api::status_t ImAllocTableIndex::Flush(uint32_t slot, bool window) {
    if (!m_file) return API_ERR(m_log, api::ERR_INVALIDARG);
    if (window && m_windowDirty) {
        const uint64_t at = m_base + m_windowFirst * 8;
        const api::status_t st = m_file->Write(&at, m_window, WindowEntries() * 8);
        if (st != api::OK) return API_ERR(m_log, st);
        m_windowDirty = false;
    }
    if (slot < m_slotCount && m_slots[slot].dirty) {
        Slot& s = m_slots[slot];
        // SetEntry changes entries without updating the checksums, so they are computed here, just
        // before the write.
        api::status_t st = ZevdComputeRecordChecksums(m_checksum, s.record, true);
        if (st != api::OK) return API_ERR(m_log, st);
        st = m_file->Write(&s.offset, s.record, zea::WRITTEN);
        if (st != api::OK) return API_ERR(m_log, st);
        s.dirty = false;
    }
    return api::OK;
}

api::status_t ImAllocTableIndex::FlushAll() {
    if (!m_slots) return api::OK;
    api::status_t first = Flush(NO_SLOT, true);
    for (uint32_t i = 0; i < m_slotCount; ++i) {
        const api::status_t st = Flush(i, false);
        if (first == api::OK) first = st;
    }
    return first;
}

// Uses the window as the write buffer, so level-one changes still pending in it are overwritten.
// With 100,000 pages and a window of 65,536, the second pass writes the remaining 34,464 entries.
api::status_t ImAllocTableIndex::ResetPages() {
    if (!m_window || !m_file) return API_ERR(m_log, api::ERR_INVALIDARG);
    for (uint64_t start = 0; start < m_count; start += m_windowSize) {
        m_windowFirst = start;
        m_windowHeld = std::min<uint64_t>(m_windowSize, m_count - start);
        std::memset(m_window, 0xFF, m_windowHeld * 8);
        m_windowDirty = true;
        const api::status_t st = Flush(NO_SLOT, true);
        if (st != api::OK) return st;
    }
    return api::OK;
}

} // namespace diraduru
