// Split image files: part maths, growth and shrink, cross-checked against a
// concatenation of the part files.
#include <gtest/gtest.h>
#include <filesystem>
#include <random>
#include "diraduru/imstatus.h"
#include "im_support.h"

using namespace diraduru;
using namespace imtest;

namespace {

// Shared set-up for the tests: one image split over files in a temporary directory. Member order
// matters, since first is built from dir, and dir and job must still exist when the destructor
// body closes the file.
struct Split {
    Job job;
    TempDir dir;
    std::string first = dir / "disk.img";
    IMultiPartFile* file = nullptr;

    // Limit and name callback are set after the first part exists but before any write, because
    // growth needs both to decide when to start a part and what to call it.
    void Create(uint64_t maxPart) {
        ASSERT_EQ(CreateImageFile(&job.mm, job.log(), job.io, first.c_str(), 0, &file), api::OK);
        file->SetMaxPartSize(maxPart);
        file->SetPartNameCallback(&TestPartName);
    }
    // Opens only the first file; OpenAllParts then finds the others through the name callback. No
    // part limit is set here, so what GetMaxPartSize returns afterwards has to come from the
    // files.
    void Reopen(uint32_t mode = IM_MODE_READ_WRITE) {
        if (file) {
            ASSERT_EQ(file->Close(), api::OK);
        }
        file = nullptr;
        ASSERT_EQ(OpenImageFile(&job.mm, job.log(), job.io, first.c_str(), mode, &file), api::OK);
        uint32_t count = 0;
        ASSERT_EQ(file->OpenAllParts(&TestPartName, &count), api::OK);
    }
    // Counts upwards until an index is not a regular file, so a gap, or a directory standing at
    // that name, ends the list.
    std::vector<uint64_t> Sizes() const {
        std::vector<uint64_t> s;
        for (uint32_t i = 0; std::filesystem::is_regular_file(PartPath(first, i)); ++i)
            s.push_back(HostSize(PartPath(first, i)));
        return s;
    }
    std::string Cat() const {
        // The part files in order, joined by cat.
        std::string cmd = "cat";
        for (uint32_t i = 0; std::filesystem::is_regular_file(PartPath(first, i)); ++i) cmd += " " + PartPath(first, i);
        std::string out;
        // EXPECT rather than ASSERT, because a fatal assertion returns without a value and cannot
        // be used in a function that returns a string.
        EXPECT_EQ(RunCommand(cmd, &out), 0);
        return out;
    }
    // Tests that close the file themselves must set file to null, or it would be closed a second
    // time here.
    ~Split() {
        if (file) {
            EXPECT_EQ(file->Close(), api::OK);
        }
    }
};

} // namespace

TEST(ImPart, GrowthFillsThenAddsParts) {
    Split s;
    s.Create(1000);
    const std::string data = Pattern(2500, 3);
    const uint64_t at = 0;
    uint64_t done = 0;
    ASSERT_EQ(s.file->WriteEx(&at, data.data(), data.size(), &done, 0), api::OK);
    EXPECT_EQ(done, 2500u);
    // 2500 bytes with a limit of 1000 fill two parts and leave 500 in the third.
    EXPECT_EQ(s.Sizes(), (std::vector<uint64_t>{1000, 1000, 500}));
    EXPECT_EQ(s.file->GetPartCount(), 3u);
    EXPECT_EQ(s.Cat(), data);

    // A write at 1500 touches parts 1 and 2 only: part 0 keeps its time stamp bytes.
    const std::string patch = Pattern(800, 9);
    // The range 1500 to 2300 puts 500 bytes in part 1 and 300 in part 2, so one write has to be
    // divided at the boundary at 2000.
    const uint64_t at1500 = 1500;
    ASSERT_EQ(s.file->Write(&at1500, patch.data(), patch.size()), api::OK);
    std::string want = data;
    want.replace(1500, 800, patch);
    EXPECT_EQ(s.Cat(), want);
    EXPECT_EQ(ReadHost(s.first), want.substr(0, 1000));

    // Growth of an exact number of parts, then reading it all back.
    const uint64_t size = 4000;
    // Part 2 grows from 500 to 1000 and part 3 is added full; ending exactly on a boundary must
    // not leave an empty fifth part.
    ASSERT_EQ(s.file->SetSize(&size), api::OK);
    EXPECT_EQ(s.Sizes(), (std::vector<uint64_t>{1000, 1000, 1000, 1000}));
    want.resize(4000, '\0');
    std::string back(4000, 'x');
    const uint64_t zero = 0;
    ASSERT_EQ(s.file->Read(&zero, back.data(), back.size()), api::OK);
    EXPECT_EQ(back, want);

    // Reopened with the parts found by name: the first part's size is the maximum.
    s.Reopen(IM_MODE_READ_ONLY);
    EXPECT_EQ(s.file->GetPartCount(), 4u);
    EXPECT_EQ(s.file->GetMaxPartSize(), 1000u);
    uint64_t total = 0;
    ASSERT_EQ(s.file->GetSize(&total), api::OK);
    EXPECT_EQ(total, 4000u);
    EXPECT_EQ(s.file->GetMode(), IM_MODE_READ_ONLY);
    EXPECT_STREQ(s.file->GetPartPath(2), PartPath(s.first, 2).c_str());
    // Valid indexes are 0 to 3, so 4 gives null instead of a made-up name.
    EXPECT_EQ(s.file->GetPartPath(4), nullptr);
    api::FileInformation info;
    EXPECT_EQ(s.file->GetInfo(&info), api::ERR_NOTSUPPORTED);
}

