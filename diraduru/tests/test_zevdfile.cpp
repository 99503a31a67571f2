// Extent data files of the block format: part names, lazily opened parts
// with logical sizes, appends across the part limit and the "Zpi:" record.
#include <gtest/gtest.h>
#include <algorithm>
#include <filesystem>
#include <map>
#include "im_support.h"
#include "zevd/zevdfile.h"
#include "zevd/zevdrecord.h"
#include "zevd_support.h"

using namespace diraduru;

namespace {

// Runs a name function the way its callers do: a first call with a null buffer returns the length
// without the end byte, a second fills n + 1 bytes. The buffer is prefilled with '#', so the check
// of the last byte proves that the zero was written.
std::string Name(uint32_t (*fn)(const char*, uint32_t, char*), const char* path, uint32_t i) {
    const uint32_t n = fn(path, i, nullptr);
    std::string out(n + 1, '#');
    EXPECT_EQ(fn(path, i, out.data()), n);
    EXPECT_EQ(out[n], '\0');
    out.resize(n);
    return out;
}

struct Files {
    imtest::Job job;
    imtest::TempDir dir;
    ZevdFileServices services() { return ZevdFileServices{&job.mm, job.log(), job.io, nullptr}; }
    std::string path(const std::string& name) const { return dir / name; }
    // The part limit and the name callback are not arguments of the create call. They are set
    // here, before a test writes, because an append past the limit needs both. The caller closes
    // the returned file.
    ExtentFile* Create(const std::string& name, uint64_t maxPart) {
        ExtentFile* f = nullptr;
        EXPECT_EQ(CreateExtentFile(services(), path(name).c_str(), 0, &f), api::OK);
        if (!f) return nullptr;
        f->SetMaxPartSize(maxPart);
        f->SetPartNameCallback(ZevdPartName);
        return f;
    }
    // Opens part 0 by name. Further parts become known through OpenAllParts or ReadPartInfo. As in
    // Create, null is returned after a recorded failure.
    ExtentFile* Open(const std::string& name, uint64_t maxPart, uint32_t mode = 0x300) {
        ExtentFile* f = nullptr;
        EXPECT_EQ(OpenExtentFile(services(), path(name).c_str(), 0, mode, &f), api::OK);
        if (!f) return nullptr;
        f->SetMaxPartSize(maxPart);
        f->SetPartNameCallback(ZevdPartName);
        return f;
    }
    // File name -> size of everything in the folder.
    std::map<std::string, uint64_t> Listing() const {
        std::map<std::string, uint64_t> out;
        for (const auto& e : std::filesystem::directory_iterator(dir.Path()))
            out[e.path().filename().string()] = e.file_size();
        return out;
    }
};

} // namespace

// Part 0 keeps the path as given, parts 1 to 99 get z and two digits, and from 100 on the
// extension is the plain number, growing past three digits where needed.
TEST(ZevdFile, PartNames) {
    struct Case {
        uint32_t index;
        const char* name;
    } cases[] = {
        {0, "/d/disk_e00.zbe"},       {1, "/d/disk_e00.z01"},         {5, "/d/disk_e00.z05"},
        {99, "/d/disk_e00.z99"},      {100, "/d/disk_e00.100"},       {150, "/d/disk_e00.150"},
        {999, "/d/disk_e00.999"},     {1000, "/d/disk_e00.1000"},     {99999, "/d/disk_e00.99999"},
        {100000, "/d/disk_e00.100000"}, {9999999, "/d/disk_e00.9999999"},
    };
    for (const Case& c : cases) EXPECT_EQ(Name(ZevdPartName, "/d/disk_e00.zbe", c.index), c.name);
    // The dot in the folder name is not taken for an extension: the file has none, so .z03 is
    // appended.
    EXPECT_EQ(Name(ZevdPartName, "/d.x/disk", 3), "/d.x/disk.z03");
    EXPECT_EQ(Name(ZevdPartName, "/d/disk_e00.z03", 3), "/d/disk_e00.z03"); // a part regenerates its own name

    struct Extent {
        uint32_t k;
        const char* name;
    } extents[] = {{0, "/i/disk_e00.zbe"}, {7, "/i/disk_e07.zbe"}, {123, "/i/disk_e123.zbe"}, {999, "/i/disk_e999.zbe"}};
    // The extent number has at least two digits, 7 becoming 07 and 123 staying as it is.
    for (const Extent& e : extents) EXPECT_EQ(Name(ZevdExtentFileName, "/i/disk.zevd", e.k), e.name);
    // 999 is the last extent number that has a name. A refusal is a length of 0, which callers can
    // tell from a real name.
    EXPECT_EQ(ZevdExtentFileName("/i/disk.zevd", 1000, nullptr), 0u);
    EXPECT_EQ(ZevdExtentFileName(nullptr, 1, nullptr), 0u);
}

