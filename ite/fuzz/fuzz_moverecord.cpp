// The resume of a volume move fed with arbitrary save-area contents: the
// record and the saved chunk come from the input, the disk is a small RAM
// disk. Every input must end in a status.
#include <cstdint>
#include <cstring>
#include <vector>
#include "api/interface.h"
#include "core/memmgr.h"
#include "core/strings.h"
#include "core/timemgr.h"
#include "fslib/emptymessage.h"
#include "ite/copymove.h"

namespace {

// A writable disk of 1 MiB that starts as zeros and is new for each input, so no run sees the
// writes of another.
class RamDisk final : public api::IDeviceRWBlock {
public:
    bool IsReadOnly() override { return false; }
    uint32_t GetSectorSize() override { return 512; }
    uint64_t GetSize() override { return data.size(); }
    api::status_t Discard(const uint64_t*, const uint64_t*, uint32_t) override { return api::ERR_NOTSUPPORTED; }
    api::status_t ReadBytes(const uint64_t* off, void* buf, uint64_t len, uint32_t) override {
        if (*off > data.size() || len > data.size() - *off) return api::ERR_READ;
        // A null buffer is accepted: the range is still checked, but nothing is copied.
        if (buf) std::memcpy(buf, data.data() + *off, len);
        return api::OK;
    }
    api::status_t WriteBytes(const uint64_t* off, const void* buf, uint64_t len, uint32_t) override {
        // Same check as for reads. The disk never grows, so a record that names sectors beyond its
        // end gets an error.
        if (*off > data.size() || len > data.size() - *off) return api::ERR_WRITE;
        std::memcpy(data.data() + *off, buf, len);
        return api::OK;
    }
    api::status_t Flush() override { return api::OK; }
    api::status_t IoControl(uint64_t, const void*, uint64_t, void*, uint64_t, uint64_t*) override {
        return api::ERR_NOTSUPPORTED;
    }
    api::status_t Close() override { return api::OK; }
    void Release() override {}
    std::vector<uint8_t> data = std::vector<uint8_t>(1 << 20);
};

// The save area held in memory. Its bytes start as the fuzz input, so both the record and the
// saved chunk are whatever the input says.
class MemArea final : public api::IMoveSaveArea {
public:
    api::status_t Reserved0() override { return api::ERR_NOTSUPPORTED; }
    api::status_t Open() override { return api::OK; }
    api::status_t Close() override { return api::OK; }
    api::status_t GetCapacity(uint64_t* b) override {
        *b = 1 << 20;
        return api::OK;
    }
    api::status_t SetSize(uint64_t b) override {
        // Shrinking cuts the tail off; growing appends zeros.
        bytes.resize(b);
        return api::OK;
    }
    api::status_t Finish() override {
        // Finishing empties the area, so GetSize then gives 0 and a read of even one byte fails.
        bytes.clear();
        return api::OK;
    }
    api::status_t GetSize(uint64_t* b) override {
        *b = bytes.size();
        return api::OK;
    }
    api::status_t Read(uint64_t off, uint64_t len, void* buf) override {
        // Short contents end in a read error: with 100 bytes stored, 64 bytes at offset 50 are
        // refused, as only 50 remain.
        if (off > bytes.size() || len > bytes.size() - off) return api::ERR_READ;
        std::memcpy(buf, bytes.data() + off, len);
        return api::OK;
    }
    api::status_t Write(uint64_t off, uint64_t len, const void* buf) override {
        // Unlike the disk, the area grows to fit a write; a gap between the old end and the offset
        // is filled with zeros.
        if (off + len > bytes.size()) bytes.resize(off + len);
        std::memcpy(bytes.data() + off, buf, len);
        return api::OK;
    }
    std::vector<uint8_t> bytes;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Inputs above 64 KiB are skipped, which bounds the time and memory of a run.
    if (size > (1 << 16)) return 0;
    // All objects are local, so every input starts from a fresh state.
    core::TMemMgr mm(nullptr, 0);
    core::StringManager sm(&mm, nullptr);
    core::TimeManager clock;
    VORN::CEmptyMessage sink;
    api::UInterface* reg = api::CreateUInterface(&mm);
    (void)reg->SetInterface(api::IID_MEMORY_MANAGER, static_cast<api::IMemoryManager*>(&mm));
    (void)reg->SetInterface(api::IID_STRING_MANAGER, static_cast<api::IStringManager*>(&sm));
    (void)reg->SetInterface(api::IID_TIME, static_cast<api::ITime*>(&clock));
    (void)reg->SetInterface(api::IID_MESSAGE, static_cast<api::IMessage*>(&sink));
    RamDisk disk;
    MemArea area;
    area.bytes.assign(data, data + size);
    {
        // The inner block destroys the context first, while the registry, disk and area it was
        // given still exist.
        ite::CCopyMoveContext ctx(&mm, reg, nullptr);
        // The area must be set before MoveRI, which takes the record to resume from it.
        ctx.SetSaveArea(&area);
        (void)ctx.MoveRI(&disk);
    }
    reg->Destroy();
    return 0;
}
