// A scanned APFS tree re-created on a fresh HFS+ volume of our formatter,
// with the copy list and the data copy, then read back with sleuthkit
// (fls, icat) and by mounting the result: names, sizes, contents,
// decompressed files, symbolic links, one inode per hard-link group, and
// the bytes of a resource fork.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include "apfswriter/tests/apfs_checkers.h"
#include "core/timemgr.h"
#include "fslib/emptymessage.h"
#include "fslib/fsobject.h"
#include "fslib/mkhfs.h"
#include "fslib/volume.h"
#include "ite/copylist.h"
#include "ite/creation.h"
#include "ite/filetree.h"
#include "job.h"
#include "rawdisk.h"

namespace {

using apfswriter::Entry;

struct Job : testsupport::JobBase {
    Job() : JobBase("ite") {
        (void)reg->SetInterface(api::IID_MESSAGE, static_cast<api::IMessage*>(&sink));
        (void)reg->SetInterface(api::IID_TIME, static_cast<api::ITime*>(&clock));
    }
    VORN::CEmptyMessage sink;
    core::TimeManager clock;
};

Entry Text(const std::string& path, const std::string& text) {
    Entry e;
    e.path = path;
    e.data.kind = apfswriter::Content::Kind::Text;
    e.data.text = text;
    return e;
}

Entry Pattern(const std::string& path, uint64_t size, uint64_t seed, uint32_t fragments = 1) {
    Entry e;
    e.path = path;
    e.data.kind = apfswriter::Content::Kind::Pattern;
    e.data.size = size;
    e.data.seed = seed;
    e.fragments = fragments;
    return e;
}

Entry Typed(const std::string& path, Entry::Type type, const std::string& target = "") {
    Entry e;
    e.path = path;
    e.type = type;
    e.target = target;
    return e;
}

apfswriter::Description Source() {
    apfswriter::Description d;
    d.containerBytes = 256ull << 20;
    apfswriter::Volume v;
    v.name = "Src";
    v.entries.push_back(Text("empty", ""));
    Entry small = Text("docs/small.txt", "hello, small file\n");
    small.xattrs.push_back({"user.note", {apfswriter::Content::Kind::Text, "a note", 0, 1}});
    v.entries.push_back(small);
    v.entries.push_back(Pattern("docs/big.bin", 300000, 7, 3));
    v.entries.push_back(Pattern("docs/exact.bin", 8192, 8));
    Entry sparse = Pattern("docs/sparse.bin", 5 * 65536, 5);
    sparse.holes.push_back({65536, 2 * 65536});
    v.entries.push_back(sparse);
    Entry fork = Text("docs/with-fork", "data fork\n");
    fork.hasResourceFork = true;
    fork.resourceFork.kind = apfswriter::Content::Kind::Pattern;
    fork.resourceFork.size = 70000;
    fork.resourceFork.seed = 9;
    v.entries.push_back(fork);
    Entry zlib = Text("docs/zlib.txt", std::string(30000, 'z'));
    zlib.compression.type = 3;
    v.entries.push_back(zlib);
    Entry lzvn = Text("docs/lzvn.txt", std::string(2000, 'v'));
    lzvn.compression.type = 7;
    v.entries.push_back(lzvn);
    v.entries.push_back(Typed("hard", Entry::Type::HardLink, "docs/big.bin"));
    v.entries.push_back(Typed("docs/hard2", Entry::Type::HardLink, "docs/big.bin"));
    v.entries.push_back(Typed("latest", Entry::Type::Symlink, "docs/big.bin"));
    v.entries.push_back(Typed("pipe", Entry::Type::Fifo));
    for (int i = 0; i < 40; ++i) v.entries.push_back(Text("wide/f" + std::to_string(i), "file " + std::to_string(i)));
    d.volumes.push_back(v);
    return d;
}

struct HfsFacts {
    char type = 0;
    uint64_t inode = 0;
};

std::map<std::string, HfsFacts> FlsHfs(const std::string& image) {
    std::map<std::string, HfsFacts> out;
    std::istringstream lines(apfstest::Shell("fls -r -p -f hfsp " + testsupport::Quote(image)));
    std::string line;
    while (std::getline(lines, line)) {
        const size_t tab = line.find('\t');
        if (tab == std::string::npos || line.size() < 4) continue;
        std::string path = line.substr(tab + 1);
        if (path.rfind("$", 0) == 0 || path.rfind(".", 0) == 0 || path.find("HFS+ Private") != std::string::npos ||
            path.find("HFS+ Private") != std::string::npos || path.rfind("\xE2\x90\x80", 0) == 0)
            continue;
        HfsFacts f;
        f.type = line[2];
        f.inode = std::stoull(line.substr(line.find(' ') + 1));
        out[path] = f;
    }
    return out;
}

class CreateHfs : public ::testing::Test {
protected:
    void SetUp() override {
        if (!apfstest::HaveCheckers()) GTEST_SKIP() << "apfsck, fsapfsinfo or sleuthkit is missing";
    }
    testsupport::TempDir dir;
};

TEST_F(CreateHfs, ApfsTreeConvertsAndReadsBackWithSleuthkit) {
    const apfswriter::Description desc = Source();
    apfstest::Image img;
    std::string error;
    ASSERT_TRUE(apfstest::Make(desc, dir / "src.img", &img, &error)) << error;
    const std::string target = dir / "hfs.img";
    ASSERT_TRUE(testsupport::MakeImage(target, 128ull << 20));
    Job job;
    {
        testsupport::FileDisk dev(target, 512, true);
        const char label[] = "Converted";
        ASSERT_EQ(VORN::FormatHfs(&job.mm, &dev, &job.sm, &job.clock, nullptr, nullptr, 0, 4096, api::ENC_UTF8, label,
                                  sizeof label - 1, nullptr, nullptr),
                  api::OK);
    }
    {
        testsupport::FileDisk source(img.path);
        testsupport::FileDisk dest(target, 512, true);
        ite::UFileTree* t = ite::CreateUFileTree(&job.mm, job.reg);
        ASSERT_EQ(t->Init(&source, nullptr, false), api::OK);
        ASSERT_EQ(t->ScanFS(ite::SCAN_CONVERSION, api::ENC_UTF8, nullptr, nullptr), api::OK);
        ASSERT_EQ(t->BuildTargetTree(&dest, 0, api::ENC_UTF8, nullptr, nullptr, nullptr), api::OK) << job.Log();
        ASSERT_NE(t->GetCopyList(), nullptr);
        EXPECT_GT(t->GetCopyList()->count, 0u);
        EXPECT_GT(t->GetDeferredCount(), 0u);
        ASSERT_EQ(t->CopyData(&dest, false), api::OK) << job.Log();
        EXPECT_EQ(t->GetTargetTree(), nullptr);
        t->Release();
    }
    const apfstest::Listing want = apfstest::Expected(desc.volumes[0]);
    const auto got = FlsHfs(target);
    std::map<uint64_t, int> inodes;
    for (const auto& [path, f] : want) {
        auto it = got.find(path);
        if (it == got.end()) {
            ADD_FAILURE() << "missing " << path;
            continue;
        }
        const char type = it->second.type;
        EXPECT_EQ(type, f.type == 's' ? 'h' : f.type) << path;
        if (f.type != 'r') continue;
        ++inodes[it->second.inode];
        const std::string sha =
            apfstest::ShaOf("icat -f hfsp " + testsupport::Quote(target) + " " + std::to_string(it->second.inode));
        EXPECT_EQ(sha, f.sha256) << path;
    }
    // The link keeps its text.
    EXPECT_EQ(got.at("latest").type, 'l');
    EXPECT_EQ(apfstest::Shell("icat -f hfsp " + testsupport::Quote(target) + " " + std::to_string(got.at("latest").inode)),
              "docs/big.bin");
    // One inode for the three names of the hard-link group.
    EXPECT_EQ(got.at("hard").inode, got.at("docs/big.bin").inode);
    EXPECT_EQ(got.at("docs/hard2").inode, got.at("docs/big.bin").inode);

    // The fork and the link text read back through the file system.
    testsupport::FileDisk disk(target, 512, false);
    VORN::CVolume vol;
    vol.Init(&job.mm, job.reg);
    api::IDeviceRWBlock* devs[1] = {&disk};
    uint64_t type = 0;
    ASSERT_EQ(vol.Mount(devs, 1, VORN::FS_TYPE_HFS, &type, 0, nullptr), api::OK);
    VORN::CFileSystem* fs = vol.GetFileSystem();
    VORN::CDir* docs = nullptr;
    ASSERT_EQ(fs->GetRoot()->OpenDir(api::ENC_UTF8, "docs", 4, &docs), api::OK);
    VORN::CFile* f = nullptr;
    ASSERT_EQ(docs->OpenFile(api::ENC_UTF8, "with-fork", 9, &f), api::OK);
    uint64_t in[2] = {reinterpret_cast<uint64_t>(static_cast<VORN::CFSObject*>(f)), 0};
    VORN::CFSObject* fork = nullptr;
    ASSERT_EQ(fs->IoControl(VORN::FSCTL_OPEN_FORK, in, sizeof in, &fork, sizeof fork, nullptr), api::OK);
    ASSERT_NE(fork, nullptr);
    std::string bytes(70000, '\0');
    uint64_t got0 = 0;
    const uint64_t zero = 0;
    ASSERT_EQ(static_cast<VORN::CFile*>(fork)->Read(&zero, &got0, bytes.data(), bytes.size()), api::OK);
    EXPECT_EQ(got0, bytes.size());
    unsigned char d[32];
    unsigned n = 0;
    EVP_Digest(bytes.data(), bytes.size(), d, &n, EVP_sha256(), nullptr);
    EXPECT_EQ(apfstest::Hex(d, n), want.at("docs/with-fork").xattrs.at("com.apple.ResourceFork"));
    (void)fork->Flush(1);
    (void)f->Flush(1);
    (void)fs->GetRoot()->CloseDir(docs);
    vol.Unmount();
}

} // namespace