TEST(ZevdFile, CreateDeletesLeftoverPartsOfAnOlderImage) {
    Files t;
    // There is no .z03 here. Leftovers are deleted in order until a name is missing, so .z01 and
    // .z02 go and .z04 stays.
    for (const char* n : {"disk_e00.zbe", "disk_e00.z01", "disk_e00.z02", "disk_e00.z04"})
        imtest::WriteHost(t.path(n), "old");
    ExtentFile* f = t.Create("disk_e00.zbe", 1 << 20);
    ASSERT_NE(f, nullptr);
    const auto names = t.Listing();
    EXPECT_EQ(names.count("disk_e00.z01") + names.count("disk_e00.z02"), 0u);
    EXPECT_EQ(names.count("disk_e00.z04"), 1u); // past the first gap
    // Size 0 shows that the old content of part 0 was dropped, not kept under the new file.
    EXPECT_EQ(names.at("disk_e00.zbe"), 0u);
    EXPECT_EQ(f->GetInfo(nullptr), api::ERR_UNSUPPORTED);
    EXPECT_EQ(f->Close(), api::OK);
}

TEST(ZevdFile, AnAppendPastTheLimitStartsANewPartAndReadsStayInOnePart) {
    Files t;
    ExtentFile* f = t.Create("disk_e00.zbe", 1 << 20);
    const std::string first = testsupport::Pattern(1000000, 1), second = testsupport::Pattern(65536, 2);
    uint64_t at = 0;
    ASSERT_EQ(f->Write(&at, first.data(), first.size()), api::OK);
    at = 1000000;
    // Part 0 holds 1,000,000 bytes, and 65,536 more would make 1,065,536, past the limit of
    // 1,048,576. The whole write therefore goes to part 1, and part 0 stays shorter than the
    // limit.
    ASSERT_EQ(f->Write(&at, second.data(), second.size()), api::OK);
    EXPECT_EQ(f->GetPartCount(), 2u);
    EXPECT_EQ(t.Listing().at("disk_e00.z01"), 65536u);
    EXPECT_EQ(t.Listing().at("disk_e00.zbe"), 1000000u);
    uint64_t size = 0;
    ASSERT_EQ(f->GetSize(&size), api::OK);
    EXPECT_EQ(size, 1065536u);
    std::string back(65536, '\0');
    // Offset 1,000,000 of the whole file is offset 0 of part 1, since offsets run on from the real
    // end of part 0 and not from the limit.
    ASSERT_EQ(f->Read(&at, back.data(), back.size()), api::OK);
    EXPECT_EQ(back, second);
    at = 1000000 - 4096;
    // Bytes 995,904 to 1,004,095 lie on both sides of the part border. Such a read is refused, so
    // callers must keep a record within one part.
    EXPECT_EQ(f->Read(&at, back.data(), 8192), api::ERR_INVALIDARG);
    at = 1065536;
    EXPECT_EQ(f->Read(&at, back.data(), 1), api::ERR_INVALIDARG);
    // Larger than a part, past the end, or growing an earlier part: refused.
    at = 0;
    EXPECT_EQ(f->Write(&at, nullptr, (1 << 20) + 1), api::ERR_INVALIDARG);
    at = 1065537;
    // One byte past the end of 1,065,536. An append has to start exactly at the end, as a gap is
    // not allowed.
    EXPECT_EQ(f->Write(&at, second.data(), 10), api::ERR_INVALIDARG);
    at = 999990;
    // Ends at 1,000,010, ten bytes past the end of part 0. That part can no longer grow, because
    // part 1 begins there.
    EXPECT_EQ(f->Write(&at, second.data(), 20), api::ERR_INVALIDARG);
    // Overwriting inside a part is fine.
    at = 999990;
    // Ends exactly at 1,000,000, the end of part 0, so the part keeps its size.
    ASSERT_EQ(f->Write(&at, "0123456789", 10), api::OK);
    EXPECT_EQ(f->Close(), api::OK);
    EXPECT_EQ(imtest::ReadHost(t.path("disk_e00.zbe")).substr(999990), "0123456789");
}

