// Images of the own block format through the image library's entry points,
// with the test checksum and cipher services registered: create, write,
// close, reopen; damaged or unfinished disk records; create limits; extent
// tables with gaps; differencing over a raw parent; the format's controls.
#include <gtest/gtest.h>
#include <filesystem>
#include <random>
#include "api/interface.h"
#include "arc/compress.h"
#include "im_support.h"
#include "zevd/zevddisk.h"
#include "zevd_support.h"

using namespace diraduru;

namespace {

// Environment of one test: a job with its service registry, a temporary directory and the
// factories that disks look up there. The checksum and cipher factories are plain members, so a
// disk has to be closed while this object is still in scope. Members are destroyed in reverse
// order, so the job goes last.
struct Services {
    imtest::Job job;
    imtest::TempDir dir;
    zevdtest::TestChecksumFactory checksums{8};
    zevdtest::TestCipherFactory ciphers;
    api::ICompressFactory* codecs = nullptr;
    // Passing false leaves out only the checksum factory; the codecs and ciphers are registered
    // either way.
    explicit Services(bool withChecksum = true) {
        EXPECT_EQ(arc::CreateCompressFactory(job.log(), &job.mm, &codecs), api::OK);
        (void)job.reg->SetInterface(api::IID_COMPRESS_FACTORY, codecs);
        (void)job.reg->SetInterface(api::IID_CIPHER_FACTORY, static_cast<api::ICipherFactory*>(&ciphers));
        if (withChecksum)
            (void)job.reg->SetInterface(api::IID_CHECKSUM_FACTORY, static_cast<api::IChecksumFactory*>(&checksums));
    }
    ~Services() { codecs->Release(); }
    std::string path(const std::string& name) const { return dir / name; }
};

// Creation settings for the block format. The format's own values go to fixed byte offsets inside
// the zeroed ImCreateParams, so a setting that a test does not mention stays 0.
struct Params {
    ImCreateParams p{};
    explicit Params(uint64_t sectors, uint32_t block = 65536, uint32_t compression = 0, uint32_t crypt = 0) {
        p.sizeInSectors = sectors;
        Put32(zcp::BLOCK, block);
        Put32(zcp::COMPRESSION, compression);
        Put32(zcp::LEVEL, 6);
        Put32(zcp::CRYPT, crypt);
    }
    void Put32(size_t at, uint32_t v) { std::memcpy(reinterpret_cast<uint8_t*>(&p) + at, &v, 4); }
    void Put64(size_t at, uint64_t v) { std::memcpy(reinterpret_cast<uint8_t*>(&p) + at, &v, 8); }
    // Each pair is a first sector and a sector count. The memcpy takes the address of the pointer,
    // so the parameters hold the 8-byte pointer and not the pairs themselves; the caller's array
    // must stay alive until the create call has returned.
    void Table(const uint64_t* pairs, uint32_t count) {
        Put32(zcp::EXTENTS, count);
        std::memcpy(reinterpret_cast<uint8_t*>(&p) + zcp::TABLE, &pairs, sizeof(pairs));
    }
};

// Checks the status against the expected one and prints the job log on a mismatch. The result
// starts as null, and tests that expect some creates to fail use that to decide whether there is a
// disk to close.
ImageDisk* Create(Services& s, const std::string& name, const Params& params, api::status_t want = api::OK,
                  ImageDisk* parent = nullptr, const char* password = nullptr) {
    ImageDisk* d = nullptr;
    EXPECT_EQ(CreateVirtualDisk(s.job.services(), s.path(name).c_str(), password, password ? strlen(password) : 0,
                                IM_VENDOR_ZEVD, 0, &params.p, parent, &d),
              want)
        << s.job.Log();
    return d;
}

// Opens with IM_VENDOR_ALL, so the format has to be recognised from the file itself instead of
// being named by the caller.
ImageDisk* Open(Services& s, const std::string& name, api::status_t want = api::OK, uint32_t flags = 0,
                const char* password = nullptr) {
    ImageDisk* d = nullptr;
    EXPECT_EQ(OpenVirtualDisk(s.job.services(), IM_VENDOR_ALL, s.path(name).c_str(), flags, password,
                              password ? strlen(password) : 0, &d),
              want);
    return d;
}

std::string Read(ImageDisk* d, uint64_t at, uint64_t n) {
    // Prefilled with a visible character, so bytes that the read leaves untouched cannot pass for
    // zeros.
    std::string out(n, '?');
    uint64_t got = 0;
    EXPECT_EQ(d->Read(at, out.data(), n, &got, 0), api::OK);
    return out;
}

// ASSERT_EQ returns from this helper only, so after a failed write the calling test still runs on.
void Write(ImageDisk* d, uint64_t at, const std::string& data) {
    uint64_t got = 0;
    ASSERT_EQ(d->Write(at, data.data(), data.size(), &got, 0), api::OK);
}

// Reads the file on the host and not the open disk, so it shows what has really been written out
// so far.
std::string DiskRecord(const std::string& path) { return imtest::ReadHost(path).substr(0, 4096); }

} // namespace

