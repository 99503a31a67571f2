/*
 * Packs small records into fixed-size buffers and refers to them by handles that do not depend on
 * memory addresses. A handle holds the buffer's number, counted from 1, in its upper 32 bits and
 * the offset behind the header in the lower 32, so 0 is free to mean "none". Alloc and Grow hand
 * out pointers, ToHandle and FromHandle convert between the two forms, and Put loads a whole
 * stored buffer into a slot. Records are not freed one by one; FreeAll drops all buffers together.
 */
#include "ite/sbuffers.h"
#include <cstring>

namespace ite {

namespace {
SBufferHeader* Header(uint8_t* b) {
    return reinterpret_cast<SBufferHeader*>(b);
}
const SBufferHeader* Header(const uint8_t* b) {
    return reinterpret_cast<const SBufferHeader*>(b);
}
} // namespace

void SBuffers::FreeAll() {
    if (!m_mm) return;
    for (uint32_t i = 0; i < m_count; ++i) m_mm->Free(m_slots[i]);
    m_mm->Free(m_slots);
    m_slots = nullptr;
    m_slotCount = m_count = m_lastFound = 0;
}

// Doubles from 16, so a request for 17 slots gives 32. Only the table of pointers moves; the
// buffers stay where they are, and record pointers remain valid.
bool SBuffers::EnsureSlots(uint32_t slots) {
    if (slots <= m_slotCount) return true;
    uint64_t n = m_slotCount ? m_slotCount : 16;
    while (n < slots) n *= 2;
    if (n > 0xFFFFFFFFu) return false;
    auto* a = static_cast<uint8_t**>(m_mm->Alloc(n * sizeof(uint8_t*), api::MEM_ZERO));
    if (!a) return false;
    if (m_slots) std::memcpy(a, m_slots, m_slotCount * sizeof(uint8_t*));
    m_mm->Free(m_slots);
    m_slots = a;
    m_slotCount = static_cast<uint32_t>(n);
    return true;
}

uint8_t* SBuffers::NewBuffer(uint32_t slot) {
    if (!EnsureSlots(slot + 1)) return nullptr;
    auto* b = static_cast<uint8_t*>(m_mm->Alloc(SBUFFER_SIZE, api::MEM_ZERO));
    if (!b) return nullptr;
    Header(b)->capacity = SBUFFER_SIZE;
    Header(b)->number = slot + 1;
    m_slots[slot] = b;
    // A slot beyond the current count leaves null slots in between, which is why the searches test
    // for null.
    if (slot + 1 > m_count) m_count = slot + 1;
    return b;
}

void* SBuffers::Alloc(uint64_t n) {
    if (!m_mm || n > SBUFFER_MAX_RECORD) return nullptr;
    // Newest buffer first, since it is the likeliest to have room.
    for (uint32_t i = m_count; i-- > 0;) {
        uint8_t* b = m_slots[i];
        if (!b) continue;
        SBufferHeader* h = Header(b);
        // used counts the bytes behind the header. It must not exceed capacity less the header, or
        // this unsigned subtraction wraps and the record lands outside the buffer.
        if (uint64_t(h->capacity) - h->used - SBUFFER_HEADER >= n) {
            uint8_t* p = b + SBUFFER_HEADER + h->used;
            h->used += static_cast<uint32_t>(n);
            // Space that Grow gave back, or that came in through Put, can still hold old bytes.
            std::memset(p, 0, n);
            return p;
        }
    }
    uint8_t* b = NewBuffer(m_count);
    if (!b) return nullptr;
    Header(b)->used = static_cast<uint32_t>(n);
    return b + SBUFFER_HEADER;
}

// Callers must go on with the returned pointer, because the record may have moved and its old
// handle is then out of date. On a null result the old record is unchanged.
void* SBuffers::Grow(void* record, uint64_t oldSize, uint64_t newSize) {
    if (!record || newSize <= oldSize) return record;
    if (newSize > SBUFFER_MAX_RECORD) return nullptr;
    auto* p = static_cast<uint8_t*>(record);
    const uint64_t h = ToHandle(p);
    uint8_t* b = h ? Get(static_cast<uint32_t>(h >> 32)) : nullptr;
    if (!b) return nullptr;
    SBufferHeader* hdr = Header(b);
    // Only the record at the end of the used part can grow in place. With used at 100, a 20-byte
    // record at offset 80 grown to 50 bytes takes used to 130.
    const bool last = (h & 0xFFFFFFFFu) + oldSize == hdr->used;
    if (last && uint64_t(hdr->capacity) - SBUFFER_HEADER - hdr->used >= newSize - oldSize) {
        std::memset(p + oldSize, 0, newSize - oldSize);
        hdr->used += static_cast<uint32_t>(newSize - oldSize);
        return p;
    }
    auto* q = static_cast<uint8_t*>(Alloc(newSize));
    if (!q) return nullptr;
    std::memcpy(q, p, oldSize);
    // Alloc cannot have chosen this buffer, as it had no room even for the difference, so the old
    // record is still the last one here. A record further in keeps its space occupied.
    if (last) hdr->used -= static_cast<uint32_t>(oldSize); // the old space at the buffer's end goes back
    return q;
}

uint64_t SBuffers::ToHandle(const void* p) {
    if (!p || !m_count) return 0;
    const auto* q = static_cast<const uint8_t*>(p);
    // The search starts at the buffer that matched last time, as neighbouring lookups often hit
    // the same one. Slot 2 with offset 0x40 gives 0x0000000300000040.
    for (uint32_t k = 0; k < m_count; ++k) {
        const uint32_t i = (m_lastFound + k) % m_count;
        const uint8_t* b = m_slots[i];
        if (!b) continue;
        const uint8_t* data = b + SBUFFER_HEADER;
        if (q >= data && q < data + Header(b)->used) {
            m_lastFound = i;
            return (uint64_t(i + 1) << 32) | uint64_t(q - data);
        }
    }
    return 0;
}

void* SBuffers::FromHandle(uint64_t handle) const {
    const uint64_t number = handle >> 32, offset = handle & 0xFFFFFFFFu;
    if (number == 0 || number > m_count) return nullptr;
    uint8_t* b = m_slots[number - 1];
    if (!b || Header(b)->number != number || offset >= Header(b)->used) return nullptr;
    return b + SBUFFER_HEADER + offset;
}

uint8_t* SBuffers::Get(uint32_t number) const {
    if (number == 0 || number > m_count) return nullptr;
    return m_slots[number - 1];
}

// slot counts from 0, while Get and the handles count from 1. A buffer already in the slot is
// overwritten in place, so pointers into it see the new bytes. Longer images are cut at
// SBUFFER_SIZE and shorter ones padded with zeros.
api::status_t SBuffers::Put(uint32_t slot, const void* image, uint64_t length) {
    if (!m_mm || !image || slot >= 0xFFFFFFFFu) return api::ERR_INVALIDARG;
    uint8_t* b = slot < m_count ? m_slots[slot] : nullptr;
    if (!b) b = NewBuffer(slot);
    if (!b) return api::ERR_NOMEMORY;
    const uint64_t n = length < SBUFFER_SIZE ? length : SBUFFER_SIZE;
    std::memcpy(b, image, n);
    std::memset(b + n, 0, SBUFFER_SIZE - n);
    // Stored data: a header that does not describe this slot, or claims more
    // bytes than the buffer holds, must not be trusted later.
    SBufferHeader* h = Header(b);
    if (n < SBUFFER_HEADER || h->number != slot + 1 || h->capacity != SBUFFER_SIZE || h->used > SBUFFER_MAX_RECORD) {
        // With used at 0, FromHandle refuses each offset in this buffer, and Alloc may fill it
        // afresh.
        h->used = 0;
        h->number = slot + 1;
        h->capacity = SBUFFER_SIZE;
        return api::ERR_INCONSISTENT;
    }
    return api::OK;
}

} // namespace ite
