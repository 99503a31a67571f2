// Device views: one block device presented as another (shifted, half moved,
// made of two devices, read-only or of another size). A view lives on its
// builder's stack and owns nothing: its destructor never touches the devices
// it wraps; only Release (handed on from CRWBlockA) releases the inner one.
#pragma once
#include <cstdint>
#include "api/log.h"
#include "api/rwblock.h"

namespace ite {

// The inner device seen shifted by a number of sectors of at least 512 bytes.
class CShiftRWBlock : public api::CRWBlockA {
public:
    CShiftRWBlock(api::IDeviceRWBlock* inner, int64_t shiftSectors);

    uint32_t GetSectorSize() override { return m_inner ? m_sectorSize : 1; }
    uint64_t GetSize() override { return m_inner ? m_size : 1; }
    api::status_t Discard(const uint64_t* offset, const uint64_t* length, uint32_t flags) override;
    api::status_t ReadBytes(const uint64_t* offset, void* buffer, uint64_t length, uint32_t flags) override;
    api::status_t WriteBytes(const uint64_t* offset, const void* buffer, uint64_t length,
                             uint32_t flags) override;

    int64_t GetShiftBytes() const { return m_shiftBytes; }

private:
    // The inner offset, or false when it would lie before the device.
    bool Moved(const uint64_t* offset, uint64_t* out) const;

    int64_t m_shiftSectors;
    int64_t m_shiftBytes;
    uint32_t m_sectorSize;
    uint64_t m_size;
};

// A volume whose move by the shift has reached the split position: one side
// of the split is read where it was, the other where it went. Read-only.
class CSplitRWBlock : public api::CRWBlockA {
public:
    CSplitRWBlock(api::IDeviceRWBlock* inner, api::ILog* log, int64_t shiftSectors, int64_t splitBytes);

    bool IsReadOnly() override { return true; }
    api::status_t ReadBytes(const uint64_t* offset, void* buffer, uint64_t length, uint32_t flags) override;
    api::status_t WriteBytes(const uint64_t*, const void*, uint64_t, uint32_t) override {
        return api::ERR_NOTSUPPORTED;
    }

private:
    api::ILog* m_log;
    int64_t m_shiftSectors;
    uint32_t m_sectorSize;
    int64_t m_shiftBytes;
    int64_t m_split;
};

// The first device below its own size, the second device from there on,
// both at unmoved offsets.
class CCombRWBlock : public api::CRWBlockA {
public:
    CCombRWBlock(api::IDeviceRWBlock* first, api::ILog* log, api::IDeviceRWBlock* second);

    void SetReadOnly(bool readOnly) { m_readOnly = readOnly; }
    bool IsReadOnly() override;
    uint64_t GetSize() override;
    api::status_t ReadBytes(const uint64_t* offset, void* buffer, uint64_t length, uint32_t flags) override;
    api::status_t WriteBytes(const uint64_t* offset, const void* buffer, uint64_t length,
                             uint32_t flags) override;

private:
    api::ILog* m_log;
    api::IDeviceRWBlock* m_second;
    uint32_t m_sectorSize;
    uint64_t m_split;
    bool m_readOnly = false;
};

// The inner device reported read-only. Writes and discards are refused
// (ERR_WRITEPROTECTED): a view that says read-only must not change the
// device it shows.
class CRoRWBlock : public api::CRWBlockA {
public:
    explicit CRoRWBlock(api::IDeviceRWBlock* inner) : CRWBlockA(inner) {}
    bool IsReadOnly() override { return true; }
    api::status_t Discard(const uint64_t*, const uint64_t*, uint32_t) override;
    api::status_t WriteBytes(const uint64_t*, const void*, uint64_t, uint32_t) override;
};

// The inner device reported as sectorCount sectors; requests pass unchanged.
class CSizedRWBlock : public api::CRWBlockA {
public:
    CSizedRWBlock(api::IDeviceRWBlock* inner, uint64_t sectorCount) : CRWBlockA(inner), m_sectors(sectorCount) {}
    uint64_t GetSize() override;

private:
    uint64_t m_sectors;
};

} // namespace ite
