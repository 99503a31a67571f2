// Building blocks shared by the disk object and the formats: extents (a
// region of a disk's sectors with its backing data), allocation tables read
// through a window of cached entries, and buffered byte-range streams.
#pragma once
#include <cstdint>
#include <new>
#include <utility>
#include "api/file.h"
#include "api/log.h"
#include "api/memory.h"
#include "diraduru/imfile.h"
#include "diraduru/imstatus.h"

namespace diraduru {

class ImDisk;

// Objects that live in memory of the manager they hold; Destroy frees them.
class ImBase {
public:
    ImBase(api::IMemoryManager* mm, api::ILog* log) : m_mm(mm), m_log(log) {}
    ImBase(const ImBase&) = delete;
    ImBase& operator=(const ImBase&) = delete;
    virtual ~ImBase() = default;

    // Runs the destructor and frees the object through its memory manager.
    void Destroy() {
        api::IMemoryManager* mm = m_mm;
        this->~ImBase();
        mm->Free(this);
    }
    // A new T(mm, args...) in memory of mm; null without memory.
    template <class T, class... A>
    static T* Make(api::IMemoryManager* mm, A&&... args) {
        if (!mm) return nullptr;
        void* p = mm->Alloc(sizeof(T), 0);
        return p ? ::new (p) T(mm, std::forward<A>(args)...) : nullptr;
    }

protected:
    api::IMemoryManager* m_mm;
    api::ILog* m_log;
};

// The extent write modes.
inline constexpr uint32_t IM_WRITE_RECORD = 0x1; // record newly allocated blocks in the table
inline constexpr uint32_t IM_WRITE_DATA = 0x2;   // write the data (and zero new blocks' other parts)
inline constexpr uint32_t IM_WRITE_ALL = 0x7;

class ImExtent : public ImBase {
public:
    ImExtent(api::IMemoryManager* mm, api::ILog* log, ImDisk* disk) : ImBase(mm, log), m_disk(disk) {}

    // Writes back pending state, closes the file when told, destroys the extent.
    virtual api::status_t Close(bool closeFile) = 0;                                          // 2
    virtual api::status_t ReadBytes(uint64_t offset, void* buffer, uint64_t length, uint64_t* done,
                                    uint32_t flags) = 0;                                      // 3
    virtual api::status_t WriteBytes(uint64_t offset, const void* buffer, uint64_t length, uint32_t mode,
                                     uint64_t* done, uint32_t flags) = 0;                     // 4
    // Sectors from that sector to the end of its run of equal state inside the
    // block; ERR_UNSUPPORTED when the extent is not sparse.
    virtual api::status_t GetAllocation(uint64_t block, uint32_t sectorInBlock, uint32_t* sectors,
                                        uint8_t* allocated) = 0;                              // 5
    virtual uint64_t GetSectorCount(uint64_t* leftoverBytes) = 0;                             // 6
    virtual uint32_t GetBlockSectors() = 0;                                                   // 7: 0 = not sparse
    virtual IMultiPartFile* GetFile() = 0;                                                    // 8
    virtual void Dump() = 0;                                                                  // 9

protected:
    // Closes the file when told (its status is answered), then destroys the extent.
    api::status_t CloseFileAndDestroy(api::IFile* file, bool closeFile);
    ImDisk* m_disk;
};

// A run of bytes at an offset in an image file.
class ImExtentFlat : public ImExtent {
public:
    ImExtentFlat(api::IMemoryManager* mm, api::ILog* log, ImDisk* disk) : ImExtent(mm, log, disk) {}

    // With zero set, first writes one sector of zeros at the data offset.
    api::status_t Init(IMultiPartFile* file, uint64_t dataOffset, uint64_t size, uint32_t sectorSize, bool zero);

