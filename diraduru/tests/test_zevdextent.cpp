// Extents of the block format on real files: block cache, parent
// fall-through and fills, storing and moving records, reopening, raw records,
// placeholders, and damaged extent records.
#include <gtest/gtest.h>
#include <random>
#include "arc/compress.h"
#include "base/impending.h"
#include "im_support.h"
#include "zevd/zevdextent.h"
#include "zevd_support.h"

using namespace diraduru;

namespace {

// The fixture fills the image with zeros up to this offset, the first record is placed there, and
// Reopen opens the extent at the same offset, so creating and opening have to agree on it.
constexpr uint64_t kFirstRecord = 8192; // behind where the disk records would be

// An image file whose writes can be made to fail.
class FailingFile final : public IMultiPartFile {
public:
    // The wrapped file is borrowed. No destructor closes it here, so its maker still has to, and
    // it must stay valid as long as calls come through this wrapper.
    explicit FailingFile(IMultiPartFile* inner) : m_inner(inner) {}
    // Gates Write, WriteEx and Zero. SetSize, Flush and the reads still reach the inner file, so a
    // failure seen while this is set comes from a call that stores bytes.
    bool failWrites = false;
    api::status_t Close() override { return m_inner->Close(); }
    api::status_t GetSize(uint64_t* s) override { return m_inner->GetSize(s); }
    api::status_t SetSize(const uint64_t* s) override { return m_inner->SetSize(s); }
    api::status_t Read(const uint64_t* o, void* b, uint64_t n) override { return m_inner->Read(o, b, n); }
    api::status_t ReadEx(const uint64_t* o, void* b, uint64_t n, uint64_t* d, uint32_t f) override {
        return m_inner->ReadEx(o, b, n, d, f);
    }
    api::status_t Prefetch(const uint64_t* o, uint64_t n, uint32_t f) override { return m_inner->Prefetch(o, n, f); }
    api::status_t Write(const uint64_t* o, const void* b, uint64_t n) override {
        return failWrites ? api::ERR_WRITE : m_inner->Write(o, b, n);
    }
    api::status_t WriteEx(const uint64_t* o, const void* b, uint64_t n, uint64_t* d, uint32_t f) override {
        return failWrites ? api::ERR_WRITE : m_inner->WriteEx(o, b, n, d, f);
    }
    api::status_t Zero(const uint64_t* o, uint64_t n) override { return failWrites ? api::ERR_WRITE : m_inner->Zero(o, n); }
    api::status_t Flush() override { return m_inner->Flush(); }
    api::status_t GetTimes(uint64_t* c, uint64_t* m, uint64_t* a) override { return m_inner->GetTimes(c, m, a); }
    api::status_t GetInfo(api::FileInformation* i) override { return m_inner->GetInfo(i); }
    api::status_t OpenAllParts(ImPartNameFn f, uint32_t* c) override { return m_inner->OpenAllParts(f, c); }
    void DropLastParts(uint32_t n) override { m_inner->DropLastParts(n); }
    uint32_t GetPartCount() override { return m_inner->GetPartCount(); }
    const char* GetPartPath(uint32_t n) override { return m_inner->GetPartPath(n); }
    api::status_t GetPartInfo(uint32_t n, ImPartInfo* i) override { return m_inner->GetPartInfo(n, i); }
    uint64_t GetMaxPartSize() override { return m_inner->GetMaxPartSize(); }
    void SetMaxPartSize(uint64_t s) override { m_inner->SetMaxPartSize(s); }
    void SetPartNameCallback(ImPartNameFn f) override { m_inner->SetPartNameCallback(f); }
    uint32_t GetMode() override { return m_inner->GetMode(); }
    void SetDeleteOnClose(bool f) override { m_inner->SetDeleteOnClose(f); }
    void Dump() override { m_inner->Dump(); }

private:
    IMultiPartFile* m_inner;
};

// The settings one test varies. The defaults give 8192 / 512 = 16 sectors per block and 512 / 16 =
// 32 blocks, numbered 0 to 31; the run lengths expected in the tests below are derived from these
// numbers.
struct Layout {
    uint32_t sector = 512;
    uint32_t block = 8192;
    uint64_t sectors = 512; // 256 KiB
    uint32_t flags = 0;
    uint64_t maxPart = 0;
    // A negative value means no compressor: the fixture then creates none and Services passes
    // method 0.
    int codec = -1;
    bool cipher = false;
    bool parent = false;
    uint32_t openFlags = 0;
};

struct Fixture {
    imtest::Job job;
    imtest::TempDir dir;
    Layout setup;
    ImDisk* disk = nullptr;
    ImageDisk* parent = nullptr;
    std::string parentBytes;
    IMultiPartFile* image = nullptr;
    // Handed by address to both Create and Open, so one value carries over from an extent to its
    // successor across Reopen. It starts at the offset of the first record.
    uint64_t end = kFirstRecord;
    api::ICompressFactory* factory = nullptr;
    api::ICompress* codec = nullptr;
    zevdtest::TestCipher cipher;
    zevdtest::TestChecksum checksum{8, 8};
    // Null before Create, after a failed Reopen, and after a test has closed the extent itself.
    // The destructor relies on this to close an extent at most once.
    ImExtentZevd* extent = nullptr;

