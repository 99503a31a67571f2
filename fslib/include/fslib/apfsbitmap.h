// The APFS space manager's allocation state as the library's windowed
// bitmap of the whole container: one bit per block, set when used. Read-only.
#pragma once
#include <cstdint>
#include "fslib/wndbitmap.h"

namespace VORN::apfs {

class CApfsSuperBlock;

class CApfsBitmap final : public CWndBitmap {
public:
    explicit CApfsBitmap(api::IMemoryManager* mm) : CWndBitmap(mm) {}
    // Destroy (the base's) frees the window cache, the buffers and the object.
    static CApfsBitmap* Create(api::IMemoryManager* mm);

    // Reads the space manager the checkpoint map names and sets the bitmap up.
    api::status_t Load(CApfsSuperBlock* sb);
    // Bitmap bytes from byte offset: fully free chunks read as zeros and
    // fully used ones as 0xFF without a device read.
    api::status_t ReadBitmapBytes(uint64_t offset, uint32_t length, uint8_t* buffer);
    // The space manager's count of free blocks.
    uint64_t SpaceManagerFreeCount() const;

    ~CApfsBitmap() override;

private:
    // The chunk_info_t of chunk k (32 bytes in the chunk-info buffer).
    api::status_t GetChunkInfo(uint64_t k, const uint8_t** info);
    void FreeBuffers();
    // The chunk-info and bitmap block buffers, made at the first look-up.
    api::status_t AllocLookupBuffers();

    CApfsSuperBlock* m_superBlock = nullptr;
    uint8_t* m_spaceManager = nullptr;
    uint8_t* m_addressBlocks = nullptr;
    uint32_t m_addressBlockCount = 0;
    uint8_t* m_chunkInfo = nullptr;
    uint8_t* m_bitmapBlock = nullptr;
    uint32_t m_bufferBytes = 0; // of each one-block buffer
    uint64_t m_cachedCib = ~0ull;
    uint64_t m_bitmapAddress = ~0ull; // bitmap block in the buffer
    uint64_t m_chunkCount = 0;
    uint32_t m_chunksPerCib = 0;
    uint32_t m_cibsPerCab = 0;
    uint32_t m_cibCount = 0;
    uint32_t m_addrOffset = 0;
};

} // namespace VORN::apfs
