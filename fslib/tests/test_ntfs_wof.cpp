// Overlay-compressed (WOF) file data: "WofCompressedData" streams holding the
// Xpress and LZX chunks that wimlib writes (its resources have the same
// layout) read back equal through the unnamed $DATA, whole and in pieces.
#include <gtest/gtest.h>
#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>
#include "capture_log.h"
#include "codec_test_util.h"
#include "core/memmgr.h"
#include "fslib/ntfsattr.h"
#include "fslib/ntfsfile.h"
#include "ntfs_test_util.h"
#include "wof_test_util.h"

namespace {

using namespace VORN;
using ntfstest::Bytes;
using ntfstest::ReadAll;
using ntfstest::NonResident;
using ntfstest::Pairs;
using ntfstest::Resident;
using woftest::Chunks;
using woftest::Layout;
using woftest::Plain;
using woftest::Stream;

constexpr uint32_t kCluster = 4096;
constexpr uint32_t kStreamLcn = 16;

class NtfsWof : public ::testing::Test {
protected:
    void SetUp() override {
        vol.SetGeometry(1024, kCluster, 100);
        vol.SetClusterGeometry(kCluster, 12, 1024);
        ASSERT_EQ(vol.Attach(&dev), api::OK);
    }
    // File n: the unnamed $DATA carries only the size, the stream holds the chunks.
    CAttribute* Open(uint32_t n, uint64_t size, const Bytes& stream, uint32_t algorithm) {
        std::copy(stream.begin(), stream.end(), dev.Memory().begin() + kStreamLcn * kCluster);
        const uint32_t clusters = uint32_t((stream.size() + kCluster - 1) / kCluster);
        Bytes named = NonResident(0x80, 0, clusters - 1, 0, Pairs({{clusters, kStreamLcn}}), u"WofCompressedData",
                                  uint64_t{clusters} * kCluster);
        NtfsPut64(named.data() + NTFS_AH_DATA_SIZE, stream.size());
        NtfsPut64(named.data() + NTFS_AH_INIT_SIZE, stream.size());
        return OpenWith(n, size, named, algorithm + 1);
    }
    // The same with any stream header (none: empty) and recorded algorithm
    // (algorithm + 1, 0 for none).
    CAttribute* OpenWith(uint32_t n, uint64_t size, const Bytes& named, uint32_t recorded) {
        Bytes unnamed = NonResident(0x80, 0, ~0ull, NTFS_ATTR_SPARSE, {}, u"", size);
        NtfsPut64(unnamed.data() + NTFS_AH_ALLOCATED_SIZE, 0);
        CMftRecord r(&mm, &vol);
        EXPECT_TRUE(r.Format(n, 0, nullptr));
        for (const Bytes& h : {Resident(0x10, 48), unnamed, named}) {
            if (!h.empty()) {
                EXPECT_TRUE(r.InsertAttribute(nullptr, h.data(), nullptr));
            }
        }
        EXPECT_EQ(r.Write(), api::OK);
        files.push_back(std::make_unique<CFileRecord>(&mm, &vol));
        EXPECT_EQ(files.back()->Load(n), api::OK);
        files.back()->SetStateFlags(uint64_t{recorded} << 8, 0);
        CAttribute* a = nullptr;
        EXPECT_EQ(files.back()->OpenAttribute(&a, 0x80, nullptr, 0, nullptr, false), api::OK);
        return a;
    }
    // Whether a failure was traced with this marker in place of its status.
    bool Marked(uint32_t marker) {
        const std::string text = "(" + std::to_string(marker) + "), attrib:";
        for (const auto& l : cap.stream.lines)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    // Overwrites stream bytes on the device.
    void Spoil(uint64_t at, uint64_t count) {
        std::fill_n(dev.Memory().begin() + kStreamLcn * kCluster + at, count, 0xA5);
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

// Stored chunks are copied as they stand, the last short one too; the
// chunk sizes follow the file size: one chunk has no table, a multiple of
// the chunk size ends in a whole chunk, one byte more in a 1-byte chunk.
TEST_F(NtfsWof, StoredChunksAndChunkBorders) {
    const Bytes data = codectest::RandomBytes(3 * 16384 + 1, 7);
    const struct {
        uint64_t size;
        uint32_t algorithm, chunk;
    } cases[] = {{1, 0, 4096}, {3, 2, 8192}, {4096, 0, 4096}, {8192, 0, 4096}, {8193, 0, 4096},
                 {32768 + 100, 1, 32768}, {3 * 16384 + 1, 3, 16384}};
    uint32_t n = 30;
    for (const auto& c : cases) {
        const Bytes plain(data.begin(), data.begin() + c.size);
        CAttribute* a = Open(n++, c.size, Layout(Plain(plain, c.chunk)), c.algorithm);
        EXPECT_EQ(ReadAll(*a, 0, c.size), plain) << c.size;
        EXPECT_EQ(ReadAll(*a, c.size - 1, 1), Bytes(1, plain.back())) << c.size;
        if (c.size > c.chunk) {
            const uint64_t at = c.chunk - 2;
            EXPECT_EQ(ReadAll(*a, at, 5), Bytes(plain.begin() + at, plain.begin() + at + 5)) << c.size;
        }
    }
}

// Compressed chunks mixed with stored ones (what the writer kept as is).
TEST_F(NtfsWof, CompressedAndStoredChunksMix) {
    if (!codectest::HaveTool("wimlib-imagex")) GTEST_SKIP() << "wimtools not installed";
    Bytes data = codectest::ExecutableLike(2 * 4096, 3);
    const Bytes noise = codectest::RandomBytes(4096 + 700, 4);
    data.insert(data.end(), noise.begin(), noise.end());
    const std::vector<Bytes> chunks = Chunks(data, "XPRESS", 4096);
    ASSERT_EQ(chunks.size(), 4u);
    EXPECT_LT(chunks[0].size(), 4096u);
    EXPECT_EQ(chunks[2].size(), 4096u);
    EXPECT_EQ(chunks[3].size(), 700u);
    CAttribute* a = Open(30, data.size(), Layout(chunks), 0);
    EXPECT_EQ(ReadAll(*a, 0, data.size()), data);
    EXPECT_EQ(ReadAll(*a, 4000, 8000), Bytes(data.begin() + 4000, data.begin() + 12000));
}

// A partly read chunk is decoded once and kept; a chunk read whole goes
// straight to the caller and leaves the kept one alone. A failed decode
// leaves nothing kept, and the next read works.
TEST_F(NtfsWof, OnePartlyReadChunkIsKept) {
    if (!codectest::HaveTool("wimlib-imagex")) GTEST_SKIP() << "wimtools not installed";
    const Bytes data = codectest::ExecutableLike(3 * 4096, 11);
    const std::vector<Bytes> chunks = Chunks(data, "XPRESS", 4096);
    ASSERT_EQ(chunks.size(), 3u);
    ASSERT_LT(chunks[0].size(), 4096u);
    ASSERT_LT(chunks[1].size(), 4096u);
    const Bytes stream = Layout(chunks);
    const uint64_t chunk0 = 8, chunk1 = 8 + chunks[0].size();
    CAttribute* a = Open(30, data.size(), stream, 0);
    auto part = [&](uint64_t at, uint64_t count) { return Bytes(data.begin() + at, data.begin() + at + count); };
    EXPECT_EQ(ReadAll(*a, 100, 1900), part(100, 1900));
    Spoil(chunk0, chunks[0].size());
    EXPECT_EQ(ReadAll(*a, 2000, 2096), part(2000, 2096));      // the kept chunk
    EXPECT_EQ(ReadAll(*a, 4096, 4096), part(4096, 4096));      // whole: not kept
    EXPECT_EQ(ReadAll(*a, 0, 4096), part(0, 4096));            // still the kept one
    EXPECT_EQ(ReadAll(*a, 4096 + 10, 20), part(4096 + 10, 20)); // chunk 1 is kept now
    ReadAll(*a, 0, 10, api::ERR_INCONSISTENT);                  // chunk 0 decoded again: spoilt
    Spoil(chunk1, chunks[1].size());
    ReadAll(*a, 4096 + 10, 20, api::ERR_INCONSISTENT); // nothing was kept after the failure
    EXPECT_EQ(ReadAll(*a, 8192, 4096), part(8192, 4096));
}

// Files of 4 GiB and more keep 8-byte table entries.
TEST_F(NtfsWof, LargeFilesUseEightByteEntries) {
    const uint64_t size = (uint64_t{1} << 32) + 5;
    const uint32_t cs = 32768;
    const uint64_t count = ((size - 1) >> 15) + 1;
    const Bytes plain = codectest::RandomBytes(2 * cs + 5, 9);
    // Chunks 0 and 1 and the last one hold data; the ones between are
    // empty and never read.
    Bytes stream;
    for (uint64_t j = 1; j < count; ++j) {
        const uint64_t at = j == 1 ? cs : 2 * cs;
        for (int b = 0; b < 8; ++b) stream.push_back(uint8_t(at >> (8 * b)));
    }
    stream.insert(stream.end(), plain.begin(), plain.end());
    CAttribute* a = Open(30, size, stream, 1);
    EXPECT_EQ(ReadAll(*a, 0, 2 * cs), Bytes(plain.begin(), plain.begin() + 2 * cs));
    EXPECT_EQ(ReadAll(*a, cs - 3, 6), Bytes(plain.begin() + cs - 3, plain.begin() + cs + 3));
    EXPECT_EQ(ReadAll(*a, size - 5, 5), Bytes(plain.end() - 5, plain.end()));
    ReadAll(*a, size - 7, 7, api::ERR_INCONSISTENT); // an empty chunk between
}

// Damaged tables, short streams and truncated chunks answer a status, and
// the read state stays usable.
TEST_F(NtfsWof, DamagedStreamsAnswerStatus) {
    const uint64_t size = 3 * 4096 + 100;
    const Bytes data = codectest::RandomBytes(size, 5);
    const Bytes good = Layout(Plain(data, 4096)); // entries 4096, 8192, 12288
    const struct {
        const char* what;
        std::function<void(Bytes&)> damage;
        uint64_t at;
        api::status_t expect;
    } cases[] = {
        {"entry below the one before", [](Bytes& s) { NtfsPut32(s.data() + 4, NtfsGet32(s.data()) - 1); }, 4096,
         api::ERR_INCONSISTENT},
        {"chunk longer than the chunk size", [](Bytes& s) { NtfsPut32(s.data() + 4, 4096 + 4097); }, 4096,
         api::ERR_INCONSISTENT},
        {"offsets past the stream",
         [](Bytes& s) {
             NtfsPut32(s.data(), 0x7FFF0000);
             NtfsPut32(s.data() + 4, 0x7FFF1000);
         },
         4096, api::ERR_READ},
        {"last chunk past the stream", [](Bytes& s) { NtfsPut32(s.data() + 8, 0x10000); }, 3 * 4096,
         api::ERR_INCONSISTENT},
        {"truncated last chunk", [](Bytes& s) { s.erase(s.end() - 10, s.end()); }, 3 * 4096, api::ERR_INCONSISTENT},
        {"stream shorter than its table", [](Bytes& s) { s.erase(s.begin() + 6, s.end()); }, 4096, api::ERR_READ},
    };
    uint32_t n = 30;
    for (const auto& c : cases) {
        Bytes stream = good;
        c.damage(stream);
        CAttribute* a = Open(n++, size, stream, 0);
        cap.stream.lines.clear();
        ReadAll(*a, c.at, 10, c.expect);
        EXPECT_EQ(Marked(58), c.expect == api::ERR_INCONSISTENT) << c.what;
        if (c.at >= 8192) {
            EXPECT_EQ(ReadAll(*a, 4096, 10), Bytes(data.begin() + 4096, data.begin() + 4106)) << c.what;
        }
    }
    // A resident stream, no stream, no recorded algorithm.
    const Bytes resident = Resident(0x80, 16, u"WofCompressedData");
    const struct {
        const Bytes* named;
        uint32_t recorded;
        api::status_t expect;
    } files[] = {{&resident, 1, api::ERR_INVALIDARG}, {nullptr, 1, api::ERR_NOFILEEXISTS},
                 {&good, 0, api::ERR_NOTSUPPORTED}};
    for (const auto& f : files) {
        Bytes named;
        if (f.named == &good) {
            const uint32_t clusters = uint32_t((good.size() + kCluster - 1) / kCluster);
            std::copy(good.begin(), good.end(), dev.Memory().begin() + kStreamLcn * kCluster);
            named = NonResident(0x80, 0, clusters - 1, 0, Pairs({{clusters, kStreamLcn}}), u"WofCompressedData",
                                good.size());
        } else if (f.named) {
            named = *f.named;
        }
        CAttribute* a = OpenWith(n++, size, named, f.recorded);
        uint64_t at = 0;
        uint8_t byte = 0;
        cap.stream.lines.clear();
        EXPECT_EQ(a->ReadWof(nullptr, &at, &byte, 1), f.expect);
        EXPECT_EQ(Marked(108), f.expect == api::ERR_INVALIDARG);
    }
}

} // namespace
