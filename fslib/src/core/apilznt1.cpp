/*
 * Forwards each call with its arguments unchanged to the matching Lznt1 function and returns that
 * function's result as it is, so buffer limits, workspace needs and error codes are decided there
 * and not here.
 */
#include "fslib/lznt1.h"
#include "fslib/volume.h"

namespace VORN {

int32_t ApiLznt1GetWorkspaceSize(uint32_t engine, uint32_t* size) { return Lznt1GetWorkspaceSize(engine, size); }

int32_t ApiLznt1Compress(void* context, uint32_t engine, const uint8_t* input, uint32_t inputLen, uint8_t* output,
                         uint32_t outputCap, uint32_t* compressedLen, void* workspace) {
    return Lznt1Compress(context, engine, input, inputLen, output, outputCap, compressedLen, workspace);
}

int32_t ApiLznt1Decompress(void* context, uint8_t* output, uint32_t outputCap, const uint8_t* input,
                           uint32_t inputLen, uint32_t* uncompressedLen) {
    return Lznt1Decompress(context, output, outputCap, input, inputLen, uncompressedLen);
}

} // namespace VORN
