// The bounded directory walk of the volume fuzz targets: every listed entry
// is looked up by its name and by the name with its ASCII case swapped (a
// case-insensitive volume finds the second too), its link target read, and
// then opened: directories are walked in turn, files read to their end in
// pieces, with their attributes and their first mapping.
#pragma once
#include <cstdint>
#include <cstring>
#include <vector>
#include "fslib/fsobject.h"

namespace fuzzfs {

struct WalkBudget {
    int entries = 2000;     // entries looked at over the whole walk
    int pieces = 4000;      // file pieces read over the whole walk
    int depth = 6;
    std::vector<uint8_t> buffer = std::vector<uint8_t>(1 << 16);
};

inline void ReadFile(VORN::CFile* file, WalkBudget* budget) {
    uint8_t* buffer = budget->buffer.data();
    const uint64_t size = budget->buffer.size();
    uint64_t used = 0;
    if (file->ListEa(buffer, size, &used) == api::OK && used) {
        const uint64_t nameLength = strnlen(reinterpret_cast<const char*>(buffer), used);
        std::vector<char> name(buffer, buffer + nameLength);
        (void)file->GetEa(name.data(), name.size(), buffer, size, &used);
    }
    uint64_t offset = 0;
    while (budget->pieces-- > 0) {
        uint64_t got = 0;
        if (file->Read(&offset, &got, buffer, size) != api::OK || got == 0) break;
        offset += got;
    }
    const uint64_t at = 0, length = 4096;
    VORN::FsMapInfo map{};
    (void)file->GetMap(&at, &length, 0, &map);
}

inline void Walk(VORN::CDir* dir, int depth, WalkBudget* budget) {
    if (depth > budget->depth) return;
    VORN::CEntryNumerator* en = nullptr;
    if (dir->OpenEnumerator(&en, 0) != api::OK || !en) return;
    VORN::FSObjectInfo info{};
    while (--budget->entries > 0 && dir->FindNext(en, &info) == api::OK) {
        const uint8_t encoding = info.longNameEncoding ? info.longNameEncoding : uint8_t(api::ENC_UTF8);
        const uint64_t length = info.longNameLength;
        const uint64_t bytes = encoding == api::ENC_UTF8 ? length : 2 * length;
        std::vector<uint8_t> name(info.LongNameBytes(), info.LongNameBytes() + bytes);
        std::memset(&info, 0, sizeof info);
        if (encoding == api::ENC_UTF8 &&
            ((length == 1 && name[0] == '.') || (length == 2 && name[0] == '.' && name[1] == '.')))
            continue;
        VORN::FSObjectInfo found{};
        (void)dir->GetObjectInfo(encoding, name.data(), length, &found);
        std::vector<uint8_t> swapped = name;
        for (uint8_t& c : swapped)
            if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') c ^= 0x20;
        (void)dir->GetObjectInfo(encoding, swapped.data(), length, &found);
        uint64_t n = 0;
        (void)dir->ReadLinkByName(encoding, name.data(), length, budget->buffer.data(), budget->buffer.size(), &n);
        VORN::CDir* child = nullptr;
        if (dir->OpenDir(encoding, name.data(), length, &child) == api::OK && child) {
            (void)child->ListEa(budget->buffer.data(), budget->buffer.size(), &n);
            Walk(child, depth + 1, budget);
            (void)dir->CloseDir(child);
            continue;
        }
        VORN::CFile* file = nullptr;
        if (dir->OpenFile(encoding, name.data(), length, &file) == api::OK && file) {
            ReadFile(file, budget);
            (void)dir->CloseFile(file);
        }
    }
    en->Destroy();
}

} // namespace fuzzfs
