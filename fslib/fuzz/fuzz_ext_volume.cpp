// ext volumes: the input is the head of a device (superblock, group
// descriptors, bitmaps, the first inode tables); the rest reads as zeros.
// A volume that mounts answers its control codes and bitmaps, and a
// writable one allocates, frees and writes back, all into memory.
#include <cstring>
#include <vector>
#include "core/memmgr.h"
#include "core/strings.h"
#include "core/timemgr.h"
#include "fslib/extfs2.h"
#include "fuzz_disk.h"

namespace {
constexpr size_t kDeviceSize = 4u << 20;
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    core::TMemMgr mm(nullptr, 0);
    core::StringManager sm(&mm, nullptr);
    core::TimeManager time;
    std::vector<uint8_t> image(kDeviceSize, 0);
    std::memcpy(image.data(), data, size < kDeviceSize ? size : kDeviceSize);
    fuzzfs::FuzzDisk dev(image.data(), image.size());
    VORN::CFileSystem* fs = VORN::CreateExtFsFileSystem(&mm, &sm, &time, nullptr);
    if (!fs) return 0;
    api::IDeviceRWBlock* list[1] = {&dev};
    uint64_t info = 0;
    if (fs->Init(list, 1, VORN::UNIX_MOUNT_SHORT_DEVICE, &info) == api::OK) {
        auto* volume = static_cast<VORN::ExtFS2::CExtFsFileSystem*>(fs);
        std::vector<uint8_t> out(8 + 4096);
        uint64_t returned = 0;
        uint32_t start = 0;
        (void)fs->IoControl(10, &start, 4, out.data(), out.size(), &returned);
        start = 9;
        (void)fs->IoControl(10, &start, 4, out.data(), out.size(), &returned);
        for (uint64_t code : {1, 21, 29, 33, 40})
            (void)fs->IoControl(code, nullptr, 0, out.data(), out.size(), &returned);
        (void)volume->GetMaxFileSize();
        (void)fs->GetFsName();
        VORN::ExtFS2::CExtSuperBlock* sb = volume->Sb();
        if (!volume->IsReadOnly()) {
            uint64_t first = 0, got = 0, id = 0;
            if (sb->AllocateBlocks(0, 3, &first, &got) == api::OK) (void)sb->FreeBlocks(first, got, false);
            if (sb->AllocateBlocks(0, sb->BlocksPerGroup() + 1, &first, &got) == api::OK)
                (void)sb->FreeBlocks(first + got / 2, got - got / 2, false);
            if (sb->AllocateInodeId(&id) == api::OK) sb->InodeManager()->MarkFree(id, 1);
            (void)fs->Flush(0);
        }
    }
    fs->Destroy();
    return 0;
}