// Mirrors random writes in a plain string and compares the whole disk with it before the close and
// after a reopen, for several mixes of block size, compression and encryption.
TEST(ZevdDisk, WritesSurviveCloseAndReopen) {
    struct Case {
        uint32_t block, compression, crypt;
        const char* password;
    } cases[] = {{65536, 0, 0, nullptr}, {4096, api::COMPRESS_ZLIB, 0, nullptr}, {16384, api::COMPRESS_LZ4, 1, "pw"},
                 {65536, api::COMPRESS_ZLIB, 0x10001, nullptr}};
    // The fixed seed repeats the same writes on each run of a build. The generator lives outside
    // the loop, so each case continues the sequence and gets different writes.
    std::mt19937 rng(7);
    for (const Case& c : cases) {
        Services s;
        const uint64_t sectors = 40000;
        ImageDisk* d = Create(s, "disk.zevd", Params(sectors, c.block, c.compression, c.crypt), api::OK, nullptr,
                              c.password);
        ASSERT_NE(d, nullptr);
        std::string model(sectors * 512, '\0');
        for (int i = 0; i < 60; ++i) {
            // The margin keeps each write inside the disk: of 20480000 bytes the highest offset is
            // 20279999, and with the longest write of 150000 bytes the end is at 20429999. Offsets
            // and lengths are not aligned, so blocks are also written in part.
            const uint64_t at = rng() % (model.size() - 200000);
            const std::string data = testsupport::Pattern(1 + rng() % 150000, rng());
            Write(d, at, data);
            model.replace(at, data.size(), data);
        }
        // Compared with == inside ASSERT_TRUE, so a mismatch does not print 20 MB of binary data.
        ASSERT_TRUE(Read(d, 0, model.size()) == model);
        ASSERT_EQ(d->Close(), api::OK);
        const std::string first = DiskRecord(s.path("disk.zevd"));
        EXPECT_EQ(imtest::HostSize(s.path("disk.zevd")) % 16384, 0u); // the filler ends on a boundary
        d = Open(s, "disk.zevd", api::OK, 0, c.password);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->GetVendorId(), IM_VENDOR_ZEVD);
        EXPECT_EQ(d->GetTotalSectors(), sectors);
        EXPECT_TRUE(Read(d, 0, model.size()) == model);
        ASSERT_EQ(d->Close(), api::OK);
        // Unchanged but for the modification time and the checksums.
        std::string again = DiskRecord(s.path("disk.zevd"));
        std::string a = first, b = again;
        for (std::string* r : {&a, &b}) {
            // Blanks bytes 24 to 31 and 72 to 79 in both copies; the rest of the 4096 bytes must
            // then match exactly, although the disk was opened and closed once more in between.
            r->replace(24, 8, 8, '\0');
            r->replace(72, 8, 8, '\0');
        }
        EXPECT_TRUE(a == b);
        EXPECT_EQ(first.substr(2016, 23), "Qmz $Revision: 270730 $");
    }
}

