// Whole in-place conversions of APFS images to HFS+ through ITE_ConvertFs,
// read back with sleuthkit and compared file by file with a pristine copy
// of the source; once parking on a backstore file and once into the new
// volume's free clusters. Also the refusal and break cases, which must leave
// the source byte-identical.
#include <gtest/gtest.h>
#include <cstdio>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>
#include "apfswriter/tests/apfs_checkers.h"
#include "apfswriter/tests/apfsentries.h"
#include <cstdarg>
#include <cstdio>
#include "asksink.h"
#include "core/memmgr.h"
#include "fixtureskip.h"
#include "fslib/chkhfs.h"
#include "core/timemgr.h"
#include "ite/commands.h"
#include "job.h"
#include "parkfigures.h"
#include "rawdisk.h"
#include "tskread.h"

namespace {

using apfswriter::Entry;

// Keeps the texts the conversion shows, formatted, in order.
struct OrderSink : itetest::AskSink {
    uint32_t Begin(const char* fmt, ...) override {
        va_list args;
        va_start(args, fmt);
        Keep(fmt, args);
        va_end(args);
        return 0;
    }
    uint32_t SetTotal(uint32_t, const uint64_t*, const char* fmt, ...) override {
        va_list args;
        va_start(args, fmt);
        Keep(fmt, args);
        va_end(args);
        return 0;
    }
    uint32_t Print(uint32_t, const char* fmt, ...) override {
        va_list args;
        va_start(args, fmt);
        Keep(fmt, args);
        va_end(args);
        return 0;
    }
    void Keep(const char* fmt, va_list args) API_PRINTF(2, 0) {
        if (!fmt) return;
        char text[512];
        std::vsnprintf(text, sizeof text, fmt, args);
        shown.emplace_back(text);
    }
    // True when the texts appear in this order (others may lie between).
    bool InOrder(std::initializer_list<const char*> texts) const {
        size_t at = 0;
        for (const char* t : texts) {
            while (at < shown.size() && shown[at].find(t) == std::string::npos) ++at;
            if (at == shown.size()) return false;
            ++at;
        }
        return true;
    }
    std::string Shown() const {
        std::string all;
        for (const std::string& t : shown) all += t + "\n";
        return all;
    }
    std::vector<std::string> shown;
};

struct Job : testsupport::JobBase {
    Job() : JobBase("ite") {
        (void)reg->SetInterface(api::IID_MESSAGE, static_cast<api::IMessage*>(&sink));
        (void)reg->SetInterface(api::IID_TIME, static_cast<api::ITime*>(&clock));
    }
    OrderSink sink;
    core::TimeManager clock;
};

apfswriter::Description Source(uint64_t bytes = 40ull << 20) {
    apfswriter::Description d;
    d.containerBytes = bytes;
    apfswriter::Volume v;
    v.name = "Conv";
    // Times of their own (with fractions of a second) and attributes on a
    // directory, a file and a resource fork. Values stay within what HFS+
    // keeps inline (72 bytes): sleuthkit reads no attribute kept in blocks.
    const uint64_t s = 1000000000ull;
    Entry docs = itetest::Typed("docs", Entry::Type::Dir);
    docs.createTime = 1600000000 * s + 1;
    docs.modTime = docs.changeTime = 1700000000 * s;
    docs.xattrs.push_back({"user.colour", {apfswriter::Content::Kind::Text, "blue", 0, 1}});
    v.entries.push_back(docs);
    v.entries.push_back(itetest::File("empty", ""));
    Entry small = itetest::File("docs/small.txt", "hello, small file\n");
    small.xattrs.push_back({"user.note", {apfswriter::Content::Kind::Text, "a note", 0, 1}});
    small.xattrs.push_back({"com.apple.metadata:kMDItemWhereFroms", {apfswriter::Content::Kind::Pattern, "", 72, 5}});
    small.createTime = 1700000000 * s + s / 4;
    small.modTime = 1750000000 * s + s * 9 / 10;
    small.changeTime = 1760000000 * s + s / 2;
    v.entries.push_back(small);
    Entry fork = itetest::File("docs/fork.txt", "data fork\n");
    fork.hasResourceFork = true;
    fork.resourceFork = {apfswriter::Content::Kind::Text, "resource bytes", 0, 1};
    v.entries.push_back(fork);
    v.entries.push_back(itetest::Pattern("docs/big.bin", 3000000, 7, 3));
    v.entries.push_back(itetest::Pattern("docs/exact.bin", 8192, 8));
    Entry zlib = itetest::File("docs/zlib.txt", std::string(30000, 'z'));
    zlib.compression.type = 3;
    v.entries.push_back(zlib);
    v.entries.push_back(itetest::Pattern("docs/\xC3\xA9t\xC3\xA9.bin", 70000, 11));
    v.entries.push_back(itetest::Typed("hard", Entry::Type::HardLink, "docs/big.bin"));
    v.entries.push_back(itetest::Typed("latest", Entry::Type::Symlink, "docs/big.bin"));
    // Bulk that makes the new volume's files land on source data.
    for (int i = 0; i < 3; ++i) v.entries.push_back(itetest::Pattern("bulk/b" + std::to_string(i), 6ull << 20, 60 + i, 2));
    for (int i = 0; i < 30; ++i)
        v.entries.push_back(itetest::Pattern("wide/f" + std::to_string(i), 5000 + 977 * i, 20 + i));
    d.volumes.push_back(v);
    return d;
}

std::string Quote(const std::string& s) { return testsupport::Quote(s); }

class ConvertApfs : public ::testing::Test {
protected:
    void SetUp() override {
        if (!apfstest::HaveCheckers()) GTEST_SKIP() << "apfsck, fsapfsinfo or sleuthkit is missing";
    }
    void MakeSource(const apfswriter::Description& d) {
        std::string error;
        ASSERT_TRUE(apfstest::Make(d, dir / "src.img", &img, &error)) << error;
        pristine = dir / "pristine.img";
        ASSERT_EQ(testsupport::RunCommand("cp --sparse=always " + Quote(img.path) + " " + Quote(pristine)), 0);
    }
    std::string Sha(const std::string& path) { return apfstest::ShaOf("cat " + Quote(path)); }
    // The source read by sleuthkit (pristine copy) against the converted image,
    // whose tree is kept in converted when given.
    void Compare(std::map<std::string, std::string>* converted = nullptr) {
        EXPECT_GT(apfstest::ExpectConvertedTree(img.Block(0), pristine, img.path, converted), 30u);
        EXPECT_NE(apfstest::Shell("fsstat -f hfsp " + Quote(img.path)).find("HFS+"), std::string::npos);
    }
    testsupport::TempDir dir;
    apfstest::Image img;
    std::string pristine;
};

TEST_F(ConvertApfs, BothParkingRoutesConvertFileForFile) {
    for (bool backstore : {true, false}) {
        SCOPED_TRACE(backstore ? "backstore" : "free clusters");
        // Without a backstore the new volume needs room beside the parked clusters.
        MakeSource(Source(backstore ? 40ull << 20 : 80ull << 20));
        const std::string tmpPath = dir / "backstore.tmp";
        ASSERT_TRUE(testsupport::MakeImage(tmpPath, 64ull << 20));
        Job job;
        {
            testsupport::FileDisk dev(img.path, 512, true);
            testsupport::FileDisk tmp(tmpPath, 512, true);
            ASSERT_EQ(ITE_ConvertFs(job.reg, &dev, 32, 0, 1, nullptr, nullptr, 0, backstore ? &tmp : nullptr, 0, nullptr),
                      api::OK)
                << job.Log();
        }
        EXPECT_TRUE(job.HasLine("ConvertFS Time: format="));
        EXPECT_TRUE(job.HasLine("CheckSwapSpace need=0x"));
        EXPECT_TRUE(job.sink.InOrder({"Convert File System...", "Scan volume...", "Formatting Volume",
                                      "Create file tree...", "Preparing to copy...", "Copy data clusters..."}))
            << job.sink.Shown();
        {
            // Our own checker finds nothing to mend on the converted volume.
            testsupport::FileDisk dev(img.path, 512, false);
            core::TMemMgr mm{nullptr, 0};
            OrderSink checkSink;
            VORN::FsCheckOptions options{};
            VORN::FsCheckResult result{};
            EXPECT_EQ(VORN::CheckHfs(&mm, &dev, nullptr, nullptr, &checkSink, nullptr, &options, &result), api::OK)
                << checkSink.Shown();
            EXPECT_EQ(result.status, VORN::FS_CHECK_CLEAN) << checkSink.Shown();
        }
        // No label given: the source's stays.
        EXPECT_NE(apfstest::Shell("fsstat -f hfsp " + Quote(img.path)).find("Volume Name: Conv"), std::string::npos);
        EXPECT_TRUE(job.HasLine(backstore ? "~CFreeRWBlock used=0x0" : "~CSwapRWBlock used=0x"));
        EXPECT_FALSE(job.HasLine("~CSwapRWBlock used=0x0\n") || job.HasLine("CheckSwapSpace need=0x0 ")) << "nothing parked";
        // Counted in both directions; the copy parks no more than counted.
        EXPECT_TRUE(job.HasLine("CopyList parks 0x"));
        const itetest::ParkFigures park = itetest::ReadParkFigures(job.cap.stream.lines);
        EXPECT_TRUE(park.counted && park.parked);
        EXPECT_LE(park.parkedBytes, park.needBytes);
        // The times and attributes above, as sleuthkit reads them from the new volume.
        std::map<std::string, std::string> hfs;
        Compare(&hfs);
        const std::map<std::string, std::vector<std::string>> want = {
            {"docs",
             {"Created:2020-09-13 12:26:40 Content Modified:2023-11-14 22:13:20 Attributes Modified:2023-11-14 22:13:20",
              "xattr user.colour 16477688c0e00699c6cfa4497a3612d7e83c532062b64b250fed8908128ed548"}},
            {"docs/small.txt",
             {"Created:2023-11-14 22:13:20 Content Modified:2025-06-15 15:06:40 Attributes Modified:2025-10-09 08:53:20",
              "xattr user.note f63e34a034f19a24438f2d74b242bc96682abd843ecc4ea63fefed4006d860a3",
              "xattr com.apple.metadata:kMDItemWhereFroms "}},
            {"docs/fork.txt",
             {"xattr com.apple.ResourceFork 2d69643b57f557dbb28dca3e395484bcfb6656330cad0bb74fc087cdbbae67f3"}}};
        for (const auto& [path, parts] : want) {
            ASSERT_TRUE(hfs.count(path)) << path;
            for (const std::string& part : parts) EXPECT_NE(hfs.at(path).find(part), std::string::npos) << path << ": " << part;
        }
    }
}

TEST_F(ConvertApfs, RefusalAndBreakLeaveTheSourceUnchanged) {
    MakeSource(Source());
    const std::string before = Sha(img.path);
    {
        // A break during the scan, answered yes.
        Job job;
        job.sink.requested = true;
        job.sink.answer = 6;
        testsupport::FileDisk dev(img.path, 512, true);
        EXPECT_EQ(ITE_ConvertFs(job.reg, &dev, 32, 0, 1, nullptr, nullptr, 0, nullptr, 0, nullptr), api::ERR_USERBREAK);
    }
    EXPECT_EQ(Sha(img.path), before);
    EXPECT_EQ(apfstest::Apfsck(img, "-cw").find("(exit"), std::string::npos);
}

TEST_F(ConvertApfs, NoRoomToParkIsRefusedBeforeAnyWrite) {
    apfswriter::Description d;
    d.containerBytes = 40ull << 20;
    apfswriter::Volume v;
    v.name = "Full";
    for (int i = 0; i < 5; ++i) v.entries.push_back(itetest::Pattern("f" + std::to_string(i), 7ull << 20, 40 + i, 2));
    d.volumes.push_back(v);
    MakeSource(d);
    const std::string before = Sha(img.path);
    const std::string tmpPath = dir / "small.tmp";
    ASSERT_TRUE(testsupport::MakeImage(tmpPath, 64 << 10));
    for (bool withTmp : {true, false}) {
        Job job;
        {
            testsupport::FileDisk dev(img.path, 512, true);
            testsupport::FileDisk tmp(tmpPath, 512, true);
            EXPECT_EQ(ITE_ConvertFs(job.reg, &dev, 32, 0, 1, nullptr, nullptr, 0, withTmp ? &tmp : nullptr, 0, nullptr),
                      api::ERR_NOSPACE)
                << job.Log();
        }
        EXPECT_TRUE(job.HasLine("CheckSwapSpace need=0x"));
        EXPECT_TRUE(job.sink.InOrder({"Operation can't be continued. Current amount of free space isn't enough.\n"
                                      "Free up to "}));
        EXPECT_EQ(Sha(img.path), before);
    }
}

// Breaks asked once the device has been written are not honoured; a write
// failure during the data copy is returned and the backstore keeps the
// parked clusters for the caller.
struct WatchSink : itetest::AskSink {
    uint32_t SetTotal(uint32_t, const uint64_t*, const char* fmt, ...) override {
        if (std::string(fmt).find("Copy data clusters") != std::string::npos && onCopy) onCopy();
        return 0;
    }
    std::function<void()> onCopy;
};

struct WatchedDisk : testsupport::FileDisk {
    using FileDisk::FileDisk;
    api::status_t WriteBytes(const uint64_t* offset, const void* buffer, uint64_t length, uint32_t flags) override {
        if (sink) sink->requested = true; // from the first raw write on, the user keeps asking to break
        if (failing) return api::ERR_WRITE;
        return FileDisk::WriteBytes(offset, buffer, length, flags);
    }
    itetest::AskSink* sink = nullptr;
    bool failing = false;
};

TEST_F(ConvertApfs, AfterTheFirstWriteNoBreakAndAFailureKeepsTheBackstore) {
    for (bool fail : {false, true}) {
        SCOPED_TRACE(fail ? "write failure" : "break");
        MakeSource(Source());
        const std::string tmpPath = dir / "backstore.tmp";
        ASSERT_TRUE(testsupport::MakeImage(tmpPath, 64ull << 20));
        testsupport::JobBase job("ite");
        WatchSink sink;
        sink.answer = 6;
        core::TimeManager clock;
        (void)job.reg->SetInterface(api::IID_MESSAGE, static_cast<api::IMessage*>(&sink));
        (void)job.reg->SetInterface(api::IID_TIME, static_cast<api::ITime*>(&clock));
        WatchedDisk dev(img.path, 512, true);
        dev.sink = &sink;
        sink.onCopy = [&] { dev.failing = fail; };
        {
            testsupport::FileDisk tmp(tmpPath, 512, true);
            const api::status_t st = ITE_ConvertFs(job.reg, &dev, 32, 0, 1, nullptr, nullptr, 0, &tmp, 0, nullptr);
            EXPECT_EQ(st, fail ? api::ERR_WRITE : api::OK) << job.Log();
        }
        EXPECT_TRUE(sink.requested);
        if (!fail) {
            Compare();
        } else {
            // What is left: the new metadata on the device, the parked source
            // clusters in the backstore, which keeps its size.
            EXPECT_EQ(testsupport::HostSize(tmpPath), 64ull << 20);
            std::string need;
            for (const std::string& l : job.cap.stream.lines)
                if (l.find("CheckSwapSpace") != std::string::npos || l.find("used=") != std::string::npos) need += l;
            EXPECT_NE(Sha(tmpPath), apfstest::ShaOf("head -c " + std::to_string(64ull << 20) + " /dev/zero")) << need;
            EXPECT_NE(apfstest::Shell("fsstat -f hfsp " + Quote(img.path)).find("HFS+"), std::string::npos);
        }
    }
}

// The real APFS fixtures, converted in place on copies (the volume's own
// partition for the partitioned ones), both parking routes.
TEST_F(ConvertApfs, FixturesConvertOnBothRoutes) {
    struct Case {
        const char* file;
        uint64_t sector, block;
    } cases[] = {{"dfvfs-apfs.raw", 0, 107}, {"hdimac-apfs.raw", 40, 103}};
    for (const Case& c : cases) {
        for (bool backstore : {true, false}) {
            SCOPED_TRACE(std::string(c.file) + (backstore ? " backstore" : " free clusters"));
            const std::string fixture = std::string(BC_FIXTURES_DIR) + "/apfs/" + c.file;
            BC_SKIP_WITHOUT_FIXTURE(fixture);
            pristine = dir / (std::string(c.file) + ".pristine");
            img.path = dir / (std::string(c.file) + ".part");
            // The partition alone: what the helper opens.
            ASSERT_EQ(testsupport::RunCommand("dd if=" + Quote(fixture) + " of=" + Quote(pristine) +
                                              " bs=512 status=none skip=" + std::to_string(c.sector)),
                      0);
            ASSERT_EQ(testsupport::RunCommand("cp " + Quote(pristine) + " " + Quote(img.path)), 0);
            const std::string tmpPath = dir / "backstore.tmp";
            ASSERT_TRUE(testsupport::MakeImage(tmpPath, 16ull << 20));
            Job job;
            api::status_t st;
            {
                testsupport::FileDisk dev(img.path, 512, true);
                testsupport::FileDisk tmp(tmpPath, 512, true);
                st = ITE_ConvertFs(job.reg, &dev, 32, 0, 1, nullptr, nullptr, 0, backstore ? &tmp : nullptr, 0, nullptr);
            }
            if (st == api::ERR_INVALIDARG && job.HasLine("maintenance.cpp")) {
                // Too small for an HFS+ volume of our formatter: nothing may have changed.
                EXPECT_EQ(apfstest::ShaOf("cat " + Quote(img.path)), apfstest::ShaOf("cat " + Quote(pristine)));
                std::printf("%s: too small for HFS+\n", c.file);
                continue;
            }
            ASSERT_EQ(st, api::OK) << job.Log();
            EXPECT_TRUE(job.HasLine("ConvertFS Time: format="));
            std::printf("%s %s: %s\n", c.file, backstore ? "backstore" : "free clusters",
                        job.HasLine("CheckSwapSpace need=0x0 ") ? "nothing to park" : "parked");
            const std::string tsk = " -f apfs -P apfs -B " + std::to_string(c.block) + " " + Quote(pristine);
            const auto want = apfstest::ReadTree(tsk, tsk, true);
            const auto got = apfstest::ReadTree("-f hfsp " + Quote(img.path), "-f hfsp " + Quote(img.path), false);
            ASSERT_FALSE(want.empty());
            for (const auto& [path, facts] : want) {
                if (path.rfind(".fseventsd", 0) == 0) continue;
                auto it = got.find(path);
                if (it == got.end()) {
                    ADD_FAILURE() << "missing " << path;
                    continue;
                }
                EXPECT_EQ(it->second, facts) << path;
            }
        }
    }
}

} // namespace
