// XFS volumes: the input is the head of a device (superblock, group headers,
// the first inodes and directory blocks) of one allocation group; the rest
// reads as zeros. A volume
// that mounts is walked: listings, look-ups, file and link data, attributes
// and the volume bitmap, all bounded.
#include <cstring>
#include <vector>
#include "core/memmgr.h"
#include "core/strings.h"
#include "core/timemgr.h"
#include "fslib/xfs.h"

namespace {

constexpr uint64_t kDeviceSize = 4u << 20;

class MemDevice final : public api::IDeviceRWBlock {
public:
    MemDevice(const uint8_t* data, size_t size) : bytes(kDeviceSize, 0) {
        std::memcpy(bytes.data(), data, size < kDeviceSize ? size : kDeviceSize);
        // One allocation group: the other groups' headers lie far beyond
        // the input (mkfs makes at least two), so the count is pinned.
        const uint8_t one[4] = {0, 0, 0, 1};
        std::memcpy(bytes.data() + 88, one, 4);
    }
    std::vector<uint8_t> bytes;
    bool IsReadOnly() override { return true; }
    uint32_t GetSectorSize() override { return 512; }
    uint64_t GetSize() override { return bytes.size(); }
    api::status_t Discard(const uint64_t*, const uint64_t*, uint32_t) override { return api::ERR_NOTSUPPORTED; }
    api::status_t ReadBytes(const uint64_t* offset, void* buffer, uint64_t length, uint32_t) override {
        if (*offset > bytes.size() || length > bytes.size() - *offset) return api::ERR_READ;
        std::memcpy(buffer, bytes.data() + *offset, length);
        return api::OK;
    }
    api::status_t WriteBytes(const uint64_t*, const void*, uint64_t, uint32_t) override {
        return api::ERR_WRITEPROTECTED;
    }
    api::status_t Flush() override { return api::OK; }
    api::status_t IoControl(uint64_t, const void*, uint64_t, void*, uint64_t, uint64_t*) override {
        return api::ERR_NOTSUPPORTED;
    }
    api::status_t Close() override { return api::OK; }
    void Release() override {}
};

void Walk(VORN::CDir* dir, int depth, int* budget) {
    if (depth > 4) return;
    VORN::CEntryNumerator* en = nullptr;
    if (dir->OpenEnumerator(&en, 0) != api::OK || !en) return;
    VORN::FSObjectInfo info{};
    std::vector<uint8_t> buffer(65536);
    while (--*budget > 0 && dir->FindNext(en, &info) == api::OK) {
        const char* name = reinterpret_cast<const char*>(info.LongNameBytes());
        const uint64_t length = info.longNameLength;
        if ((length == 1 && name[0] == '.') || (length == 2 && name[0] == '.' && name[1] == '.')) continue;
        uint64_t n = 0;
        (void)dir->ReadLinkByName(api::ENC_UTF8, name, length, buffer.data(), buffer.size(), &n);
        VORN::CDir* child = nullptr;
        if (dir->OpenDir(api::ENC_UTF8, name, length, &child) == api::OK && child) {
            (void)child->ListEa(buffer.data(), buffer.size(), &n);
            Walk(child, depth + 1, budget);
            (void)dir->CloseDir(child);
            continue;
        }
        VORN::CFile* file = nullptr;
        if (dir->OpenFile(api::ENC_UTF8, name, length, &file) == api::OK && file) {
            uint64_t off = 0;
            (void)file->Read(&off, &n, buffer.data(), buffer.size());
            if (file->ListEa(buffer.data(), buffer.size(), &n) == api::OK && n)
                (void)file->GetEa(reinterpret_cast<const char*>(buffer.data()),
                                  strnlen(reinterpret_cast<const char*>(buffer.data()), n), buffer.data() + n,
                                  buffer.size() - n, &off);
            (void)dir->CloseFile(file);
        }
    }
    en->Destroy();
    VORN::FSObjectInfo found{};
    (void)dir->GetObjectInfo(api::ENC_UTF8, "entry-7", 7, &found);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    core::TMemMgr mm(nullptr, 0);
    core::StringManager sm(&mm, nullptr);
    core::TimeManager time;
    MemDevice dev(data, size);
    VORN::CFileSystem* fs = VORN::CreateXfsFileSystem(&mm, &sm, &time, nullptr);
    if (!fs) return 0;
    api::IDeviceRWBlock* list[1] = {&dev};
    if (fs->Init(list, 1, VORN::UNIX_MOUNT_SHORT_DEVICE, nullptr) == api::OK) {
        int budget = 2000;
        if (fs->GetRoot()) Walk(fs->GetRoot(), 0, &budget);
        std::vector<uint8_t> bits(4096);
        (void)static_cast<VORN::CUnixFileSystem*>(fs)->GetSuperBlock()->ReadVolumeBitmap(0, bits.data(), bits.size());
    }
    fs->Destroy();
    return 0;
}
