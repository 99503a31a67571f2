// The levels of a tree walk, on the heap of the tree's own memory manager: a
// tree's depth comes from the disk, so no walk nests on the thread's stack.
#pragma once
#include <cstdint>
#include "api/memory.h"
#include "growarray.h"

namespace ite {

template <class Frame>
struct WalkStack {
    api::IMemoryManager* mm;
    Frame* frames = nullptr;
    uint32_t depth = 0, capacity = 0;
    explicit WalkStack(api::IMemoryManager* m) : mm(m) {}
    WalkStack(const WalkStack&) = delete;
    WalkStack& operator=(const WalkStack&) = delete;
    ~WalkStack() { mm->Free(frames); }
    // False without memory; the frames then stay where they are.
    bool Push(const Frame& frame) { return GrowAppend(mm, frames, depth, capacity, 64u, frame); }
};

} // namespace ite