    explicit Fixture(const Layout& s) : setup(s) {
        void* p = job.mm.Alloc(sizeof(ImDiskPending), 0);
        // The disk is built by placement new in memory taken from the job's memory manager, which
        // is why the destructor ends it with Destroy() and not with delete.
        disk = ::new (p) ImDiskPending(&job.mm, job.services(), IM_VENDOR_ZEVD);
        EXPECT_EQ(arc::CreateCompressFactory(job.log(), &job.mm, &factory), api::OK);
        if (s.codec >= 0) {
            EXPECT_EQ(factory->CreateCompressor(s.codec, &codec), api::OK);
            (void)codec->SetLevel(6); // the disk sets its stored level
        }
        if (s.parent) {
            // Kept as the expected content: wherever the extent holds nothing of its own, a read
            // must return these bytes.
            parentBytes = testsupport::Pattern(s.sectors * s.sector, 77);
            imtest::MakeFile(dir / "parent.img", 24 << 20, parentBytes); // raw images start at 20 MiB
            EXPECT_EQ(OpenVirtualDisk(job.services(), IM_VENDOR_ALL, (dir / "parent.img").c_str(), IM_OPEN_RAW,
                                      nullptr, 0, &parent),
                      api::OK);
            disk->SetParent(parent);
        }
        EXPECT_EQ(CreateImageFile(&job.mm, job.log(), job.io, (dir / "disk.zevd").c_str(), 0, &image), api::OK);
        // Makes the file as long as kFirstRecord before an extent exists, so that the extent
        // record starts right at the end of the file.
        EXPECT_EQ(image->Write(&std::as_const(kZero), std::string(kFirstRecord, '\0').data(), kFirstRecord), api::OK);
    }
    // Teardown goes from user to used: the extent before the image file it writes to, the codec
    // before the factory that made it, and the disk at the end.
    ~Fixture() {
        if (extent) (void)extent->Close(true);
        if (image) (void)image->Close();
        // The disk lets go of the parent before the parent is closed, so it does not hold a
        // pointer to a closed disk.
        disk->SetParent(nullptr);
        if (parent) (void)parent->Close();
        if (codec) codec->Release();
        factory->Release();
        disk->Destroy();
    }
    static constexpr uint64_t kZero = 0;

