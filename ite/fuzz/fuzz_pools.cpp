// Pool buffers read back from an index file: any image must load to a
// status, and no handle may reach outside the bytes the buffer holds.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include "core/memmgr.h"
#include "ite/sbuffers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static core::TMemMgr mm(nullptr, 0);
    ite::SBuffers pool;
    pool.SetMemoryManager(&mm);
    const uint32_t slot = size ? data[0] % 4 : 0;
    (void)pool.Put(slot, data, size);
    // Up to eight handles taken from the input's tail.
    for (size_t i = 0; i < 8 && (i + 1) * 8 <= size; ++i) {
        uint64_t h;
        std::memcpy(&h, data + size - (i + 1) * 8, 8);
        if (auto* p = static_cast<uint8_t*>(pool.FromHandle(h))) {
            (void)*static_cast<volatile uint8_t*>(p);
            if (pool.ToHandle(p) != h) __builtin_trap();
        }
    }
    pool.FreeAll();
    return 0;
}
