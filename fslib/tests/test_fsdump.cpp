/*
 * Checks dumping a volume to a stream and restoring it, with files acting as the block devices.
 * The fixture installs TestHook as the EXT dump hook; it answers from the global g_hook, so a test
 * fills that before it calls FsDumpWrite. The stream has its header text at byte 0, the block
 * bitmap at byte 64, the marked blocks from the next multiple of 4096 and, in a full dump, the
 * volume's last 1024 bytes. FsDumpRestore reads it back. The fixture owns the devices that Open
 * returns, and TearDown restores the saved hooks and expects no byte left in the memory manager.
 */
#include <gtest/gtest.h>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>
#include "core/memmgr.h"
#include "wholefile.h"
#include "fslib/fsobject.h"
#include "fslib/maintenance.h"
#include "maint_test_util.h"

namespace {

using mainttest::FileDevice;
using mainttest::RecordingSink;
using Bytes = std::vector<uint8_t>;

// What the test file system's dump hook answers.
struct HookConfig {
    // Block size as a power of two: 12 means blocks of 1 << 12 = 4096 bytes.
    uint32_t shift = 12;
    // Number of blocks the bitmap describes. TestHook sizes the map from it, so the runs have to
    // end at or below this count.
    uint32_t count = 0;
    std::vector<std::pair<uint32_t, uint32_t>> runs; // first block, blocks
};
// The hook's parameter list has no place for test data, so the answer travels through this global.
// The round-trip test resets it for each case, which keeps the runs of one case out of the next.
HookConfig g_hook;

// Recognises a volume that starts with "TESTFS"; writes one sector on the
// way, as a file system replaying its journal would.
api::status_t TestHook(api::IMemoryManager* mm, api::IDeviceRWBlock* device, api::IMessage*, uint8_t** bitmap,
                       uint32_t* count, uint32_t* shift, uint32_t* second, uint32_t) {
    char magic[6];
    const uint64_t zero = 0, at = 1024;
    // A failed read counts as not recognised too. The check comes before the write, so a foreign
    // volume is turned down without being touched.
    if (device->ReadBytes(&zero, magic, sizeof(magic), 0) != api::OK || std::memcmp(magic, "TESTFS", 6) != 0)
        return api::ERR_NOTRECOGNIZED;
    // The sector lands at byte 1024, inside a marked block in both round-trip cases: block 0 with
    // 4096-byte blocks, block 2 with 512-byte blocks. That lets the test see whether the write
    // leaks into the source or the stream.
    const uint8_t sector[512] = {1, 2, 3};
    if (device->WriteBytes(&at, sector, sizeof(sector), 0) != api::OK) return api::ERR_WRITE;
    // One byte more than the bits need, so a count of 0 still asks for 1 byte; 1023 blocks ask for
    // 128 + 1. The memory must come zeroed, because the loop below sets bits and clears none.
    auto* map = static_cast<uint8_t*>(mm->Alloc((g_hook.count + 7) / 8 + 1, api::MEM_ZERO));
    if (!map) return api::ERR_NOMEMORY;
    // Block b is bit b % 8 of byte b / 8. The runs {0, 3} and {5, 1} set bits 0, 1, 2 and 5 of the
    // first byte: 1 + 2 + 4 + 32 = 0x27.
    for (const auto& [first, n] : g_hook.runs)
        for (uint32_t b = first; b < first + n; ++b) map[b / 8] |= uint8_t(1u << (b % 8));
    *bitmap = map;
    *count = g_hook.count;
    *shift = g_hook.shift;
    *second = 7;
    // The map now belongs to the caller, which has to free it through the same memory manager.
    return api::OK;
}

Bytes ReadFile(const std::string& path) {
    return testsupport::ReadWhole<Bytes>(path);
}

void WriteFile(const std::string& path, const Bytes& data) {
    // Truncating matters for names used again by a later case, such as "source": a shorter content
    // must not keep the end of the older file.
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}

// The same seed gives the same bytes on each run, so a failing comparison can be repeated.
Bytes RandomBytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes v(n);
    for (auto& b : v) b = uint8_t(rng());
    return v;
}