    // Passes addresses of fixture members, so the fixture has to outlive the extents made from it.
    // The codec number is tested before the cast because -1 would turn into 0xFFFFFFFF; 0 stands
    // for no compression. Cipher pointer and cipher number are set or left out together.
    ZevdExtentServices Services() {
        return ZevdExtentServices{job.io, codec, setup.cipher ? &cipher : nullptr, &checksum, nullptr,
                                  setup.codec < 0 ? 0u : static_cast<uint32_t>(setup.codec), 6,
                                  setup.cipher ? 0x10001u : 0u, nullptr, 0, setup.sectors};
    }
    ImExtentZevd* New() { return ImBase::Make<ImExtentZevd>(&job.mm, job.log(), disk, Services()); }
    // Builds the extent record from the settings and lets the extent write it at the current end
    // of the image. Fields not set here stay zero.
    void Create() {
        uint8_t h[zei::SIZE] = {};
        ZevdPut64(h, zei::LENGTH, setup.sectors);
        ZevdPut32(h, zei::SECTOR, setup.sector);
        ZevdPut32(h, zei::BLOCK, setup.block);
        ZevdPut32(h, zei::FLAGS, setup.flags);
        ZevdPut64(h, zei::MAX_PART, setup.maxPart);
        // 1024 is the count of entries per page the format accepts; the damaged-record test puts
        // 512 here and expects a refusal.
        ZevdPut32(h, zei::PER_PAGE, 1024);
        extent = New();
        ASSERT_EQ(extent->Create(image, &end, h, 0), api::OK) << job.Log();
        extent->GetFile()->SetDeleteOnClose(false); // the disk does this once its create succeeded
    }
    // Closes the current extent, if there is one, and opens a new object from what is stored in
    // the image, so nothing held in the old object's memory can help the checks that follow. Mode
    // 0x300 permits writes, while 0x500 makes the data file read-only.
    api::status_t Reopen(uint32_t flags = 0, uint32_t mode = 0x300) {
        if (extent) {
            EXPECT_EQ(extent->Close(true), api::OK);
        }
        extent = New();
        uint64_t at = kFirstRecord;
        const api::status_t st = extent->Open(image, &end, &at, 0, mode, flags);
        // A refused extent is closed at once and the pointer cleared. Callers must not read or
        // write after a failed reopen.
        if (st != api::OK) {
            (void)extent->Close(false);
            extent = nullptr;
        }
        return st;
    }
    // The buffer starts out as question marks, so bytes the extent reports as read but did not
    // fill differ from the zeros or pattern a test expects.
    std::string Read(uint64_t offset, uint64_t length) {
        std::string out(length, '?');
        uint64_t done = 0;
        EXPECT_EQ(extent->ReadBytes(offset, out.data(), length, &done, 0), api::OK);
        EXPECT_EQ(done, length);
        return out;
    }
    // A failing ASSERT leaves just this helper, not the test that called it, so the test runs on
    // and later checks may fail as a consequence.
    void Write(uint64_t offset, const std::string& data) {
        uint64_t done = 0;
        ASSERT_EQ(extent->WriteBytes(offset, data.data(), data.size(), IM_WRITE_ALL, &done, 0), api::OK);
    }
};

} // namespace

TEST(ZevdExtent, UnwrittenBlocksReadAsZerosOrTheParent) {
    for (bool withParent : {false, true}) {
        Layout s;
        s.parent = withParent;
        Fixture f(s);
        f.Create();
        // Bytes 1000 to 20999 start inside block 0, cover block 1 and end inside block 2, so the
        // fall-through has to work across block borders and at unaligned ends.
        const std::string got = f.Read(1000, 20000);
        EXPECT_TRUE(got == (withParent ? f.parentBytes.substr(1000, 20000) : std::string(20000, '\0')));
        uint32_t run = 0;
        // Set to 9, which is neither of the two answers, so a call that leaves it alone fails the
        // check for 0.
        uint8_t allocated = 9;
        ASSERT_EQ(f.extent->GetBlockAllocation(3, 5, &run, &allocated), api::OK);
        // The run stops at the end of the block: from sector 5 of 16, that leaves 16 - 5 = 11
        // sectors.
        EXPECT_EQ(run, 11u);
        EXPECT_EQ(allocated, 0);
        ASSERT_EQ(f.extent->GetStoredRange(31, 2, &run, &allocated), api::OK);
        // Block 31 is the last one. From sector 2 the run is 16 - 2 = 14.
        EXPECT_EQ(run, 14u);
        EXPECT_EQ(f.extent->GetSectorCount(nullptr), 512u);
    }
}