TEST(ZevdDisk, UnfinishedOrForeignDiskRecordsAreRefused) {
    Services s;
    ImageDisk* d = Create(s, "disk.zevd", Params(20000));
    ASSERT_NE(d, nullptr);
    // A copy taken before the close: the head checksum is still invalid.
    std::filesystem::create_directory(s.path("copy"));
    // Both files are copied while the disk is open. Having the extent file there as well means the
    // refusal is due to the state of the disk record and not to a missing file.
    for (const char* n : {"disk.zevd", "disk_e00.zbe"})
        std::filesystem::copy_file(s.path(n), s.path(std::string("copy/") + n));
    ASSERT_EQ(d->Close(), api::OK);
    Open(s, "copy/disk.zevd", ERR_IMAGE_INVALID);
    struct Case {
        uint32_t version;
        // Each case rewrites the same file, so the valid version 2 has to come last: the check
        // without a checksum service below copies the file as this loop leaves it.
        api::status_t want;
    } cases[] = {{3, api::ERR_UNSUPPORTED}, {0, ERR_IMAGE_BAD_INFO}, {2, api::OK}};
    for (const Case& c : cases) {
        std::string rec = imtest::ReadHost(s.path("disk.zevd"));
        ZevdPut32(rec.data(), zdi::VERSION, c.version);
        zevdtest::TestChecksum crc(8, 8);
        // The checksums are made to match the patched record; otherwise the open could fail on
        // them before the version number is judged.
        ASSERT_EQ(ZevdComputeRecordChecksums(&crc, rec.data(), true), api::OK);
        imtest::WriteHost(s.path("disk.zevd"), rec);
        ImageDisk* e = Open(s, "disk.zevd", c.want);
        if (e) {
            ASSERT_EQ(e->Close(), api::OK);
        }
    }
    // Without the checksum service a disk record cannot be checked.
    Services bare(false);
    // Only the disk record is copied, without its extent file, and the expected error is still the
    // missing checksum service.
    std::filesystem::copy_file(s.path("disk.zevd"), bare.path("disk.zevd"));
    Open(bare, "disk.zevd", ERR_IMAGE_NO_CHECKSUM);
}

TEST(ZevdDisk, CreateLimitsAndDefaults) {
    Services s;
    // A block size of 0 asks for the default, which is read back below as 524288. The sector size
    // is left at 0 too and becomes 512.
    Params defaults(20000, 0);
    ImageDisk* d = Create(s, "a.zevd", defaults);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->GetSectorSize(), 512u);
    uint8_t area[IM_FORMAT_AREA_SIZE];
    d->GetCreateParams(area, false);
    uint32_t block = 0;
    // The area returned by GetCreateParams begins 8 bytes into ImCreateParams, while the zcp
    // offsets count from the start of that structure, hence the subtraction.
    std::memcpy(&block, area + zcp::BLOCK - 8, 4);
    EXPECT_EQ(block, 524288u);
    ASSERT_EQ(d->Close(), api::OK);
    struct Case {
        uint64_t sectors;
        uint32_t sector;
        uint64_t maxPart;
        // The smallest disk has 16384 sectors, which is 8 MiB; one sector less is refused. With
        // 65536-byte blocks a part limit of 131072 holds exactly two blocks, 100000 is not a whole
        // number of blocks and 60000 is less than one. Zero is accepted for the sector size and
        // the part limit.
        api::status_t want;
    } cases[] = {{16383, 0, 0, api::ERR_INVALIDARG}, {16384, 0, 0, api::OK},          {20000, 1000, 0, api::ERR_INVALIDARG},
                 {20000, 0, 100000, api::ERR_INVALIDARG}, {20000, 0, 131072, api::OK}, {20000, 0, 60000, api::ERR_INVALIDARG}};
    int n = 0;
    for (const Case& c : cases) {
        Params p(c.sectors);
        p.Put32(zcp::SECTOR, c.sector);
        p.Put64(zcp::MAX_PART, c.maxPart);
        // Each case gets its own file name, so one case cannot trip over files of another, and the
        // checks below can name the refused ones: c0 is the disk that is too small, c3 the one
        // with the part limit of 100000.
        ImageDisk* e = Create(s, "c" + std::to_string(n++) + ".zevd", p, c.want);
        if (e) {
            ASSERT_EQ(e->Close(), api::OK);
        }
    }
    // A failed create leaves no files behind.
    EXPECT_FALSE(std::filesystem::exists(s.path("c0.zevd")));
    EXPECT_FALSE(std::filesystem::exists(s.path("c3_e00.zbe")));
}

