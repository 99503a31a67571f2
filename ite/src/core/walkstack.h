// The levels of a tree walk, on the heap of the tree's own memory manager: a
// tree's depth comes from the disk, so no walk nests on the thread's stack.
#pragma once
#include <cstdint>
#include <cstring>
#include "api/memory.h"

namespace ite {

template <class Frame>
struct WalkStack {
    api::IMemoryManager* mm;
    Frame* frames = nullptr;
    uint64_t depth = 0, capacity = 0;
    explicit WalkStack(api::IMemoryManager* m) : mm(m) {}
    WalkStack(const WalkStack&) = delete;
    WalkStack& operator=(const WalkStack&) = delete;
    ~WalkStack() { mm->Free(frames); }
    // False without memory; the frames then stay where they are.
    bool Push(const Frame& frame) {
        if (depth == capacity) {
            const uint64_t cap = capacity ? capacity * 2 : 64;
            auto* f = static_cast<Frame*>(mm->Alloc(cap * sizeof(Frame), 0));
            if (!f) return false;
            if (depth) std::memcpy(static_cast<void*>(f), frames, depth * sizeof(Frame));
            mm->Free(frames);
            frames = f;
            capacity = cap;
        }
        frames[depth++] = frame;
        return true;
    }
};

} // namespace ite
