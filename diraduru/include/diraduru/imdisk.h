// The disk object every format derives from: a row of extents, an optional
// parent disk and the candidate paths where the parent may be found.
#pragma once
#include <cstdint>
#include "api/log.h"
#include "api/memory.h"
#include "diraduru/imagedisk.h"
#include "diraduru/imbase.h"
#include "diraduru/imfile.h"

namespace diraduru {

// Read flag: bring data in without a buffer.
inline constexpr uint32_t IM_READ_PREFETCH = 0x40000000;
// Write flag: write zeros over the range (no buffer).
inline constexpr uint32_t IM_WRITE_ZEROS = 0x80000000;
// Open flags beyond those of imagedisk.h.
inline constexpr uint32_t IM_OPEN_READWRITE = 0x8;   // cancels IM_OPEN_READONLY
inline constexpr uint32_t IM_OPEN_PARENT_KEEP = 0x10000;

// Callers use the public ImageDisk overrides, while each format supplies the pure virtuals such as
// OpenInternal, CreateInternal, CloseInternal and the dump calls. The remaining virtuals have
// defaults that a format overrides only where it differs. The extents, parent pointer and parent
// paths are kept here, so formats share one bookkeeping.
class ImDisk : public ImageDisk {
public:
    ImDisk(api::IMemoryManager* mm, const ImInterfaces* services);
    // A copy would hold the same extent array and path nodes as its source, and both objects would
    // then try to free them.
    ImDisk(const ImDisk&) = delete;
    ImDisk& operator=(const ImDisk&) = delete;

    // This must also work on a half-built object: TryFormat and CreateVirtualDisk call it after a
    // failed Open or Create and do not touch the pointer again.
    api::status_t Close() override;
    api::status_t Read(uint64_t offset, void* buffer, uint64_t length, uint64_t* transferred,
                       uint32_t flags) override;
    api::status_t Write(uint64_t offset, const void* buffer, uint64_t length, uint64_t* transferred,
                        uint32_t flags) override;
    void GetInfo(ImDiskInfo* info) override;
    void GetExtentInfo(uint32_t index, ImExtentInfo* info) override;
    void SetDeleteOnClose(bool flag) override;
    bool IsReadOnly() override;
    api::status_t Control(uint32_t code, const void* input, uint64_t inputSize, void* output, uint64_t outputSize,
                          uint64_t* returned) override;
    api::status_t GetAllocation(uint64_t firstSector, uint64_t count, uint32_t depth, uint64_t* runLength,
                                uint32_t* allocated) override;
    // Hands out the stored pointer as it is, with no reference taken; null means no parent is
    // attached.
    ImageDisk* GetParent() override { return m_parent; }
    // Only replaces the pointer and neither closes nor releases the previous parent. Passing null
    // detaches a parent that belongs to someone else, which CreateVirtualDisk does before it
    // closes a failed disk.
    void SetParent(ImageDisk* parent) override { m_parent = parent; }
    uint32_t GetParentPathCount() override;
    const char* GetParentPath(uint32_t n) override;
    api::status_t OpenParent(uint32_t flags, ImageDisk** parent, const char* password,
                             uint32_t passwordLength) override;
    api::status_t SetParentLink(const char* parentPath, ImageDisk* parent) override;
    uint32_t GetPartCount() override;
    const char* GetPartPath(uint32_t n) override;
    api::status_t GetPartInfo(uint32_t n, ImPartInfo* info) override;
    api::status_t LoadMetadata() override;
    api::status_t SaveMetadata() override;
    api::status_t Open(IMultiPartFile* file, uint32_t flags, const char* password, uint32_t passwordLength) override;
    api::status_t Create(const char* path, uint32_t flags, const char* password, uint32_t passwordLength,
                         ImageDisk* parent, const ImCreateParams* params) override;
    void DumpInfo() override;
    uint64_t GetTotalSectors() override;
    void GetUuid(uint8_t* uuid) override;
    api::status_t ControlInternal(uint32_t code, const void* input, uint64_t inputSize, void* output,
                                  uint64_t outputSize, uint64_t* returned) override;

