// The NTFS file order: $Boot first, $MFT second when asked, then the
// order every defragmenter shares.
#include "fslib/ntfsdefrag.h"

namespace VORN {

namespace {

constexpr uint32_t kBoot = 7;
constexpr uint32_t kMft = 0;

} // namespace

int32_t CompareDefragElements(const DefragElement& a, const DefragElement& b, uint64_t sortFlags, bool mftSecond) {
    if (a.record == kBoot || b.record == kBoot) return a.record == b.record ? 0 : a.record == kBoot ? -1 : 1;
    if (mftSecond && (a.record == kMft || b.record == kMft)) return a.record == b.record ? 0 : a.record == kMft ? -1 : 1;
    return CompareDefragKeys(a.clusters, a.accessKey, b.clusters, b.accessKey, sortFlags);
}

} // namespace VORN
