// Running the HFS+ checker on a volume in memory, and reading what a test
// needs straight from the image: catalog leaf records and the MD5s that
// fshfsinfo gives every file.
#pragma once
#include <gtest/gtest.h>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>
#include "api/byteorder.h"
#include "core/memmgr.h"
#include "wholefile.h"
#include "fslib/chkhfs.h"
#include "hfs_test_util.h"
#include "maint_test_util.h"
#include "rawdisk.h"

namespace hfscheck {

using namespace VORN;
using hfstest::MemDisk;

// The volume of a fixture in memory.
struct Options {
    uint64_t flags = 0;
    uint64_t memoryLimit = 0;
    bool repair = false;
};

struct Run {
    api::status_t status;
    FsCheckResult result;
    mainttest::RecordingSink sink;
    bool Has(const std::string& line) const { return sink.Has(line); }
    bool HasPrefix(const std::string& text) const {
        for (const auto& l : sink.lines)
            if (l.rfind(text, 0) == 0) return true;
        return false;
    }
    std::string Lines() const {
        std::string all;
        for (const auto& l : sink.lines) all += l + "\n";
        return all;
    }
};

inline std::unique_ptr<Run> Check(MemDisk* disk, const Options& o) {
    auto run = std::make_unique<Run>();
    core::TMemMgr mm{nullptr, 0};
    FsCheckOptions options{};
    std::memcpy(options.reserved, &o.flags, 8);
    std::memcpy(options.reserved + 8, &o.memoryLimit, 8);
    options.repair = o.repair ? 1 : 0;
    run->status = CheckHfs(&mm, disk, nullptr, nullptr, &run->sink, nullptr, &options, &run->result);
    api::MemoryStats st{};
    EXPECT_EQ(mm.GetStats(&st), api::OK);
    EXPECT_EQ(st.currentBytes, 0u);
    return run;
}

// Byte offset of a tree file's node (first extent only: fixtures keep their trees in one run).
inline uint64_t NodeOffset(const MemDisk& disk, uint32_t fileId, uint32_t node) {
    HfsVolumeHeader vh{};
    SwapVolumeHeader(&vh, disk.bytes.data() + 1024);
    const HfsForkData& f = fileId == HFS_ID_CATALOG ? vh.catalogFile : fileId == HFS_ID_EXTENTS ? vh.extentsFile
                                                                                                 : vh.attributesFile;
    const uint8_t* head = disk.bytes.data() + uint64_t(f.extents[0].startBlock) * vh.blockSize;
    const uint32_t nodeSize = api::GetBe16(head + 14 + 18);
    return uint64_t(f.extents[0].startBlock) * vh.blockSize + uint64_t(node) * nodeSize;
}

// A file record of the catalog: where it lies in the image and its data fork.
struct FileRecord {
    uint64_t offset; // of the record's data in the image
    uint32_t id;
    HfsForkData data;
};

// A leaf record of the catalog as it lies in the image.
struct CatalogRecord {
    uint64_t offset; // of the record's data in the image
    uint64_t keyOffset;
    uint32_t length;
    uint16_t kind;
    uint32_t parent;
    std::string name; // ASCII names only
};

// fn(node offset, key offset, data offset, data end) for every leaf record
// of a tree along its leaf chain.
template <class Fn>
void ForEachLeafRecord(const MemDisk& disk, uint32_t fileId, Fn fn) {
    const uint64_t head = NodeOffset(disk, fileId, 0);
    const uint8_t* h = disk.bytes.data() + head + 14;
    const uint32_t nodeSize = api::GetBe16(h + 18);
    for (uint32_t node = api::GetBe32(h + 10), steps = 0; node && steps < 10000; steps++) {
        const uint64_t at = NodeOffset(disk, fileId, node);
        const uint8_t* n = disk.bytes.data() + at;
        const uint32_t count = api::GetBe16(n + 10);
        for (uint32_t i = 0; i < count; i++) {
            const uint32_t off = api::GetBe16(n + nodeSize - 2 * (i + 1));
            const uint32_t end = api::GetBe16(n + nodeSize - 2 * (i + 2));
            const uint32_t keyLength = api::GetBe16(n + off) + 2;
            fn(at, at + off, at + off + ((keyLength + 1) & ~1u), at + end);
        }
        node = api::GetBe32(n);
    }
}

inline std::vector<CatalogRecord> CatalogRecords(const MemDisk& disk) {
    std::vector<CatalogRecord> out;
    const uint8_t* b = disk.bytes.data();
    ForEachLeafRecord(disk, HFS_ID_CATALOG, [&](uint64_t, uint64_t key, uint64_t data, uint64_t end) {
        CatalogRecord r{data, key, uint32_t(end - data), api::GetBe16(b + data), api::GetBe32(b + key + 2), {}};
        for (uint32_t c = 0; c < api::GetBe16(b + key + 6); c++) r.name += char(api::GetBe16(b + key + 8 + 2 * c));
        out.push_back(r);
    });
    return out;
}

// An image file whole in memory.
inline std::unique_ptr<MemDisk> ImageOf(const std::string& path) {
    std::vector<uint8_t> all = testsupport::ReadWhole<std::vector<uint8_t>>(path);
    auto out = std::make_unique<MemDisk>(all.size());
    out->bytes = std::move(all);
    return out;
}

// Every file record along the catalog's leaf chain.
inline std::vector<FileRecord> Files(const MemDisk& disk) {
    std::vector<FileRecord> out;
    for (const auto& r : CatalogRecords(disk)) {
        if (r.kind != HFS_REC_FILE) continue;
        FileRecord f{r.offset, api::GetBe32(disk.bytes.data() + r.offset + 8), {}};
        SwapForkData(&f.data, disk.bytes.data() + r.offset + 88);
        out.push_back(f);
    }
    return out;
}

// Path -> MD5 of every file as fshfsinfo reads it.
inline std::map<std::string, std::string> OutsideMd5s(const MemDisk& disk) {
    std::map<std::string, std::string> out;
    testsupport::TempDir dir;
    const std::string image = hfstest::SaveImage(dir / "v.raw", disk), body = dir / "body.txt";
    std::string text;
    if (testsupport::RunCommand("fshfsinfo -H -d -B " + testsupport::Quote(body) + " " + testsupport::Quote(image),
                                &text) != 0)
        return out;
    std::ifstream in(body);
    std::string line;
    while (std::getline(in, line)) {
        const size_t a = line.find('|'), b = line.find('|', a + 1);
        if (a == std::string::npos || b == std::string::npos) continue;
        out[line.substr(a + 1, b - a - 1)] = line.substr(0, a);
    }
    return out;
}

// A corrupted copy must be found without repair (writing nothing), repaired
// with repair, check clean afterwards and read the same through fshfsinfo
// (as the corrupted copy reads, or when that is unreadable, the original).
inline void FoundAndRepaired(MemDisk* disk, const std::vector<std::string>& expected, const MemDisk* original = nullptr) {
    const std::vector<uint8_t> corrupted = disk->bytes;
    const bool outside = testsupport::HaveTool("fshfsinfo");
    auto md5Before = outside ? OutsideMd5s(*disk) : std::map<std::string, std::string>{};
    if (outside && md5Before.empty() && original) md5Before = OutsideMd5s(*original);
    auto found = Check(disk, {});
    ASSERT_EQ(found->status, api::OK) << found->Lines();
    EXPECT_EQ(found->result.status, FS_CHECK_ERRORS) << found->Lines();
    for (const std::string& line : expected) EXPECT_TRUE(found->Has(line)) << line << "\n" << found->Lines();
    EXPECT_TRUE(disk->bytes == corrupted);
    auto repaired = Check(disk, {0, 0, true});
    ASSERT_EQ(repaired->status, api::OK) << repaired->Lines();
    EXPECT_EQ(repaired->result.status, FS_CHECK_REPAIRED) << repaired->Lines();
    auto recheck = Check(disk, {});
    EXPECT_EQ(recheck->result.status, FS_CHECK_CLEAN) << recheck->Lines();
    // Our own findings are checked above; the test still shows as skipped.
    if (!outside) GTEST_SKIP() << "fshfsinfo (libfshfs-utils) is not installed";
    auto md5After = OutsideMd5s(*disk);
    EXPECT_FALSE(md5After.empty()) << "fshfsinfo cannot read the repaired volume";
    // The overlap repair adds an empty folder of its own.
    if (!md5Before.count("/DamagedFiles") && md5After.count("/DamagedFiles") &&
        md5After["/DamagedFiles"] == std::string(32, '0'))
        md5After.erase("/DamagedFiles");
    EXPECT_EQ(md5After, md5Before);
}

} // namespace hfscheck
