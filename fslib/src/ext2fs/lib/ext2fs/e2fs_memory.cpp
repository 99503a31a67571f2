// Heap, time and report routines of the ext library.
#include <cstdlib>
#include <cstring>
#include <ctime>
#include "fslib/e2fs_codes.h"

namespace VORN::E2fs {

// Wraps the C heap so that failure comes back as a code and pointers pass through the address of
// the caller's variable, copied with memcpy to suit any pointer type. A size of zero asks for one
// byte, so null always means failure. e2fs_report discards its arguments.
void e2fs_report(const char*, e2fs_code, const char*, ...) {}

e2fs_code e2fs_alloc(uint64_t size, void* out) {
    void* p = std::malloc(size ? size : 1);
    if (!p) return E2FS_NO_MEMORY;
    std::memcpy(out, &p, sizeof p);
    return 0;
}

e2fs_code e2fs_alloc_array(uint64_t count, uint64_t size, void* out) {
    // Dividing first catches a product that would wrap to a small size.
    if (size && count > UINT64_MAX / size) return E2FS_NO_MEMORY;
    return e2fs_alloc(count * size, out);
}

e2fs_code e2fs_resize_mem(uint64_t, uint64_t newSize, void* pointerToPointer) {
    void* old = nullptr;
    std::memcpy(&old, pointerToPointer, sizeof old);
    void* p = std::realloc(old, newSize ? newSize : 1);
    // The old block stays valid and the caller's pointer unchanged.
    if (!p) return E2FS_NO_MEMORY;
    std::memcpy(pointerToPointer, &p, sizeof p);
    return 0;
}

void e2fs_free_mem(void* pointerToPointer) {
    void* p = nullptr;
    std::memcpy(&p, pointerToPointer, sizeof p);
    std::free(p);
    // Nulling the caller's pointer makes a second free harmless.
    p = nullptr;
    std::memcpy(pointerToPointer, &p, sizeof p);
}

int64_t e2fs_now(int64_t fixedTime) { return fixedTime ? fixedTime : int64_t(std::time(nullptr)); }

} // namespace VORN::E2fs
