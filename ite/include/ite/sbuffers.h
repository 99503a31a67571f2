// The record pools of a file tree: 256 KiB buffers handed out by bumping a
// counter, freed only as a whole. Records are addressed across a save and a
// load by handle: (buffer number << 32) | offset from the end of the header.
// The buffers, header included, are stored in the index file as they are.
#pragma once
#include <cstdint>
#include "api/memory.h"

namespace ite {

struct SBufferHeader {
    uint32_t zero;
    uint32_t capacity; // SBUFFER_SIZE
    uint32_t number;   // 1-based: slot + 1
    uint32_t reserved1;
    uint32_t used;     // bytes used after the header
    uint32_t reserved2[3];
};
static_assert(sizeof(SBufferHeader) == 32);

inline constexpr uint32_t SBUFFER_SIZE = 0x40000;
inline constexpr uint32_t SBUFFER_HEADER = sizeof(SBufferHeader);
inline constexpr uint32_t SBUFFER_MAX_RECORD = SBUFFER_SIZE - SBUFFER_HEADER;

class SBuffers {
public:
    SBuffers() = default;
    SBuffers(const SBuffers&) = delete;
    SBuffers& operator=(const SBuffers&) = delete;
    ~SBuffers() { FreeAll(); }

    void SetMemoryManager(api::IMemoryManager* mm) { m_mm = mm; }
    void FreeAll();

    // n bytes from the newest buffer with room (zero-filled); null when n is
    // above SBUFFER_MAX_RECORD or memory cannot be had.
    void* Alloc(uint64_t n);
    // The record enlarged from oldSize to newSize bytes (added bytes zeroed),
    // in place when it is the last of its buffer and there is room.
    void* Grow(void* record, uint64_t oldSize, uint64_t newSize);
    // 0 for a pointer that lies in no buffer's used bytes.
    uint64_t ToHandle(const void* p);
    // Null for a handle that names no used byte of a buffer.
    void* FromHandle(uint64_t handle) const;
    // The whole buffer (header first) of a 1-based number, or null.
    uint8_t* Get(uint32_t number) const;
    // Stores a buffer image in a 0-based slot: at most SBUFFER_SIZE bytes,
    // the rest zeroed. ERR_NOMEMORY, or ERR_INCONSISTENT for an image whose
    // header does not fit the slot.
    api::status_t Put(uint32_t slot, const void* image, uint64_t length);
    uint32_t GetCount() const { return m_count; }

private:
    bool EnsureSlots(uint32_t slots);
    uint8_t* NewBuffer(uint32_t slot);

    api::IMemoryManager* m_mm = nullptr;
    uint8_t** m_slots = nullptr;
    uint32_t m_slotCount = 0; // capacity of the slot array
    uint32_t m_count = 0;     // slots in use (highest used slot + 1)
    uint32_t m_lastFound = 0;
};

} // namespace ite