TEST(ZevdFile, AWriteWithoutBufferOnlyReserves) {
    Files t;
    ExtentFile* f = t.Create("disk_e00.zbe", 1 << 20);
    uint64_t at = 0;
    ASSERT_EQ(f->Write(&at, "head", 4), api::OK);
    at = 4;
    // Reserving moves the logical size from 4 to 4 + 8188 = 8192 while the file on the host stays
    // at 4 bytes. The next append goes to the logical end, which makes the host file 8192 + 4 =
    // 8196 bytes long.
    ASSERT_EQ(f->Zero(&at, 8188), api::OK);
    uint64_t size = 0;
    ASSERT_EQ(f->GetSize(&size), api::OK);
    EXPECT_EQ(size, 8192u);
    EXPECT_EQ(t.Listing().at("disk_e00.zbe"), 4u); // nothing written
    at = 8192;
    ASSERT_EQ(f->Write(&at, "tail", 4), api::OK);
    EXPECT_EQ(t.Listing().at("disk_e00.zbe"), 8196u);
    EXPECT_EQ(f->SetSize(&at), api::OK);
    EXPECT_EQ(f->Close(), api::OK);

    ExtentFile* ro = t.Open("disk_e00.zbe", 1 << 20, 0x500);
    at = 0;
    EXPECT_EQ(ro->Write(&at, "x", 1), api::ERR_WRITEPROTECTED);
    char c = 0;
    ASSERT_EQ(ro->Read(&at, &c, 1), api::OK); // part 0 opens on first use, its size from the file
    EXPECT_EQ(c, 'h');
    EXPECT_EQ(ro->Close(), api::OK);
}

