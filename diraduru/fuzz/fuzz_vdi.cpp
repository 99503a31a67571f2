// VDI headers and block maps: an arbitrary file opened, read, queried and
// written; every damage must answer a status.
#include "drive.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    imfuzz::DriveImage(data, size, diraduru::IM_VENDOR_VDI, "/fuzz/dir/image.vdi");
    return 0;
}
