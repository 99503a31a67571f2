// Mapping pairs: encoding rules, the decoder's checks and the end finder.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "capture_log.h"
#include "core/memmgr.h"
#include "fslib/ntfsruns.h"
#include "maint_test_util.h"

namespace {

using Bytes = std::vector<uint8_t>;
using VORN::CRunList;
struct RunT {
    uint32_t vcn, lcn, length;
    bool operator==(const RunT&) const = default;
};

class NtfsRuns : public ::testing::Test {
protected:
    std::vector<RunT> Runs() {
        std::vector<RunT> out;
        uint32_t v, l, n;
        for (uint64_t i = 0; list.GetRun(i, &v, &l, &n); ++i) out.push_back({v, l, n});
        return out;
    }
    bool HasLine(const std::string& text) {
        for (const auto& l : cap.stream.lines)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    api::status_t Decode(const Bytes& pairs, uint64_t first, uint64_t last, CRunList* runs = nullptr) {
        return VORN::UnPackRuns(runs ? runs : &list, first, first, last, pairs.data(), pairs.size(), &cap.log,
                                nullptr, nullptr, nullptr);
    }

    core::TMemMgr mm{nullptr, 0};
    testsupport::CapturedLog cap{"ntfs", 0xFF};
    CRunList list{&mm, CRunList::NO_LIMIT};
};

// The runs (0, 0x1234, 0x10), (0x10, sparse, 0x20), (0x30, 0x1200, 0x80).
TEST_F(NtfsRuns, ExampleEncodesToElevenBytesAndBack) {
    ASSERT_TRUE(list.Add(0, 0x1234, 0x10));
    ASSERT_TRUE(list.Add(0x10, CRunList::SPARSE_LCN, 0x20));
    ASSERT_TRUE(list.Add(0x30, 0x1200, 0x80));
    uint8_t area[32];
    uint64_t vcns = 0;
    uint64_t bytes = 0;
    ASSERT_EQ(VORN::PackRuns(&list, 0, 0xAF, area, sizeof(area), &vcns, &bytes), api::OK);
    const Bytes expected = {0x21, 0x10, 0x34, 0x12, 0x01, 0x20, 0x12, 0x80, 0x00, 0xCC, 0x00};
    EXPECT_EQ(Bytes(area, area + bytes), expected);
    EXPECT_EQ(vcns, 0xB0u);
    // Measuring only gives the same counts.
    ASSERT_EQ(VORN::PackRuns(&list, 0, 0xAF, nullptr, sizeof(area), &vcns, &bytes), api::OK);
    EXPECT_EQ(bytes, 11u);

    CRunList back(&mm, CRunList::NO_LIMIT);
    ASSERT_EQ(Decode(expected, 0, 0xAF, &back), api::OK);
    EXPECT_TRUE(back.IsEqual(list));
    uint64_t last = 0;
    ASSERT_EQ(VORN::GetPackedRunsEnd(0, expected.data(), expected.size(), &last, nullptr), api::OK);
    EXPECT_EQ(last, 0xAFu);
}

TEST_F(NtfsRuns, MinimalLengthAndDeltaBytes) {
    struct Case {
        uint32_t length;
        int64_t delta; // from LCN 0x10000 to the second run
        Bytes second;  // the second pair
    } cases[] = {
        {0x7F, -1, {0x11, 0x7F, 0xFF}},
        {0x80, -0x100, {0x22, 0x80, 0x00, 0x00, 0xFF}},
        {0xFFFF, 0x80, {0x23, 0xFF, 0xFF, 0x00, 0x80, 0x00}},
        {1, 0x7F, {0x11, 0x01, 0x7F}},
        {0x100000, -0x8000, {0x23, 0x00, 0x00, 0x10, 0x00, 0x80}},
    };
    for (const auto& c : cases) {
        list.Truncate(0);
        ASSERT_TRUE(list.Add(0, 0x10000, 1));
        ASSERT_TRUE(list.Add(1, static_cast<uint32_t>(0x10000 + c.delta), c.length));
        uint8_t area[32];
        uint64_t vcns = 0;
        uint64_t bytes = 0;
        ASSERT_EQ(VORN::PackRuns(&list, 0, c.length, area, sizeof(area), &vcns, &bytes), api::OK);
        const Bytes second(area + 5, area + bytes - 1);
        EXPECT_EQ(second, c.second) << std::hex << c.length;
        EXPECT_EQ(area[bytes - 1], 0);
    }
}

TEST_F(NtfsRuns, SparseRunKeepsThePreviousLcn) {
    ASSERT_TRUE(list.Add(0, 100, 4));
    ASSERT_TRUE(list.Add(4, CRunList::SPARSE_LCN, 4));
    ASSERT_TRUE(list.Add(8, 99, 4));
    uint8_t area[16];
    uint64_t bytes = 0;
    ASSERT_EQ(VORN::PackRuns(&list, 0, 11, area, sizeof(area), nullptr, &bytes), api::OK);
    EXPECT_EQ(Bytes(area, area + bytes), (Bytes{0x11, 4, 100, 0x01, 4, 0x11, 4, 0xFF, 0}));
}

TEST_F(NtfsRuns, AreaLimitsAndMissingRuns) {
    ASSERT_TRUE(list.Add(0, 0x1234, 0x10));
    ASSERT_TRUE(list.Add(0x20, 0x10, 0x10));
    uint8_t area[8] = {0xEE, 0xEE, 0xEE};
    uint64_t vcns = 9;
    uint64_t bytes = 9;
    // 1 + 1 + 2 bytes do not fit in 3 with the terminator.
    ASSERT_EQ(VORN::PackRuns(&list, 0, 0xF, area, 3, &vcns, &bytes), api::OK);
    EXPECT_EQ(vcns, 0u);
    EXPECT_EQ(bytes, 1u);
    EXPECT_EQ(area[0], 0);
    // A first VCN outside every run and a gap in the range.
    EXPECT_EQ(VORN::PackRuns(&list, 0x10, 0x2F, area, sizeof(area), &vcns, &bytes), api::ERR_NOTSUPPORTED);
    EXPECT_EQ(VORN::PackRuns(&list, 0, 0x2F, area, sizeof(area), &vcns, &bytes), api::ERR_NOTSUPPORTED);
    // A range that is all there but does not fit stops short without error.
    ASSERT_TRUE(list.Add(0x30, 0x4000, 0x10));
    ASSERT_EQ(VORN::PackRuns(&list, 0x20, 0x3F, area, 6, &vcns, &bytes), api::OK);
    EXPECT_EQ(vcns, 0x10u);
    EXPECT_EQ(bytes, 4u);
    // An area with no room at all is never written.
    ASSERT_EQ(VORN::PackRuns(&list, 0x20, 0x2F, area + 7, 0, &vcns, &bytes), api::OK);
    EXPECT_EQ(vcns, 0u);
}

TEST_F(NtfsRuns, DecodeChecksTheExtent) {
    const Bytes one = {0x21, 0x10, 0x34, 0x12, 0x00};
    ASSERT_EQ(Decode(one, 0, 0x0F), api::OK);
    EXPECT_EQ(Runs(), (std::vector<RunT>{{0, 0x1234, 0x10}}));
    list.Truncate(0);
    EXPECT_EQ(Decode(one, 0, 0x1F), api::ERR_INCONSISTENT);
    EXPECT_TRUE(HasLine("UnPackRuns inconsistency 0 [0 1f], Vcn=10, Unpacked 5 from 5"));
    // Overshooting the extent is refused without a line; so is last < first.
    cap.stream.lines.clear();
    EXPECT_EQ(Decode(one, 0, 0x07), api::ERR_INCONSISTENT);
    EXPECT_EQ(Decode(one, 5, 3), api::ERR_INCONSISTENT);
    EXPECT_FALSE(HasLine("UnPackRuns"));
    // An empty extent reads nothing.
    EXPECT_EQ(VORN::UnPackRuns(&list, 0, 8, 7, nullptr, 0, &cap.log, nullptr, nullptr, nullptr), api::OK);
    // Without a terminator a list that adds up is accepted.
    list.Truncate(0);
    EXPECT_EQ(Decode({0x21, 0x10, 0x34, 0x12}, 0, 0x0F), api::OK);
}

// A run may end at VCN 2^32 (its last VCN is the highest 32-bit one). Such a
// run continuing the one before it was dropped while the decoding answered
// success; two runs from VCN 0 that would make one of 2^32 clusters stay two.
TEST_F(NtfsRuns, RunsEndingAtTheLastVcnAreKept) {
    constexpr uint32_t S = CRunList::SPARSE_LCN;
    // Two sparse runs of 2^31 clusters.
    const Bytes halves = {0x05, 0x00, 0x00, 0x00, 0x80, 0x00, 0x05, 0x00, 0x00, 0x00, 0x80, 0x00, 0x00};
    struct Case {
        Bytes pairs;
        uint64_t first;
        uint64_t reserve; // runs the array holds before decoding (0: none)
        std::vector<RunT> runs;
    } cases[] = {
        {{0x04, 0xF0, 0xFF, 0xFF, 0x7F, 0x05, 0x00, 0x00, 0x00, 0x80, 0x00, 0x00}, 0x10, 0, {{0x10, S, 0xFFFFFFF0}}},
        {{0x14, 0xF0, 0xFF, 0xFF, 0x7F, 0x05, 0x45, 0x00, 0x00, 0x00, 0x80, 0x00, 0xF0, 0xFF, 0xFF, 0x7F, 0x00},
         0x10,
         0,
         {{0x10, 5, 0xFFFFFFF0}}},
        {halves, 0, 0, {{0, S, 0x80000000}, {0x80000000, S, 0x80000000}}},
        {halves, 0, 1, {{0, S, 0x80000000}, {0x80000000, S, 0x80000000}}}, // the array grows for the second
    };
    for (const auto& c : cases) {
        list.Truncate(0);
        ASSERT_TRUE(c.reserve == 0 || list.Reserve(c.reserve));
        ASSERT_EQ(Decode(c.pairs, c.first, 0xFFFFFFFF), api::OK);
        EXPECT_EQ(Runs(), c.runs);
        uint32_t lcn = 0, left = 0;
        EXPECT_TRUE(list.Lookup(0xFFFFFFFF, &lcn, &left, nullptr, nullptr));
        EXPECT_EQ(left, 1u);
    }
}

// Edits of a list whose last run reaches the last VCN (a file grown or
// allocated into at its end) keep every cluster mapped as it was added, and
// the list packs and decodes back to the same runs.
TEST_F(NtfsRuns, EditsAtTheLastVcnKeepTheMapping) {
    constexpr uint32_t S = CRunList::SPARSE_LCN;
    struct Case {
        const char* name;
        RunT held, added;
        std::vector<RunT> runs;
    } cases[] = {
        {"allocated inside a hole reaching it",
         {0x10, S, 0xFFFFFFF0},
         {0xFFFFFF00, 0x1000, 0x10},
         {{0x10, S, 0xFFFFFEF0}, {0xFFFFFF00, 0x1000, 0x10}, {0xFFFFFF10, S, 0xF0}}},
        {"hole up to it over a mapped run",
         {0x10, 0x2000, 0x100},
         {0x80, S, 0xFFFFFF80},
         {{0x10, 0x2000, 0x70}, {0x80, S, 0xFFFFFF80}}},
        {"hole grown up to it", {0x10, S, 0x100}, {0x80, S, 0xFFFFFF80}, {{0x10, S, 0xFFFFFFF0}}},
    };
    // Each case runs to its end whatever the others do.
    auto check = [&](const Case& c) {
        list.Truncate(0);
        ASSERT_TRUE(list.Add(c.held.vcn, c.held.lcn, c.held.length)) << c.name;
        ASSERT_TRUE(list.Add(c.added.vcn, c.added.lcn, c.added.length)) << c.name;
        EXPECT_EQ(Runs(), c.runs) << c.name;
        uint8_t area[64];
        uint64_t vcns = 0;
        uint64_t bytes = 0;
        ASSERT_EQ(VORN::PackRuns(&list, 0x10, 0xFFFFFFFF, area, sizeof(area), &vcns, &bytes), api::OK) << c.name;
        EXPECT_EQ(vcns, 0xFFFFFFF0u) << c.name;
        CRunList back(&mm, CRunList::NO_LIMIT);
        ASSERT_EQ(Decode(Bytes(area, area + bytes), 0x10, 0xFFFFFFFF, &back), api::OK) << c.name;
        EXPECT_TRUE(back.IsEqual(list)) << c.name;
    };
    for (const auto& c : cases) check(c);
}

TEST_F(NtfsRuns, MalformedListsGiveInconsistent) {
    struct Case {
        Bytes pairs;
        uint64_t last;
        const char* line;
    } cases[] = {
        {{0x19, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0}, 0, "UnPackRuns error at offset 1"},
        {{0x11, 0x00, 0x05, 0x00}, 0, "UnPackRuns error at offset 2"},        // zero length
        {{0x91, 0x01, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 0, "UnPackRuns error at offset 2"}, // O = 9
        {{0x21, 0x10, 0x34}, 0xF, "UnPackRuns error at offset 2"},             // delta past the area
        {{0x14, 0x10, 0x00}, 0xF, "UnPackRuns error at offset 1"},             // length past the area
        {{0x11, 0x10, 0xF0, 0x00}, 0xF, "Not supported run in 32 bit version"}, // negative LCN
        {{0x15, 0x00, 0x00, 0x00, 0x00, 0x01, 0x10, 0x00}, 0x1FFFFFFFF, "Not supported run in 32 bit version"},
        {{0x41, 0x10, 0xF8, 0xFF, 0xFF, 0xFF, 0x00}, 0xF, "Not supported run in 32 bit version"}, // reaches 2^32
    };
    for (const auto& c : cases) {
        cap.stream.lines.clear();
        list.Truncate(0);
        EXPECT_EQ(Decode(c.pairs, 0, c.last), api::ERR_INCONSISTENT) << c.line;
        EXPECT_TRUE(HasLine(c.line)) << c.line;
        uint64_t end = 0;
        (void)VORN::GetPackedRunsEnd(0, c.pairs.data(), c.pairs.size(), &end, nullptr);
    }
    // No log: the same answers, silently.
    EXPECT_EQ(VORN::UnPackRuns(&list, 0, 0, 0, cases[0].pairs.data(), cases[0].pairs.size(), nullptr, nullptr, nullptr,
                               nullptr),
              api::ERR_INCONSISTENT);
}

TEST_F(NtfsRuns, DecodingKeepsRunsTheListHolds) {
    ASSERT_TRUE(list.Add(0x10, 0x500, 0x10));
    ASSERT_EQ(Decode({0x21, 0x30, 0x00, 0x01, 0x00}, 0, 0x2F), api::OK);
    EXPECT_EQ(Runs(), (std::vector<RunT>{{0, 0x100, 0x10}, {0x10, 0x500, 0x10}, {0x20, 0x120, 0x10}}));
    // Sparse pieces stay sparse around a held run.
    list.Truncate(0);
    ASSERT_TRUE(list.Add(4, 0x700, 2));
    ASSERT_EQ(Decode({0x01, 0x08, 0x00}, 0, 7), api::OK);
    EXPECT_EQ(Runs(), (std::vector<RunT>{{0, CRunList::SPARSE_LCN, 4}, {4, 0x700, 2}, {6, CRunList::SPARSE_LCN, 2}}));
}

TEST_F(NtfsRuns, OutOfVolumeRunsAreFlagged) {
    mainttest::RecordingSink sink;
    const Bytes pairs = {0x11, 0x10, 0x70, 0x00}; // clusters 0x70..0x7F
    bool out = true;
    uint32_t total = 0x80;
    ASSERT_EQ(VORN::UnPackRuns(&list, 0, 0, 0xF, pairs.data(), pairs.size(), nullptr, &total, &out, &sink), api::OK);
    EXPECT_FALSE(out);
    total = 0x7F;
    ASSERT_EQ(VORN::UnPackRuns(&list, 0, 0, 0xF, pairs.data(), pairs.size(), nullptr, &total, &out, &sink), api::OK);
    EXPECT_TRUE(out);
    EXPECT_TRUE(sink.Has("Fragment [70 80) is out of volume 7f."));
}

TEST_F(NtfsRuns, PackedRunsEnd) {
    uint64_t last = 0;
    const Bytes one = {0x21, 0x10, 0x34, 0x12, 0x00};
    ASSERT_EQ(VORN::GetPackedRunsEnd(0, one.data(), one.size(), &last, nullptr), api::OK);
    EXPECT_EQ(last, 0x0Fu);
    const Bytes empty = {0x00};
    ASSERT_EQ(VORN::GetPackedRunsEnd(0x40, empty.data(), empty.size(), &last, nullptr), api::OK);
    EXPECT_EQ(last, 0x3Fu);
    // The area bounds the walk.
    const Bytes cut = {0x21, 0x10, 0x34, 0x12, 0x31, 0x10};
    EXPECT_EQ(VORN::GetPackedRunsEnd(0, cut.data(), cut.size(), &last, &cap.log), api::ERR_INCONSISTENT);
    EXPECT_TRUE(HasLine("UnPackRuns error at offset"));
    const Bytes zero = {0x11, 0x00, 0x05};
    EXPECT_EQ(VORN::GetPackedRunsEnd(0, zero.data(), zero.size(), &last, nullptr), api::ERR_INCONSISTENT);
}

} // namespace
