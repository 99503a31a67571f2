// Sector bitmaps of differencing VHDX disks: one bit per virtual sector,
// set when the sector is stored in this file, kept in 1 MiB blocks that the
// BAT places and that are allocated on first change.
#pragma once
#include <cstdint>
#include "api/file.h"
#include "diraduru/imbase.h"
#include "vhdx/vhdxalloc.h"
#include "vhdx/vhdxbat.h"

namespace diraduru::VHDX {

// Bits per sector bitmap block (1 MiB).
inline constexpr uint64_t SECTOR_BITMAP_BITS = 1ull << 23;

class IBitmap : public ImBase {
public:
    using ImBase::ImBase;
    virtual api::status_t GetBit(uint64_t bit, bool* value) = 0;
    // The run of clear (zeros) or set bits from first, at most count.
    virtual api::status_t CountRun(uint64_t first, uint64_t count, bool zeros, uint64_t* run) = 0;
    virtual api::status_t SetRange(uint64_t first, uint64_t count, bool value) = 0;
    virtual uint64_t GetBitCount() = 0;
    virtual api::status_t Flush() = 0;
};

// A bitmap stored in a file, seen through a window; bits least significant
// first. A dirty window is written before another one is read.
class BitmapProxy : public IBitmap {
public:
    using IBitmap::IBitmap;
    ~BitmapProxy() override;

    api::status_t Attach(api::IFile* file, uint64_t baseOffset, uint64_t size, uint32_t windowSize);
    api::status_t GetBit(uint64_t bit, bool* value) override;
    api::status_t CountRun(uint64_t first, uint64_t count, bool zeros, uint64_t* run) override;
    api::status_t SetRange(uint64_t first, uint64_t count, bool value) override;
    uint64_t GetBitCount() override { return m_size * 8; }
    api::status_t Flush() override;

    uint64_t WindowFirst() const { return m_loaded ? m_first : ~0ull; }

private:
    // The window holding byte b; it never runs past the bitmap's end.
    api::status_t LoadWindow(uint64_t b);

    api::IFile* m_pfile = nullptr;
    uint64_t m_base = 0;
    uint64_t m_size = 0;
    uint8_t* m_window = nullptr;
    uint32_t m_windowSize = 0;
    uint64_t m_first = 0;
    bool m_loaded = false;
    bool m_dirty = false;
};

// One sector bitmap block bound to its BAT entry. A block that is not
// present reads as all clear; changing any bit of it allocates it first.
class SectorBitmap : public BitmapProxy {
public:
    using BitmapProxy::BitmapProxy;

    api::status_t Init(api::IFile* file, VhdxBat* bat, IAllocater* allocator, uint64_t block);
    api::status_t Bind(uint64_t block, bool force);
    api::status_t AllocateBlock();
    api::status_t GetBit(uint64_t bit, bool* value) override;
    api::status_t CountRun(uint64_t first, uint64_t count, bool zeros, uint64_t* run) override;
    api::status_t SetRange(uint64_t first, uint64_t count, bool value) override;

    uint32_t State() const { return m_state; }

private:
    api::IFile* m_file = nullptr;
    VhdxBat* m_bat = nullptr;
    IAllocater* m_alloc = nullptr;
    uint32_t m_state = 0;
    uint64_t m_block = ~0ull;
};

// The whole disk's sector bitmap as one bit array over every block.
class ConcatenatedSectorBitmap : public IBitmap {
public:
    ConcatenatedSectorBitmap(api::IMemoryManager* mm, api::ILog* log) : IBitmap(mm, log), m_bitmap(mm, log) {}
    ~ConcatenatedSectorBitmap() override;

    api::status_t Init(VhdxBat* bat, api::IFile* file, IAllocater* allocator, uint64_t bitCount);
    api::status_t GetBit(uint64_t bit, bool* value) override;
    api::status_t CountRun(uint64_t first, uint64_t count, bool zeros, uint64_t* run) override;
    api::status_t SetRange(uint64_t first, uint64_t count, bool value) override;
    uint64_t GetBitCount() override { return m_bits; }
    api::status_t Flush() override;

private:
    SectorBitmap m_bitmap;
    uint64_t m_bits = 0;
    bool m_ready = false;
};

} // namespace diraduru::VHDX
