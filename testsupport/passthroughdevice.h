// A block device that passes every request to another one (not owned); tests
// derive from it and override the requests they watch or fail.
#pragma once
#include "api/rwblock.h"

namespace testsupport {

class PassThroughDevice : public api::IDeviceRWBlock {
public:
    explicit PassThroughDevice(api::IDeviceRWBlock* inner) : m_inner(inner) {}
    bool IsReadOnly() override { return m_inner->IsReadOnly(); }
    uint32_t GetSectorSize() override { return m_inner->GetSectorSize(); }
    uint64_t GetSize() override { return m_inner->GetSize(); }
    api::status_t Discard(const uint64_t* offset, const uint64_t* length, uint32_t flags) override {
        return m_inner->Discard(offset, length, flags);
    }
    api::status_t ReadBytes(const uint64_t* offset, void* buffer, uint64_t length, uint32_t flags) override {
        return m_inner->ReadBytes(offset, buffer, length, flags);
    }
    api::status_t WriteBytes(const uint64_t* offset, const void* buffer, uint64_t length, uint32_t flags) override {
        return m_inner->WriteBytes(offset, buffer, length, flags);
    }
    api::status_t Flush() override { return m_inner->Flush(); }
    api::status_t IoControl(uint64_t code, const void* in, uint64_t inLength, void* out, uint64_t outLength,
                            uint64_t* done) override {
        return m_inner->IoControl(code, in, inLength, out, outLength, done);
    }
    api::status_t Close() override { return api::OK; }
    void Release() override {}

protected:
    api::IDeviceRWBlock* m_inner;
};

// A read-only view of another device: reads pass (tests override them to
// limit or fail them), everything that would change the device is refused.
class ReadOnlyView : public PassThroughDevice {
public:
    using PassThroughDevice::PassThroughDevice;
    bool IsReadOnly() override { return true; }
    api::status_t Discard(const uint64_t*, const uint64_t*, uint32_t) override { return api::ERR_NOTSUPPORTED; }
    api::status_t WriteBytes(const uint64_t*, const void*, uint64_t, uint32_t) override { return api::ERR_WRITEPROTECTED; }
    api::status_t Flush() override { return api::OK; }
    api::status_t IoControl(uint64_t, const void*, uint64_t, void*, uint64_t, uint64_t*) override {
        return api::ERR_NOTSUPPORTED;
    }
};

} // namespace testsupport
