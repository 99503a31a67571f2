// ext volumes: the input is the head of a device (superblock, group
// descriptors, bitmaps, the first inode tables); the rest reads as zeros.
// A volume that mounts answers its control codes and bitmaps, and a
// writable one allocates, frees, grows and writes back, all into memory.
// The first inodes are mapped and read through their block maps or extent
// trees (inline data included), and on a writable volume written past their
// end and cut back. The dump hook scans the same bytes on its own mount.
#include <cstring>
#include <vector>
#include "core/memmgr.h"
#include "fslib/extfs2.h"
#include "fslib/extmaint.h"
#include "fslib/extinode.h"
#include "fuzz_ext.h"

namespace {
constexpr size_t kDeviceSize = 4u << 20;
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    {
        std::vector<uint8_t> image = fuzzfs::DeviceHead(data, size, kDeviceSize);
        fuzzfs::FuzzDisk disk(image.data(), image.size());
        core::TMemMgr mm{nullptr, 0};
        uint8_t* bitmap = nullptr;
        uint32_t bits = 0, shift = 0, errors = 0;
        if (VORN::GetExtDumpBitmap(&mm, &disk, nullptr, &bitmap, &bits, &shift, &errors) == api::OK) mm.Free(bitmap);
    }
    fuzzfs::ExtMount mount(fuzzfs::DeviceHead(data, size, kDeviceSize), 0);
    VORN::CFileSystem* fs = mount.fs;
    if (mount.mounted) {
        auto* volume = mount.Volume();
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
            // Grown to the whole device: the descriptors, group bitmaps and
            // resize inode are read and rewritten.
            uint8_t grow[24] = {};
            const uint64_t bytes = mount.dev.GetSize();
            std::memcpy(grow, &bytes, 8);
            (void)fs->IoControl(30, grow, sizeof(grow), nullptr, 0, &returned);
            (void)fs->Flush(0);
        }
        const uint64_t inodes = sb->GetTotalInodes() < 32 ? sb->GetTotalInodes() : 32;
        std::vector<uint8_t> data(64u << 10);
        for (uint64_t id = 1; id <= inodes; ++id) {
            VORN::CUnixInode* inode = nullptr;
            if (sb->GetInode(id, false, &inode) != api::OK) continue;
            uint64_t block = 0, run = 0, done = 0;
            for (uint64_t at : {0ull, 3ull, 100ull, 5000ull, 0xFFFFFFF0ull})
                (void)inode->MapBlocks(at, 40, &block, &run, false);
            (void)inode->ReadWrite(0, &done, data.data(), data.size(), false, 0);
            (void)inode->ReadWrite(7 * 4096 + 5, &done, data.data(), 9000, false, 0);
            if (!volume->IsReadOnly()) {
                for (uint64_t at : {3u * 4096, 9u * 4096, 1u * 4096})
                    (void)inode->ReadWrite(at, &done, data.data(), 5000, true, 0);
                (void)inode->SetSize(4096 + 10);
                (void)inode->SetSize(0);
            }
            inode->Release();
        }
        if (!volume->IsReadOnly()) (void)fs->Flush(0);
    }
    return 0;
}
