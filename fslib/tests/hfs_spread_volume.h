// Files placed far apart in a fresh HFS+ volume of our formatter: reserved
// filler files push each small file further up, and are unlinked again.
#pragma once
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>
#include "fslib/fsobject.h"

namespace hfstest {

struct PlacedFile {
    std::string name;
    std::string content;
    uint64_t device = 0; // byte offset of its first block
};

// Creates name with content in dir; *device gets where its data lies.
inline void WriteFileAt(VORN::CDir* dir, const std::string& name, const std::string& content, uint64_t* device) {
    VORN::CFile* f = nullptr;
    ASSERT_EQ(dir->CreateFile(api::ENC_UTF8, name.data(), name.size(), &f), api::OK) << name;
    const uint64_t zero = 0, length = content.size();
    uint64_t done = 0;
    ASSERT_EQ(f->Write(&zero, &done, content.data(), content.size()), api::OK) << name;
    VORN::FsMapInfo map{};
    ASSERT_EQ(f->GetMap(&zero, &length, 0, &map), api::OK) << name;
    *device = uint64_t(map.deviceOffset);
    ASSERT_EQ(f->Flush(1), api::OK);
}

// Blocks of gap bytes, reserved without writing them.
inline void ReserveFile(VORN::CDir* dir, const std::string& name, uint64_t bytes) {
    VORN::CFile* f = nullptr;
    ASSERT_EQ(dir->CreateFile(api::ENC_UTF8, name.data(), name.size(), &f), api::OK) << name;
    const uint64_t valid = 0;
    ASSERT_EQ(f->SetSize(&bytes, nullptr, &valid), api::OK) << name;
    ASSERT_EQ(f->Flush(1), api::OK);
}

// Each file after a reserved gap of gap bytes; the gaps are unlinked.
inline void PlaceSpread(VORN::CDir* dir, std::vector<PlacedFile>* files, uint64_t gap) {
    for (size_t i = 0; i < files->size(); i++) {
        const std::string filler = "filler" + std::to_string(i);
        ReserveFile(dir, filler, gap);
        WriteFileAt(dir, (*files)[i].name, (*files)[i].content, &(*files)[i].device);
    }
    for (size_t i = 0; i < files->size(); i++) {
        const std::string filler = "filler" + std::to_string(i);
        ASSERT_EQ(dir->Unlink(api::ENC_UTF8, filler.data(), filler.size(), nullptr), api::OK);
    }
}

} // namespace hfstest
