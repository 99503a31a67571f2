// Shared by the image-library tests: a job with the services the library
// needs and a naming routine for split files.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>
#include <cstdio>
#include <cstring>
#include <vector>
#include <string>
#include "api/file.h"
#include "core/fileio.h"
#include "diraduru/im.h"
#include "diraduru/imfile.h"
#include "job.h"
#include "rawdisk.h"

namespace imtest {

using testsupport::HaveTool;
using testsupport::HostSize;
using testsupport::Pattern;
using testsupport::ReadHost;
using testsupport::RunCommand;
using testsupport::TempDir;
using testsupport::WriteHost;

struct Job : testsupport::JobBase {
    Job() : JobBase("imtest") {
        EXPECT_EQ(core::CreateFileIo(reg, &io), api::OK);
        (void)reg->SetInterface(api::IID_FILE_IO, io);
    }
    ~Job() {
        if (io) io->Release();
    }
    api::ILog* log() { return &cap.log; }
    // The services record the image device would build.
    const diraduru::ImInterfaces* services() {
        record = diraduru::ImInterfaces{&mm, &cap.log, io, nullptr, nullptr, reg};
        return &record;
    }
    // Indexes of the lines holding text, in order.
    std::vector<std::string> LinesWith(const std::string& text) const {
        std::vector<std::string> out;
        for (const std::string& l : cap.stream.lines)
            if (l.find(text) != std::string::npos) out.push_back(l);
        return out;
    }
    api::IFileIo* io = nullptr;
    diraduru::ImInterfaces record{};
};

// A sparse file of the given size whose first bytes are content.
inline void MakeFile(const std::string& path, uint64_t size, const std::string& content = "") {
    WriteHost(path, content);
    if (::truncate(path.c_str(), static_cast<off_t>(size)) != 0) ADD_FAILURE() << "truncate " << path;
}

// The whole disk as one string.
inline std::string ReadAll(diraduru::ImageDisk* d) {
    std::string out(d->GetTotalSectors() * d->GetSectorSize(), '\0');
    uint64_t got = 0;
    EXPECT_EQ(d->Read(0, out.data(), out.size(), &got, 0), api::OK);
    EXPECT_EQ(got, out.size());
    return out;
}

// Opens an image of any format, expecting the status want.
inline diraduru::ImageDisk* OpenImage(Job& job, const std::string& path, uint32_t flags = 0,
                                      api::status_t want = api::OK) {
    diraduru::ImageDisk* d = nullptr;
    EXPECT_EQ(diraduru::OpenVirtualDisk(job.services(), diraduru::IM_VENDOR_ALL, path.c_str(), flags, nullptr, 0, &d),
              want)
        << path;
    return d;
}

// Part n of "x.img" is "x.img.NNN" (n >= 1).
inline uint32_t TestPartName(const char* first, uint32_t index, char* out) {
    char suffix[16];
    const int n = std::snprintf(suffix, sizeof(suffix), ".%03u", index);
    const std::string name = std::string(first) + suffix;
    if (out) std::memcpy(out, name.c_str(), name.size() + 1);
    (void)n;
    return static_cast<uint32_t>(name.size());
}

// The value after "label ... : " in a tool's report, up to the line's end.
inline std::string Field(const std::string& text, const std::string& label) {
    const size_t at = text.find(label);
    if (at == std::string::npos) return "";
    const size_t colon = text.find(": ", at);
    const size_t end = text.find('\n', colon);
    return text.substr(colon + 2, end - colon - 2);
}

inline std::string PartPath(const std::string& first, uint32_t index) {
    if (index == 0) return first;
    char suffix[16];
    std::snprintf(suffix, sizeof(suffix), ".%03u", index);
    return first + suffix;
}

} // namespace imtest

// Skips a test whose outside tool (from a Debian package) is missing.
#define NEED(tool, pkg) \
    if (!imtest::HaveTool(tool)) GTEST_SKIP() << tool << " (" << pkg << ") is not installed"
