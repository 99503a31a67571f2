// The fixture of the APFS volume tests: mounts on synthetic containers, on
// images of the test image writer and on fixtures, and the outside tools.
#pragma once
#include <gtest/gtest.h>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>
#include "apfs_test_util.h"
#include "apfswriter/description.h"
#include "apfswriter/writer.h"
#include "capture_log.h"
#include "core/strings.h"
#include "core/timemgr.h"
#include "fixtureskip.h"
#include "fslib/apfs.h"

namespace apfstest {

using namespace VORN::apfs;

inline std::string RunTool(const std::string& command) {
    std::string out;
    FILE* p = ::popen((command + " 2>&1").c_str(), "r");
    if (!p) return out;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof(buffer), p)) > 0) out.append(buffer, n);
    ::pclose(p);
    return out;
}

inline bool Have(const char* tool) { return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0; }

// The value after "key:" on a line of a tool's output.
inline std::string Field(const std::string& text, const std::string& key) {
    const size_t at = text.find(key);
    if (at == std::string::npos) return {};
    size_t from = text.find(':', at) + 1;
    while (from < text.size() && (text[from] == ' ' || text[from] == '\t')) ++from;
    return text.substr(from, text.find('\n', from) - from);
}

inline const std::string kFixtures = std::string(BC_FIXTURES_DIR) + "/apfs/";

class Apfs : public ::testing::Test {
protected:
    void TearDown() override {
        for (CApfsFileSystem* fs : mounted) fs->Destroy();
        mounted.clear();
        EXPECT_EQ(mm.live, 0);
    }
    CApfsFileSystem* MountOn(api::IDeviceRWBlock* device, api::status_t expected = api::OK, uint64_t options = 0) {
        auto* fs = static_cast<CApfsFileSystem*>(CreateApfsFileSystem(&mm, &sm, &time, &cap.log));
        EXPECT_NE(fs, nullptr);
        api::IDeviceRWBlock* list[1] = {device};
        EXPECT_EQ(fs->Init(list, 1, options, nullptr), expected);
        mounted.push_back(fs);
        return fs;
    }
    // A container written by the test image writer from a JSON description;
    // the image is removed at the end of the test.
    CApfsFileSystem* MountWritten(const std::string& json, const char* file, uint64_t options = 0) {
        const std::string image = ::testing::TempDir() + file;
        apfswriter::Description desc;
        std::string error;
        EXPECT_TRUE(apfswriter::ParseDescription(json, "", &desc, &error)) << error;
        apfswriter::Layout layout;
        EXPECT_TRUE(apfswriter::WriteImage(desc, image, &layout, &error)) << error;
        written.push_back(std::make_unique<SliceDevice>(image, layout.containerOffset));
        std::remove(image.c_str()); // the open descriptor keeps it readable
        return MountOn(written.back().get(), api::OK, options);
    }
    // A container that lives as long as the test's mounts.
    Container& Make(uint64_t blocks = 1000) {
        containers.push_back(std::make_unique<Container>(blocks));
        return *containers.back();
    }
    bool Logged(const std::string& text) {
        for (const std::string& l : cap.stream.lines)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    static std::string Label(CApfsFileSystem* fs) {
        uint64_t length = 0;
        const uint8_t* label = fs->GetLabel(&length);
        return label ? std::string(reinterpret_cast<const char*>(label), length) : std::string();
    }
    // Names in a directory, in listing order.
    static std::vector<std::string> List(VORN::CDir* dir) {
        std::vector<std::string> names;
        VORN::CEntryNumerator* en = nullptr;
        EXPECT_EQ(dir->OpenEnumerator(&en, 0), api::OK);
        auto info = std::make_unique<VORN::FSObjectInfo>();
        while (en && dir->FindNext(en, info.get()) == api::OK)
            names.emplace_back(reinterpret_cast<const char*>(info->LongNameBytes()), info->longNameLength);
        if (en) en->Destroy();
        return names;
    }
    // Used bits of the volume bitmap through control code 10.
    static std::set<uint64_t> UsedBits(CApfsFileSystem* fs) {
        const uint64_t total = fs->GetTotalBlocks();
        std::vector<uint8_t> out(8 + (total + 7) / 8);
        uint32_t start = 0;
        uint64_t returned = 0;
        EXPECT_EQ(fs->IoControl(10, &start, 4, out.data(), out.size(), &returned), api::OK);
        std::set<uint64_t> used;
        for (uint64_t b = 0; b < total; ++b)
            if (out[8 + b / 8] >> (b % 8) & 1) used.insert(b);
        return used;
    }

    unixtest::FailingMemory mm;
    core::StringManager sm{&mm.inner, nullptr};
    core::TimeManager time;
    testsupport::CapturedLog cap{"apfs", 0xFF};
    std::vector<CApfsFileSystem*> mounted;
    std::vector<std::unique_ptr<Container>> containers;
    std::vector<std::unique_ptr<SliceDevice>> written;
};

} // namespace apfstest