TEST(ZevdExtent, PartialWritesFillTheirUnitsFirst) {
    struct Case {
        bool parent;
        uint32_t flags;
        // The write covers bytes 100 to 611 and so touches sectors 0 and 1. Without the fill flag
        // these 2 sectors become allocated; with it the whole block of 16 does.
        uint32_t allocatedRun; // sectors allocated from sector 0 of block 0
    } cases[] = {{true, 0, 2}, {false, 0, 2}, {true, ZEVD_FLAG_FILL_BLOCKS, 16}, {false, ZEVD_FLAG_FILL_BLOCKS, 16}};
    for (const Case& c : cases) {
        Layout s;
        s.parent = c.parent;
        s.flags = c.flags;
        Fixture f(s);
        f.Create();
        const std::string data = testsupport::Pattern(512, 3);
        f.Write(100, data);
        // The expected block is the background, from the parent or zeros, with the written bytes
        // laid over it. The bytes around the write inside sectors 0 and 1 must show the background
        // too.
        std::string want = c.parent ? f.parentBytes.substr(0, 8192) : std::string(8192, '\0');
        want.replace(100, 512, data);
        EXPECT_TRUE(f.Read(0, 8192) == want);
        uint32_t run = 0;
        uint8_t allocated = 0;
        ASSERT_EQ(f.extent->GetBlockAllocation(0, 0, &run, &allocated), api::OK);
        EXPECT_EQ(run, c.allocatedRun);
        EXPECT_EQ(allocated, 1);
        if (c.allocatedRun < 16) {
            // The rest still comes from the parent, also after a reopen.
            ASSERT_EQ(f.Reopen(), api::OK);
            EXPECT_TRUE(f.Read(0, 8192) == want);
            // Sector 2 is the first one the write did not touch, so the unallocated run is 16 - 2
            // = 14 sectors.
            ASSERT_EQ(f.extent->GetBlockAllocation(0, 2, &run, &allocated), api::OK);
            EXPECT_EQ(allocated, 0);
            EXPECT_EQ(run, 14u);
        }
    }
}

// Stores block 1 three times. Flushing after each write turns it into a stored record before the
// next write replaces it, so the slot is really reused or given up.
TEST(ZevdExtent, ARecordThatNoLongerFitsMovesAndItsSlotIsLost) {
    Layout s;
    s.codec = api::COMPRESS_ZLIB;
    Fixture f(s);
    f.Create();
    f.Write(8192, std::string(8192, 'a')); // compresses to one unit
    ASSERT_EQ(f.extent->Flush(false), api::OK);
    f.Write(8192, std::string(8192, 'b')); // still fits: rewritten in place
    ASSERT_EQ(f.extent->Flush(false), api::OK);
    EXPECT_EQ(f.extent->LostBlocks(), 0u);
    // The pattern does not shrink as a single repeated byte does, so its record needs more than
    // the one 4096-byte unit held so far. The record moves, and the old slot is counted as 1 block
    // and 4096 bytes lost.
    const std::string noise = testsupport::Pattern(8192, 4);
    f.Write(8192, noise);
    ASSERT_EQ(f.extent->Flush(false), api::OK);
    EXPECT_EQ(f.extent->LostBlocks(), 1u);
    EXPECT_EQ(f.extent->LostBytes(), 4096u);
    ASSERT_EQ(f.Reopen(), api::OK);
    // The loss is stored with the extent: a newly opened object logs it again, with the bytes in
    // hex, 0x1000 being 4096.
    EXPECT_TRUE(f.job.HasLine("ZEVD LostBlocks=1 LostBytes=0x1000"));
    EXPECT_TRUE(f.Read(8192, 8192) == noise);
}

