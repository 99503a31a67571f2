// ext directories: the input is the head of a device (superblock,
// descriptors, bitmaps, inode tables and the first directory blocks); the
// rest reads as zeros. A volume that mounts is listed and looked up name
// by name, bounded, and then changed in memory: objects made, renamed,
// moved and removed, enough names added to one directory to index and
// split it.
#include <cstdio>
#include <cstring>
#include <vector>
#include "fslib/extfs2.h"
#include "fuzz_ext.h"

namespace {

constexpr size_t kDeviceSize = 4u << 20;

bool IsDots(const char* name, uint64_t length) {
    return (length == 1 && name[0] == '.') || (length == 2 && name[0] == '.' && name[1] == '.');
}

void Walk(VORN::CDir* dir, int depth, int* budget) {
    if (depth > 3) return;
    VORN::CEntryNumerator* en = nullptr;
    if (dir->OpenEnumerator(&en, 0) != api::OK || !en) return;
    VORN::FSObjectInfo info{};
    while (--*budget > 0 && dir->FindNext(en, &info) == api::OK) {
        const char* name = reinterpret_cast<const char*>(info.LongNameBytes());
        const uint64_t length = info.longNameLength;
        VORN::FSObjectInfo found{};
        (void)dir->GetObjectInfo(api::ENC_UTF8, name, length, &found);
        if (IsDots(name, length) || !(info.attributes & VORN::FS_ATTR_DIRECTORY)) continue;
        VORN::CDir* child = nullptr;
        if (dir->OpenDir(api::ENC_UTF8, name, length, &child) == api::OK && child) {
            Walk(child, depth + 1, budget);
            (void)dir->CloseDir(child);
        }
    }
    en->Destroy();
}

void Change(VORN::CDir* root) {
    VORN::CDir* a = nullptr;
    VORN::CDir* b = nullptr;
    if (root->CreateDir(api::ENC_UTF8, "fz-a", 4, &a) != api::OK || !a) return;
    if (root->CreateDir(api::ENC_UTF8, "fz-b", 4, &b) == api::OK && b) {
        char name[64];
        for (int i = 0; i < 300; ++i) {
            const int n = std::snprintf(name, sizeof(name), "entry-%d-with-a-longer-name", i);
            if (a->CreateFile(api::ENC_UTF8, name, uint64_t(n), nullptr) != api::OK) break;
        }
        for (int i = 0; i < 300; i += 3) {
            const int n = std::snprintf(name, sizeof(name), "entry-%d-with-a-longer-name", i);
            (void)a->Unlink(api::ENC_UTF8, name, uint64_t(n), nullptr);
        }
        (void)a->CreateSymlink(api::ENC_UTF8, "ln", 2, "entry-1-with-a-longer-name", 26, nullptr);
        (void)a->Rename(api::ENC_UTF8, "entry-1-with-a-longer-name", 26, nullptr, b, "moved", 5);
        (void)root->CloseDir(b);
        (void)root->Rename(api::ENC_UTF8, "fz-b", 4, nullptr, a, "inner", 5);
    }
    (void)root->CloseDir(a);
    (void)root->Unlink(api::ENC_UTF8, "fz-a", 4, nullptr);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzfs::ExtMount mount(fuzzfs::DeviceHead(data, size, kDeviceSize), 0);
    VORN::CFileSystem* fs = mount.fs;
    if (mount.mounted && fs->GetRoot()) {
        int budget = 2000;
        Walk(fs->GetRoot(), 0, &budget);
        if (!static_cast<VORN::CUnixFileSystem*>(fs)->IsReadOnly()) {
            Change(fs->GetRoot());
            budget = 2000;
            Walk(fs->GetRoot(), 0, &budget);
            (void)fs->Flush(0);
        }
    }
    return 0;
}