TEST(ZevdDisk, ExtentTablesWithGapsGetPlaceholders) {
    Services s;
    // Two real extents cover sectors 0 to 19999 and 40000 to 59999 of 80000. The gap between them
    // and the one at the end are filled with placeholders, which gives four extents, numbers 1 and
    // 3 being placeholders.
    const uint64_t pairs[] = {0, 20000, 40000, 20000};
    Params p(80000);
    p.Table(pairs, 2);
    ImageDisk* d = Create(s, "gaps.zevd", p);
    ASSERT_NE(d, nullptr);
    // Run on the new disk and again after the reopen, so the placeholders must also come back from
    // the stored disk record.
    auto check = [&](ImageDisk* disk) {
        ImDiskInfo info{};
        disk->GetInfo(&info);
        EXPECT_EQ(info.extentCount, 4u);
        EXPECT_EQ(disk->GetExtentSectors(1), 20000u);
        EXPECT_EQ(disk->GetExtentSectors(3), 20000u);
        EXPECT_EQ(disk->GetTotalSectors(), 80000u);
    };
    check(d);
    Write(d, 100, "in the first extent");
    uint64_t got = 0;
    // Sector 20000 is the first one of extent 1. Writing there is refused, while reading gives
    // zeros.
    EXPECT_EQ(d->Write(20000ull * 512, "x", 1, &got, 0), api::ERR_WRITEPROTECTED); // a placeholder
    EXPECT_EQ(Read(d, 20000ull * 512, 4), std::string(4, '\0'));
    uint8_t rec[4096] = {};
    EXPECT_EQ(d->Control(ZEVD_CONTROL_RAW_PUT, rec, sizeof(rec), nullptr, 0, &got), api::ERR_UNSUPPORTED);
    ASSERT_EQ(d->Close(), api::OK);
    d = Open(s, "gaps.zevd");
    ASSERT_NE(d, nullptr);
    check(d);
    EXPECT_EQ(Read(d, 100, 19), "in the first extent");
    ASSERT_EQ(d->Close(), api::OK);
    // The second pair starts at sector 10000, inside the first range of 0 to 19999, so the table
    // overlaps and the create must fail.
    const uint64_t bad[] = {0, 20000, 10000, 20000};
    Params q(80000);
    q.Table(bad, 2);
    Create(s, "bad.zevd", q, api::ERR_INVALIDARG);
}

