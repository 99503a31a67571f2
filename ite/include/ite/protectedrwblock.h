// The copy-on-write overlay: every write lands in a saved-block list, every
// read sees the saved content over the inner device (or over zeros for a
// fresh overlay). The inner device is never written through the overlay; it
// changes only when the owner commits the list.
#pragma once
#include <cstdint>
#include "api/interface.h"
#include "api/log.h"
#include "api/memory.h"
#include "api/runlist.h"
#include "api/rwblock.h"
#include "ite/saveblist.h"

namespace ite {

class CProtectedRWBlock : public api::CRWBlockA, public api::CMemBased<CProtectedRWBlock> {
public:
    explicit CProtectedRWBlock(api::IMemoryManager* mm);
    ~CProtectedRWBlock() override;

    // A heap overlay (freed by Release) over inner, spilling to tmp (may be
    // null). limit: the list's memory limit without a temporary device (0:
    // 16 GiB). ERR_INVALIDARG for a null manager, device or out pointer or a
    // device of sector size 0; ERR_NOMEMORY when memory cannot be had.
    static api::status_t Create(api::IMemoryManager* mm, api::ILog* log, api::IDeviceRWBlock* inner,
                                api::IDeviceRWBlock* tmp, bool fresh, CProtectedRWBlock** out,
                                uint64_t limit = 0);
    // Sets up an overlay built in place (embedded in its owner).
    api::status_t Init(api::ILog* log, api::IDeviceRWBlock* inner, api::IDeviceRWBlock* tmp, bool fresh,
                       uint64_t limit = 0);

    bool IsReadOnly() override;
    uint32_t GetSectorSize() override;
    uint64_t GetSize() override;
    // Refused (ERR_NOTSUPPORTED): a discard could reach blocks that still
    // hold the only copy of data not yet committed, or the source beneath.
    api::status_t Discard(const uint64_t* offset, const uint64_t* length, uint32_t flags) override;
    api::status_t ReadBytes(const uint64_t* offset, void* buffer, uint64_t length, uint32_t flags) override;
    api::status_t WriteBytes(const uint64_t* offset, const void* buffer, uint64_t length,
                             uint32_t flags) override;
    api::status_t Flush() override;
    // RWIOCTL_SET_BADBLOCKS is the overlay's own; other codes go to the inner device.
    api::status_t IoControl(uint64_t code, const void* input, uint64_t inputSize, void* output,
                            uint64_t outputSize, uint64_t* returned) override;
    api::status_t Close() override;
    // Frees the overlay; the inner device is neither written nor released.
    void Release() override;

    void SetReadOnly(bool readOnly) { m_readOnly = readOnly; }
    SaveBListNew& GetList() { return m_list; }
    // Writes every saved block to the inner device through a staging buffer
    // of bufferBytes. The saved blocks stay and keep answering reads.
    api::status_t Commit(uint64_t bufferBytes, bool log = true) { return m_list.SaveBuffers(m_inner, bufferBytes, log); }

private:
    api::status_t ReadRange(uint64_t offset, void* buffer, uint64_t length, uint32_t flags);
    api::status_t ReadInner(uint64_t offset, uint8_t* buffer, uint64_t length, uint32_t flags);
    api::status_t SetBadBlocks(const void* input, uint64_t inputSize, uint64_t* returned);

    api::ILog* m_log = nullptr;
    bool m_fresh = false;
    uint32_t m_readOnly = 0;
    uint32_t m_innerSectorSize = 0;
    uint64_t m_innerSize = 0;
    uint32_t m_blockSize = 0;
    SaveBListNew m_list;
    api::RunList32 m_bad;
};

// The factories the block-device subsystem calls (registry: 0xFB05 log,
// 0xFB01 memory manager). A copy-on-write overlay over device, spilling to
// tmp, fresh flag clear.
api::status_t CreateProtectedRWBlock(api::IInterface* registry, api::IDeviceRWBlock* device,
                                     api::IDeviceRWBlock* tmp, api::IDeviceRWBlock** out);
// A RAM disk of size bytes in 512-byte sectors, spilling to swap beyond 32 MiB.
api::status_t CreateTmpRWBlock(api::IInterface* registry, api::IDeviceRWBlock* swap, uint64_t size,
                               api::IDeviceRWBlock** out);
// Hands the two factories to the block-device control layer.
void InstallEngineDeviceMakers();

} // namespace ite
