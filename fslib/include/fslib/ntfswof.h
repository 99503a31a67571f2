// The read state of a file compressed by the Windows overlay filter: a window
// of the chunk-offset table of its "WofCompressedData" stream, one cached
// chunk and the decoder workspace, kept by the file record.
#pragma once
#include <cstdint>
#include "api/memory.h"

namespace VORN {

struct NtfsWofState {
    uint64_t cachedChunk;  // all ones: none
    uint64_t windowFirst;  // all ones: the window is empty
    uint64_t windowLast;
    uint64_t lastChunk;
    uint64_t tableBytes;
    uint8_t* workspace;
    uint8_t* compressed;   // chunk-size bytes
    uint8_t* chunk;        // chunk-size bytes
    uint8_t* window;
    uint64_t windowCapacity;
    uint32_t algorithm;    // 0 Xpress 4K, 1 LZX 32K, 2 Xpress 8K, 3 Xpress 16K
    uint8_t widthShift;    // 2: 4-byte entries, 3: 8-byte entries
    uint32_t chunkShift;
    uint32_t chunkSize;
};

void FreeWofState(api::IMemoryManager* mm, NtfsWofState* state);

} // namespace VORN
