// Stand-ins for the engine's two device makers: an in-memory copy-on-write
// overlay and an in-memory RAM disk, both copying what they keep to their
// spill device when one is given. A count of live objects shows leaks.
#pragma once
#include <gtest/gtest.h>
#include <cstring>
#include <vector>
#include "api/rwblock.h"
#include "rwcontrol/rwcontrol.h"

namespace fakeeng {

// Raised by the Overlay constructor and lowered by its Release. Both makers build an Overlay, so
// the count covers protection layers and RAM disks alike.
inline int g_live = 0;
// Any value but OK makes CreateProtected fail with it, which lets a test reach the clean-up that
// follows a refusing engine.
inline api::status_t g_protectAnswer = api::OK;
// Holds a copy of each bad-block list an overlay received, so a test can see that the request
// stopped there.
inline std::vector<std::vector<uint8_t>> g_badBlockCalls;

// Bytes written are kept in memory (and copied to the spill device); reads
// see them over the device's own data.
class Overlay final : public api::CRWBlockA {
public:
    // A null device makes this a RAM disk. Both vectors start out zeroed, so no byte counts as
    // kept until it is written. The size is fixed here for the life of the object.
    Overlay(api::IDeviceRWBlock* device, api::IDeviceRWBlock* spill, uint64_t size)
        : CRWBlockA(device), m_spill(spill), m_data(size), m_kept(size) {
        ++g_live;
    }
    bool IsReadOnly() override { return false; }
    uint32_t GetSectorSize() override { return m_inner ? m_inner->GetSectorSize() : 512; }
    uint64_t GetSize() override { return m_data.size(); }
    // Fills the buffer from the device beneath, or with zeros for a RAM disk, then lays the kept
    // bytes over it. After a write of 3 bytes at 10, a read of 5 bytes at 9 takes bytes 10 to 12
    // from m_data, and 9 and 13 from below.
    api::status_t ReadBytes(const uint64_t* offset, void* buffer, uint64_t length, uint32_t flags) override {
        // Answered before the buffer check, so a prefetch may come without a buffer.
        if (flags & api::RW_FLAG_PREFETCH) return api::OK;
        if (!buffer || *offset + length > m_data.size()) return api::ERR_INVALIDARG;
        if (m_inner) {
            const api::status_t st = m_inner->ReadBytes(offset, buffer, length, flags);
            if (st != api::OK) return st;
        } else {
            std::memset(buffer, 0, length);
        }
        for (uint64_t i = 0; i < length; ++i)
            if (m_kept[*offset + i]) static_cast<uint8_t*>(buffer)[i] = m_data[*offset + i];
        return api::OK;
    }
    // Changes m_data and the spill device but never m_inner, which is what the protection tests
    // rely on. With the zero flag the buffer is not read and may be null.
    api::status_t WriteBytes(const uint64_t* offset, const void* buffer, uint64_t length, uint32_t flags) override {
        if (*offset + length > m_data.size()) return api::ERR_INVALIDARG;
        const bool zero = (flags & api::RW_FLAG_ZERO) != 0;
        if (!buffer && !zero) return api::ERR_INVALIDARG;
        for (uint64_t i = 0; i < length; ++i) {
            m_data[*offset + i] = zero ? 0 : static_cast<const uint8_t*>(buffer)[i];
            m_kept[*offset + i] = true;
        }
        // Spilled bytes keep their offset: a first write of 1000 bytes at 3000 to an empty file
        // leaves 4000 bytes, the first 3000 of them zero.
        if (m_spill) return m_spill->WriteBytes(offset, buffer, length, flags);
        return api::OK;
    }
    api::status_t Flush() override { return api::OK; }
    api::status_t IoControl(uint64_t code, const void* input, uint64_t inputSize, void* output, uint64_t outputSize,
                            uint64_t* returned) override {
        // Kept here and not passed down, unlike other codes, which go to the device beneath when
        // there is one.
        if (code == api::RWIOCTL_SET_BADBLOCKS) {
            if (!input || inputSize < api::BADBLOCK_LIST_MIN_SIZE) return api::ERR_INVALIDARG;
            const auto* p = static_cast<const uint8_t*>(input);
            g_badBlockCalls.emplace_back(p, p + inputSize);
            if (returned) *returned = 0;
            return api::OK;
        }
        // With no device to ask, a RAM disk says it is not cached and supports no other code.
        if (!m_inner) {
            if (code == api::RWIOCTL_IS_CACHED && output && outputSize) {
                *static_cast<uint8_t*>(output) = 0;
                return api::OK;
            }
            return api::ERR_NOTSUPPORTED;
        }
        return m_inner->IoControl(code, input, inputSize, output, outputSize, returned);
    }
    api::status_t Close() override { return api::OK; }
    // Frees what it kept and itself; the device beneath stays.
    void Release() override {
        m_inner = nullptr;
        // Pairs with the count in the constructor; delete below matches the plain new in the two
        // makers.
        --g_live;
        delete this;
    }

private:
    ~Overlay() override = default;
    api::IDeviceRWBlock* m_spill;
    std::vector<uint8_t> m_data;
    std::vector<bool> m_kept;
};

// The overlay takes its size from the device once, at creation. Neither device nor tmp becomes its
// property.
inline api::status_t CreateProtected(api::IInterface* registry, api::IDeviceRWBlock* device,
                                     api::IDeviceRWBlock* tmp, api::IDeviceRWBlock** out) {
    if (!registry || !device || !out) return api::ERR_INVALIDARG;
    if (g_protectAnswer != api::OK) return g_protectAnswer;
    *out = new Overlay(device, tmp, device->GetSize());
    return api::OK;
}

// The null device is what turns the overlay into a RAM disk that reads as zeros until written.
inline api::status_t CreateTmp(api::IInterface* registry, api::IDeviceRWBlock* swap, uint64_t size,
                               api::IDeviceRWBlock** out) {
    if (!registry || !out) return api::ERR_INVALIDARG;
    *out = new Overlay(nullptr, swap, size);
    return api::OK;
}

// Installs the makers for the life of the object.
struct Installed {
    // The answer and the recorded calls are globals that outlive a test, so they are reset here to
    // keep one test from influencing the next.
    Installed() {
        static const rwcontrol::EngineDeviceMakers makers{&CreateProtected, &CreateTmp};
        rwcontrol::SetEngineDeviceMakers(&makers);
        g_protectAnswer = api::OK;
        g_badBlockCalls.clear();
    }
    // Declare this object ahead of the job and devices in a test, so that it is destroyed after
    // them and counts what is really left. Resetting the count keeps one leak from failing later
    // tests as well.
    ~Installed() {
        rwcontrol::SetEngineDeviceMakers(nullptr);
        EXPECT_EQ(g_live, 0) << "engine devices left";
        g_live = 0;
    }
};

// A caller's device over memory that counts closes and releases.
class CallerDevice final : public api::IDeviceRWBlock {
public:
    // The second argument is the byte this device gives back when asked whether it is cached.
    explicit CallerDevice(uint64_t size, uint8_t cachedAnswer = 0) : data(size), m_cached(cachedAnswer) {}
    bool IsReadOnly() override { return false; }
    uint32_t GetSectorSize() override { return 512; }
    uint64_t GetSize() override { return data.size(); }
    api::status_t Discard(const uint64_t*, const uint64_t*, uint32_t) override { return api::OK; }
    api::status_t ReadBytes(const uint64_t* offset, void* buffer, uint64_t length, uint32_t flags) override {
        if (flags & api::RW_FLAG_PREFETCH) return api::OK;
        if (!buffer || *offset + length > data.size()) return api::ERR_INVALIDARG;
        std::memcpy(buffer, data.data() + *offset, length);
        return api::OK;
    }
    api::status_t WriteBytes(const uint64_t* offset, const void* buffer, uint64_t length, uint32_t flags) override {
        if (*offset + length > data.size()) return api::ERR_INVALIDARG;
        if (flags & api::RW_FLAG_ZERO) std::memset(data.data() + *offset, 0, length);
        else if (buffer) std::memcpy(data.data() + *offset, buffer, length);
        else return api::ERR_INVALIDARG;
        return api::OK;
    }
    api::status_t Flush() override { return api::OK; }
    // Knows a single code, and reports one byte returned if the caller asks for the count.
    api::status_t IoControl(uint64_t code, const void*, uint64_t, void* output, uint64_t outputSize,
                            uint64_t* returned) override {
        if (code != api::RWIOCTL_IS_CACHED) return api::ERR_NOTSUPPORTED;
        if (!output || !outputSize) return api::ERR_INVALIDARG;
        *static_cast<uint8_t*>(output) = m_cached;
        if (returned) *returned = 1;
        return api::OK;
    }
    api::status_t Close() override {
        ++closes;
        return api::OK;
    }
    // Just counts, because the object lives on the test's stack; an unwanted release shows up as a
    // number instead of ending its life.
    void Release() override { ++releases; }

    std::vector<uint8_t> data;
    int closes = 0;
    int releases = 0;

private:
    uint8_t m_cached;
};

} // namespace fakeeng
