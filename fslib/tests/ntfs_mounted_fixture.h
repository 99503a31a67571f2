// Test fixture of the NTFS write paths: an mkntfs volume (32 MiB, 4 KiB
// clusters) in memory, mounted writable through the volume object, written
// back to its image file for the outside checkers (ntfsfix, ntfsinfo,
// sleuthkit).
#pragma once
#include <gtest/gtest.h>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>
#include "capture_log.h"
#include "wholefile.h"
#include "digest_filter.h"
#include "core/memmgr.h"
#include "core/strings.h"
#include "fslib/ntfs.h"
#include "maint_test_util.h"
#include "ntfs_test_util.h"

namespace ntfstest {

// A line for a fill script: rounds of appends, each round adding random
// bytes to every file of files (name, bytes) in turn and, when textFile is
// given, textBytes of "line <round>" lines to it (as `yes line $i | head -c`
// would). One perl process does it all: a head process per append costs more
// than the writes through the mount.
inline std::string InterleavedAppends(int rounds, const std::vector<std::pair<std::string, int>>& files,
                                      const std::string& textFile = "", int textBytes = 0) {
    std::string code = "open(R, \"/dev/urandom\") or die; for $i (1.." + std::to_string(rounds) + ") {";
    for (const auto& [name, bytes] : files)
        code += " read(R, $d, " + std::to_string(bytes) + ") == " + std::to_string(bytes) + " and open(O, \">>\", \"" +
                name + "\") and print O $d and close(O) or die;";
    if (!textFile.empty())
        code += " open(O, \">>\", \"" + textFile + "\") and print O substr(\"line $i\\n\" x " +
                std::to_string(textBytes) + ", 0, " + std::to_string(textBytes) + ") and close(O) or die;";
    return "perl -e " + testsupport::Quote(code + " }") + ";";
}

class NtfsMounted : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* tool : {"mkntfs", "ntfsfix", "ntfsinfo", "istat", "blkstat", "icat"})
            if (!testsupport::HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
        path = dir / "rw.img";
        ASSERT_TRUE(testsupport::MakeImage(path, 32u << 20));
        ASSERT_EQ(testsupport::RunCommand("mkntfs -F -f -q -c 4096 " + testsupport::Quote(path) + " >/dev/null 2>&1"), 0);
        dev = std::make_unique<ntfstest::ImageDevice>(testsupport::ReadWhole<ntfstest::Bytes>(path));
    }
    void TearDown() override {
        if (vol) vol->Destroy();
    }
    template <class V = VORN::CFileSystemNtfs>
    void Mount() {
        vol = VORN::CFileSystem::New<V>(&mm, &sm, nullptr, &cap.log);
        ASSERT_NE(vol, nullptr);
        api::IDeviceRWBlock* list[1] = {dev.get()};
        uint64_t flags = 0;
        ASSERT_EQ(vol->Init(list, 1, 0, &flags), api::OK);
    }
    // Closes the volume (which flushes it) and writes the image out.
    void Unmount() {
        vol->Destroy();
        vol = nullptr;
        EXPECT_TRUE(testsupport::WriteWhole(path, dev->Memory())) << path;
    }
    // A fresh mkntfs volume of size (as truncate takes it) and cluster bytes,
    // filled by a bash script run inside an ntfs-3g mount, then loaded as the
    // device. Skips when ntfs-3g cannot mount here; the caller checks
    // IsSkipped() and HasFatalFailure() after it.
    void MakeThroughNtfs3g(const std::string& size, uint32_t cluster, const std::string& script,
                           const std::string& mkntfsOptions = "", const std::string& mountOptions = "") {
        using testsupport::Quote;
        using testsupport::RunCommand;
        ASSERT_EQ(RunCommand("rm -f " + Quote(path) + " && truncate -s " + size + " " + Quote(path) + " && mkntfs -q -F -f -c " +
                             std::to_string(cluster) + " " + mkntfsOptions + " " + Quote(path) + " >/dev/null 2>&1"),
                  0);
        const std::string mnt = dir / "mnt";
        RunCommand("mkdir -p " + Quote(mnt));
        if (RunCommand("ntfs-3g " + mountOptions + " " + Quote(path) + " " + Quote(mnt)) != 0)
            GTEST_SKIP() << "ntfs-3g cannot mount here";
        const int rc = RunCommand("bash -c " + Quote("set -e; cd " + Quote(mnt) + "; " + script));
        ASSERT_EQ(testsupport::FuseUnmount(mnt), 0);
        ASSERT_EQ(rc, 0) << script;
        dev = std::make_unique<ntfstest::ImageDevice>(testsupport::ReadWhole<ntfstest::Bytes>(path));
    }
    // The long names of a directory in enumeration order.
    std::vector<std::string> Names(VORN::CDir* d) {
        std::vector<std::string> names;
        VORN::CEntryNumerator* e = nullptr;
        EXPECT_EQ(d->OpenEnumerator(&e, 0), api::OK);
        for (VORN::FSObjectInfo info{}; d->FindNext(e, &info) == api::OK; info = VORN::FSObjectInfo{})
            names.push_back(vol->NameToText(info.longName, info.longNameLength, nullptr));
        e->Destroy();
        return names;
    }
    bool Has(const std::string& text) {
        for (const auto& l : cap.stream.lines)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    int Count(const std::string& text) {
        int n = 0;
        for (const auto& l : cap.stream.lines) n += l.find(text) != std::string::npos;
        return n;
    }
    std::string Tool(const std::string& cmd, int* rc = nullptr) {
        std::string out;
        const int status = testsupport::RunHashing(cmd + " 2>&1", &out);
        if (rc) *rc = status;
        return out;
    }
    void ExpectClean() {
        int rc = 0;
        const std::string out = Tool("ntfsfix -n " + testsupport::Quote(path), &rc);
        EXPECT_EQ(rc, 0) << out;
        EXPECT_EQ(out.find("FAILED"), std::string::npos) << out;
        EXPECT_EQ(out.find("rror"), std::string::npos) << out;
    }
    // The $MFT and $MFTMirr bytes of the written image: the mirror's records equal the first ones of $MFT.
    void ExpectMirrorEqual() {
        const ntfstest::Bytes& img = dev->Memory();
        const uint64_t cluster = uint64_t{VORN::NtfsGet16(img.data() + 11)} * img[13];
        const uint64_t mft = VORN::NtfsGet64(img.data() + 0x30) * cluster, mirror = VORN::NtfsGet64(img.data() + 0x38) * cluster;
        EXPECT_EQ(std::memcmp(img.data() + mft, img.data() + mirror, 4 * 1024), 0);
    }

    testsupport::TempDir dir;
    std::string path;
    core::TMemMgr mm{nullptr, 0};
    core::StringManager sm{&mm, nullptr};
    testsupport::CapturedLog cap{"ntfs", 0xFF};
    std::unique_ptr<ntfstest::ImageDevice> dev;
    VORN::CFileSystemNtfs* vol = nullptr;
};

} // namespace ntfstest
