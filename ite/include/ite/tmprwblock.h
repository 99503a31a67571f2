// The RAM disk: an overlay over a device that holds nothing, spilling to the
// caller's swap device.
#pragma once
#include <cstdint>
#include "api/memory.h"
#include "api/rwblock.h"
#include "ite/protectedrwblock.h"

namespace ite {

// A device of a given size that reads zeros and forgets what is written.
// It lives inside its owner: Release and the destructors free nothing.
class CNullRWBlock : public api::IDeviceRWBlock {
public:
    CNullRWBlock(api::IMemoryManager*, uint64_t size) : m_size(size) {}
    virtual ~CNullRWBlock() = default;

    bool IsReadOnly() override { return false; }
    uint32_t GetSectorSize() override { return m_sectorSize; }
    uint64_t GetSize() override { return m_size; }
    api::status_t Discard(const uint64_t*, const uint64_t*, uint32_t) override { return api::OK; }
    api::status_t ReadBytes(const uint64_t* offset, void* buffer, uint64_t length, uint32_t flags) override;
    api::status_t WriteBytes(const uint64_t*, const void*, uint64_t, uint32_t) override { return api::OK; }
    api::status_t Flush() override { return api::OK; }
    api::status_t IoControl(uint64_t, const void*, uint64_t, void*, uint64_t, uint64_t*) override { return api::OK; }
    api::status_t Close() override { return Flush(); }
    void Release() override {}

    // Sector-based access.
    virtual api::status_t ReadSectors(uint64_t first, void* buffer, uint64_t count);
    virtual api::status_t WriteSectors(uint64_t, const void*, uint64_t) { return api::OK; }
    virtual api::status_t DiscardSectors(uint64_t, uint64_t) { return api::OK; }
    virtual uint32_t GetSectorBytes() { return m_sectorSize; }
    virtual void SetSectorBytes(uint32_t size) { m_sectorSize = size; }
    virtual api::status_t FlushSectors() { return api::OK; }
    virtual api::status_t CloseSectors() { return api::OK; }

private:
    uint64_t m_size;
    uint32_t m_sectorSize = 512;
};

class CTmpRWBlock : public api::CRWBlockA, public api::CMemBased<CTmpRWBlock> {
public:
    static constexpr uint64_t GEOMETRY_CYLINDER_BYTES = 8225280; // 255 x 63 x 512
    CTmpRWBlock(api::IMemoryManager* mm, uint64_t size);
    ~CTmpRWBlock() override = default;

    api::status_t Init(api::IDeviceRWBlock* swap, api::ILog* log);

    uint64_t GetSize() override { return m_size; }
    // RWIOCTL_IS_CACHED (one byte 0) and RWIOCTL_GET_GEOMETRY; nothing else.
    api::status_t IoControl(uint64_t code, const void* input, uint64_t inputSize, void* output,
                            uint64_t outputSize, uint64_t* returned) override;
    void Release() override { Delete(this); }

private:
    uint64_t m_size;
    api::ILog* m_log = nullptr;
    CNullRWBlock m_null;
    CProtectedRWBlock m_overlay;
};

} // namespace ite