class Dump : public ::testing::Test {
protected:
    void SetUp() override {
        // Starts from the current hook set and replaces the dump entry alone, so the other EXT
        // hooks stay as they were. The set outlives this fixture, which is why TearDown has to put
        // the saved one back.
        saved = VORN::GetFsMaintenanceHooks(VORN::FS_TYPE_EXT);
        VORN::FsMaintenanceHooks hooks = saved;
        hooks.dump = &TestHook;
        ASSERT_EQ(VORN::SetFsMaintenanceHooks(VORN::FS_TYPE_EXT, &hooks), api::OK);
    }
    void TearDown() override {
        ASSERT_EQ(VORN::SetFsMaintenanceHooks(VORN::FS_TYPE_EXT, &saved), api::OK);
        devices.clear();
        // Read while mm is still alive and after the test body has ended. A bitmap that a test got
        // from FsDump and did not free makes the count nonzero.
        api::MemoryStats st{};
        ASSERT_EQ(mm.GetStats(&st), api::OK);
        EXPECT_EQ(st.currentBytes, 0u);
    }
    // Creates the file from content if given, else as an image of size bytes, and opens a device
    // on it. The pointer stays valid until devices is cleared; opening more devices does not move
    // it, because the vector holds owning pointers and not the devices themselves.
    FileDevice* Open(const std::string& name, const Bytes* content = nullptr, uint64_t size = 0) {
        if (content) WriteFile(dir / name, *content);
        else EXPECT_TRUE(testsupport::MakeImage(dir / name, size));
        devices.push_back(std::make_unique<FileDevice>(dir / name));
        return devices.back().get();
    }
    // A stream of a header text, a bitmap and data blocks.
    FileDevice* Stream(const std::string& header, const Bytes& bitmap, const Bytes& data) {
        // The zero fill also ends the header text, since its NUL is not copied. The text must stay
        // below 64 bytes or the bitmap overwrites its end, and the bitmap has room for 4096 - 64 =
        // 4032 bytes. The data starts at byte 4096.
        Bytes s(4096, 0);
        std::memcpy(s.data(), header.c_str(), header.size());
        std::copy(bitmap.begin(), bitmap.end(), s.begin() + 64);
        s.insert(s.end(), data.begin(), data.end());
        return Open("stream", &s);
    }

    core::TMemMgr mm{nullptr, 0};
    testsupport::TempDir dir;
    // Declared after dir, so the devices are destroyed before the directory that holds their
    // files.
    std::vector<std::unique_ptr<FileDevice>> devices;
    VORN::FsMaintenanceHooks saved{};
};

TEST_F(Dump, HeadAndTailFlagMarksTheFirst20AndLast1MiB) {
    // Expected geometry for each size. 10 MiB is ten 1 MiB blocks, fewer than the head of 20, so
    // each is marked. 64 MiB gives blocks 0 to 19 and the last one, 63. The third size is no
    // multiple of 1 MiB, so the expected block shrinks to 512 bytes: 2048 + 3 = 2051 blocks.
    const struct {
        uint64_t size;
        uint32_t shift, count;
        std::vector<uint32_t> marked;
    } cases[] = {
        {10ull << 20, 20, 10, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
        {64ull << 20, 20, 64, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 63}},
        {(1ull << 20) + 3 * 512, 9, 2051, {}}, // every block: the tail overlaps the head
    };
    for (const auto& c : cases) {
        RecordingSink sink;
        uint8_t* map = nullptr;
        // second and type start at 1, so the later checks for 0 prove that the call wrote them.
        uint32_t count = 0, shift = 0, second = 1;
        uint64_t type = 1;
        ASSERT_EQ(VORN::FsDump(~0ull, &mm, Open("d", nullptr, c.size), &sink, &map, &count, &shift, &second, &type,
                               VORN::FS_DUMP_HEAD_AND_TAIL),
                  api::OK);
        EXPECT_EQ(sink.lines, (std::vector<std::string>{"Dump first 20M and last 1M."}));
        EXPECT_EQ(shift, c.shift);
        EXPECT_EQ(count, c.count);
        EXPECT_EQ(second, 0u);
        EXPECT_EQ(type, 0u);
        std::vector<uint32_t> marked;
        for (uint32_t b = 0; b < count; ++b)
            if (map[b / 8] & (1u << (b % 8))) marked.push_back(b);
        // An empty list in the table means a full bitmap. Comparing the sizes is enough, as the
        // loop adds each block number below count at most once.
        if (c.marked.empty())
            EXPECT_EQ(marked.size(), count);
        else
            EXPECT_EQ(marked, c.marked);
        mm.Free(map);
        devices.clear();
    }
}