TEST(ZevdDisk, DifferencingOverARawParent) {
    Services s;
    const std::string base = testsupport::Pattern(1 << 20, 5);
    imtest::MakeFile(s.path("base.img"), 24 << 20, base);
    ImageDisk* parent = nullptr;
    ASSERT_EQ(OpenVirtualDisk(s.job.services(), IM_VENDOR_ALL, s.path("base.img").c_str(), IM_OPEN_RAW, nullptr, 0,
                              &parent),
              api::OK);
    // The requested size of 1 sector is far below the minimum but does not count here: the child
    // takes its size from the parent, 24 MiB or 49152 sectors.
    ImageDisk* d = Create(s, "child.zevd", Params(1), api::OK, parent);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->GetTotalSectors(), (24u << 20) / 512);
    EXPECT_TRUE(Read(d, 0, base.size()) == base);
    // Ten bytes inside a 64 KiB block; the rest of that block must go on reading as the parent's
    // data.
    Write(d, 1000, "child data");
    std::string want = base;
    want.replace(1000, 10, "child data");
    EXPECT_TRUE(Read(d, 0, base.size()) == want);
    // Deep allocation, from the index: the stored first block, then the parent's answer.
    ASSERT_EQ(d->SaveMetadata(), api::OK);
    struct Case {
        uint32_t levels;
        uint64_t run;
        uint8_t allocated;
    } cases[] = {{0, 128, 1}, {1, 1000, 1}};
    for (const Case& c : cases) {
        // The request holds the first sector at offset 0, the sector count at 8 and the number of
        // parent levels at 16. The answer holds the run length at offset 0 and the allocated flag
        // at 8.
        uint8_t in[24] = {}, out[16] = {};
        uint64_t first = 0, count = 1000, got = 0, run = 0;
        std::memcpy(in, &first, 8);
        std::memcpy(in + 8, &count, 8);
        std::memcpy(in + 16, &c.levels, 4);
        ASSERT_EQ(d->Control(ZEVD_CONTROL_ALLOCATION, in, sizeof(in), out, sizeof(out), &got), api::OK);
        std::memcpy(&run, out, 8);
        EXPECT_EQ(run, c.run) << c.levels;
        EXPECT_EQ(out[8], c.allocated) << c.levels;
        // One byte less than the 16-byte answer is refused.
        EXPECT_EQ(d->Control(ZEVD_CONTROL_ALLOCATION, in, sizeof(in), out, 15, &got), api::ERR_INVALIDARG);
    }
    ASSERT_EQ(d->Close(), api::OK); // closes the parent too
    // A raw parent is not found by probing: it is given to the child.
    d = Open(s, "child.zevd", api::OK, IM_OPEN_NO_PARENTS);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->GetParentPathCount(), 1u);
    ASSERT_EQ(OpenVirtualDisk(s.job.services(), IM_VENDOR_ALL, d->GetParentPath(0), IM_OPEN_RAW, nullptr, 0, &parent),
              api::OK);
    // The child opened without parents needs this before its unwritten blocks can be read. From
    // here on the parent belongs to the child: the test closes only the child.
    d->SetParent(parent);
    EXPECT_TRUE(Read(d, 0, base.size()) == want);
    ASSERT_EQ(d->Close(), api::OK);
}

