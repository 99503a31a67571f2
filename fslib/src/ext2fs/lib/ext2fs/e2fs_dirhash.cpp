// The hashed-index name hash of the library: the format's hash, with the
// library's answer for versions it does not know.
#include "fslib/e2fs_dir_blocks.h"
#include "fslib/extenum.h"

namespace VORN::E2fs {

e2fs_code e2fs_dirhash(uint32_t version, const char* name, uint32_t length, const uint32_t* seed, uint32_t* hash,
                       uint32_t* minor) {
    uint32_t major = 0, low = 0;
    if (version > 5) {
        *hash = 0;
        if (minor) *minor = 0;
        return E2FS_DIRHASH_UNSUPP;
    }
    static const uint32_t kZero[4] = {};
    ExtFS2::ExtNameHash(reinterpret_cast<const uint8_t*>(name), length, uint8_t(version), seed ? seed : kZero, &major,
                        &low);
    *hash = major & ~1u;
    if (minor) *minor = low;
    return 0;
}

} // namespace VORN::E2fs
