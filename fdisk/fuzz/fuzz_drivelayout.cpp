// A whole disk: MBR with its extended chain, GPT, Apple partition map, and the
// LDM partitions of a GPT.
#include "layout_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    layoutfuzz::ReadAll(layoutfuzz::Sectors(data, size, 1));
    return 0;
}