TEST(ZevdDisk, ControlCodes) {
    Services s;
    ImageDisk* d = Create(s, "c.zevd", Params(20000, 4096));
    ASSERT_NE(d, nullptr);
    // With 4096-byte blocks, offset 8192 is the start of block 2, so block 2 is the only stored
    // one; the checks below use block 3 as the absent one.
    Write(d, 8192, testsupport::Pattern(4096, 1));
    ASSERT_EQ(d->SaveMetadata(), api::OK);
    uint64_t got = 0;
    uint8_t small[2] = {}, four[4] = {};
    EXPECT_EQ(d->Control(IM_CONTROL_QUERY, four, 4, nullptr, 0, &got), api::OK);
    EXPECT_EQ(d->Control(IM_CONTROL_QUERY, small, 2, nullptr, 0, &got), api::ERR_INVALIDARG);
    uint8_t in[16] = {};
    uint64_t block = 2;
    // The request for the check and the raw read is 16 bytes long, with the block number in the
    // last 8.
    std::memcpy(in + 8, &block, 8);
    // Starts at a value that neither check expects, so the 0 below must have been written by the
    // call.
    uint32_t status = 9;
    ASSERT_EQ(d->Control(ZEVD_CONTROL_CHECK, in, 16, &status, 4, &got), api::OK);
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(got, 4u);
    block = 3;
    std::memcpy(in + 8, &block, 8);
    ASSERT_EQ(d->Control(ZEVD_CONTROL_CHECK, in, 16, &status, 4, &got), api::OK);
    // An absent block is reported through the status, and the call itself succeeds. The raw read
    // below answers the same block with ERR_NOMATCH instead.
    EXPECT_EQ(status, 1u);
    EXPECT_EQ(d->Control(ZEVD_CONTROL_CHECK, in, 15, &status, 4, &got), api::ERR_INVALIDARG);
    EXPECT_EQ(d->Control(ZEVD_CONTROL_CHECK, in, 16, &status, 3, &got), api::ERR_INVALIDARG);
    std::vector<uint8_t> raw(16384);
    block = 2;
    std::memcpy(in + 8, &block, 8);
    ASSERT_EQ(d->Control(ZEVD_CONTROL_RAW_READ, in, 16, raw.data(), raw.size(), &got), api::OK);
    // The stored record is longer than the 4096 bytes of block data because it starts with a head,
    // so the caller's buffer has to be larger than one block.
    EXPECT_EQ(got, 8192u);
    EXPECT_EQ(ZevdLoadHead(raw.data()).tag, ZevdTag("Zbd:"));
    block = 3;
    std::memcpy(in + 8, &block, 8);
    EXPECT_EQ(d->Control(ZEVD_CONTROL_RAW_READ, in, 16, raw.data(), raw.size(), &got), api::ERR_NOMATCH);
    // The record of block 2 stored again as block 5.
    block = 2;
    std::memcpy(in + 8, &block, 8);
    ASSERT_EQ(d->Control(ZEVD_CONTROL_RAW_READ, in, 16, raw.data(), raw.size(), &got), api::OK);
    // The 32-bit field at offset 8 holds the block number plus one, so block 5 is written as 6,
    // while the 64-bit field at offset 32 holds the plain number 5. Both have to be changed
    // together.
    ZevdPut32(raw.data(), 8, 6);
    ZevdPut64(raw.data(), 32, 5);
    // The length passed in is the one returned by the raw read, 8192, and not the size of the
    // larger buffer.
    ASSERT_EQ(d->Control(ZEVD_CONTROL_RAW_PUT, raw.data(), got, nullptr, 0, &got), api::OK);
    EXPECT_TRUE(Read(d, 5 * 4096, 4096) == testsupport::Pattern(4096, 1));
    EXPECT_EQ(d->Control(0x800006, in, 16, nullptr, 0, &got), api::ERR_UNSUPPORTED);
    ASSERT_EQ(d->Close(), api::OK);
}

// Setting and clearing the parent link are both written at once.
TEST(ZevdDisk, ParentLinkIsWrittenWhenSetAndWhenCleared) {
    Services s;
    ImageDisk* d = Create(s, "link.zevd", Params(20000));
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(d->Close(), api::OK);
    d = Open(s, "link.zevd");
    ASSERT_NE(d, nullptr);
    // The target is never created, so setting the link does not depend on the file being there. It
    // lies below the disk's own directory and is therefore stored as a relative path of 15 UTF-16
    // units.
    ASSERT_EQ(d->SetParentLink(s.path("sub/base.zevd").c_str(), nullptr), api::OK);
    std::string rec = DiskRecord(s.path("link.zevd"));
    std::u16string stored(reinterpret_cast<const char16_t*>(rec.data() + zdi::PARENT_PATH), 15);
    EXPECT_TRUE(stored == u"./sub/base.zevd");
    zevdtest::TestChecksum crc(8, 8);
    // The disk is still open here, yet the record on the host must already carry valid checksums,
    // unlike that of a newly created disk before its first close.
    EXPECT_TRUE(ZevdVerifyRecordChecksums(&crc, rec.data(), rec.size(), true));
    ASSERT_EQ(d->SetParentLink(nullptr, nullptr), api::OK);
    rec = DiskRecord(s.path("link.zevd"));
    // The whole 1024-byte field must be zero, so nothing of the earlier path is left behind.
    EXPECT_EQ(rec.substr(zdi::PARENT_PATH, 1024), std::string(1024, '\0'));
    EXPECT_TRUE(ZevdVerifyRecordChecksums(&crc, rec.data(), rec.size(), true));
    ASSERT_EQ(d->Close(), api::OK);
    d = Open(s, "link.zevd");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->GetParentPathCount(), 0u);
    ASSERT_EQ(d->Close(), api::OK);
}

