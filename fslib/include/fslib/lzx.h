// LZX decoding of independently compressed chunks (the WIM and per-file
// system-compression variant: no cabinet framing, E8 translation size
// 12000000, chunks of at most the window size). No allocation: the state lives
// in a caller-allocated workspace.
#pragma once
#include <cstdint>

namespace VORN {

inline constexpr uint32_t LZX_WORKSPACE_SIZE = 11119;

// Writes 0 (no compressor) and LZX_WORKSPACE_SIZE; answers 0.
int32_t LzxGetWorkspaceSize(uint32_t* compressWorkspace, uint32_t* decompressWorkspace);

// Sets the workspace up for a window of 2^windowBits bytes (15 to 21); -1 otherwise.
int32_t LzxInit(void* context, void* workspace, uint32_t windowBits);

// Decompresses one chunk of exactly outputSize bytes. Answers 0 with
// *outputLen = outputSize, or -1 for malformed data (the output partly written).
int32_t LzxDecompress(void* context, uint8_t* output, uint32_t outputSize, const uint8_t* input,
                      uint32_t inputSize, uint32_t* outputLen, void* workspace);

} // namespace VORN
