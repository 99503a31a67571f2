// The block-device manager: block devices opened and created from connection
// strings ("devtype" file, container, disk or device), and the network share
// a connection string names.
#pragma once
#include <cstdint>
#include "api/interface.h"
#include "api/memory.h"
#include "api/rwblock.h"

namespace rwmgm {

// Open flags handed to the device that is built.
inline constexpr uint32_t OPEN_CREATE = 0x1; // create the medium (files and images only)
// OPEN_READONLY (0x2) is in posixrwblock.h.

// Device types of IRWBlockManager::Create.
inline constexpr uint32_t DEVTYPE_FILE      = 1; // text: the file's path
inline constexpr uint32_t DEVTYPE_CONTAINER = 2; // text: a connection string with the image keys
inline constexpr uint32_t DEVTYPE_DEVICE    = 3; // text: the device node's path
inline constexpr uint32_t DEVTYPE_DISK      = 4; // text: the disk number in decimal

class IRWBlockManager {
public:
    virtual api::status_t Create(uint32_t type, uint32_t flags, const char* text, api::IInterface* registry,
                                 api::IDeviceRWBlock** out) = 0;                             // 0
    virtual api::status_t Open(uint32_t flags, const char* connection, api::IInterface* registry,
                               api::IDeviceRWBlock** out) = 0;                               // 1
    virtual api::status_t Wrap(uint32_t options, const char* connection, api::IInterface* registry,
                               api::IDeviceRWBlock* device, api::IDeviceRWBlock** out) = 0;  // 2
    virtual api::status_t ConnectShare(const char* connection, api::IInterface* registry) = 0; // 3
    // Removes a share connection marked for removal, then frees the manager.
    virtual void Release() = 0;                                                               // 4
protected:
    ~IRWBlockManager() = default;
};

// Takes the memory manager, the log and the string manager from the registry
// (no reference taken) and makes a manager in memory of the memory manager.
api::status_t CreateRWBlockManager(api::IInterface* registry, IRWBlockManager** out);

// A copy of a connection string fit for the log: the values of "password",
// "uncpassword", "encrypt_key" and "encrypt_iv" are replaced by "***".
// Freed when the object goes; Get() never answers the unmasked text.
class CMaskedConnection {
public:
    CMaskedConnection(api::IMemoryManager* mm, const char* connection);
    ~CMaskedConnection();
    CMaskedConnection(const CMaskedConnection&) = delete;
    CMaskedConnection& operator=(const CMaskedConnection&) = delete;
    const char* Get() const { return m_text; }

private:
    api::IMemoryManager* m_mm;
    char* m_owned = nullptr;
    const char* m_text;
};

} // namespace rwmgm
