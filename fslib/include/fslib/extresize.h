// Online grow of an ext volume: the grow driver (CExtResizer) and the
// holder of the volume's whole block bitmap over the new size
// (CExtGrowBitmapHolder), through which the new groups' metadata are
// placed and every group's free count is recounted. Everything changes in
// the superblock object's memory and block cache and reaches the disk at
// the volume's next Flush.
#pragma once
#include <cstdint>
#include "fslib/extbitmap.h"

namespace VORN::ExtFS2 {

class CExtSuperBlock;

// The grow bitmap: bit b is block s_first_data_block + b, one fragment per
// group. The operations take block numbers.
class CExtGrowBitmapHolder {
public:
    explicit CExtGrowBitmapHolder(api::IMemoryManager* mm) : m_memMgr(mm) {}
    ~CExtGrowBitmapHolder() { Release(); }
    CExtGrowBitmapHolder(const CExtGrowBitmapHolder&) = delete;
    CExtGrowBitmapHolder& operator=(const CExtGrowBitmapHolder&) = delete;

    // Reads every group's bitmap of the volume as it stands (newBlocks is
    // the total it grows to) and frees the old last group's blocks past the
    // old end.
    api::status_t Init(CExtSuperBlock* sb, uint64_t newBlocks, uint32_t blocksPerGroup);
    void MarkUsed(uint64_t block, uint64_t count);
    void MarkFree(uint64_t block, uint64_t count);
    // ERR_NOMEMORY once a change could not be made for want of memory.
    api::status_t Status() const { return m_bitmap && m_bitmap->OutOfMemory() ? api::ERR_NOMEMORY : api::OK; }
    // Length found; *start its first block. limit: an end bit index (exclusive).
    uint64_t FindFree(uint64_t count, uint64_t startBlock, const uint64_t* limit, uint32_t flags, uint64_t* start);
    // A run of exactly count blocks, marked used; ERR_FS_NOCLUSTERS when there is none.
    api::status_t AllocateRun(uint64_t count, uint64_t startBlock, const uint64_t* limit, uint64_t* start);
    api::status_t GetBits(void* buffer, uint64_t byteOffset, uint64_t byteCount);
    uint64_t GetFreeCount(uint64_t* used = nullptr);
    bool IsDirty() const { return m_bitmap && m_bitmap->IsDirty(); }
    // Puts the changed group bitmaps into the block cache (when dirty).
    api::status_t Flush();
    // Frees the bitmap (its memory only).
    void Release();

    CExtSpBitmap* Bitmap() const { return m_bitmap; }

    static api::status_t ReadGroupBitmap(void* context, uint64_t* byteOffset, uint32_t byteCount, void* buffer);
    static api::status_t WriteGroupBitmap(void* context, uint64_t* byteOffset, uint32_t byteCount, void* buffer);

private:
    api::ILog* Log() const;

    api::IMemoryManager* m_memMgr;
    CExtSuperBlock* m_superBlock = nullptr;
    CExtSpBitmap* m_bitmap = nullptr;
    BitmapIo m_io = {&ReadGroupBitmap, &WriteGroupBitmap};
    uint32_t m_blocksPerGroup = 0;
};

// The grow driver, made on the stack by the grow control code.
class CExtResizer {
public:
    explicit CExtResizer(api::IMemoryManager* mm) : m_memMgr(mm) {}

    // Grows to newBlocks; the same size answers 0, a smaller one ERR_NOTSUPPORTED.
    api::status_t ResizeTo(CExtSuperBlock* sb, uint64_t newBlocks);
    // Shrinking is not done here: ERR_NOTSUPPORTED below the current size,
    // 0 when equal, ERR_INVALIDARG above.
    api::status_t ShrinkTo(uint64_t newBlocks);
    api::status_t GrowTo(uint64_t newBlocks);

private:
    api::IMemoryManager* m_memMgr;
    CExtSuperBlock* m_superBlock = nullptr;
};

} // namespace VORN::ExtFS2
