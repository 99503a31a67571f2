// A UTF-16 name held for the length of one operation: names in byte encodings
// are converted, short names stay in the holder without an allocation.
#pragma once
#include <cstdint>
#include "api/memory.h"
#include "api/strings.h"

namespace VORN {

class CUStr {
public:
    static constexpr uint32_t kInlineUnits = 31;

    explicit CUStr(api::IMemoryManager* mm) : m_mm(mm) {}
    ~CUStr() { Reset(); }
    CUStr(const CUStr&) = delete;
    CUStr& operator=(const CUStr&) = delete;

    // Sets the name from count units of data in an encoding of the string
    // manager (a negative count measures the text). UTF-16 data is borrowed
    // unless copy is set; byte encodings are converted. ERR_INVALIDARG for null
    // data, a count of 0 or an unknown encoding; ERR_NAMETOOLONG above 65535 units.
    api::status_t Assign(uint32_t encoding, const void* data, int64_t count, api::IStringManager* sm,
                         bool copy = false);
    // Copies count UTF-16 units into the holder.
    api::status_t AssignUtf16(const uint16_t* units, uint64_t count);

    const uint16_t* GetBuffer() const { return m_buf; }
    uint16_t GetLength() const { return m_len; }
    bool IsOnHeap() const { return m_heap != 0; }
    bool IsInline() const { return m_buf == m_inline; }

private:
    void Reset();
    // Storage for count units and a terminator: the inline units or a new heap buffer.
    uint16_t* Storage(uint64_t count);

    api::IMemoryManager* m_mm;
    uint16_t* m_buf = nullptr;
    uint16_t m_len = 0;
    uint8_t m_heap = 0;
    uint16_t m_inline[kInlineUnits + 1] = {};
};

} // namespace VORN