// Random writes against a model, with every storage form; reopened at the end.
TEST(ZevdExtent, RandomWritesReadBackAndSurviveReopening) {
    // The seed is fixed, so a failing round and write number can be reproduced by running the test
    // again.
    std::mt19937 rng(54);
    const int codecs[] = {-1, api::COMPRESS_ZLIB, api::COMPRESS_LZ4};
    const uint32_t flagSets[] = {0, ZEVD_FLAG_RAW, ZEVD_FLAG_FULL_SLOTS, ZEVD_FLAG_FILL_BLOCKS};
    // Flag sets repeat every 4 rounds and codecs every 3, so 12 rounds pair each flag set with
    // each codec exactly once.
    for (int round = 0; round < 12; ++round) {
        Layout s;
        s.sector = round % 3 == 0 ? 4096 : 512;
        s.block = round % 2 ? 4096 : 16384;
        // With 512-byte sectors this gives 2048 + 3 = 2051. Blocks of 16384 bytes hold 32 sectors,
        // so there are 64 full blocks and one with 3 sectors.
        s.sectors = (1 << 20) / s.sector + 3; // a short last block
        s.flags = flagSets[round % 4];
        s.codec = codecs[round % 3];
        s.cipher = round % 5 == 1;
        s.parent = round % 2 == 0;
        s.maxPart = round % 3 == 2 ? 65536 : 0;
        Fixture f(s);
        f.Create();
        const uint64_t size = s.sectors * s.sector;
        std::string model = s.parent ? f.parentBytes : std::string(size, '\0');
        for (int w = 0; w < 40; ++w) {
            const uint64_t at = rng() % size;
            // At least one byte, at most three blocks, and cut so that the write cannot pass the
            // end of the extent.
            const uint64_t n = 1 + rng() % std::min<uint64_t>(size - at, 3 * s.block);
            std::string data = testsupport::Pattern(n, rng());
            // About half of the writes become one repeated byte, which a codec can shrink, while
            // the others stay patterned, so records of one block change size between flushes.
            if (rng() % 2) std::fill(data.begin(), data.end(), static_cast<char>(rng()));
            f.Write(at, data);
            model.replace(at, n, data);
            // Flushes follow writes 7, 15, 23, 31 and 39, and those after 15 and 31 are full ones.
            // What the last, partial flush leaves pending has to be stored by the Close inside
            // Reopen.
            if (w % 8 == 7) {
                ASSERT_EQ(f.extent->Flush(w % 16 == 15), api::OK);
            }
            const uint64_t r = rng() % size;
            const uint64_t rn = 1 + rng() % std::min<uint64_t>(size - r, 2 * s.block);
            ASSERT_TRUE(f.Read(r, rn) == model.substr(r, rn)) << "round " << round << " write " << w;
        }
        ASSERT_EQ(f.Reopen(), api::OK) << "round " << round;
        ASSERT_TRUE(f.Read(0, size) == model) << "round " << round;
        if (s.maxPart) {
            EXPECT_GT(f.extent->GetFile()->GetPartCount(), 1u);
        }
        // Every stored record verifies.
        for (uint64_t b = 0; b < (s.sectors * s.sector + s.block - 1) / s.block; ++b) {
            uint32_t result = 9;
            ASSERT_EQ(f.extent->CheckBlock(b, &result), api::OK);
            // 0 for a good stored record and 1 for a block without one are both fine here, since
            // random writes may leave blocks untouched.
            EXPECT_NE(result, 2u) << b;
        }
    }
}