TEST_F(Dump, UnrecognisedVolumeNamesTheMaskAndTheLibrary) {
    FileDevice* dev = Open("plain", nullptr, 1 << 20);
    RecordingSink sink;
    uint8_t* map = nullptr;
    // Left unset on purpose of the failure path: the test reads none of them after the call. The
    // null type pointer shows that this output is optional.
    uint32_t count, shift, second;
    EXPECT_EQ(VORN::FsDump(~0ull, &mm, dev, &sink, &map, &count, &shift, &second, nullptr, 0),
              api::ERR_NOTRECOGNIZED);
    ASSERT_EQ(sink.lines.size(), 2u);
    EXPECT_EQ(sink.lines[0], "fsdump: failed to recognize filesystem from ffffffff");
    // rfind with position 0 can match at the start alone, which makes this a prefix test; the text
    // after the bracket is left open.
    EXPECT_EQ(sink.lines[1].rfind("VORN version 10.00 (", 0), 0u);
    EXPECT_EQ(VORN::FsDumpWrite(&mm, dev, Open("out", nullptr, 0), &sink, "v", &std::snprintf),
              api::ERR_NOTRECOGNIZED);
}

// Writes to sectors 3, 4 and 6 through the recording device and reads them back merged with the
// inner device's data. rec is local to the test, so it is gone before TearDown counts the memory.
TEST_F(Dump, RecordingDeviceKeepsWritesInMemory) {
    const Bytes original = RandomBytes(8192, 3);
    FileDevice* inner = Open("inner", &original);
    VORN::CRWBlockMemFsDump rec(&mm, inner);
    const Bytes sector(512, 0xAB), small(100, 0xCD);
    uint64_t at = 1536;
    ASSERT_EQ(rec.WriteBytes(&at, sector.data(), 512, 0), api::OK);
    // The second write hits the same sector, 1536 / 512 = 3, and must replace the recorded copy
    // and not add one.
    ASSERT_EQ(rec.WriteBytes(&at, sector.data(), 512, 0), api::OK);
    EXPECT_EQ(rec.GetSectorCount(), 1u);
    at = 0x810; // part of sector 4: the rest comes from the inner device
    ASSERT_EQ(rec.WriteBytes(&at, small.data(), small.size(), 0), api::OK);
    at = 0xC00;
    // With the zero flag the data pointer may be null: 512 zero bytes are recorded at 0xC00, which
    // is sector 6.
    ASSERT_EQ(rec.WriteBytes(&at, nullptr, 512, api::RW_FLAG_ZERO), api::OK);
    EXPECT_EQ(rec.GetSectorCount(), 3u);

    Bytes expected = original;
    std::memset(expected.data() + 1536, 0xAB, 512);
    std::memset(expected.data() + 0x810, 0xCD, 100);
    std::memset(expected.data() + 0xC00, 0, 512);
    // Reading 8185 bytes from offset 7 crosses recorded and unrecorded sectors, with an unaligned
    // start and an end exactly at the device's end.
    Bytes got(8192 - 7);
    at = 7;
    ASSERT_EQ(rec.ReadBytes(&at, got.data(), got.size(), 0), api::OK);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), expected.begin() + 7));
    EXPECT_EQ(rec.ReadBytes(&at, nullptr, 4096, api::RW_FLAG_BYPASS_CACHE), api::OK);

    // The inner device never sees a change.
    const uint64_t zero = 0, length = 8192;
    EXPECT_EQ(rec.Discard(&zero, &length, 0), api::ERR_NOTSUPPORTED);
    EXPECT_EQ(inner->bytesWritten, 0u);
    EXPECT_TRUE(inner->discards.empty());
    // Dropping the recorded sectors makes the same read return the inner device's bytes again.
    rec.Clear();
    EXPECT_EQ(rec.GetSectorCount(), 0u);
    ASSERT_EQ(rec.ReadBytes(&at, got.data(), got.size(), 0), api::OK);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), original.begin() + 7));
}