TEST(ImPart, ReadPastTheLastPart) {
    Split s;
    s.Create(1000);
    const std::string data = Pattern(2500);
    const uint64_t zero = 0;
    ASSERT_EQ(s.file->Write(&zero, data.data(), data.size()), api::OK);
    std::string back(600, '\0');
    // The read wants 2100 to 2700 but the data ends at 2500. It fails, yet still delivers the 400
    // bytes that exist and reports them in done.
    const uint64_t at = 2100;
    uint64_t done = 0;
    EXPECT_EQ(s.file->ReadEx(&at, back.data(), back.size(), &done, 0), ERR_IMAGE_INVALID);
    EXPECT_EQ(done, 400u);
    EXPECT_EQ(back.substr(0, 400), data.substr(2100));
    // Adding 100 to this offset wraps past 2^64 to 89, so a plain end-of-range check would pass;
    // both calls must refuse it as a bad argument.
    const uint64_t huge = ~0ull - 10;
    EXPECT_EQ(s.file->ReadEx(&huge, back.data(), 100, &done, 0), api::ERR_INVALIDARG);
    EXPECT_EQ(s.file->WriteEx(&huge, back.data(), 100, &done, 0), api::ERR_INVALIDARG);
}

TEST(ImPart, ShrinkCutsAndDropsParts) {
    struct Case {
        uint64_t size;
        std::vector<uint64_t> parts;
    };
    // Covers dropping a whole part (2000), dropping one and cutting the next (1500), dropping two
    // (1000), and cutting inside the last (2499). Size 0 keeps the first part as an empty file.
    const Case cases[] = {
        {2000, {1000, 1000}}, {1500, {1000, 500}}, {1000, {1000}}, {0, {0}}, {2499, {1000, 1000, 499}},
    };
    for (const Case& c : cases) {
        Split s;
        s.Create(1000);
        const std::string data = Pattern(2500);
        const uint64_t zero = 0;
        ASSERT_EQ(s.file->Write(&zero, data.data(), data.size()), api::OK);
        ASSERT_EQ(s.file->SetSize(&c.size), api::OK);
        EXPECT_EQ(s.Sizes(), c.parts) << c.size;
        uint64_t total = 0;
        ASSERT_EQ(s.file->GetSize(&total), api::OK);
        EXPECT_EQ(total, c.size);
        EXPECT_EQ(s.Cat(), data.substr(0, c.size));
    }
}

TEST(ImPart, NoLimitKeepsOnePart) {
    Split s;
    s.Create(IM_NO_PART_LIMIT);
    const std::string data = Pattern(5000);
    const uint64_t at = 100;
    ASSERT_EQ(s.file->Write(&at, data.data(), data.size()), api::OK);
    // Writing 5000 bytes at offset 100 extends the single file to 5100, gap included.
    EXPECT_EQ(s.Sizes(), (std::vector<uint64_t>{5100}));
    uint32_t count = 0;
    ASSERT_EQ(s.file->OpenAllParts(&TestPartName, &count), api::OK);
    EXPECT_EQ(count, 1u);
}

TEST(ImPart, RandomWritesEqualAPlainCopy) {
    Split s;
    // With parts of 4608 bytes and chunks of up to 9000, a single write can touch three parts.
    s.Create(4096 + 512);
    std::string model;
    // The constant seed repeats the same sequence on every run, so a failure can be reproduced.
    std::mt19937 rng(11);
    for (int i = 0; i < 60; ++i) {
        const uint64_t at = rng() % 40000;
        const std::string chunk = Pattern(1 + rng() % 9000, i + 1);
        ASSERT_EQ(s.file->Write(&at, chunk.data(), chunk.size()), api::OK);
        // The model fills a gap before the write with zeros, which is what the split image must
        // contain there too.
        if (model.size() < at + chunk.size()) model.resize(at + chunk.size(), '\0');
        model.replace(at, chunk.size(), chunk);
    }
    // Flushed first because cat and cmp read the files through the host, not through the open
    // object.
    ASSERT_EQ(s.file->Flush(), api::OK);
    const std::string plain = s.dir / "plain.bin";
    WriteHost(plain, model);
    std::string cmp;
    std::string parts;
    for (uint32_t i = 0; i < s.Sizes().size(); ++i) parts += " " + PartPath(s.first, i);
    EXPECT_EQ(RunCommand("cat" + parts + " | cmp - " + plain, &cmp), 0) << cmp;
    // Every part but the last must be full, otherwise offsets would no longer map to parts by
    // simple division.
    for (size_t i = 0; i + 1 < s.Sizes().size(); ++i) EXPECT_EQ(s.Sizes()[i], 4096u + 512);
    uint64_t c = 0, m = 0, a = 0;
    ASSERT_EQ(s.file->GetTimes(&c, &m, &a), api::OK);
    EXPECT_GT(m, 0u);
    ImPartInfo info{};
    ASSERT_EQ(s.file->GetPartInfo(1, &info), api::OK);
    EXPECT_EQ(info.size, 4096u + 512);
    EXPECT_EQ(info.mode, IM_MODE_READ_WRITE);
    // An index past the end succeeds with size 0. The structure still held 4608 from the call
    // before, so the zero shows that it was overwritten.
    ASSERT_EQ(s.file->GetPartInfo(99, &info), api::OK);
    EXPECT_EQ(info.size, 0u);
}

