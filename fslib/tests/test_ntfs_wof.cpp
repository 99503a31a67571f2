// Overlay-compressed (WOF) file data: "WofCompressedData" streams holding the
// Xpress and LZX chunks that wimlib writes (its resources have the same
// layout) read back equal through the unnamed $DATA, whole and in pieces.
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>
#include "capture_log.h"
#include "codec_test_util.h"
#include "core/memmgr.h"
#include "fslib/ntfsattr.h"
#include "fslib/ntfsfile.h"
#include "ntfs_test_util.h"

namespace {

using namespace VORN;
using ntfstest::Bytes;
using ntfstest::ReadAll;
using ntfstest::NonResident;
using ntfstest::Pairs;
using ntfstest::Resident;

constexpr uint32_t kCluster = 4096;
constexpr uint32_t kStreamLcn = 16;

class NtfsWof : public ::testing::Test {
protected:
    void SetUp() override {
        vol.SetGeometry(1024, kCluster, 100);
        vol.SetClusterGeometry(kCluster, 12, 1024);
        ASSERT_EQ(vol.Attach(&dev), api::OK);
    }
    // The chunks wimlib wrote for data, as one WOF stream.
    Bytes Stream(const Bytes& data, const char* compress, uint32_t chunkSize) {
        codectest::TempDir dir;
        codectest::WriteFile(dir.File("src"), data);
        const std::string wim = dir.File("x.wim");
        if (dir.Run("mkdir '" + dir.File("in") + "' && mv '" + dir.File("src") + "' '" + dir.File("in/f") +
                    "' && wimlib-imagex capture '" + dir.File("in") + "' '" + wim + "' --compress=" + compress +
                    " --chunk-size=" + std::to_string(chunkSize) + " >/dev/null 2>&1") != 0)
            return {};
        const auto chunks = codectest::WimFileChunks(codectest::ReadFile(wim), data.size());
        Bytes table, body;
        for (size_t i = 0; i < chunks.size(); ++i) {
            if (i) {
                const uint32_t at = uint32_t(body.size());
                table.insert(table.end(), {uint8_t(at), uint8_t(at >> 8), uint8_t(at >> 16), uint8_t(at >> 24)});
            }
            body.insert(body.end(), chunks[i].data.begin(), chunks[i].data.end());
        }
        table.insert(table.end(), body.begin(), body.end());
        return table;
    }
    // File n: the unnamed $DATA carries only the size, the stream holds the chunks.
    CAttribute* Open(uint32_t n, uint64_t size, const Bytes& stream, uint32_t algorithm) {
        std::copy(stream.begin(), stream.end(), dev.Memory().begin() + kStreamLcn * kCluster);
        const uint32_t clusters = uint32_t((stream.size() + kCluster - 1) / kCluster);
        Bytes named = NonResident(0x80, 0, clusters - 1, 0, Pairs({{clusters, kStreamLcn}}), u"WofCompressedData",
                                  uint64_t{clusters} * kCluster);
        NtfsPut64(named.data() + NTFS_AH_DATA_SIZE, stream.size());
        NtfsPut64(named.data() + NTFS_AH_INIT_SIZE, stream.size());
        Bytes unnamed = NonResident(0x80, 0, ~0ull, NTFS_ATTR_SPARSE, {}, u"", size);
        NtfsPut64(unnamed.data() + NTFS_AH_ALLOCATED_SIZE, 0);
        CMftRecord r(&mm, &vol);
        EXPECT_TRUE(r.Format(n, 0, nullptr));
        for (const Bytes& h : {Resident(0x10, 48), unnamed, named}) EXPECT_TRUE(r.InsertAttribute(nullptr, h.data(), nullptr));
        EXPECT_EQ(r.Write(), api::OK);
        files.push_back(std::make_unique<CFileRecord>(&mm, &vol));
        EXPECT_EQ(files.back()->Load(n), api::OK);
        files.back()->SetStateFlags(uint64_t{algorithm + 1} << 8, 0);
        CAttribute* a = nullptr;
        EXPECT_EQ(files.back()->OpenAttribute(&a, 0x80, nullptr, 0, nullptr, false), api::OK);
        return a;
    }

    core::TMemMgr mm{nullptr, 0};
    testsupport::CapturedLog cap{"ntfs", 0xFF};
    ntfstest::ImageDevice dev{Bytes(1024 * kCluster)};
    ntfstest::TestVolume vol{&mm, &cap.log};
    std::vector<std::unique_ptr<CFileRecord>> files;
};

TEST_F(NtfsWof, ChunksOfEveryAlgorithmReadEqual) {
    if (!codectest::HaveTool("wimlib-imagex")) GTEST_SKIP() << "wimtools not installed";
    const Bytes data = codectest::ExecutableLike(300001, 5);
    const struct {
        const char* compress;
        uint32_t chunk, algorithm;
    } cases[] = {{"XPRESS", 4096, 0}, {"LZX", 32768, 1}, {"XPRESS", 8192, 2}, {"XPRESS", 16384, 3}};
    uint32_t n = 30;
    for (const auto& c : cases) {
        const Bytes stream = Stream(data, c.compress, c.chunk);
        ASSERT_FALSE(stream.empty()) << c.compress << c.chunk;
        CAttribute* a = Open(n++, data.size(), stream, c.algorithm);
        EXPECT_EQ(ReadAll(*a, 0, data.size() + 100), data) << c.compress << c.chunk;
        // Pieces across chunk borders: the partly read chunk is kept.
        Bytes pieces;
        for (uint64_t at = 0; at < data.size(); at += 3000) {
            const Bytes p = ReadAll(*a, at, 3000);
            pieces.insert(pieces.end(), p.begin(), p.end());
        }
        EXPECT_EQ(pieces, data) << c.compress << c.chunk;
        EXPECT_EQ(ReadAll(*a, data.size() - 1, 10), Bytes(1, data.back()));
    }
    // A table entry below the one before it is refused.
    Bytes stream = Stream(data, "XPRESS", 4096);
    ASSERT_GT(stream.size(), 16u);
    NtfsPut32(stream.data() + 4, NtfsGet32(stream.data()) - 1);
    CAttribute* bad = Open(n++, data.size(), stream, 0);
    ReadAll(*bad, 4096, 10, api::ERR_INCONSISTENT);
    // Writing or mapping such data is refused.
    uint64_t at = 0, done = 0;
    EXPECT_EQ(bad->Write(&at, "x", 1, &done, false), api::ERR_NOTSUPPORTED);
    FsMapInfo m{};
    EXPECT_EQ(bad->Map(0, 1, NTFS_MAP_ALLOCATE, &m), api::ERR_NOTSUPPORTED);
    ASSERT_EQ(bad->Map(0, 1, 0, &m), api::OK);
    EXPECT_EQ(m.deviceOffset, FS_MAP_COMPRESSED);
}

} // namespace
