// A fresh HFS+ volume of our formatter in a sparse image file, mounted
// through our volume object, for the tests of directories, files and
// control codes.
#pragma once
#include <gtest/gtest.h>
#include <cstring>
#include <memory>
#include <string>
#include "core/memmgr.h"
#include "core/strings.h"
#include "fslib/hfs.h"
#include "fslib/hfsdir.h"
#include "fslib/mkhfs.h"
#include "hfs_test_util.h"
#include "digest_filter.h"
#include "maint_test_util.h"
#include "rawdisk.h"

namespace hfstest {

inline constexpr uint64_t kMiB = 1ull << 20;

// 2020-01-01 in 100 ns units since 1601.
class FixedTime final : public api::ITime {
public:
    uint64_t GetTime() override { return now; }
    int32_t GetTimeZoneBias() override { return 0; }
    void Release() override {}
    uint64_t now = 132223104000000000ull;
};

class FreshVolume : public ::testing::Test {
protected:
    // size bytes with 4096-byte blocks; options may be null.
    void Create(uint64_t size, const char* label, const VORN::HfsFormatOptions* options = nullptr) {
        path = dir / "fresh.raw";
        ASSERT_TRUE(testsupport::MakeImage(path, size));
        {
            mainttest::FileDevice dev(path);
            ASSERT_EQ(VORN::FormatHfs(&mm, &dev, &sm, &time, nullptr, nullptr, 0, 4096, api::ENC_UTF8, label,
                                      std::strlen(label), nullptr, options),
                      api::OK);
        }
        Mount();
    }
    void TearDown() override {
        Unmount();
        ExpectNoLeak(mm);
    }
    void Mount() {
        disk = std::make_unique<testsupport::FileDisk>(path, 512, true);
        fs = static_cast<VORN::CFileSystemHfs*>(VORN::CreateHfsFileSystem(&mm, &sm, &time, nullptr));
        api::IDeviceRWBlock* devs[1] = {disk.get()};
        ASSERT_EQ(fs->Init(devs, 1, 0, nullptr), api::OK);
    }
    void Unmount() {
        if (fs) fs->Destroy();
        fs = nullptr;
        disk.reset();
    }
    // The MD5 that fshfsinfo's body file gives a path ("" when absent);
    // the image is read once, after the last change.
    std::string BodyMd5(const std::string& name) {
        if (bodyText.empty()) {
            const std::string body = dir / "body.txt";
            std::string out;
            if (testsupport::RunCommand("fshfsinfo -H -d -B " + testsupport::Quote(body) + " " +
                                            testsupport::Quote(path),
                                        &out) != 0 ||
                testsupport::RunCommand("cat " + testsupport::Quote(body), &bodyText) != 0)
                return "";
        }
        const std::string& text = bodyText;
        const size_t at = text.find("|" + name + "|");
        return at == std::string::npos || at < 32 ? "" : text.substr(at - 32, 32);
    }
    // The MD5 of bytes, in md5sum's hex.
    std::string Md5(const void* data, size_t size) {
        testsupport::DigestFilter md5(EVP_md5());
        md5.Write(static_cast<const char*>(data), size);
        return md5.Finish().substr(0, 32);
    }

    core::TMemMgr mm{nullptr, 0};
    core::StringManager sm{&mm, nullptr};
    FixedTime time;
    testsupport::TempDir dir;
    std::string path;
    std::unique_ptr<testsupport::FileDisk> disk;
    VORN::CFileSystemHfs* fs = nullptr;
    std::string bodyText;
};

} // namespace hfstest