TEST(ZevdExtent, RawRecordsMoveBetweenExtents) {
    Layout s;
    Fixture f(s);
    f.Create();
    const std::string data = testsupport::Pattern(8192, 9);
    f.Write(3 * 8192, data);
    ASSERT_EQ(f.extent->Flush(false), api::OK);
    std::vector<uint8_t> raw(65536);
    uint32_t bytes = 0;
    ASSERT_EQ(f.extent->ReadRawBlock(3, raw.data(), static_cast<uint32_t>(raw.size()), &bytes), api::OK);
    // Records are read with their padding, so the length is a multiple of 4096.
    EXPECT_EQ(bytes % 4096, 0u);
    EXPECT_EQ(f.extent->ReadRawBlock(4, raw.data(), 65536, &bytes), api::ERR_NOMATCH);
    // 31 bytes are one short of the 32-byte record head, and 4095 one short of the smallest padded
    // record. Both are answered as too small a buffer, not as a damaged record.
    EXPECT_EQ(f.extent->ReadRawBlock(3, raw.data(), 31, &bytes), api::ERR_MOREDATA);
    EXPECT_EQ(f.extent->ReadRawBlock(3, raw.data(), 4095, &bytes), api::ERR_MOREDATA);
    uint32_t result = 9;
    ASSERT_EQ(f.extent->CheckBlock(3, &result), api::OK);
    EXPECT_EQ(result, 0u);
    ASSERT_EQ(f.extent->CheckBlock(4, &result), api::OK);
    EXPECT_EQ(result, 1u);
    // The extent has 32 blocks, so 1000 is out of range. The result is still set, to 2, and does
    // not keep the 1 from the call before.
    EXPECT_EQ(f.extent->CheckBlock(1000, &result), api::ERR_INVALIDARG);
    EXPECT_EQ(result, 2u);
    // Stored again as block 5 of the same extent, it reads back there.
    ZevdPut32(raw.data(), 8, 6);
    // A record names its block twice: the index word at offset 8 holds the block number plus one,
    // here 5 + 1 = 6, and offset 32 holds the number itself. Both have to change for the record to
    // be taken as block 5.
    ZevdPut64(raw.data(), 32, 5);
    uint32_t slot = 0;
    ASSERT_EQ(f.extent->PutRawBlock(raw.data(), bytes, &slot), api::OK);
    EXPECT_EQ(slot, bytes);
    EXPECT_TRUE(f.Read(5 * 8192, 8192) == data);
    ZevdPut32(raw.data(), 0, ZevdTag("Zbx:"));
    EXPECT_EQ(f.extent->PutRawBlock(raw.data(), bytes, &slot), api::ERR_INVALIDARG);
}

TEST(ZevdExtent, NoKeyModeAndReadOnlyDataFiles) {
    Layout s;
    Fixture f(s);
    f.Create();
    f.Write(0, "x");
    // Without a key, opening succeeds but reading data is refused, even though this extent is not
    // encrypted.
    ASSERT_EQ(f.Reopen(ZEVD_OPEN_NO_KEY), api::OK);
    std::string buf(512, '\0');
    uint64_t done = 0;
    EXPECT_EQ(f.extent->ReadBytes(0, buf.data(), 512, &done, 0), api::ERR_INVALIDARG);
    // The refused write must leave the stored byte alone, which the read after it confirms.
    ASSERT_EQ(f.Reopen(0, 0x500), api::OK);
    EXPECT_EQ(f.extent->WriteBytes(0, buf.data(), 512, IM_WRITE_ALL, &done, 0), api::ERR_WRITEPROTECTED);
    EXPECT_EQ(f.Read(0, 1), "x");
}

TEST(ZevdExtent, PlaceholdersReadTheParentAndRefuseWrites) {
    Layout s;
    s.parent = true;
    Fixture f(s);
    // Stands for 50 sectors beginning at sector 100 of the disk. Its own offsets start at zero, so
    // offset 24 is byte 100 * 512 + 24 = 51224 of the parent.
    ImExtentDummy* d = ImBase::Make<ImExtentDummy>(&f.job.mm, f.job.log(), f.disk, 100, 50, 512);
    std::string got(1000, '\0');
    uint64_t done = 0;
    ASSERT_EQ(d->ReadBytes(24, got.data(), got.size(), &done, 0), api::OK);
    EXPECT_TRUE(got == f.parentBytes.substr(100 * 512 + 24, 1000));
    EXPECT_EQ(d->WriteBytes(0, got.data(), 10, IM_WRITE_ALL, &done, 0), api::ERR_WRITEPROTECTED);
    EXPECT_EQ(d->GetSectorCount(nullptr), 50u);
    // The fixture does not know about this object, so the test closes it itself.
    EXPECT_EQ(d->Close(true), api::OK);
}

