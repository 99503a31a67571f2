// VHD footers, dynamic headers, block tables, sector bitmaps and parent
// locators: an arbitrary file opened, read, queried and written; every
// damage must answer a status.
#include "drive.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    imfuzz::DriveImage(data, size, diraduru::IM_VENDOR_VHD, "/fuzz/dir/image.vhd");
    return 0;
}
