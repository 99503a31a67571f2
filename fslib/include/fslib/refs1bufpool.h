// The volume's pool of page-sized scratch buffers that the v1 B+ table
// takes and gives back while it rebuilds nodes.
#pragma once
#include <cstdint>
#include "api/memory.h"
#include "api/status.h"

namespace VORN {

class CmsBufferPool1 {
public:
    explicit CmsBufferPool1(api::IMemoryManager* mm) : m_mm(mm) {}
    ~CmsBufferPool1();
    CmsBufferPool1(const CmsBufferPool1&) = delete;
    CmsBufferPool1& operator=(const CmsBufferPool1&) = delete;

    // count buffers of size bytes; nothing when the pool exists already.
    api::status_t Init(uint32_t count, uint32_t size);
    // The first buffer not in use, or null.
    uint8_t* Take();
    // Whether the buffer was the pool's.
    bool Return(const uint8_t* buffer);
    uint32_t Count() const { return m_count; }
    uint32_t InUse() const { return m_inUse; }

private:
    struct Entry {
        uint8_t* buffer;
        uint32_t flags; // 1 in use
    };
    void Drop();

    api::IMemoryManager* m_mm;
    Entry* m_entries = nullptr;
    uint32_t m_count = 0, m_inUse = 0;
};

} // namespace VORN
