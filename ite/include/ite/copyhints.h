// Read-ahead hints of the data copy, gathered for one buffer's worth and sent
// in ascending source order, neighbours within a gap as one: the buffer's
// reads go in that order, and the copy list's own order may fall over the
// source.
#pragma once
#include <algorithm>
#include <cstdint>
#include "api/rwblock.h"

namespace ite {

template <uint32_t Capacity>
class CCopyHints {
public:
    explicit CCopyHints(uint64_t gap) : m_gap(gap) {}

    // A range that joins the one before it (neighbouring runs, either way)
    // takes no room of its own; a full batch goes out first, so no range is
    // lost.
    void Add(api::IDeviceRWBlock* device, uint64_t from, uint64_t to) {
        if (to <= from) return;
        if (m_count) {
            Hint& last = m_hints[m_count - 1];
            if (Joins(last, from, to)) {
                last = {std::min(last.from, from), std::max(last.to, to)};
                return;
            }
        }
        if (m_count == Capacity) Send(device);
        m_hints[m_count++] = {from, to};
    }

    void Send(api::IDeviceRWBlock* device) {
        std::sort(m_hints, m_hints + m_count, [](const Hint& x, const Hint& y) { return x.from < y.from; });
        for (uint32_t k = 0; k < m_count;) {
            uint64_t from = m_hints[k].from, to = m_hints[k].to;
            for (++k; k < m_count && Joins({from, to}, m_hints[k].from, m_hints[k].to); ++k)
                to = std::max(to, m_hints[k].to);
            (void)device->ReadBytes(&from, nullptr, to - from, api::RW_FLAG_PREFETCH);
        }
        m_count = 0;
    }

private:
    struct Hint {
        uint64_t from, to;
    };
    // Ranges at most the gap apart go as one.
    bool Joins(const Hint& h, uint64_t from, uint64_t to) const { return from <= h.to + m_gap && to + m_gap >= h.from; }
    uint64_t m_gap;
    uint32_t m_count = 0;
    Hint m_hints[Capacity];
};

} // namespace ite
