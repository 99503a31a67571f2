// VHDX log: the entry test, the scan for the active sequence, replay,
// appending and the journaled metadata file; qemu-img replays what we leave.
#include <gtest/gtest.h>
#include <cstring>
#include "api/byteorder.h"
#include "diraduru/imfile.h"
#include "diraduru/imstatus.h"
#include "im_support.h"
#include "vhdx/vhdxlog.h"
#include "vhdx/vhdxsecurefile.h"
#include "vhdx_support.h"

using namespace diraduru;
using namespace diraduru::VHDX;
using namespace vhdxtest;

namespace {

constexpr uint64_t M = 1ull << 20;

GuidBytes Id(uint8_t b) {
    GuidBytes g{};
    std::memset(g.b, b, 16);
    return g;
}

// A file of 4 MiB: headers whose log identifier is given, the log at 1 MiB.
void Prepare(TestFile& f, const GuidBytes& headerLog) {
    f.data.assign(4 * M, '\0');
    PutHeader(f, 0, 1);
    PutHeader(f, 1, 2);
    for (uint32_t i = 0; i < 2; ++i) {
        uint8_t* h = f.At(HEADER_OFFSETS[i]);
        std::memcpy(h + vhdxh::LOG_GUID, headerLog.b, 16);
        api::PutLe32(h + vhdxh::CHECKSUM, 0);
        api::PutLe32(h + vhdxh::CHECKSUM, Crc32cCompute(h, HEADER_SIZE, nullptr, 0, 0));
    }
}

// One entry at a position of the log at 1 MiB, with data descriptors for
// the given blocks filled with fill.
void PutEntry(imtest::Job& job, TestFile& f, uint64_t position, uint64_t sequence, const GuidBytes& id,
              std::vector<uint64_t> blocks = {}, uint8_t fill = 0x44, uint64_t last = 0) {
    LogEntryIterator it(&job.mm, job.log());
    bool valid = false;
    ASSERT_EQ(it.Init(&f, M, M), api::OK);
    ASSERT_EQ(it.ReadAt(position, &valid), api::OK);
    VhdxLogEntryInfo info(&job.mm, job.log());
    info.sequence = sequence;
    std::memcpy(info.logGuid, id.b, 16);
    info.flushedFileOffset = 2 * M;
    info.lastFileOffset = last ? last : f.data.size();
    uint8_t data[LOG_SECTOR];
    std::memset(data, fill, sizeof(data));
    for (uint64_t b : blocks) {
        VhdxLogDescriptor d{};
        d.kind = LOG_DESC_DATA;
        d.fileOffset = b;
        d.data = data;
        ASSERT_TRUE(info.descriptors.Add(true, d));
    }
    ASSERT_EQ(it.WriteEntry(info), api::OK);
}

struct Log {
    Log(imtest::Job& job, TestFile& f) : headers(&job.mm, job.log()), log(&job.mm, job.log()) {
        EXPECT_EQ(headers.SetFile(&f), api::OK);
    }
    api::status_t Open(TestFile& f) { return log.Init(&f, M, M, &headers, false); }
    GuidBytes HeaderLogGuid() {
        uint8_t h[HEADER_SIZE];
        EXPECT_EQ(headers.ReadCurrent(h), api::OK);
        GuidBytes g;
        std::memcpy(g.b, h + vhdxh::LOG_GUID, 16);
        return g;
    }
    HeaderManager headers;
    VhdxTransactionLog log;
};

} // namespace

