// Shared part of the exFAT fuzz targets: the input as the head of a 1 MiB
// disk (the seeds are 1 MiB volumes), a bounded walk of the tree that reads
// every file, and the changes made to a mounted volume.
#pragma once
#include <cstring>
#include <vector>
#include "core/memmgr.h"
#include "core/strings.h"
#include "core/timemgr.h"
#include "fslib/exfat.h"
#include "fslib/exfatdir.h"
#include "fuzzinput.h"

namespace exfatfuzz {

constexpr size_t kDiskBytes = 1u << 20;

// One disk buffer serves every run: fresh pages for each input cost more
// than the run itself.
inline std::vector<uint8_t>& DiskBuffer() {
    static std::vector<uint8_t> buffer;
    return buffer;
}
inline std::vector<uint8_t> DiskOf(const uint8_t* data, size_t size) {
    std::vector<uint8_t> disk = std::move(DiskBuffer());
    disk.assign(kDiskBytes, 0);
    std::memcpy(disk.data(), data, size < kDiskBytes ? size : kDiskBytes);
    return disk;
}
inline void GiveBack(fuzzsupport::MemDisk& disk) { DiskBuffer() = std::move(disk.Bytes()); }

// Reads every file and enters every directory, at most depth levels and
// budget objects in all.
inline void Walk(VORN::CDir* dir, int depth, int* budget) {
    if (depth <= 0) return;
    VORN::CEntryNumerator* en = nullptr;
    if (dir->OpenEnumerator(&en, depth & 1 ? 4 : 0) != api::OK) return;
    VORN::FSObjectInfo info{};
    std::vector<std::vector<uint16_t>> names;
    while (--*budget > 0 && dir->FindNext(en, &info) == api::OK) {
        names.emplace_back(info.longName, info.longName + info.longNameLength);
        std::memset(&info, 0, sizeof info);
    }
    en->Destroy();
    for (const auto& n : names) {
        VORN::CFSObject* o = nullptr;
        if (dir->Open(2, n.data(), n.size(), &o) != api::OK || !o) continue;
        if (o->GetKind() == VORN::FS_KIND_DIR) {
            Walk(static_cast<VORN::CDir*>(o), depth - 1, budget);
        } else {
            VORN::CFile* f = static_cast<VORN::CFile*>(o);
            uint8_t buf[4096];
            for (uint64_t at = 0; at < (256u << 10); at += sizeof buf) {
                uint64_t got = 0;
                if (f->Read(&at, &got, buf, sizeof buf) != api::OK || got == 0) break;
            }
            uint64_t length = 0;
            (void)f->ReadLink(buf, sizeof buf, &length);
        }
        (void)o->GetInfo(&info);
        (void)o->Flush(1);
    }
}

// Creates, writes, grows, renames, moves and deletes in the root.
inline void Change(VORN::CDirExFat* root, fuzzsupport::Input* in) {
    VORN::CDir* d = nullptr;
    VORN::CFile* f = nullptr;
    if (root->CreateDir(1, "fz", 2, &d) != api::OK) d = nullptr;
    if (root->CreateFile(1, "file", 4, &f) == api::OK) {
        std::vector<uint8_t> data(in->Take(2) + 1, 0x5A);
        const uint64_t at = in->Take(3);
        uint64_t done = 0;
        (void)f->Write(&at, &done, data.data(), data.size());
        const uint64_t size = in->Take(2);
        (void)f->SetSize(&size, nullptr, nullptr);
        (void)root->CloseFile(f);
    }
    for (int i = 0; i < 40; ++i) {
        char name[16];
        const int n = std::snprintf(name, sizeof name, "n%d", i);
        VORN::CFile* g = nullptr;
        if (root->CreateFile(1, name, size_t(n), &g) == api::OK) (void)root->CloseFile(g);
    }
    (void)root->Rename(1, "file", 4, nullptr, d ? d : root, "moved", 5);
    (void)root->Unlink(1, "n3", 2, nullptr);
    if (d) (void)root->CloseDir(d);
    (void)root->Unlink(1, "fz", 2, nullptr);
}

} // namespace exfatfuzz