// Many parts, at most five open; the "Zpi:" record lists them as the folder does.
TEST(ZevdFile, PartInformationRecordRestoresTheParts) {
    Files t;
    zevdtest::TestChecksum checksum(8, 8);
    const uint64_t max = 65536;
    ExtentFile* f = t.Create("disk_e00.zbe", max);
    // What the parts must contain when joined in order. Its size is also the offset of the next
    // append.
    std::string stream;
    std::vector<uint64_t> partSizes(1, 0);
    for (int i = 0; i < 40; ++i) {
        const std::string chunk = testsupport::Pattern(4096 * (1 + i % 7), 100 + i);
        uint64_t at = stream.size();
        // The test's own copy of the part rule. The first five chunks add up to 61,440 bytes, and
        // the sixth, of 24,576, would pass 65,536, so it opens the second part. The 40 chunks end
        // up in 11 parts.
        if (partSizes.back() + chunk.size() > max) partSizes.push_back(0);
        ASSERT_EQ(f->Write(&at, chunk.data(), chunk.size()), api::OK);
        partSizes.back() += chunk.size();
        stream += chunk;
        EXPECT_LE(f->OpenPartCount(), 6u);
    }
    ASSERT_EQ(f->GetPartCount(), partSizes.size());
    // There must be more parts than may be open at once, or the limit on open parts would not be
    // tested.
    ASSERT_GT(partSizes.size(), 6u);
    zevdtest::MemFile image;
    uint64_t position = 8192;
    ASSERT_EQ(f->WritePartInfo(&checksum, &image, 4, &position), api::OK);
    const uint64_t n = partSizes.size();
    // The record takes 52 bytes plus 24 for each part, rounded up to 4096. For 11 parts that is
    // 316 bytes, so the position moves from 8192 to 12288.
    EXPECT_EQ(position, 8192 + (52 + 24 * n + 4095) / 4096 * 4096);
    EXPECT_EQ(f->Close(), api::OK);

    // The record against the folder.
    const uint8_t* r = image.bytes.data() + 8192;
    EXPECT_EQ(ZevdLoadHead(r).tag, ZevdTag("Zpi:"));
    EXPECT_EQ(ZevdLoadHead(r).dataLength, 20 + 24 * n);
    // Offset 40 holds the count of parts and offset 48 the end of the listed range. They are equal
    // because the list starts at part 0.
    EXPECT_EQ(ZevdGet32(r, 40), n);
    EXPECT_EQ(ZevdGet32(r, 48), n);
    const auto listing = t.Listing();
    std::string joined;
    for (uint32_t i = 0; i < n; ++i) {
        const std::string name = std::filesystem::path(Name(ZevdPartName, t.path("disk_e00.zbe").c_str(), i))
                                     .filename()
                                     .string();
        // Each size in the record is compared both with the file on the host and with the test's
        // own count, so an error shared by two of them would still show.
        EXPECT_EQ(listing.at(name), ZevdGet64(r, 52 + 24 * i)) << name;
        EXPECT_EQ(partSizes[i], ZevdGet64(r, 52 + 24 * i));
        joined += imtest::ReadHost(t.path(name)).substr(0, ZevdGet64(r, 52 + 24 * i));
    }
    EXPECT_EQ(listing.size(), n);
    EXPECT_EQ(joined, stream);

    // Reopened: parts come from the record and open on first use.
    ExtentFile* g = t.Open("disk_e00.zbe", max);
    ASSERT_EQ(g->ReadPartInfo(&checksum, &image, 4, 8192), api::OK);
    EXPECT_EQ(g->GetPartCount(), n);
    // Loading the record makes the parts known without opening a file, which is what keeps opening
    // an image of many parts cheap.
    EXPECT_EQ(g->OpenPartCount(), 0u);
    uint32_t more = static_cast<uint32_t>(n - 1);
    ASSERT_EQ(g->OpenAllParts(ZevdPartName, &more), api::OK);
    // The answer is the number of parts added. The record had already listed them, so nothing is
    // left to add.
    EXPECT_EQ(more, 0u);
    uint64_t size = 0;
    ASSERT_EQ(g->GetSize(&size), api::OK);
    EXPECT_EQ(size, stream.size());
    uint64_t at = 0;
    // Reads part by part, as a read may not cross a part border. Each part is opened on first use,
    // with older ones closed to stay within the limit.
    for (uint64_t p = 0; p < n; ++p) {
        std::string back(partSizes[p], '\0');
        ASSERT_EQ(g->Read(&at, back.data(), back.size()), api::OK);
        EXPECT_EQ(back, stream.substr(at, partSizes[p]));
        at += partSizes[p];
        EXPECT_LE(g->OpenPartCount(), 6u);
    }
    ImPartInfo info{};
    ASSERT_EQ(g->GetPartInfo(1, &info), api::OK);
    EXPECT_EQ(info.size, partSizes[1]);
    EXPECT_EQ(info.mode, 0x300u);
    EXPECT_EQ(g->ReadPartInfo(&checksum, &image, 4, 8192), api::ERR_INVALIDARG); // parts already there
    EXPECT_EQ(g->Close(), api::OK);
}