TEST(VhdxLog, EntryTest) {
    imtest::Job job;
    TestFile f;
    Prepare(f, Id(0));
    PutEntry(job, f, 0, 5, Id(1));
    PutEntry(job, f, 8192, 6, Id(1), {0x200000, 0x201000});
    struct Case {
        uint64_t position, at;
        int delta; // added to the byte at `at` of the entry (0: untouched)
        bool valid;
    } cases[] = {
        {0, 0, 0, true},
        {0, 2000, 1, false},                      // padding: checksum
        {8192, 3 * 4096 - 4, 1, false},           // the second data sector's sequence low + 1
        {8192, 8, 0, true},
    };
    for (const Case& c : cases) {
        const std::string keep = f.data;
        f.At(M + c.position + c.at)[0] += c.delta;
        const uint8_t* e = f.At(M + c.position);
        const uint32_t length = api::GetLe32(e + 8);
        if (c.at == 3 * 4096 - 4) { // reseal so that only the data sector is wrong
            api::PutLe32(f.At(M + c.position + 4), Crc32cCompute(e, length, e + 4, 4, 0));
        }
        EXPECT_EQ(LogEntryIterator::IsValidEntry(e, length), c.valid) << c.position << " " << c.at;
        f.data = keep;
    }
    EXPECT_EQ(api::GetLe32(f.At(M + 8)), 4096u);             // an entry without descriptors
    EXPECT_EQ(api::GetLe32(f.At(M + 8192 + 8)), 3 * 4096u);  // two data sectors
    // A stored length 4096 beyond the sum, resealed.
    std::string longer(4 * 4096, '\0');
    std::memcpy(longer.data(), f.At(M + 8192), 3 * 4096);
    auto* e = reinterpret_cast<uint8_t*>(longer.data());
    api::PutLe32(e + 8, 4 * 4096);
    api::PutLe32(e + 4, Crc32cCompute(e, 4 * 4096, e + 4, 4, 0));
    EXPECT_FALSE(LogEntryIterator::IsValidEntry(e, 4 * 4096));
}