    api::status_t Close(bool closeFile) override;
    api::status_t ReadBytes(uint64_t offset, void* buffer, uint64_t length, uint64_t* done, uint32_t flags) override;
    api::status_t WriteBytes(uint64_t offset, const void* buffer, uint64_t length, uint32_t mode, uint64_t* done,
                             uint32_t flags) override;
    api::status_t GetAllocation(uint64_t block, uint32_t sectorInBlock, uint32_t* sectors,
                                uint8_t* allocated) override;
    uint64_t GetSectorCount(uint64_t* leftoverBytes) override;
    uint32_t GetBlockSectors() override { return 0; }
    IMultiPartFile* GetFile() override { return m_file; }
    void Dump() override;

private:
    IMultiPartFile* m_file = nullptr;
    uint64_t m_dataOffset = 0;
    uint64_t m_size = 0;
    uint32_t m_sectorSize = 512;
};

// A table of fixed-size entries in a file, read through a window that
// starts at the entry asked for.
class ImBaseAllocTable : public ImBase {
public:
    ImBaseAllocTable(api::IMemoryManager* mm, api::ILog* log) : ImBase(mm, log) {}
    ~ImBaseAllocTable() override;

    virtual api::status_t Init(api::IFile* file, uint64_t baseOffset, uint32_t entrySize, uint64_t entryCount,
                               uint32_t windowEntries);                                       // 2
    virtual void SetBaseOffset(uint64_t offset);                                              // 3
    virtual api::status_t GetEntry(uint64_t index, void* entry);                              // 4
    virtual uint64_t GetBaseOffset() { return m_base; }                                       // 5
    virtual uint64_t GetEntryCount() { return m_count; }                                      // 6
    virtual api::status_t LoadWindow(uint64_t index);                                         // 7

    // Entries now held in the window.
    uint64_t WindowFirst() const { return m_windowFirst; }
    uint64_t WindowEntries() const { return m_windowFirst >= m_count ? 0 : m_windowHeld; }

protected:
    bool InWindow(uint64_t index) const {
        return m_windowFirst < m_count && index >= m_windowFirst && index - m_windowFirst < m_windowHeld;
    }
    api::IFile* m_file = nullptr;
    uint64_t m_base = 0;
    uint32_t m_entrySize = 0;
    uint64_t m_count = 0;
    uint64_t m_windowFirst = 0;
    uint32_t m_windowSize = 0;
    uint64_t m_windowHeld = 0;
    uint8_t* m_window = nullptr;
};

class ImAllocTable : public ImBaseAllocTable {
public:
    using ImBaseAllocTable::ImBaseAllocTable;
    // Writes the entry to the file at once and refreshes the cached copy.
    virtual api::status_t SetEntry(uint64_t index, const void* entry);                        // 8
};

class ImDWORDAllocTable : public ImAllocTable {
public:
    using ImAllocTable::ImAllocTable;
    static constexpr uint32_t WINDOW = 2048;
    // 4-byte entries, a window of 2048.
    virtual api::status_t Init32(api::IFile* file, uint64_t baseOffset, uint32_t entryCount);  // 9
};

// Sequential buffered reads or writes of a byte range of a file.
class ImFileStream : public ImBase {
public:
    ImFileStream(api::IMemoryManager* mm, api::ILog* log) : ImBase(mm, log) {}
    ~ImFileStream() override;

    api::status_t Init(api::IFile* file, uint64_t start, uint64_t length, uint32_t bufferSize);
    // ERR_IMAGE_END (untraced) after copying what the range held.
    api::status_t Read(void* destination, uint64_t length);
    api::status_t Fill();
    api::status_t Write(const void* source, uint64_t length);
    // Writes the bytes held at the position; the position stays.
    api::status_t Flush();

    uint64_t Position() const { return m_position; }
    uint64_t End() const { return m_end; }
    uint32_t Chunk() const { return m_chunk; }

private:
    api::IFile* m_file = nullptr;
    uint64_t m_start = 0;
    uint64_t m_position = 0;
    uint64_t m_end = 0;
    uint8_t* m_buffer = nullptr;
    uint32_t m_used = 0;
    uint32_t m_chunk = 0;
    bool m_loaded = false;
};

} // namespace diraduru