TEST_F(Dump, StreamRoundTripReproducesTheMarkedBlocks) {
    const struct {
        uint64_t size;
        uint32_t shift;
        uint64_t dataStart;
        std::vector<std::pair<uint32_t, uint32_t>> runs;
        const char* header;
    } cases[] = {
        // A short bitmap: the data follows the header block.
        {4ull << 20, 12, 4096, {{0, 3}, {5, 1}, {600, 300}}, "V: 2000, 0.00 Gb, C: 3ff x c, o: vol"},
        // 5120 bitmap bytes; runs longer than 2 MiB are split.
        {20ull << 20, 9, 8192, {{0, 3}, {5, 1}, {5000, 5000}}, "V: a000, 0.02 Gb, C: 9ffc x 9, o: vol"},
    };
    for (const auto& c : cases) {
        g_hook = {};
        g_hook.shift = c.shift;
        // For 4 MiB and shift 12 this is (4194304 - 2048) >> 12 = 1023, the 3ff in the header. For
        // 20 MiB and shift 9 it is 40956, or 9ffc.
        g_hook.count = uint32_t((c.size - 2048) >> c.shift); // the blocks stop short of the end
        g_hook.runs = c.runs;
        const uint64_t block = 1ull << c.shift;
        Bytes volume = RandomBytes(c.size, c.shift);
        std::memcpy(volume.data(), "TESTFS", 6);
        FileDevice* source = Open("source", &volume);
        FileDevice* out = Open("dump", nullptr, 0);

        RecordingSink sink;
        ASSERT_EQ(VORN::FsDumpWrite(&mm, source, out, &sink, "vol", &std::snprintf), api::OK);
        const Bytes stream = ReadFile(dir / "dump");
        uint64_t marked = 0;
        Bytes data;
        // Builds the expected data part: the marked blocks one after another in block order,
        // without gaps. It is taken from the volume as it was before the hook ran, so the hook's
        // sector must not appear in the stream.
        for (const auto& [first, n] : c.runs) {
            marked += n;
            data.insert(data.end(), volume.begin() + first * block, volume.begin() + (first + n) * block);
        }
        // The first case gives 4096 + 304 * 4096 + 1024 = 1250304 bytes, reported as 1221 KB. In
        // the second, 64 + 5120 bytes of header and bitmap push the data to 8192.
        ASSERT_EQ(stream.size(), c.dataStart + marked * block + 1024);
        EXPECT_STREQ(reinterpret_cast<const char*>(stream.data()), c.header);
        EXPECT_TRUE(std::equal(data.begin(), data.end(), stream.begin() + c.dataStart));
        EXPECT_TRUE(std::equal(volume.end() - 1024, volume.end(), stream.end() - 1024));
        EXPECT_EQ(stream[64], 0x27); // blocks 0, 1, 2 and 5
        // 0x200 is the one 512-byte sector that TestHook writes; the source's own write counter
        // stays 0 below.
        EXPECT_TRUE(sink.Has("0x200 bytes written in memory."));
        EXPECT_TRUE(sink.Has("Recognized as ExtFs."));
        char finished[80];
        std::snprintf(finished, sizeof(finished), "Dump finished. File size %u KB., (including tail)",
                      unsigned(stream.size() >> 10));
        EXPECT_TRUE(sink.Has(finished));
        EXPECT_EQ(sink.position, marked);
        EXPECT_EQ(source->bytesWritten, 0u);

        FileDevice* target = Open("target", nullptr, c.size);
        FileDevice* in = Open("dump2", &stream);
        RecordingSink sink2;
        ASSERT_EQ(VORN::FsDumpRestore(&mm, target, in, &sink2, "t", &std::sscanf), api::OK);
        // Unmarked blocks stay zero in the target, since a restore writes the marked blocks and
        // the tail and nothing between them.
        Bytes expected(c.size, 0);
        for (const auto& [first, n] : c.runs)
            std::copy(volume.begin() + first * block, volume.begin() + (first + n) * block,
                      expected.begin() + first * block);
        std::copy(volume.end() - 1024, volume.end(), expected.end() - 1024);
        EXPECT_TRUE(ReadFile(dir / "target") == expected);
        std::snprintf(finished, sizeof(finished), "Restored %u KB., (including tail)", unsigned(stream.size() >> 10));
        EXPECT_TRUE(sink2.Has(finished));
        EXPECT_TRUE(sink2.lines.size() == 1) << sink2.lines[0]; // sizes agree: no warning
        devices.clear();
    }
}

