// A virtual-disk image as a block device, the chain of the image and the
// parents it depends on, and the connection-string front end of the image
// library (image keys to open flags and creation parameters).
#pragma once
#include <cstdint>
#include "api/file.h"
#include "api/interface.h"
#include "api/log.h"
#include "api/memory.h"
#include "api/rwblock.h"
#include "core/arglist.h"
#include "diraduru/imagedisk.h"

namespace api {
class IStringManager;
}

namespace rwmgm {

// The image library's entry points: the library's own unless replaced (tests
// install a fake); with none installed every open and create answers
// ERR_UNSUPPORTED.
struct ImageLibrary {
    diraduru::OpenVirtualDiskFn openVirtualDisk;
    diraduru::CreateVirtualDiskFn createVirtualDisk;
};
// Installs the process-wide entry points (copied); null removes them.
void SetImageLibrary(const ImageLibrary* library);
// The library's own entry points, installed from the start.
const ImageLibrary& DefaultImageLibrary();

// The disks of one device, a differencing disk before its parent.
class IDiskChain {
public:
    // Closes every disk, each unlinked from its parent first, and frees the
    // chain; answers the first failure.
    virtual api::status_t Close() = 0;                                                        // 0
    virtual api::status_t AddTop(diraduru::ImageDisk* disk, api::IFileIo* fileIo) = 0;      // 1
    virtual api::status_t AddBase(diraduru::ImageDisk* disk, api::IFileIo* fileIo, uint32_t flags) = 0; // 2
    virtual api::status_t RemoveBase() = 0;                                                   // 3
    virtual api::status_t DetachBaseParent() = 0;                                             // 4
    virtual uint32_t GetCount() = 0;                                                          // 5
protected:
    ~IDiskChain() = default;
};

// An empty chain in memory of mm.
api::status_t CreateDiskChain(api::ILog* log, api::IMemoryManager* mm, IDiskChain** out);

// Opens (no create flag) or creates (open flag 0x1) one disk from a
// connection string with the image keys; for opening the text may also be a
// plain path. With a parent the created disk is its differencing child.
api::status_t OpenOrCreateVirtualDisk(api::IInterface* registry, const char* text, diraduru::ImageDisk* parent,
                                      uint32_t openFlags, diraduru::ImageDisk** out);

// The creation record and the format id the keys ask for.
api::status_t ParseCreateParams(api::IMemoryManager* mm, api::ILog* log, api::IStringManager* sm,
                                core::IArgList* keys, uint32_t* vendorId, diraduru::ImCreateParams* params,
                                bool sizeRequired);

// The format id of the "format" key (own block format when missing or unknown).
api::status_t GetVendorByFormat(api::ILog* log, api::IStringManager* sm, core::IArgList* keys,
                                uint32_t* vendorId);

// Writes every key of the list but "parent_container", "path" and "format",
// then "path" with the value of "parent_container", and a terminator; answers
// the length without the terminator. A null buffer only measures.
uint64_t BuildParentConnectionString(api::IDeviceRWBlock* device, core::IArgList* keys, char* buffer);

class ImageRWBlock : public api::IDeviceRWBlock, public api::CMemBased<ImageRWBlock> {
public:
    // Built in memory of the registry's memory manager; null without one.
    static ImageRWBlock* Create(api::IInterface* registry);

    ImageRWBlock(api::IMemoryManager* mm, api::IInterface* registry);
    ImageRWBlock(const ImageRWBlock&) = delete;
    ImageRWBlock& operator=(const ImageRWBlock&) = delete;

    // Opens or creates the image (and its parents) once.
    api::status_t Init(api::IInterface* registry, const char* connection, uint32_t openFlags);

    diraduru::ImageDisk* GetDisk() const { return m_disk; }
    IDiskChain* GetChain() const { return m_chain; }

    bool IsReadOnly() override;
    uint32_t GetSectorSize() override;
    uint64_t GetSize() override;
    api::status_t Discard(const uint64_t* offset, const uint64_t* length, uint32_t flags) override;
    api::status_t ReadBytes(const uint64_t* offset, void* buffer, uint64_t length, uint32_t flags) override;
    api::status_t WriteBytes(const uint64_t* offset, const void* buffer, uint64_t length,
                             uint32_t flags) override;
    api::status_t Flush() override;
    api::status_t IoControl(uint64_t code, const void* input, uint64_t inputSize, void* output,
                            uint64_t outputSize, uint64_t* returned) override;
    api::status_t Close() override;
    void Release() override;

    virtual ~ImageRWBlock();

private:
    api::ILog* m_log = nullptr;
    api::IStringManager* m_strMgr = nullptr;
    bool m_readOnly = false;
    uint64_t m_size = 0;
    uint32_t m_sectorSize = 512;
    diraduru::ImageDisk* m_disk = nullptr;
    diraduru::ImDiskInfo m_info{};
    IDiskChain* m_chain = nullptr;
    uint32_t m_diskNumber = 0;
};

} // namespace rwmgm
