// Xpress decoders: LZ77+Huffman (the chunks of system-compressed files) and
// plain LZ77. No allocation; the Huffman decoder keeps its tables in a
// caller-allocated workspace.
#pragma once
#include <cstdint>

namespace VORN {

inline constexpr uint32_t XPRESS_FORMAT_HUFFMAN = 1;
inline constexpr uint32_t XPRESS_HUFFMAN_COMPRESS_WORKSPACE = 161623;
inline constexpr uint32_t XPRESS_HUFFMAN_WORKSPACE = 5161;

// Format 1 (LZ77+Huffman): writes 161623 and 5161 and answers 0; any other
// format or a null output: -1.
int32_t XpressGetWorkspaceSize(uint32_t format, uint32_t* compressWorkspace, uint32_t* decompressWorkspace);

// Fills output (outputSize bytes) from LZ77+Huffman blocks of 65536 output
// bytes each. Answers 0 with *outputLen = outputSize, -3 for malformed or
// truncated input, -1 without a workspace.
int32_t XpressHuffmanDecompress(void* context, uint8_t* output, uint32_t outputSize, const uint8_t* input,
                                uint32_t inputSize, uint32_t* outputLen, void* workspace);

// Plain LZ77: format 1 writes 0 and 0; any other format: -1.
int32_t XpressPlainGetWorkspaceSize(uint32_t format, uint32_t* compressWorkspace, uint32_t* decompressWorkspace);

// Plain LZ77 into output until it is full: 0, or -3 (also for an input under 5 bytes).
int32_t XpressDecompress(void* context, uint8_t* output, uint32_t outputSize, const uint8_t* input,
                         uint32_t inputSize, uint32_t* outputLen);

} // namespace VORN