// Each header or bitmap here must be refused before the first write to the target. The numbers
// after C are hexadecimal, so "20 x 28" claims a block shift of 40. In the last case bit 8 puts a
// block at 8 * 512 = 4096, past a target of 2048 bytes.
TEST_F(Dump, RestoreRefusesHeadersThatClaimTooMuch) {
    const Bytes blocks = RandomBytes(4 * 512, 9);
    const struct {
        const char* header;
        Bytes bitmap;
        size_t dataBytes;
        uint64_t targetSize;
        const char* line;
    } cases[] = {
        {"not a dump", {}, 0, 8192, "failed to parse dump file header."},
        // A bitmap of 512 MiB that the stream does not hold is never allocated.
        {"V: 10, 0.00 Gb, C: ffffffff x 9, o: x", {}, 0, 8192, "failed to parse dump file header."},
        {"V: 10, 0.00 Gb, C: 20 x 28, o: x", {}, 0, 8192, "failed to parse dump file header."},
        // Ten marked blocks, four in the stream.
        {"V: 10, 0.00 Gb, C: a x 9, o: x", {0xFF, 0x03}, 4 * 512, 8192,
         "dump file holds fewer blocks than its header claims, or \"t\" is too small."},
        // Blocks past the end of the target.
        {"clusters 10, cluster 9", {0x00, 0x01}, 512, 2048,
         "dump file holds fewer blocks than its header claims, or \"t\" is too small."},
    };
    for (const auto& c : cases) {
        FileDevice* in = Stream(c.header, c.bitmap, Bytes(blocks.begin(), blocks.begin() + c.dataBytes));
        FileDevice* target = Open("target", nullptr, c.targetSize);
        RecordingSink sink;
        EXPECT_EQ(VORN::FsDumpRestore(&mm, target, in, &sink, "t", &std::sscanf), api::ERR_INVALIDARG) << c.header;
        ASSERT_FALSE(sink.lines.empty());
        EXPECT_EQ(sink.lines.back(), c.line);
        EXPECT_EQ(target->bytesWritten, 0u);
        devices.clear();
    }
    api::MemoryStats st{};
    ASSERT_EQ(mm.GetStats(&st), api::OK);
    // The peak covers the whole loop, so a single large allocation made from a header's claim
    // would show here even if it was freed at once.
    EXPECT_LT(st.peakBytes, 4ull << 20);
}

// A target smaller than the header's volume brings a warning and not a refusal, as long as the
// marked blocks fit. Bit 1 of the bitmap puts the block at byte 512 of a 1024-byte target. The
// stream has 4096 + 512 = 4608 bytes, hence 4 KB, and no tail.
TEST_F(Dump, RestoreReadsTheOlderHeader) {
    const Bytes block = RandomBytes(512, 5);
    FileDevice* in = Stream("clusters 4, cluster 9", {0x02}, block);
    FileDevice* target = Open("target", nullptr, 1024);
    RecordingSink sink;
    ASSERT_EQ(VORN::FsDumpRestore(&mm, target, in, &sink, "t", &std::sscanf), api::OK);
    EXPECT_EQ(sink.lines.front(),
              "WARNING: fsdump's volume size is at least 0x4 sectors while \"t\" size is 0x2 sectors.");
    const Bytes got = ReadFile(dir / "target");
    EXPECT_TRUE(std::equal(block.begin(), block.end(), got.begin() + 512));
    EXPECT_EQ(sink.lines.back(), "Restored 4 KB.");
}

} // namespace