TEST(ZevdExtent, DamagedExtentRecordsAreRefused) {
    struct Case {
        const char* name;
        // The width picks how the value is stored at this offset: 8 or 4 bytes as a number, or a
        // single byte.
        uint32_t at, width;
        uint64_t value;
    } cases[] = {
        {"tag", 0, 4, ZevdTag("Zex:")},
        {"index word", 8, 4, 2},
        {"sector size", zei::SECTOR, 4, 100},
        {"block size", zei::BLOCK, 4, 12288},
        {"name length 0", zei::NAME_LENGTH, 4, 0},
        {"name past the record", zei::NAME_LENGTH, 4, 100000},
        {"table smaller than the pages", zei::TABLE, 8, 0},
        {"entries per page", zei::PER_PAGE, 4, 512},
        {"part information", zei::PART_INFO, 8, 12345},
        {"name with a folder", 144 + 4, 1, '/'},
        {"name without its end", 144 + 12, 1, 'x'},
    };
    for (const Case& c : cases) {
        Layout s;
        Fixture f(s);
        f.Create();
        f.Write(0, "data");
        // Closed before the record is edited, so that its final state is in the file and no live
        // extent writes over the damage.
        ASSERT_EQ(f.extent->Close(true), api::OK);
        f.extent = nullptr;
        uint8_t rec[zei::SIZE + 64];
        uint64_t at = kFirstRecord;
        ASSERT_EQ(f.image->Read(&at, rec, sizeof(rec)), api::OK);
        if (c.width == 8) ZevdPut64(rec, c.at, c.value);
        if (c.width == 4) ZevdPut32(rec, c.at, static_cast<uint32_t>(c.value));
        if (c.width == 1) rec[c.at] = static_cast<uint8_t>(c.value);
        // The checksums are made to match the damaged record, so the refusal has to come from the
        // check of the field itself.
        ASSERT_EQ(ZevdComputeRecordChecksums(&f.checksum, rec, false), api::OK);
        ASSERT_EQ(f.image->Write(&at, rec, sizeof(rec)), api::OK);
        EXPECT_EQ(f.Reopen(), ERR_IMAGE_INVALID) << c.name;
    }
}

// A full flush whose metadata cannot be written keeps the extent dirty and
// answers the failure; the next flush writes everything.
TEST(ZevdExtent, AFailedFlushKeepsTheExtentDirty) {
    Layout s;
    Fixture f(s);
    FailingFile failing(f.image);
    IMultiPartFile* real = f.image;
    // Swapped in before Create, so that the extent is built on the wrapper and its later record
    // writes pass through the switch.
    f.image = &failing;
    f.Create();
    f.Write(0, testsupport::Pattern(20000, 2));
    failing.failWrites = true;
    EXPECT_EQ(f.extent->Flush(true), api::ERR_WRITE);
    EXPECT_TRUE(f.extent->IsDirty());
    // A second failing attempt must report the error again. An answer of success here would mean
    // the first flush had dropped its pending changes.
    EXPECT_EQ(f.extent->Flush(true), api::ERR_WRITE);
    failing.failWrites = false;
    ASSERT_EQ(f.extent->Flush(true), api::OK);
    EXPECT_FALSE(f.extent->IsDirty());
    ASSERT_EQ(f.Reopen(), api::OK);
    EXPECT_TRUE(f.Read(0, 20000) == testsupport::Pattern(20000, 2));
    // Close answers a failing flush too.
    f.Write(30000, "late");
    failing.failWrites = true;
    EXPECT_EQ(f.extent->Close(true), api::ERR_WRITE);
    // Close ends the object even when it answers an error, so the pointer is cleared and the
    // destructor does not close it a second time.
    f.extent = nullptr;
    failing.failWrites = false;
    // The wrapper is a local declared after the fixture and so is destroyed before it. The
    // fixture's destructor needs the real file back to close it.
    f.image = real;
}
