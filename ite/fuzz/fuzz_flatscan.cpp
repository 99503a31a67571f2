// The flat scan fed with arbitrary inode answers: every answer must end in a
// status (never a crash, an endless loop or an unbounded walk), whatever ids,
// parents, cycles and lengths the records claim. The input is a sequence of
// answers, each a u16 length and its bytes; the scan applies an exclude list
// so that the selection walks run over whatever tree the records made.
#include <cstdint>
#include <cstring>
#include <vector>
#include "api/interface.h"
#include "core/memmgr.h"
#include "core/strings.h"
#include "core/timemgr.h"
#include "fslib/emptymessage.h"
#include "fslib/fsobject.h"
#include "fslib/volume.h"
#include "ite/filetree.h"

namespace {

// The answers cut from the current input. They are global because FlatFs is made through Factory,
// whose fixed arguments have no place for them.
std::vector<std::vector<uint8_t>> g_answers;
// Index of the next answer to hand out; it only moves forward during a scan, so each answer is
// used once.
size_t g_next = 0;

// A read-only disk of 1 MiB that stores nothing: reads give zeros, with a mark at offset 0 by
// which FlatFs recognises it.
class MagicDisk final : public api::IDeviceRWBlock {
public:
    bool IsReadOnly() override { return true; }
    uint32_t GetSectorSize() override { return 512; }
    uint64_t GetSize() override { return 1 << 20; }
    api::status_t Discard(const uint64_t*, const uint64_t*, uint32_t) override { return api::ERR_NOTSUPPORTED; }
    api::status_t ReadBytes(const uint64_t* off, void* buf, uint64_t len, uint32_t) override {
        // The offset is checked first, so the subtraction cannot wrap. At offset 1048575 one byte
        // remains, and a length of 2 is refused.
        if (*off > GetSize() || len > GetSize() - *off) return api::ERR_READ;
        std::memset(buf, 0, len);
        // Seven letters and the terminating zero make the 8 bytes. A shorter read at offset 0 gets
        // only zeros.
        if (*off == 0 && len >= 8) std::memcpy(buf, "FLATFUZ", 8);
        return api::OK;
    }
    api::status_t WriteBytes(const uint64_t*, const void*, uint64_t, uint32_t) override { return api::ERR_WRITE; }
    api::status_t Flush() override { return api::OK; }
    api::status_t IoControl(uint64_t, const void*, uint64_t, void*, uint64_t, uint64_t*) override {
        return api::ERR_NOTSUPPORTED;
    }
    api::status_t Close() override { return api::OK; }
    // Nothing to free: the disk is a local variable of the fuzz entry.
    void Release() override {}
};

// A file system with fixed volume data whose inode enumeration replays the input. The tree reaches
// it through the factory registered for the APFS type, so the scan's own code runs on the answers.
class FlatFs final : public VORN::CFileSystem {
public:
    FlatFs(api::IMemoryManager* mm, api::IStringManager* sm, api::ITime* t, api::ILog* log) : CFileSystem(mm, sm, t, log) {}
    ~FlatFs() = default;
    void Destroy() override { Delete(this); }
    api::status_t Init(api::IDeviceRWBlock** devices, uint32_t count, uint64_t options, uint64_t* outFlags) override {
        if (outFlags) *outFlags = 0;
        char magic[8] = {};
        const uint64_t at = 0;
        // The devices are stored only after the mark has been read and matched; otherwise the
        // volume counts as not recognised.
        if (!devices || !count || devices[0]->ReadBytes(&at, magic, 8, 0) != api::OK || std::memcmp(magic, "FLATFUZ", 8))
            return api::ERR_NOTRECOGNIZED;
        return StoreDevices(devices, count, options);
    }
    api::status_t GetVolumeInfo(uint64_t* freeClusters, uint64_t* total, uint32_t* clusterSize, void*, uint64_t,
                                uint64_t* serialLength, uint8_t, void*, uint64_t, uint32_t* state,
                                uint32_t* sectorSize) override {
        if (freeClusters) *freeClusters = 0;
        // 256 clusters of 4096 bytes are 1 MiB, the size MagicDisk reports.
        if (total) *total = 256;
        if (clusterSize) *clusterSize = 4096;
        if (serialLength) *serialLength = 0;
        if (state) *state = 0;
        if (sectorSize) *sectorSize = 512;
        return api::OK;
    }
    api::status_t SetVolumeInfo(const void*, uint64_t, uint8_t, const void*, uint32_t) override { return api::OK; }
    api::status_t IoControl(uint64_t code, const void*, uint64_t, void* out, uint64_t outSize, uint64_t* returned) override {
        switch (code) {
        case VORN::FSCTL_FS_TYPE:
        case VORN::FSCTL_CLUSTER_TO_OFFSET:
            if (!out || outSize < 8) return api::ERR_INVALIDARG;
            std::memset(out, 0, 8);
            // The type must agree with the one the factory is registered for. For the cluster
            // query the eight bytes stay zero.
            if (code == VORN::FSCTL_FS_TYPE) *static_cast<uint64_t*>(out) = VORN::FS_TYPE_APFS;
            if (returned) *returned = 8;
            return api::OK;
        case VORN::FSCTL_VOLUME_INFORMATION:
            if (!out || outSize < 192) return api::ERR_INVALIDARG;
            std::memset(out, 0, 192);
            if (returned) *returned = 192;
            return api::OK;
        case VORN::FSCTL_ENUM_INODES: {
            // The end of the input shows as a read error, so at most 16 enumeration calls succeed
            // in one run.
            if (g_next >= g_answers.size()) return api::ERR_READ;
            const std::vector<uint8_t>& a = g_answers[g_next++];
            // The copy is limited to the caller's buffer while the full length is reported: 100
            // bytes for a buffer of 64 copies 64 and returns 100. The scan has to compare the
            // count with its own buffer size.
            const uint64_t n = a.size() < outSize ? a.size() : outSize;
            if (n) std::memcpy(out, a.data(), n);
            if (returned) *returned = a.size(); // as claimed: may exceed the buffer
            return api::OK;
        }
        default: return api::ERR_NOTSUPPORTED;
        }
    }
    const char* GetFsName() override { return "flatfuzz"; }
    static VORN::CFileSystem* Factory(api::IMemoryManager* mm, api::IStringManager* sm, api::ITime* t, api::ILog* l) {
        return New<FlatFs>(mm, sm, t, l);
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static core::TMemMgr mm(nullptr, 0);
    static core::StringManager sm(&mm, nullptr);
    static core::TimeManager clock;
    static VORN::CEmptyMessage sink;
    // A static initialiser, so the factory is registered once per process and not again for every
    // input.
    static bool installed = VORN::SetFsFactory(VORN::FS_TYPE_APFS, &FlatFs::Factory) == api::OK;
    (void)installed;
    // Globals outlive a run; without this reset an input would also replay answers of the one
    // before.
    g_answers.clear();
    g_next = 0;
    for (size_t at = 0; at + 2 <= size && g_answers.size() < 16;) {
        uint16_t n;
        std::memcpy(&n, data + at, 2);
        at += 2;
        // A length beyond the input is cut to what is left: with 5 bytes and a claimed length of
        // 10, the answer has 3. A length of 0 gives an empty answer, which is kept.
        const size_t take = n < size - at ? n : size - at;
        g_answers.emplace_back(data + at, data + at + take);
        at += take;
    }
    api::UInterface* reg = api::CreateUInterface(&mm);
    (void)reg->SetInterface(api::IID_MEMORY_MANAGER, static_cast<api::IMemoryManager*>(&mm));
    (void)reg->SetInterface(api::IID_STRING_MANAGER, static_cast<api::IStringManager*>(&sm));
    (void)reg->SetInterface(api::IID_TIME, static_cast<api::ITime*>(&clock));
    (void)reg->SetInterface(api::IID_MESSAGE, static_cast<api::IMessage*>(&sink));
    MagicDisk disk;
    ite::UFileTree* t = ite::CreateUFileTree(&mm, reg);
    // The list in the call holds the entries *A* and /B, each ended by a zero. The literal's own
    // terminator adds the empty entry that closes the list.
    if (t && t->Init(&disk, nullptr, false) == api::OK)
        (void)t->ScanFS(ite::SCAN_EXCLUDE, api::ENC_UTF8, "*A*\0/B\0", nullptr);
    // The tree was created with the registry and the disk, so it is released before the registry
    // is destroyed and the disk leaves scope.
    if (t) t->Release();
    reg->Destroy();
    return 0;
}
