// Objects of the HFS+ volume made and freed through the memory manager.
#pragma once
#include <new>
#include <utility>
#include "api/memory.h"

namespace VORN {

template <class T, class... A>
T* MmNew(api::IMemoryManager* mm, A&&... args) {
    void* p = mm->Alloc(sizeof(T), 0);
    return p ? ::new (p) T(std::forward<A>(args)...) : nullptr;
}

template <class T>
void MmDelete(api::IMemoryManager* mm, T*& obj) {
    if (!obj) return;
    obj->~T();
    mm->Free(obj);
    obj = nullptr;
}

} // namespace VORN
