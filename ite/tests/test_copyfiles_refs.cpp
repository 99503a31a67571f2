// The file copy command from ReFS v3: a sparse volume of our formatter
// filled through the library's volume interface (nested folders, empty,
// small and multi-extent files, a symbolic link) copied onto an NTFS volume
// of our formatter, which sleuthkit then reads file by file and ntfsfix
// checks: our ReFS read path checked, at one remove, by tools we did not
// write. NTFS targets make no symbolic links, so the link is not copied.
#include <gtest/gtest.h>
#include <cstring>
#include <map>
#include <string>
#include <vector>
#include "core/memmgr.h"
#include "core/strings.h"
#include "core/timemgr.h"
#include "fslib/ntfsmaint.h"
#include "fslib/refs3format.h"
#include "fslib/volume.h"
#include "ite/commands.h"
#include "itejob.h"
#include "rawdisk.h"
#include "tskread.h"
#include "volumelisting.h"

namespace {

using testsupport::Quote;
using testsupport::RunCommand;

constexpr uint64_t kSourceBytes = 1ull << 30, kTargetBytes = 256ull << 20;

std::string Body(size_t n, uint8_t seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = char(seed + i * 7 + (i >> 12));
    return s;
}

class CopyFilesRefs : public ::testing::TestWithParam<uint32_t> {
protected:
    void SetUp() override {
        for (const char* tool : {"fls", "icat", "ntfsfix"})
            if (!testsupport::HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
        source = dir / "refs.img";
        target = dir / "ntfs.img";
        ASSERT_TRUE(testsupport::MakeImage(source, kSourceBytes));
        ASSERT_TRUE(testsupport::MakeImage(target, kTargetBytes));
        core::TMemMgr mm{nullptr, 0};
        core::StringManager sm{&mm, nullptr};
        core::TimeManager time;
        {
            testsupport::FileDisk dev(source, 512, true);
            VORN::RefsFormatOptions options{};
            ASSERT_EQ(VORN::FormatRefs3(&mm, &dev, &sm, &time, nullptr, nullptr, 0, GetParam(), api::ENC_UTF16,
                                        nullptr, 0, &options),
                      api::OK);
        }
        {
            testsupport::FileDisk dev(target, 512, true);
            ASSERT_EQ(VORN::FormatNtfs(&mm, &dev, &sm, &time, nullptr, nullptr, 0, 4096, api::ENC_UTF8, nullptr, 0,
                                       nullptr, nullptr),
                      api::OK);
        }
        testsupport::FileDisk dev(source, 512, true);
        VORN::CVolume vol{};
        const VORN::FsServices services{&mm, &sm, nullptr, nullptr, &time};
        vol.InitFrom(&mm, &services);
        api::IDeviceRWBlock* list[1] = {&dev};
        uint64_t type = 0;
        ASSERT_EQ(vol.MountTypes(VORN::FS_TYPE_REFS3, list, 1, &time, nullptr, &type, 0, nullptr), api::OK);
        for (const char* d : {"/docs", "/docs/deep", "/docs/deep/er", "/empty dir"})
            ASSERT_EQ(vol.CreateDirectory(api::ENC_UTF8, d, nullptr), api::OK) << d;
        const std::map<std::string, std::string> files{
            {"empty", ""},
            {"one", "x"},
            {"docs/few.bin", Body(3 * 4096 + 123, 2)},
            {"docs/big.bin", Body(2 * 1000 * 1000 + 7, 3)},
            {"docs/deep/er/leaf.txt", "a leaf\n"},
            {"docs/deep/cluster.bin", Body(65536, 4)},
        };
        for (const auto& [path, body] : files) {
            VORN::FileHandle* h = nullptr;
            ASSERT_EQ(vol.OpenFile(&h, api::ENC_UTF8, ("/" + path).c_str(), VORN::FS_OPEN_CREATE), api::OK) << path;
            uint64_t done = 0;
            if (!body.empty()) {
                EXPECT_EQ(vol.Write(&done, body.data(), body.size(), h), api::OK) << path;
            }
            EXPECT_EQ(done, body.size());
            EXPECT_EQ(vol.CloseFile(h), api::OK);
            // The model's facts as the sleuthkit reader gives them.
            const std::string host = dir / "model";
            testsupport::WriteHost(host, body);
            model[path] = "r" + apfstest::ShaOf("cat " + Quote(host));
        }
        VORN::CDir* docs = nullptr;
        ASSERT_EQ(vol.OpenObject(api::ENC_UTF8, "/docs", &docs), api::OK);
        VORN::CFSObject* link = nullptr;
        ASSERT_EQ(docs->CreateSpecial(api::ENC_UTF8, "link", 4, 0xA1FF, 0, "few.bin", &link), api::OK);
        ASSERT_EQ(link->Flush(1), api::OK);
        EXPECT_EQ(vol.ReleaseObject(docs), api::OK);
        vol.Unmount();
    }
    testsupport::TempDir dir;
    std::string source, target;
    std::map<std::string, std::string> model;
};

INSTANTIATE_TEST_SUITE_P(Clusters, CopyFilesRefs, ::testing::Values(4096u, 65536u),
                         [](const ::testing::TestParamInfo<uint32_t>& p) { return p.param == 4096 ? "4K" : "64K"; });

// The ReFS volume copied onto NTFS, as sleuthkit reads the copy.
void CopyOntoNtfs(const std::string& source, const std::string& target, const std::map<std::string, std::string>& model) {
    itetest::EngineJob job;
    {
        testsupport::FileDisk src(source, 512, false);
        testsupport::FileDisk dest(target, 512, true);
        ASSERT_EQ(ITE_CopyFiles(job.reg, &src, nullptr, &dest, nullptr, nullptr, 0, api::ENC_UTF8, nullptr, nullptr,
                                nullptr, nullptr),
                  api::OK)
            << job.Log();
    }
    // ntfsfix -n answers 0 unless something is fatal: its lines say what it
    // found, and none may report a fault.
    std::string shown;
    EXPECT_EQ(RunCommand("ntfsfix -n " + Quote(target) + " 2>&1", &shown), 0) << shown;
    EXPECT_NE(shown.find("was processed successfully"), std::string::npos) << shown;
    for (const char* fault : {"FAILED", "rror", "orrupt", "nconsisten"})
        EXPECT_EQ(shown.find(fault), std::string::npos) << fault << " in:\n" << shown;
    const std::string to = "-f ntfs " + Quote(target);
    const std::map<std::string, std::string> got = itetest::Read(to, to, false);
    itetest::ExpectSame(model, got);
    // Directories are left out of the reader's map: the empty one is
    // looked for in the listing.
    const std::string listing = apfstest::Shell("fls -r -p " + to);
    EXPECT_NE(listing.find("d/d "), std::string::npos) << listing;
    EXPECT_NE(listing.find(":\tempty dir\n"), std::string::npos) << listing;
}

// Every file below path of a mounted volume, read through the volume
// interface, as (type, sha256) like the sleuthkit reader.
void ReadTree(VORN::CVolume& vol, const std::string& path, const std::string& host,
              std::map<std::string, std::string>* out) {
    const testsupport::VolumeListing listed = testsupport::ListVolumeDir(vol, path);
    EXPECT_EQ(listed.status, api::ERR_NOFILEEXISTS) << path;
    EXPECT_EQ(listed.closed, api::OK);
    for (const auto& [name, isDir] : listed.entries) {
        const std::string p = path + "/" + name;
        if (isDir) {
            ReadTree(vol, p, host, out);
            continue;
        }
        VORN::FileHandle* h = nullptr;
        ASSERT_EQ(vol.OpenFile(&h, api::ENC_UTF8, p.c_str(), 0), api::OK) << p;
        std::string body, chunk(1 << 20, '\0');
        for (;;) {
            uint64_t done = 0;
            ASSERT_EQ(vol.Read(&done, chunk.data(), chunk.size(), h), api::OK) << p;
            body.append(chunk, 0, done);
            if (done < chunk.size()) break;
        }
        EXPECT_EQ(vol.CloseFile(h), api::OK);
        testsupport::WriteHost(host, body);
        (*out)[p.substr(1)] = "r" + apfstest::ShaOf("cat " + Quote(host));
    }
}

TEST_P(CopyFilesRefs, OntoNtfsReadsLikeTheModel) { CopyOntoNtfs(source, target, model); }

// Back again: the NTFS copy (read by sleuthkit) copied into a fresh ReFS
// volume mounted as the target reads, through our ReFS reader after a
// remount, like the NTFS volume.
TEST_P(CopyFilesRefs, BackIntoAMountedRefsVolume) {
    ASSERT_NO_FATAL_FAILURE(CopyOntoNtfs(source, target, model));
    const std::string from = "-f ntfs " + Quote(target);
    const std::map<std::string, std::string> want = itetest::Read(from, from, false);
    const std::string again = dir / "again.img";
    ASSERT_TRUE(testsupport::MakeImage(again, kSourceBytes));
    itetest::EngineJob job;
    {
        testsupport::FileDisk dev(again, 512, true);
        VORN::RefsFormatOptions options{};
        ASSERT_EQ(VORN::FormatRefs3(&job.mm, &dev, &job.sm, &job.clock, nullptr, nullptr, 0, GetParam(),
                                    api::ENC_UTF16, nullptr, 0, &options),
                  api::OK);
    }
    auto mount = [&](testsupport::FileDisk* dev, VORN::CVolume* vol) {
        const VORN::FsServices services{&job.mm, &job.sm, nullptr, nullptr, &job.clock};
        vol->InitFrom(&job.mm, &services);
        api::IDeviceRWBlock* list[1] = {dev};
        uint64_t type = 0;
        return vol->MountTypes(VORN::FS_TYPE_REFS3, list, 1, &job.clock, nullptr, &type, 0, nullptr);
    };
    {
        testsupport::FileDisk src(target, 512, false);
        testsupport::FileDisk dest(again, 512, true);
        VORN::CVolume vol{};
        ASSERT_EQ(mount(&dest, &vol), api::OK);
        ASSERT_EQ(ITE_CopyFiles(job.reg, &src, nullptr, nullptr, vol.GetFileSystem(), nullptr, 0, api::ENC_UTF8,
                                nullptr, nullptr, nullptr, nullptr),
                  api::OK)
            << job.Log();
        vol.Unmount();
    }
    testsupport::FileDisk dev(again, 512, false);
    VORN::CVolume vol{};
    ASSERT_EQ(mount(&dev, &vol), api::OK);
    std::map<std::string, std::string> got;
    ReadTree(vol, "", dir / "host", &got);
    VORN::FSObjectInfo emptyDir{};
    EXPECT_EQ(vol.GetObjectInfo(api::ENC_UTF8, "/empty dir", &emptyDir), api::OK);
    EXPECT_NE(emptyDir.attributes & VORN::FS_ATTR_DIRECTORY, 0u);
    vol.Unmount();
    itetest::ExpectSame(want, got);
}

} // namespace
