// LZNT1, the chunked LZ77 format of NTFS compressed data. Plain functions over
// caller buffers and a caller-allocated workspace; no allocation, no state
// between calls.
#pragma once
#include <cstdint>

namespace VORN {

inline constexpr uint32_t LZNT1_ENGINE_HASH = 1;       // hash match finder
inline constexpr uint32_t LZNT1_ENGINE_EXHAUSTIVE = 2; // compares every earlier position
inline constexpr uint32_t LZNT1_WORKSPACE_HASH = 65568;
inline constexpr uint32_t LZNT1_WORKSPACE_EXHAUSTIVE = 32;

// Results.
inline constexpr int32_t LZNT1_ALL_ZERO = 1;         // compressed, and the input was all zeros
inline constexpr int32_t LZNT1_OK = 0;
inline constexpr int32_t LZNT1_BAD_ARGUMENT = -1;    // unknown engine
inline constexpr int32_t LZNT1_OUTPUT_TOO_SMALL = -2;
inline constexpr int32_t LZNT1_MALFORMED = -3;
inline constexpr int32_t LZNT1_NULL_BUFFER = int32_t(0xA0001001); // a buffer pointer is null

// Workspace size of an engine: 0, or -1 for an unknown engine.
int32_t Lznt1GetWorkspaceSize(uint32_t engine, uint32_t* size);

// Compresses input into output. The compressed length excludes the 16-bit
// zero terminator written after the last chunk when two bytes of room remain.
// Answers LZNT1_ALL_ZERO, LZNT1_OK, -1 (engine) or -2 (output too small; the
// length is not set then).
int32_t Lznt1Compress(void* context, uint32_t engine, const uint8_t* input, uint32_t inputLen,
                      uint8_t* output, uint32_t outputCap, uint32_t* compressedLen, void* workspace);

// Decompresses into output, stopping at its end. Answers 0 with the number of
// bytes produced, -3 for malformed or truncated input, or LZNT1_NULL_BUFFER
// when the output or the input is null.
int32_t Lznt1Decompress(void* context, uint8_t* output, uint32_t outputCap, const uint8_t* input,
                        uint32_t inputLen, uint32_t* uncompressedLen);

} // namespace VORN
