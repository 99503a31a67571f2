// Directory graphs from the input (pairs of 16-bit record numbers, with
// removals): the link map and its cycle search must end without a hang or a
// stack overflow, and leave a graph without cycles.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include "core/memmgr.h"
#include "fslib/ntfslinkmap.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    core::TMemMgr mm(nullptr, 0);
    VORN::DirLinkMap map(&mm);
    if (!map.Init()) return 0;
    for (size_t i = 0; i + 5 <= size; i += 5) {
        const uint32_t dir = data[i] | uint32_t{data[i + 1]} << 8;
        const uint32_t child = data[i + 2] | uint32_t{data[i + 3]} << 8;
        if (data[i + 4] & 1) map.Remove(dir, child);
        else if (!map.Add(dir, child)) return 0;
    }
    VORN::DirLinkMap::LinkList cycles;
    if (!map.FindCycles(&cycles)) return 0;
    for (auto* l = cycles.head; l; l = l->next)
        if (map.Contains(l->dir, l->child)) abort();
    map.FreeList(&cycles);
    VORN::DirLinkMap::LinkList again;
    if (map.FindCycles(&again) && again.head) abort();
    map.FreeList(&again);
    return 0;
}
