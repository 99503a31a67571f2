// HFS+ volumes on image files for the tests: made by our formatter and
// filled through our writer, checked by our checker.
#pragma once
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>
#include <gtest/gtest.h>
#include "asksink.h"
#include "core/memmgr.h"
#include "fslib/chkhfs.h"
#include "fslib/fsobject.h"
#include "fslib/mkhfs.h"
#include "fslib/volume.h"
#include "ite/views.h"
#include "job.h"
#include "rawdisk.h"

namespace itetest {

// Formats HFS+ on the first bytes of an image and writes files into its root.
inline void MakeHfs(testsupport::JobBase& job, api::ITime* clock, const std::string& image, uint64_t bytes, const char* label,
             const std::vector<std::pair<std::string, std::string>>& files) {
    testsupport::FileDisk disk(image, 512, true);
    ite::CSizedRWBlock dev(&disk, bytes / 512);
    ASSERT_EQ(VORN::FormatHfs(&job.mm, &dev, &job.sm, clock, nullptr, nullptr, 0, 4096, api::ENC_UTF8, label,
                              std::strlen(label), nullptr, nullptr),
              api::OK);
    if (files.empty()) return;
    VORN::CVolume volume{};
    volume.Init(&job.mm, job.reg);
    api::IDeviceRWBlock* devices[1] = {&dev};
    uint64_t type = 0, flags = 0;
    ASSERT_EQ(volume.Mount(devices, 1, 32, &type, 0, &flags), api::OK);
    VORN::CDir* root = volume.GetFileSystem()->GetRoot();
    for (const auto& [path, text] : files) {
        // Folders on the way are made (or opened) one by one.
        std::vector<VORN::CDir*> dirs{root};
        size_t from = 0;
        for (size_t slash; (slash = path.find('/', from)) != std::string::npos; from = slash + 1) {
            VORN::CDir* sub = nullptr;
            const std::string part = path.substr(from, slash - from);
            if (dirs.back()->OpenDir(api::ENC_UTF8, part.data(), part.size(), &sub) != api::OK) {
                ASSERT_EQ(dirs.back()->CreateDir(api::ENC_UTF8, part.data(), part.size(), &sub), api::OK);
            }
            dirs.push_back(sub);
        }
        const std::string name = path.substr(from);
        VORN::CFile* f = nullptr;
        ASSERT_EQ(dirs.back()->CreateFile(api::ENC_UTF8, name.data(), name.size(), &f), api::OK);
        uint64_t at = 0, done = 0;
        ASSERT_EQ(f->Write(&at, &done, text.data(), text.size()), api::OK);
        ASSERT_EQ(dirs.back()->CloseFile(f), api::OK);
        for (size_t i = dirs.size() - 1; i > 0; --i) ASSERT_EQ(dirs[i - 1]->CloseDir(dirs[i]), api::OK);
    }
    volume.Unmount();
}

// Keeps what the checker prints.
struct PrintSink : itetest::AskSink {
    uint32_t Print(uint32_t, const char* fmt, ...) override {
        char text[512];
        va_list ap;
        va_start(ap, fmt);
        std::vsnprintf(text, sizeof text, fmt, ap);
        va_end(ap);
        shown += text;
        shown += "\n";
        return 0;
    }
    std::string shown;
};

// The volume of bytes bytes at the image's start (its partition).
inline bool HfsClean(const std::string& image, uint64_t bytes, std::string* shown, uint64_t at = 0) {
    testsupport::FileDisk disk(image, 512, false);
    ite::CShiftRWBlock shifted(&disk, static_cast<int64_t>(at / 512));
    ite::CSizedRWBlock dev(&shifted, bytes / 512);
    core::TMemMgr mm{nullptr, 0};
    PrintSink sink;
    VORN::FsCheckOptions options{};
    VORN::FsCheckResult result{};
    const api::status_t st = VORN::CheckHfs(&mm, &dev, nullptr, nullptr, &sink, nullptr, &options, &result);
    if (shown) *shown = "status " + std::to_string(st) + " result " + std::to_string(result.status) + "\n" + sink.shown;
    return st == api::OK && result.status == VORN::FS_CHECK_CLEAN;
}

} // namespace itetest
