// Whole VHDX images opened as disks: the input describes a sparse file
// (its size in MiB, then pieces of bytes at sector offsets) so that small
// inputs reach every structure of a multi-MiB image. The disk is opened
// read-only, writable, journaled or refusing its log, then read, queried,
// written and closed; every damage must answer a status.
#include <algorithm>
#include <string>
#include "drive.h"
#include "fuzzinput.h"
#include "vhdx/vhdxdisk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzsupport::Input in{data, size};
    static const uint32_t kFlags[4] = {diraduru::IM_OPEN_READONLY, 0, diraduru::VHDX_OPEN_JOURNALED,
                                       diraduru::VHDX_OPEN_NO_REPLAY};
    const uint32_t flags = kFlags[in.Take(1) % 4];
    const uint64_t mib = 1 + in.Take(1) % 12;
    std::string file(mib << 20, '\0');
    while (in.size) {
        const uint64_t at = uint64_t(in.Take(3)) * 512;
        uint64_t n = in.Take(2);
        if (n > in.size) n = in.size;
        if (at < file.size()) {
            const uint64_t fit = std::min<uint64_t>(n, file.size() - at);
            file.replace(at, fit, reinterpret_cast<const char*>(in.data), fit);
        }
        in.data += n;
        in.size -= n;
    }
    imfuzz::DriveImage(reinterpret_cast<const uint8_t*>(file.data()), file.size(), diraduru::IM_VENDOR_VHDX,
                       "/fuzz/dir/image.vhdx", flags);
    return 0;
}
