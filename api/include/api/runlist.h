// Run lists: a sorted array of runs mapping positions of one address space
// (blocks of a file or a device view) to another (blocks of a disk). A run
// without target (all ones) records a sparse stretch. Adding a run overrides
// whatever the list said for its stretch and merges it with neighbours that
// continue it. With a byte limit the list is a bounded cache that forgets a
// third of its runs at a time, away from where it is being extended.
#pragma once
#include <cstdint>
#include "api/memory.h"

namespace api {

template <class T>
struct RunT {
    T start;
    T target; // all ones: sparse
    T length;
};

template <class T>
class RunListT {
public:
    using Run = RunT<T>;
    static constexpr T SPARSE = T(~T(0));
    static constexpr uint64_t NO_LIMIT = ~0ull;

    RunListT() = default;
    ~RunListT() { Release(); }
    RunListT(const RunListT&) = delete;
    RunListT& operator=(const RunListT&) = delete;

    // Empty list without array.
    void Init(IMemoryManager* mm, uint64_t byteLimit);
    // Gives back the array.
    void Release();

    uint64_t GetCount() const { return m_count; }
    uint64_t GetCapacityBytes() const { return m_capacity; }
    const Run* GetRuns() const { return m_runs; }
    // False past the end; every out pointer may be null.
    bool GetRun(uint64_t index, T* start, T* target, T* length) const;
    // True with the index of the run that holds pos; false with the index at
    // which a run starting at pos would be inserted.
    bool FindIndex(T pos, uint64_t* index) const;
    // False when no run holds pos. target: all ones for a sparse run;
    // lengthLeft: run end minus pos.
    bool Lookup(T pos, T* target, T* lengthLeft, uint64_t* index, T* runStart) const;
    // The run holding pos (from pos on), else the first run after pos when it
    // starts at or before limit; false otherwise.
    bool FindFrom(T pos, T limit, T* start, T* target, T* length) const;
    // True when the array holds n runs (reallocated to exactly that if needed).
    bool Reserve(uint64_t n);
    // Drops the mapping at and after pos.
    void Truncate(T pos);
    // False only without memory (every change made before stands).
    bool Add(T start, T target, T length) { return AddRun(start, target, length, true); }
    // Merges the run at index with the runs that follow it.
    void MergeFrom(uint64_t index);

protected:
    // evict: apply the byte limit by dropping runs.
    bool AddRun(T start, T target, T length, bool evict);
    void InsertAt(uint64_t index, const Run& run);
    uint64_t GrownCapacity() const;

    IMemoryManager* m_memMgr = nullptr;
    uint64_t m_count = 0;
    uint64_t m_capacity = 0; // bytes
    uint64_t m_limit = NO_LIMIT;
    Run* m_runs = nullptr;
};

using RunList32 = RunListT<uint32_t>;
using RunList64 = RunListT<uint64_t>;

extern template class RunListT<uint32_t>;
extern template class RunListT<uint64_t>;

} // namespace api