// A child of a block-format parent: reads fall through, allocation queries
// and raw block reads walk the chain.
TEST(ZevdDisk, ChainsOfTheFormat) {
    Services s;
    ImageDisk* base = Create(s, "base.zevd", Params(20000, 4096));
    ASSERT_NE(base, nullptr);
    const std::string low = testsupport::Pattern(8192, 3);
    Write(base, 0, low);
    ASSERT_EQ(base->Close(), api::OK);
    base = Open(s, "base.zevd");
    ASSERT_NE(base, nullptr);
    ImageDisk* child = nullptr;
    // No creation parameters are passed; the child takes its size from the parent, as the last
    // allocation case below shows.
    ASSERT_EQ(CreateVirtualDisk(s.job.services(), s.path("child.zevd").c_str(), nullptr, 0, IM_VENDOR_ZEVD, 0, nullptr,
                                base, &child),
              api::OK)
        << s.job.Log();
    // Covers only 100 bytes of block 1, so the other 3996 bytes of that block must still read as
    // the parent's. Block 0 stays stored in the parent alone.
    Write(child, 4096, std::string(100, 'c'));
    ASSERT_EQ(child->Close(), api::OK); // and its parent
    child = Open(s, "child.zevd"); // finds its parent by the stored path
    ASSERT_NE(child, nullptr);
    ASSERT_NE(child->GetParent(), nullptr);
    std::string want = low;
    want.replace(4096, 100, std::string(100, 'c'));
    EXPECT_TRUE(Read(child, 0, 8192) == want);
    EXPECT_TRUE(Read(child, 8192, 4096) == std::string(4096, '\0'));
    struct Case {
        uint64_t first;
        uint32_t levels;
        uint64_t run;
        uint8_t allocated;
    } cases[] = {{0, 0, 8, 0}, {0, 1, 16, 1}, {8, 0, 8, 1}, {16, 1, 19984, 0}};
    for (const Case& c : cases) {
        uint8_t in[24] = {}, out[16] = {};
        uint64_t count = 100000, got = 0, run = 0;
        std::memcpy(in, &c.first, 8);
        std::memcpy(in + 8, &count, 8);
        std::memcpy(in + 16, &c.levels, 4);
        ASSERT_EQ(child->Control(ZEVD_CONTROL_ALLOCATION, in, sizeof(in), out, sizeof(out), &got), api::OK);
        std::memcpy(&run, out, 8);
        EXPECT_EQ(run, c.run) << c.first << "/" << c.levels;
        EXPECT_EQ(out[8], c.allocated) << c.first << "/" << c.levels;
    }
    // Block 0 is stored only in the parent: the raw read goes down the chain.
    uint8_t in[16] = {};
    std::vector<uint8_t> raw(16384);
    uint64_t got = 0;
    ASSERT_EQ(child->Control(ZEVD_CONTROL_RAW_READ, in, 16, raw.data(), raw.size(), &got), api::OK);
    // Block 0 carries index 1, as the index in a block's head counts from one.
    EXPECT_EQ(ZevdLoadHead(raw.data()).index, 1u);
    // Block 5 is stored neither in the child nor in the parent, so the walk ends without a match.
    uint64_t block = 5;
    std::memcpy(in + 8, &block, 8);
    EXPECT_EQ(child->Control(ZEVD_CONTROL_RAW_READ, in, 16, raw.data(), raw.size(), &got), api::ERR_NOMATCH);
    ASSERT_EQ(child->Close(), api::OK);
}
