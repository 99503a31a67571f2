// HFS+ directories and control codes on untrusted volumes: enumeration
// handed back and resumed, child counts, the volume information, bitmap and
// object-map answers, and fork mapping.
#include <cstdint>
#include <cstring>
#include "core/memmgr.h"
#include "core/strings.h"
#include "fslib/hfs.h"
#include "fslib/hfsdir.h"
#include "fuzz_disk.h"
#include "fuzz_hfs.h"

namespace {

// Lists a directory twice: a short first pass only obtains a position, then a second enumerator
// resumes from it, opens entries by name, queries them and descends into directories. The budget
// is one counter shared by the whole recursion, so the work stays bounded even where a damaged
// catalog makes directories form a cycle.
void Walk(VORN::CFileSystemHfs* fs, VORN::CDir* dir, int depth, int* budget) {
    uint8_t empty = 0;
    uint64_t dirs = 0, files = 0;
    (void)dir->GetSubDirAndFilesCount(&empty, &dirs, &files);
    VORN::CEntryNumerator* e = nullptr;
    if (dir->OpenEnumerator(&e, 0) != api::OK) return;
    VORN::FSObjectInfo info{};
    uint64_t handBack = 0;
    // Keeps the position after the last entry read, at most the third; an empty directory leaves
    // it 0.
    for (int i = 0; i < 3 && dir->FindNext(e, &info) == api::OK; i++) handBack = e->GetPosition();
    e->Destroy();
    if (dir->OpenEnumerator(&e, 0) != api::OK) return;
    (void)e->SetPosition(&handBack);
    // Counts down before reading: from 256, at most 255 entries are taken over all levels
    // together, including those that fail to open.
    while (--*budget > 0 && dir->FindNext(e, &info) == api::OK) {
        VORN::CFSObject* child = nullptr;
        if (dir->Open(info.longNameEncoding, info.longName, info.longNameLength, &child) != api::OK) continue;
        // The object goes in as a number; code 51 is given all 32 bytes, code 89 the first 16.
        uint64_t in[4] = {reinterpret_cast<uintptr_t>(child), 0, 0, 0};
        uint32_t map[16];
        uint64_t sizes[4];
        (void)fs->IoControl(51, in, sizeof(in), map, sizeof(map), nullptr);
        (void)fs->IoControl(89, in, 16, sizes, sizeof(sizes), nullptr);
        if (child->GetKind() == VORN::FS_KIND_DIR) {
            // The root is depth 0, so directories at depth 4 are still listed but their
            // subdirectories are not entered.
            if (depth < 4) Walk(fs, static_cast<VORN::CDir*>(child), depth + 1, budget);
        } else {
            VORN::FsMapInfo m{};
            const uint64_t at = 4096, length = 1;
            (void)static_cast<VORN::CFile*>(child)->GetMap(&at, &length, 0, &m);
        }
        (void)child->Flush(1);
        info = VORN::FSObjectInfo{};
    }
    e->Destroy();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!fuzzfs::HfsInputFits(data, size)) return 0;
    fuzzfs::HfsFuzzVolume volume(data, size);
    VORN::CFileSystemHfs* fs = volume.fs;
    if (volume.mounted) {
        int budget = 256;
        Walk(fs, fs->GetRoot(), 0, &budget);
        uint8_t out[256];
        const uint32_t first = 0;
        (void)fs->IoControl(21, nullptr, 0, out, 192, nullptr);
        (void)fs->IoControl(10, &first, 4, out, sizeof(out), nullptr);
        (void)fs->IoControl(40, nullptr, 0, out, sizeof(out), nullptr);
    }
    return 0;
}
