// The dump front end's hook for ReFS v1 volumes: one bit per 16 KiB block
// of the blocks a read-only mount and a walk of the directory tree read.
#pragma once
#include <cstdint>
#include "api/memory.h"
#include "api/message.h"
#include "api/rwblock.h"
#include "api/status.h"

namespace VORN {

// A device passed through that marks the 16 KiB blocks each read touches in
// a bitmap of `blocks` bits (a read reaching past them is counted instead)
// and answers read-only, so that nothing is written through it.
class CRefs1DumpRecorder final : public api::CRWBlockA {
public:
    CRefs1DumpRecorder(api::IDeviceRWBlock* inner, uint8_t* bitmap, uint64_t blocks)
        : CRWBlockA(inner), m_bitmap(bitmap), m_blocks(blocks) {}
    bool IsReadOnly() override { return true; }
    api::status_t ReadBytes(const uint64_t* offset, void* buffer, uint64_t length, uint32_t flags) override;
    api::status_t WriteBytes(const uint64_t*, const void*, uint64_t, uint32_t) override {
        return api::ERR_WRITEPROTECTED;
    }
    void Release() override {}
    uint32_t OutsideReads() const { return m_outside; }

private:
    uint8_t* m_bitmap;
    uint64_t m_blocks;
    uint32_t m_outside = 0;
};

// Mounts the volume read-only through a recorder and walks its directories
// (every entry listed, subdirectories entered): the bitmap (from mm, the
// caller frees it) of the boot check's block count, shift 14, and the reads
// that fell outside the volume. ERR_NOTRECOGNIZED for another volume;
// ERR_USERBREAK, after "Volume is too big to dump it", for more than
// 0xFFFFFFFF blocks.
api::status_t GetRefs1DumpBitmap(api::IMemoryManager* mm, api::IDeviceRWBlock* device, api::IMessage* sink,
                                 uint8_t** bitmap, uint32_t* count, uint32_t* shift, uint32_t* outOfRange);

} // namespace VORN
