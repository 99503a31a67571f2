// The extent map of a file or directory: virtual cluster numbers (VCN) to
// logical clusters on the volume (LCN), run by run; an LCN of all ones marks a
// sparse run. Same rules as the SDK's run list, except that adding never drops
// runs: the owner trims the list with KeepTail instead.
#pragma once
#include <cstdint>
#include "api/log.h"
#include "api/runlist.h"

namespace VORN {

class CRunList : private api::RunListT<uint32_t> {
    using Base = api::RunListT<uint32_t>;

public:
    static constexpr uint32_t SPARSE_LCN = 0xFFFFFFFF;
    static constexpr uint64_t NO_LIMIT = ~0ull;

    CRunList() = default;
    CRunList(api::IMemoryManager* mm, uint64_t byteLimit) { Init(mm, byteLimit); }
    ~CRunList() { DropInline(); }
    CRunList(const CRunList&) = delete;
    CRunList& operator=(const CRunList&) = delete;

    using Base::FindIndex;
    using Base::GetCount;
    using Base::GetRun;
    using Base::Lookup; // (VCN, out LCN, out length left, out index, out run VCN)
    using Base::MergeFrom;
    using Base::GetCapacityBytes;

    // Empty list without array.
    void Init(api::IMemoryManager* mm, uint64_t byteLimit) {
        DropInline();
        Base::Init(mm, byteLimit);
    }
    // True when the array holds n runs (reallocated to exactly that if needed).
    bool Reserve(uint64_t n);

    // The run holding vcn (from vcn on), else the first run after vcn when it
    // starts at or before limit; false otherwise.
    bool LookupEx(uint32_t vcn, uint32_t limit, uint32_t* outVcn, uint32_t* lcn, uint32_t* length) const {
        return FindFrom(vcn, limit, outVcn, lcn, length);
    }
    // Drops the mapping at and after vcn. Emptying, the usual case of a list
    // about to be decoded again, takes no call: run lists are mostly a few
    // runs long, and the calls were much of their cost.
    void Truncate(uint32_t vcn) {
        if (m_count != 0 && vcn <= m_runs[0].start) {
            if (m_runs != m_inline) m_memMgr->Free(m_runs);
            m_runs = nullptr;
            m_count = 0;
            m_capacity = 0;
            return;
        }
        // Cutting inside a run never empties the list, so the base never
        // frees the inline array here.
        Base::Truncate(vcn);
    }
    // False only without memory.
    bool Add(uint32_t vcn, uint32_t lcn, uint32_t length) { return AddGeneral(vcn, lcn, length); }
    // Add for a run at or after the end of the last one, as decoders add them:
    // appended or joined to the last run in place when the array has room, so
    // the per-run cost is a few stores; anything else takes Add. Same result.
    bool AddInOrder(uint32_t vcn, uint32_t lcn, uint32_t length) {
        const uint32_t end = vcn + length;
        if (m_count == 0 && m_capacity == 0 && m_memMgr && end > vcn) {
            // Most lists are a run or two: they start in the inline array.
            m_runs = m_inline;
            m_capacity = sizeof m_inline;
            m_runs[0] = Run{vcn, lcn, length};
            m_count = 1;
            return true;
        }
        if (m_count != 0 && end > vcn) {
            Run& p = m_runs[m_count - 1];
            if (vcn >= p.start && vcn - p.start >= p.length) {
                const bool sparse = lcn == SPARSE_LCN, lastSparse = p.target == SPARSE_LCN;
                if (vcn - p.start == p.length && sparse == lastSparse && (sparse || lcn == p.target + p.length)) {
                    p.length += length;
                    return true;
                }
                if ((m_count + 1) * sizeof(Run) <= m_capacity) {
                    m_runs[m_count++] = Run{vcn, lcn, length};
                    return true;
                }
            }
        }
        return AddGeneral(vcn, lcn, length);
    }

    // Once the runs take half the limit, keeps only the newest runs (highest
    // VCNs): as many as fit in that half lowered to a power of two.
    void KeepTail();
    // VCN after the last run; 0 when empty.
    uint32_t GetEndVcn() const {
        if (m_count == 0) return 0;
        const Run& r = m_runs[m_count - 1];
        return r.start + r.length;
    }
    // Every run to the log at trace level.
    void Dump(api::ILog* log) const;
    // Makes this list a copy of other; false without memory (nothing changed).
    bool Assign(const CRunList& other);
    // Exchanges everything but the memory managers (both lists must use the
    // same one).
    void Swap(CRunList& other);
    // Same runs in the same order, whatever the capacities.
    bool IsEqual(const CRunList& other) const;

private:
    static constexpr uint32_t INLINE_RUNS = 4;

    // The inline array is never handed to the base, which would free it: a
    // list about to grow past it moves its runs to an allocated array first.
    bool AddGeneral(uint32_t vcn, uint32_t lcn, uint32_t length);
    bool MoveToHeap(uint64_t bytes);
    void DropInline() {
        if (m_runs != m_inline) return;
        m_runs = nullptr;
        m_count = 0;
        m_capacity = 0;
    }

    // Decoding an attribute's runs needs no allocation for short lists. The
    // list refers to this array while it is in use: run lists never move.
    Run m_inline[INLINE_RUNS];
};

} // namespace VORN
