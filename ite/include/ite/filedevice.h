// One file of a tree as a read-only block device: its bytes come from the
// tree's resident data, from the dedup store through the file's block
// records, from its clusters on the tree's device, or (compressed or without
// runs) through the volume by its path.
#pragma once
#include <cstdint>
#include "api/dedupstore.h"
#include "api/memory.h"
#include "api/rwblock.h"
#include "ite/records.h"

namespace ite {

class UFileTree;

class ITEFileRWBlock : public api::IDeviceRWBlock, public api::CMemBased<ITEFileRWBlock> {
public:
    ITEFileRWBlock(api::IMemoryManager* mm, UFileTree* tree, LinkName* name);
    virtual ~ITEFileRWBlock();

    bool IsReadOnly() override { return true; }
    uint32_t GetSectorSize() override { return m_sectorSize; }
    uint64_t GetSize() override { return m_size; }
    api::status_t Discard(const uint64_t*, const uint64_t*, uint32_t) override { return api::ERR_NOTSUPPORTED; }
    api::status_t ReadBytes(const uint64_t*, void*, uint64_t, uint32_t) override { return api::ERR_NOTSUPPORTED; }
    api::status_t WriteBytes(const uint64_t*, const void*, uint64_t, uint32_t) override {
        return api::ERR_NOTSUPPORTED;
    }
    api::status_t Flush() override { return api::OK; }
    api::status_t IoControl(uint64_t, const void*, uint64_t, void*, uint64_t, uint64_t*) override {
        return api::ERR_NOTSUPPORTED;
    }
    api::status_t Close() override { return Flush(); }
    void Release() override { Delete(this); }

    // count units of the unit size from unit position; bytes at or beyond
    // the valid size read as zeros. ERR_INVALIDARG when position lies beyond
    // the file.
    virtual api::status_t ReadUnits(uint64_t position, void* buffer, uint64_t count);
    virtual api::status_t WriteUnits(uint64_t, const void*, uint64_t) { return api::ERR_WRITEPROTECTED; }
    virtual api::status_t WriteUnits2(uint64_t, const void*, uint64_t) { return api::ERR_WRITEPROTECTED; }
    virtual uint32_t GetUnitSize() { return m_unitSize; }
    virtual void SetUnitSize(uint32_t size) { m_unitSize = size ? size : 1; }

private:
    friend struct DedupPass;
    api::IMemoryManager* m_mm;
    UFileTree* m_tree;
    LinkName* m_name;
    uint32_t m_unitSize = 1;
    uint32_t m_sectorSize = 512;
    uint64_t m_size = 0;
    uint64_t m_validSize = 0;
    AttrRecord* m_dataRes = nullptr;
    AttrRecord* m_dataExt = nullptr;
    AttrRecord* m_blockIds = nullptr;
    bool m_compressed = false;
};

// Opens the file at path (UTF-16 or 8-bit by encoding, no patterns) of the
// tree as a device; with a store the tree restores through it when it has
// none yet. ERR_INVALIDARG for a null path or out pointer or a pattern,
// ERR_NOFILEEXISTS for a path that names nothing.
api::status_t OpenFileRWBlock(UFileTree* tree, uint32_t encoding, const void* path, api::IDedupStore* store,
                              ITEFileRWBlock** out);

} // namespace ite