TEST(VhdxLog, ActiveSequenceScan) {
    imtest::Job job;
    const GuidBytes mine = Id(7), other = Id(9);
    struct Entry {
        uint64_t position, sequence;
        GuidBytes id;
    };
    struct Case {
        std::vector<Entry> entries;
        uint64_t start, head;
        uint32_t count;
        uint64_t sequence;
    } cases[] = {
        {{{0, 7, mine}, {4096, 8, mine}, {8192, 9, mine}}, 0, 8192, 3, 9},
        // Two chains: the higher last number wins; another identifier never does.
        {{{0, 3, mine}, {4096, 4, mine}, {40960, 10, mine}, {81920, 50, other}}, 40960, 40960, 1, 10},
        // The last entry in the region's final 4 KiB.
        {{{M - 8192, 1, mine}, {M - 4096, 2, mine}}, M - 8192, M - 4096, 2, 2},
        {{}, 0, 0, 0, 0}, // a log of zeros is empty
        {{{0, 3, other}}, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        TestFile f;
        Prepare(f, mine);
        for (const Entry& e : c.entries) PutEntry(job, f, e.position, e.sequence, e.id);
        Log l(job, f);
        ASSERT_EQ(l.Open(f), api::OK);
        const VhdxLogSequence& s = l.log.Sequence();
        EXPECT_EQ(s.count, c.count);
        EXPECT_EQ(s.sequence, c.sequence);
        if (c.count) {
            EXPECT_EQ(s.start, c.start);
            EXPECT_EQ(s.head, c.head);
        }
        bool empty = false;
        ASSERT_EQ(l.log.IsEmpty(&empty), api::OK);
        EXPECT_EQ(empty, c.count == 0);
    }
    // A zero header identifier with a zero-identifier chain is inconsistent.
    TestFile f;
    Prepare(f, Id(0));
    PutEntry(job, f, 0, 1, Id(0));
    Log l(job, f);
    EXPECT_EQ(l.Open(f), api::ERR_INVALIDARG);
}

TEST(VhdxLog, ReplayAppliesAndEmpties) {
    imtest::Job job;
    const GuidBytes mine = Id(7);
    TestFile f;
    Prepare(f, mine);
    PutEntry(job, f, 0, 1, mine, {0x200000}, 0x11);
    PutEntry(job, f, 8192, 2, mine, {0x200000, 0x301000}, 0x22, 5 * M + 1);
    {
        Log l(job, f);
        ASSERT_EQ(l.Open(f), api::OK);
        ASSERT_EQ(l.log.Sequence().count, 2u);
        const uint32_t flushes = f.flushes;
        ASSERT_EQ(l.log.Replay(), api::OK);
        EXPECT_GE(f.flushes, flushes + 2); // before and after applying
        EXPECT_EQ(f.data.substr(0x200000, 4096), std::string(4096, '\x22'));
        EXPECT_EQ(f.data.substr(0x301000, 4096), std::string(4096, '\x22'));
        EXPECT_EQ(f.data.size(), 6 * M); // 5 MiB + 1 grows to 6 MiB
        EXPECT_TRUE(GuidEqual(l.HeaderLogGuid().b, Id(0).b));
        bool empty = false;
        ASSERT_EQ(l.log.IsEmpty(&empty), api::OK);
        EXPECT_TRUE(empty);
    }
    // A file shorter than an entry's flushed offset.
    TestFile s;
    Prepare(s, mine);
    PutEntry(job, s, 0, 1, mine, {0x200000});
    Log l(job, s);
    ASSERT_EQ(l.Open(s), api::OK);
    VhdxLogEntryInfo info(&job.mm, job.log());
    info.flushedFileOffset = 4 * M;
    info.lastFileOffset = 4 * M;
    s.data.resize(3 * M);
    EXPECT_EQ(l.log.ApplyEntry(info), ERR_IMAGE_INVALID);
    // Hostile descriptors: the headers and the log itself are never written.
    s.data.resize(4 * M);
    for (uint64_t target : {uint64_t(0x10000), uint64_t(0x20000), M, 2 * M - 4096}) {
        VhdxLogEntryInfo bad(&job.mm, job.log());
        uint8_t data[LOG_SECTOR] = {};
        VhdxLogDescriptor d{};
        d.kind = LOG_DESC_DATA;
        d.fileOffset = target;
        d.data = data;
        ASSERT_TRUE(bad.descriptors.Add(true, d));
        bad.lastFileOffset = 4 * M;
        EXPECT_EQ(l.log.ApplyEntry(bad), ERR_IMAGE_INVALID) << target;
    }
}

TEST(VhdxLog, AppendingStartsSequencesWithNewIdentifiers) {
    imtest::Job job;
    TestFile f;
    Prepare(f, Id(0));
    Log l(job, f);
    ASSERT_EQ(l.Open(f), api::OK);
    GuidBytes ids[2];
    for (int round = 0; round < 2; ++round) {
        VhdxLogEntryInfo info(&job.mm, job.log());
        info.flushedFileOffset = info.lastFileOffset = f.data.size();
        ASSERT_EQ(l.log.WriteEntry(&info), api::OK);
        EXPECT_EQ(info.sequence, 1u);
        EXPECT_EQ(l.log.Sequence().start, 0u);
        std::memcpy(ids[round].b, info.logGuid, 16);
        EXPECT_TRUE(GuidEqual(l.HeaderLogGuid().b, info.logGuid));
        VhdxLogEntryInfo second(&job.mm, job.log());
        second.flushedFileOffset = second.lastFileOffset = f.data.size();
        ASSERT_EQ(l.log.WriteEntry(&second), api::OK);
        EXPECT_EQ(second.sequence, 2u);
        EXPECT_EQ(l.log.Sequence().head, 4096u);
        ASSERT_EQ(l.log.Replay(), api::OK);
    }
    // Two sequences started within the same second differ.
    EXPECT_FALSE(GuidEqual(ids[0].b, ids[1].b));
    // The stale entries of the old sequence are not taken for the new one.
    Log again(job, f);
    ASSERT_EQ(again.Open(f), api::OK);
    EXPECT_EQ(again.log.Sequence().count, 0u);
}

TEST(VhdxLog, EntriesThatDoNotFitAfterTheHead) {
    imtest::Job job;
    TestFile f;
    Prepare(f, Id(0));
    Log l(job, f);
    ASSERT_EQ(l.Open(f), api::OK);
    uint8_t data[LOG_SECTOR];
    std::memset(data, 0x5C, sizeof(data));
    auto entry = [&](uint32_t blocks, uint8_t fill, VhdxLogEntryInfo* info) {
        std::memset(data, fill, sizeof(data));
        for (uint32_t b = 0; b < blocks; ++b) {
            VhdxLogDescriptor d{};
            d.kind = LOG_DESC_DATA;
            d.fileOffset = 2 * M + uint64_t(b) * LOG_SECTOR;
            d.data = data;
            ASSERT_TRUE(info->descriptors.Add(true, d));
        }
        info->flushedFileOffset = info->lastFileOffset = f.data.size();
    };
    VhdxLogEntryInfo first(&job.mm, job.log()), big(&job.mm, job.log()), huge(&job.mm, job.log());
    entry(100, 0x01, &first);
    ASSERT_EQ(l.log.WriteEntry(&first), api::OK);
    entry(200, 0x02, &big);
    // The first sequence is applied and emptied; the big entry starts a new one at 0.
    ASSERT_EQ(l.log.WriteEntry(&big), api::OK);
    EXPECT_EQ(l.log.Sequence().count, 1u);
    EXPECT_EQ(l.log.Sequence().head, 0u);
    EXPECT_TRUE(f.data.substr(2 * M + 99 * LOG_SECTOR, 4096) == std::string(4096, '\x01'));
    ASSERT_EQ(l.log.Replay(), api::OK);
    EXPECT_TRUE(f.data.substr(2 * M, 4096) == std::string(4096, '\x02'));
    entry(255, 0x03, &huge); // longer than the whole log
    EXPECT_EQ(l.log.WriteEntry(&huge), api::ERR_INVALIDARG);
}

TEST(VhdxLog, JournaledFile) {
    imtest::Job job;
    TestFile f;
    Prepare(f, Id(0));
    std::memset(f.At(2 * M), 0x77, 2 * M);
    Log l(job, f);
    ASSERT_EQ(l.Open(f), api::OK);
    VhdxSecureFile jf(&job.mm, job.log(), &f, &l.log);
    // The second entry of each write sits after the empty first one.
    auto logged = [&]() {
        LogEntryIterator it(&job.mm, job.log());
        bool valid = false;
        EXPECT_EQ(it.Init(&f, M, M), api::OK);
        EXPECT_EQ(it.ReadAt(4096, &valid), api::OK);
        EXPECT_TRUE(valid);
        VhdxLogEntryInfo info(&job.mm, job.log());
        EXPECT_EQ(it.LoadEntry(&info), api::OK);
        std::vector<uint64_t> offsets;
        for (uint32_t i = 0; i < info.descriptors.GetCount(); ++i)
            offsets.push_back(info.descriptors.GetAt(i)->fileOffset);
        return offsets;
    };
    const std::string eight = "ABCDEFGH";
    uint64_t at = 0x200010;
    ASSERT_EQ(jf.Write(&at, eight.data(), 8), api::OK);
    EXPECT_EQ(logged(), std::vector<uint64_t>{0x200000});
    EXPECT_EQ(f.data.substr(0x200000, 0x18), std::string(16, '\x77') + eight);
    EXPECT_EQ(uint8_t(f.data[0x200018]), 0x77);
    EXPECT_TRUE(GuidEqual(l.HeaderLogGuid().b, Id(0).b)); // the log is empty again
    const std::string big = testsupport::Pattern(8192, 4);
    at = 0x200800;
    ASSERT_EQ(jf.Write(&at, big.data(), big.size()), api::OK);
    EXPECT_EQ(logged(), (std::vector<uint64_t>{0x200000, 0x201000, 0x202000}));
    EXPECT_TRUE(f.data.substr(0x200800, 8192) == big);
    EXPECT_EQ(uint8_t(f.data[0x202800]), 0x77);
    // Size changes: up to the next MiB, never down.
    uint64_t size = 4 * M + 1;
    ASSERT_EQ(jf.SetSize(&size), api::OK);
    EXPECT_EQ(f.data.size(), 5 * M);
    size = M;
    ASSERT_EQ(jf.SetSize(&size), api::OK);
    EXPECT_EQ(f.data.size(), 5 * M);
    // 253 blocks fit after the first entry; 254 go through a second sequence; 255 never fit.
    for (uint32_t blocks : {253u, 254u, 255u}) {
        const std::string data(size_t(blocks) * 4096, char(blocks));
        at = 2 * M;
        EXPECT_EQ(jf.Write(&at, data.data(), data.size()), blocks == 255 ? api::ERR_INVALIDARG : api::OK) << blocks;
        if (blocks != 255) {
            EXPECT_TRUE(f.data.substr(2 * M, data.size()) == data) << blocks;
        }
    }
    bool empty = false;
    ASSERT_EQ(l.log.IsEmpty(&empty), api::OK);
    EXPECT_TRUE(empty);
    uint8_t buf[16];
    at = 0x200010;
    EXPECT_EQ(jf.ReadEx(&at, buf, 8, nullptr, 0), api::ERR_NOTSUPPORTED);
    EXPECT_EQ(jf.Zero(&at, 8), api::ERR_NOTSUPPORTED);
    ASSERT_EQ(jf.Read(&at, buf, 8), api::OK);
    EXPECT_EQ(buf[0], 254); // the last write that fitted
}
