// The block-device factory programs use: the device manager plus RAM disks
// ("devtype" "ram"), a copy-on-write protection layer (option 0x8, spilled to
// "swap_file") and the block cache in front of a device (option 0x4).
#pragma once
#include <cstdint>
#include "api/interface.h"
#include "api/log.h"
#include "api/memory.h"
#include "api/rwblock.h"
#include "core/arglist.h"
#include "rwmgm/rwmgm.h"

namespace cachemgm {
class ICacheManager;
}

namespace rwcontrol {

// Options of Open, Create and Wrap beyond the device's own open flags.
inline constexpr uint32_t OPTION_CACHE   = 0x4; // the block cache in front
inline constexpr uint32_t OPTION_PROTECT = 0x8; // writes go to a copy-on-write overlay

// Device type of Create for a RAM disk; its text is a connection string with
// "size_in_bytes" and optionally "swap_file".
inline constexpr uint32_t DEVTYPE_RAM = 6;

// The file-tree engine's device makers. The engine sits above this module,
// so the program hands them in once at start-up (tests hand in fakes);
// without them protection and RAM disks answer ERR_NOTSUPPORTED.
struct EngineDeviceMakers {
    // Copy-on-write overlay over device, spilling to tmp (may be null); it
    // does not release device.
    api::status_t (*createProtectedRWBlock)(api::IInterface* registry, api::IDeviceRWBlock* device,
                                            api::IDeviceRWBlock* tmp, api::IDeviceRWBlock** out);
    // Empty device of size bytes (512-byte sectors), spilling to swap (may be null).
    api::status_t (*createTmpRWBlock)(api::IInterface* registry, api::IDeviceRWBlock* swap, uint64_t size,
                                      api::IDeviceRWBlock** out);
};
// Installs the process-wide makers (copied); null removes them.
void SetEngineDeviceMakers(const EngineDeviceMakers* makers);

// One layer the control added, with what it owns: the layer itself, the
// device beneath when the control opened it, and the swap file device.
class CControlRwBlock : public api::CRWBlockA, public api::CMemBased<CControlRwBlock> {
public:
    CControlRwBlock(api::IMemoryManager* mm, api::IDeviceRWBlock* layer, api::ILog* log,
                    api::IDeviceRWBlock* lower, api::IDeviceRWBlock* swap);

    // Closes the layer, then the device beneath, then the swap device.
    api::status_t Close() override;
    // Releases the layer, the device beneath and the swap device, then itself.
    void Release() override;

    api::IDeviceRWBlock* GetLower() const { return m_lower; }
    api::IDeviceRWBlock* GetSwap() const { return m_swap; }

private:
    ~CControlRwBlock() override = default;
    friend class api::CMemBased<CControlRwBlock>;

    api::ILog* m_log;
    api::IDeviceRWBlock* m_lower;
    api::IDeviceRWBlock* m_swap;
};

class CRwControl final : public rwmgm::IRWBlockManager, public api::CMemBased<CRwControl> {
public:
    CRwControl(api::IMemoryManager* mm, rwmgm::IRWBlockManager* manager, uint32_t cacheBlockSize,
               uint64_t dataBlocks, uint64_t metadataBlocks);
    CRwControl(const CRwControl&) = delete;
    CRwControl& operator=(const CRwControl&) = delete;

    // Type 6 makes a RAM disk; other types are the manager's, wrapped as the
    // options ask, the new device owned by the stack.
    api::status_t Create(uint32_t type, uint32_t options, const char* text, api::IInterface* registry,
                         api::IDeviceRWBlock** out) override;
    // "devtype" "ram" makes a RAM disk; other types are the manager's, wrapped.
    api::status_t Open(uint32_t options, const char* connection, api::IInterface* registry,
                       api::IDeviceRWBlock** out) override;
    // Wraps a caller's device, which stays the caller's (also on failure).
    // The connection string may be null without option 0x8.
    api::status_t Wrap(uint32_t options, const char* connection, api::IInterface* registry,
                       api::IDeviceRWBlock* device, api::IDeviceRWBlock** out) override;
    api::status_t ConnectShare(const char* connection, api::IInterface* registry) override;
    // Releases the manager, then the cache manager, then the control.
    void Release() override;

    cachemgm::ICacheManager* GetCacheManager() const { return m_cache; }

private:
    ~CRwControl() = default;
    friend class api::CMemBased<CRwControl>;

    api::status_t WrapDevice(api::IInterface* registry, api::IDeviceRWBlock* device, bool owned, uint32_t options,
                             const char* connection, api::IDeviceRWBlock** out);
    api::status_t Protect(api::IInterface* registry, api::ILog* log, api::IDeviceRWBlock* device, bool owned,
                          const char* connection, api::IDeviceRWBlock** out);
    api::status_t AddCache(api::IInterface* registry, api::ILog* log, api::IDeviceRWBlock* device, bool owned,
                           api::IDeviceRWBlock** out);
    // The cached device over device; makes the shared cache manager first
    // when there is none.
    api::status_t MakeCachedDevice(api::IInterface* registry, api::IDeviceRWBlock* device,
                                   api::IDeviceRWBlock** out);
    void ReleaseCacheManager();
    api::status_t CreateRamDisk(api::IInterface* registry, core::IArgList* keys, api::IDeviceRWBlock** out);

    rwmgm::IRWBlockManager* m_manager;
    cachemgm::ICacheManager* m_cache = nullptr;
    uint32_t m_cacheBlockSize;
    uint64_t m_dataBlocks;
    uint64_t m_metadataBlocks;
};

// A new control over its own device manager, with the figures its cache
// manager will be made with on the first request for option 0x4.
api::status_t CreateRwControl(api::IInterface* registry, CRwControl** out, uint32_t cacheBlockSize,
                              uint64_t dataBlocks, uint64_t metadataBlocks);

} // namespace rwcontrol
