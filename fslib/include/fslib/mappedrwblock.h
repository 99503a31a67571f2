// A block device whose clusters are redirected through a run list of moved
// clusters, so a file system keeps working while a defragmenter moves data.
// Built in place inside its owner; the owner keeps the inner device and map.
#pragma once
#include <cstdint>
#include "api/rwblock.h"
#include "fslib/runlist.h"

namespace VORN {

template <class T>
class CMappedRWBlock;

template <>
class CMappedRWBlock<unsigned int> : public api::CRWBlockA {
public:
    CMappedRWBlock() : api::CRWBlockA(nullptr) {}
    ~CMappedRWBlock() override = default;

    void Init(api::IDeviceRWBlock* inner, CRunList* map, uint32_t clusterShift) {
        m_inner = inner;
        m_map = map;
        m_clusterShift = clusterShift;
    }

    api::status_t ReadBytes(const uint64_t* offset, void* buffer, uint64_t length, uint32_t flags) override {
        return Transfer(offset, buffer, length, flags, false);
    }
    api::status_t WriteBytes(const uint64_t* offset, const void* buffer, uint64_t length,
                             uint32_t flags) override {
        return Transfer(offset, const_cast<void*>(buffer), length, flags, true);
    }
    // The object belongs to its owner.
    void Release() override {}

private:
    api::status_t Transfer(const uint64_t* offset, void* buffer, uint64_t length, uint32_t flags, bool write);

    CRunList* m_map = nullptr;
    uint32_t m_clusterShift = 0;
};

} // namespace VORN
