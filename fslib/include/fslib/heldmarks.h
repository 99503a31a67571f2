// Marks of a windowed bitmap that a failing device kept from being applied:
// dropped, a free would leave blocks used with nothing owning them and an
// allocation would leave a file's blocks free for another file. The bitmap
// holds them here and applies them at its next flush.
#pragma once
#include <cstdint>
#include "api/memory.h"

namespace VORN {

class CHeldMarks {
public:
    struct Run {
        uint64_t start, count;
        uint8_t used;
    };

    explicit CHeldMarks(api::IMemoryManager* mm) : m_memMgr(mm) {}
    ~CHeldMarks() { Clear(); }
    CHeldMarks(const CHeldMarks&) = delete;
    CHeldMarks& operator=(const CHeldMarks&) = delete;

    // Room made for at the owner's Init, so that an ordinary mark never
    // needs memory.
    static constexpr uint32_t kRoom = 8;

    uint32_t Count() const { return m_count; }
    // Room for `more` runs beyond those held.
    bool Reserve(uint32_t more);
    // Room for every hold a mark of [first, first + count) may add (bitCount is
    // the bitmap's size): one per stretch between the held runs it meets,
    // and one for a held run of the other kind it splits in two.
    bool ReserveFor(uint64_t first, uint64_t count, uint64_t bitCount);
    // False when the list cannot grow: nothing is held then.
    bool Hold(uint64_t start, uint64_t count, bool used);
    // Gives up what lies in [start, start + count); kind: 0 frees, 1 uses,
    // -1 both. False when a run to split in two finds no room: a held use is
    // then kept whole, a held free cut short (either way nothing in use reads free).
    bool Cancel(uint64_t start, uint64_t count, int kind);
    // The first held run of any kind (used < 0) or of that kind within
    // [first, end), clipped to it.
    bool First(uint64_t first, uint64_t end, int used, uint64_t* start, uint64_t* stop, bool* isUsed = nullptr) const;
    bool AnyUsed(uint64_t first, uint64_t end) const {
        uint64_t s, e;
        return m_count && First(first, end, 1, &s, &e);
    }
    // The bits held as used.
    uint64_t UsedBits() const;
    // Applies every run below bitCount through mark(start, count, used),
    // which answers the bits applied; keeps what is not.
    template <class Mark>
    void Apply(uint64_t bitCount, Mark mark) {
        uint32_t kept = 0;
        for (uint32_t i = 0; i < m_count; i++) {
            Run r = m_runs[i];
            if (r.start >= bitCount) continue;
            if (r.count > bitCount - r.start) r.count = bitCount - r.start;
            const uint64_t done = mark(r.start, r.count, r.used != 0);
            if (done < r.count) m_runs[kept++] = {r.start + done, r.count - done, r.used};
        }
        m_count = kept;
    }
    // Gives up every run, keeping the room made.
    void Drop() { m_count = 0; }
    void Clear();

private:
    api::IMemoryManager* m_memMgr;
    Run* m_runs = nullptr;
    uint32_t m_count = 0;
    uint32_t m_cap = 0;
};

} // namespace VORN