// The write covers 1500 to 4500 and so needs parts up to index 4. When part 3 fails, part 2 must
// not remain and part 1 must be back at 500 bytes, leaving the image as it was before the call.
TEST(ImPart, FailedGrowthRollsBack) {
    Split s;
    s.Create(1000);
    const std::string data = Pattern(1500);
    const uint64_t zero = 0;
    ASSERT_EQ(s.file->Write(&zero, data.data(), data.size()), api::OK);
    // Part 3 cannot be created: a directory stands in its place.
    std::filesystem::create_directory(PartPath(s.first, 3));
    const std::string more = Pattern(3000, 2);
    const uint64_t at = 1500;
    EXPECT_NE(s.file->Write(&at, more.data(), more.size()), api::OK);
    // HostSize returning all ones is the test's sign that no such file exists.
    EXPECT_EQ(HostSize(PartPath(s.first, 2)), ~0ull);
    EXPECT_EQ(s.Sizes(), (std::vector<uint64_t>{1000, 500}));
    uint64_t total = 0;
    ASSERT_EQ(s.file->GetSize(&total), api::OK);
    EXPECT_EQ(total, 1500u);
    EXPECT_EQ(s.Cat(), data);
}

TEST(ImPart, DeleteOnCloseAndDropLastParts) {
    Split s;
    s.Create(1000);
    const std::string data = Pattern(3500);
    const uint64_t zero = 0;
    ASSERT_EQ(s.file->Write(&zero, data.data(), data.size()), api::OK);
    s.file->DropLastParts(1);
    EXPECT_EQ(s.file->GetPartCount(), 3u);
    EXPECT_EQ(s.Sizes().size(), 4u); // closed, not deleted
    s.file->SetDeleteOnClose(true);
    // Asking to drop 10 of 3 parts stops at one: the first part always stays until Close, which
    // then deletes it as well.
    s.file->DropLastParts(10);
    EXPECT_EQ(s.file->GetPartCount(), 1u);
    EXPECT_EQ(HostSize(PartPath(s.first, 1)), ~0ull);
    ASSERT_EQ(s.file->Close(), api::OK);
    s.file = nullptr;
    EXPECT_EQ(HostSize(s.first), ~0ull);
}

// The first part's size serves as the part limit on opening, so an empty first part followed by
// others gives no usable limit. The refusal leaves the object with its one open part.
TEST(ImPart, EmptyFirstPartOfSeveralIsRefused) {
    Split s;
    WriteHost(s.first, "");
    WriteHost(PartPath(s.first, 1), "data");
    ASSERT_EQ(OpenImageFile(&s.job.mm, s.job.log(), s.job.io, s.first.c_str(), IM_MODE_READ_ONLY, &s.file), api::OK);
    uint32_t count = 0;
    EXPECT_EQ(s.file->OpenAllParts(&TestPartName, &count), ERR_IMAGE_INVALID);
    EXPECT_EQ(s.file->GetPartCount(), 1u);
    EXPECT_EQ(s.file->OpenAllParts(nullptr, &count), api::ERR_INVALIDARG);
}

TEST(ImPart, OpenFailuresAndMissingFiles) {
    Job job;
    TempDir dir;
    // Starts as a non-null dummy so that the null check below proves the failing call cleared it.
    IMultiPartFile* f = reinterpret_cast<IMultiPartFile*>(1);
    EXPECT_NE(OpenImageFile(&job.mm, job.log(), job.io, (dir / "none.img").c_str(), IM_MODE_READ_ONLY, &f), api::OK);
    EXPECT_EQ(f, nullptr);
    EXPECT_EQ(OpenImageFile(&job.mm, job.log(), nullptr, "x", IM_MODE_READ_ONLY, &f), api::ERR_INVALIDARG);
    EXPECT_TRUE(job.HasLine("Cannot open/create new part"));
}