    // Objects are built by placement new in memory from the memory manager, so a plain delete
    // would free them through the wrong allocator; use Destroy. The trailing numbers follow
    // declaration order, with the destructor taking two, so inserting or moving a virtual shifts
    // those after it.
    virtual ~ImDisk();                                                                        // 31, 32
    virtual api::status_t CloseInternal(bool opened) = 0;                                     // 33
    // ERR_UNSUPPORTED when the file is not of this format.
    virtual api::status_t OpenInternal(IMultiPartFile* file, uint32_t flags, const char* password,
                                       uint32_t passwordLength) = 0;                          // 34
    virtual api::status_t CreateInternal(const char* path, uint32_t flags, const char* password,
                                         uint32_t passwordLength, ImageDisk* parent, const char* parentPath,
                                         const ImCreateParams* params) = 0;                   // 35
    // The default reports success, so a format with nothing to bring up to date after a write can
    // leave it alone. The metadata hooks below follow the same pattern.
    virtual api::status_t UpdateAfterWrite() { return api::OK; }                              // 36
    virtual bool IsReadOnlyInternal() { return false; }                                       // 37
    virtual bool IsStreamLayout() { return false; }                                           // 38
    virtual api::status_t LoadMetadataInternal() { return api::OK; }                          // 39
    virtual api::status_t SaveMetadataInternal() { return api::OK; }                          // 40
    virtual uint32_t GetFileCount();                                                          // 41
    virtual IMultiPartFile* GetFile(uint32_t n);                                              // 42
    virtual api::status_t SetExtentCount(uint32_t n);                                         // 43
    virtual api::status_t SetSingleExtent(ImExtent* extent);                                  // 44
    // The extent holding the sector and its first sector; the count when beyond.
    virtual uint32_t FindExtent(uint64_t sector, uint64_t* extentFirst);                      // 45
    virtual void DumpHeader() = 0;                                                            // 46
    virtual void DumpExtent(uint32_t index) = 0;                                              // 47
    virtual api::status_t AddParentPath(const char* path);                                    // 48

    // Runs the destructor and frees the object through its memory manager.
    void Destroy();
    // May be null, because a disk can run without a log; test it before printing.
    api::ILog* Log() const { return m_services.log; }
    // Refers to the disk's own copy, so the reference is valid only as long as the disk is.
    const ImInterfaces& Services() const { return m_services; }
    api::IMemoryManager* MemoryManager() const { return m_mm; }
    uint32_t ExtentCount() const { return m_extentCount; }
    // The range check pairs with FindExtent, which answers the count for a sector beyond the end.
    // With 3 extents that answer is 3, and Extent(3) gives null instead of reading past the array.
    ImExtent* Extent(uint32_t i) const { return i < m_extentCount ? m_extents[i] : nullptr; }

protected:
    // Singly linked list of candidate parent paths, with m_parentPaths as its head and null as its
    // end.
    struct ParentPathNode {
        char* path;
        ParentPathNode* next;
    };
    api::status_t NewParentPathNode(const char* path, ParentPathNode** node);
    void FreeParentPathNode(ParentPathNode* node);
    // Closes every extent (and its file when told) and frees the array.
    api::status_t CloseExtents(bool closeFiles);

    // Needed until the very end, since the object's own memory goes back through it.
    api::IMemoryManager* m_mm;
    // Held by value because OpenVirtualDisk and CreateVirtualDisk pass a record that lives on
    // their stack; a stored pointer to it would dangle once they return.
    ImInterfaces m_services;
    // Array of m_extentCount pointers. The two fields must change together, as Extent() trusts the
    // count as its only bound.
    ImExtent** m_extents = nullptr;
    uint32_t m_extentCount = 0;
    ImageDisk* m_parent = nullptr;
    bool m_opened = false;
    ParentPathNode* m_parentPaths = nullptr;
    bool m_busy = false;
};

} // namespace diraduru
