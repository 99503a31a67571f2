// Objects made in and given back to the volume's memory manager.
#pragma once
#include <new>
#include "api/memory.h"

namespace VORN::refs1 {

// A T built as T(mm, args...), or null without memory.
template <class T, class... A>
T* Make(api::IMemoryManager* mm, A&&... args) {
    void* p = mm ? mm->Alloc(sizeof(T), api::MEM_ZERO) : nullptr;
    return p ? ::new (p) T(mm, static_cast<A&&>(args)...) : nullptr;
}

template <class T>
void Drop(api::IMemoryManager* mm, T*& obj) {
    if (!obj) return;
    obj->~T();
    mm->Free(obj);
    obj = nullptr;
}

} // namespace VORN::refs1
