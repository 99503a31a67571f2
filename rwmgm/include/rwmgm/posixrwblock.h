// The block device over a disk or partition node of the operating system.
#pragma once
#include <cstdint>
#include "api/interface.h"
#include "api/log.h"
#include "api/memory.h"
#include "api/rwblock.h"

namespace api {
class IStringManager;
}

namespace rwmgm {

// Open flag: open the node read-only.
inline constexpr uint32_t OPEN_READONLY = 0x2;

// The open descriptor of a device (-1 when none).
struct UnixPrivateHandle {
    int fd;
};

class PosixRWBlock final : public api::IDeviceRWBlock, public api::CMemBased<PosixRWBlock> {
public:
    // Takes the memory manager, string manager and log (a reference is added)
    // from the registry; nothing is opened. Null without a memory manager.
    static PosixRWBlock* Create(api::IInterface* registry);

    PosixRWBlock(api::IMemoryManager* mm, api::IInterface* registry);
    PosixRWBlock(const PosixRWBlock&) = delete;
    PosixRWBlock& operator=(const PosixRWBlock&) = delete;

    // Opens a node by path. Its size and sector size come from the media
    // look-up; when that fails the open still succeeds with size 0 (every
    // transfer refused) and sector size 512.
    api::status_t Open(const char* path, uint32_t openFlags);
    // Opens the disk with the given number among the enumerated nodes.
    api::status_t OpenByNumber(uint32_t number, uint32_t openFlags);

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

    virtual ~PosixRWBlock();

private:
    // One enumerated node.
    struct DeviceRecord {
        DeviceRecord* next;
        char* path;          // resolved path
        uint32_t nameOffset; // position of its last path component
        int fd;
        uint64_t size;
        uint32_t driveNumber;
        uint32_t flags;
    };

    void EnumerateDevices();
    void AddCandidate(const char* path);
    bool IsListed(const char* path) const;
    void FreeDeviceList();

    api::IStringManager* m_strMgr = nullptr;
    api::ILog* m_log = nullptr;
    UnixPrivateHandle* m_handle = nullptr;
    bool m_readOnly = false;
    char* m_name = nullptr;
    uint64_t m_size = 0;
    uint32_t m_sectorSize = 512;
    uint32_t m_diskNumber = 0;
    api::RWBlockGeometry m_geometry{};
    DeviceRecord* m_devices = nullptr;
    uint32_t m_driveCount = 0;
};

} // namespace rwmgm