TEST(ZevdFile, DamagedPartInformationIsRefused) {
    Files t;
    ExtentFile* f = t.Create("disk_e00.zbe", 4096);
    for (int i = 0; i < 3; ++i) {
        uint64_t at = 4096ull * i;
        ASSERT_EQ(f->Write(&at, testsupport::Pattern(4096, i).data(), 4096), api::OK);
    }
    zevdtest::MemFile good;
    uint64_t position = 0;
    ASSERT_EQ(f->WritePartInfo(nullptr, &good, 2, &position), api::OK);
    EXPECT_EQ(f->Close(), api::OK);
    struct Case {
        const char* name;
        uint32_t at, value;
        // Says whether the checksums are renewed after the change, so that the changed field is
        // what gets refused.
        bool fix;
    } cases[] = {
        {"tag", 0, ZevdTag("Zpx:"), true},
        {"version", 8, 2, true},
        {"record size below 52", 4, 51, true},
        {"record size below data length", 4, 60, true},
        {"data past the file", 16, 1 << 20, true},
        {"count and end differ", 40, 2, true},
        {"first part", 44, 1, true},
        {"extent", 32, 3, true},
        {"more parts than entries", 40, 0x40000000, false},
        {"more parts than names", 40, 20000000, false},
        {"data checksum", 28, 5, false},
    };
    for (const Case& c : cases) {
        zevdtest::MemFile image = good;
        ZevdPut32(image.bytes.data(), c.at, c.value);
        // These two counts are written to the end field as well. Otherwise the check that count
        // and end agree would refuse the record before the count itself is looked at.
        if (c.at == 40 && !c.fix) ZevdPut32(image.bytes.data(), 48, c.value);
        // The count cases get matching checksums too, which leaves the data checksum case as the
        // one with a wrong sum.
        if (c.fix || c.at == 40) {
            ASSERT_EQ(ZevdComputeRecordChecksums(nullptr, image.bytes.data(), c.at != 16), api::OK);
        }
        ExtentFile* g = t.Open("disk_e00.zbe", 4096);
        EXPECT_EQ(g->ReadPartInfo(nullptr, &image, 2, 0), ERR_IMAGE_INVALID) << c.name;
        // A refused record must not leave some of its parts behind: the file still has just part
        // 0.
        EXPECT_EQ(g->GetPartCount(), 1u) << c.name;
        EXPECT_EQ(g->Close(), api::OK);
    }
    ExtentFile* g = t.Open("disk_e00.zbe", 4096);
    // The undamaged record loads with the same arguments, which ties the refusals above to the
    // changed fields.
    ASSERT_EQ(g->ReadPartInfo(nullptr, &good, 2, 0), api::OK);
    EXPECT_EQ(g->GetPartCount(), 3u);
    EXPECT_EQ(g->Close(), api::OK);
}

TEST(ZevdFile, OpenAllPartsAndDeleteOnClose) {
    Files t;
    ExtentFile* f = t.Create("disk_e00.zbe", 4096);
    for (int i = 0; i < 4; ++i) {
        uint64_t at = 4096ull * i;
        ASSERT_EQ(f->Write(&at, testsupport::Pattern(4096, i).data(), 4096), api::OK);
    }
    EXPECT_EQ(f->Close(), api::OK);
    ExtentFile* g = t.Open("disk_e00.zbe", 4096);
    uint32_t added = 0;
    // With no record to go by, names are tried in turn until a file is missing: .z01, .z02 and
    // .z03 exist, so 3 parts are added to part 0.
    ASSERT_EQ(g->OpenAllParts(ZevdPartName, &added), api::OK); // until a file is missing
    EXPECT_EQ(added, 3u);
    EXPECT_EQ(g->GetTimes(nullptr, nullptr, nullptr), api::OK);
    // Set before the parts are dropped, so that dropping two of the four deletes their files as
    // well. Close then deletes the two that are left.
    g->SetDeleteOnClose(true);
    g->DropLastParts(2);
    EXPECT_EQ(g->GetPartCount(), 2u);
    EXPECT_EQ(t.Listing().size(), 2u);
    EXPECT_EQ(g->Close(), api::OK);
    EXPECT_TRUE(t.Listing().empty());
}
