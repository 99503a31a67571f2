// The deduplicating image format with the test checksum and cipher services:
// blocks stored by key, read by number, offset and key, listed, decoded on
// their own; table sizes; request buffers; damaged records.
#include <gtest/gtest.h>
#include <filesystem>
#include "api/interface.h"
#include "arc/compress.h"
#include "im_support.h"
#include "yurn/yurndisk.h"
#include "zevd_support.h"

using namespace diraduru;

namespace {

// Registers a codec factory and test cipher and checksum factories as services, then creates or
// opens images in a temporary directory. A test stores and fetches blocks through the Put and Get
// helpers, which wrap the control codes. An image has to be closed before it can be opened again.
// The codec factory is released in the destructor body, while the job with its log and memory
// manager still exists.
struct Yurn {
    imtest::Job job;
    imtest::TempDir dir;
    zevdtest::TestChecksumFactory checksums{8};
    zevdtest::TestCipherFactory ciphers;
    api::ICompressFactory* codecs = nullptr;
    Yurn() {
        EXPECT_EQ(arc::CreateCompressFactory(job.log(), &job.mm, &codecs), api::OK);
        (void)job.reg->SetInterface(api::IID_COMPRESS_FACTORY, codecs);
        (void)job.reg->SetInterface(api::IID_CIPHER_FACTORY, static_cast<api::ICipherFactory*>(&ciphers));
        (void)job.reg->SetInterface(api::IID_CHECKSUM_FACTORY, static_cast<api::IChecksumFactory*>(&checksums));
    }
    ~Yurn() { codecs->Release(); }
    std::string path(const std::string& n) const { return dir / n; }
    // Returns the new image, which the test closes itself. A block size of 0 selects the default,
    // 512 KiB judging by the table sizes tested below.
    ImageDisk* Create(const std::string& name, uint64_t sectors, uint32_t block = 0, uint32_t compression = 0,
                      uint32_t crypt = 0, api::status_t want = api::OK) {
        ImCreateParams p{};
        p.sizeInSectors = sectors;
        // The format's own parameters lie at fixed byte offsets inside the general structure, so
        // they are copied in bytewise and the rest stays zero.
        auto put = [&](size_t at, uint32_t v) { std::memcpy(reinterpret_cast<uint8_t*>(&p) + at, &v, 4); };
        put(ycp::BLOCK, block);
        put(ycp::COMPRESSION, compression);
        put(ycp::LEVEL, 6);
        put(ycp::CRYPT, crypt);
        ImageDisk* d = nullptr;
        EXPECT_EQ(CreateVirtualDisk(job.services(), path(name).c_str(), nullptr, 0, IM_VENDOR_YURN, 0, &p, nullptr, &d),
                  want);
        return d;
    }
    ImageDisk* Open(const std::string& name, api::status_t want = api::OK) {
        ImageDisk* d = nullptr;
        EXPECT_EQ(OpenVirtualDisk(job.services(), IM_VENDOR_ALL, path(name).c_str(), 0, nullptr, 0, &d), want);
        return d;
    }
};

// Bytes 6 and 7 of a key carry the data length in units of 512 bytes, low byte first: 128 units
// give 0x80, 0x00 and stand for 65536 bytes. Number and offset stay zero, so a read with this
// request searches by key.
YurnBlockInfo Key(uint8_t tag, uint16_t units) {
    YurnBlockInfo q{};
    std::memset(q.key, tag, 32);
    q.key[6] = static_cast<uint8_t>(units);
    q.key[7] = static_cast<uint8_t>(units >> 8);
    return q;
}

// The request carries the address of the data as an integer, so the string must live until Control
// returns. A temporary in the caller's expression does.
api::status_t Put(ImageDisk* d, YurnBlockInfo q, const std::string& data, YurnBlockInfo* r = nullptr,
                  uint32_t flags = 0) {
    q.flags = flags;
    q.buffer = reinterpret_cast<uintptr_t>(data.data());
    q.bufferLength = static_cast<uint32_t>(data.size());
    // Takes the reply when the caller does not want one.
    YurnBlockInfo local{};
    uint64_t got = 0;
    return d->Control(YURN_WRITE_BLOCK, &q, sizeof(q), r ? r : &local, sizeof(local), &got);
}

// The reply structure works in both directions: it brings in the address and capacity of the
// target buffer and returns the length used. After a failure the string keeps its full capacity.
api::status_t Get(ImageDisk* d, YurnBlockInfo q, std::string* out, YurnBlockInfo* r, uint32_t flags = 0,
                  uint32_t capacity = 1 << 20) {
    out->assign(capacity, '\0');
    q.flags = flags;
    *r = YurnBlockInfo{};
    r->buffer = reinterpret_cast<uintptr_t>(out->data());
    r->bufferLength = capacity;
    uint64_t got = 0;
    const api::status_t st = d->Control(YURN_READ_BLOCK, &q, sizeof(q), r, sizeof(*r), &got);
    // On success bufferLength has changed from the capacity to the bytes delivered.
    if (st == api::OK) out->resize(r->bufferLength);
    return st;
}

} // namespace

TEST(YurnDisk, TableSizesAndTheFirstBlock) {
    struct Case {
        uint64_t sectors;
        // 2097152 sectors are 1 GiB, or 2048 blocks of 512 KiB. The 255-entry case fills 32 + 16 +
        // 48 * 255 = 12288 bytes, exactly three pages of 4096, and a fourth page is still
        // expected.
        uint32_t entries, tableBytes;
    } cases[] = {{2097152, 2048, 102400}, {261120, 255, 16384}};
    for (const Case& c : cases) {
        Yurn y;
        ImageDisk* d = y.Create("t.yurn", c.sectors);
        ASSERT_NE(d, nullptr);
        const std::string head = imtest::ReadHost(y.path("t.yurn")).substr(4096, 56);
        EXPECT_EQ(ZevdGet32(head.data(), yba::COUNT), c.entries);
        EXPECT_EQ(ZevdGet32(head.data(), 4), c.tableBytes);
        // The data length leaves out the 32-byte record head: 16 bytes of table fields, then 48
        // bytes per entry.
        EXPECT_EQ(ZevdGet32(head.data(), 16), 48 * c.entries + 16);
        YurnBlockInfo r{};
        ASSERT_EQ(Put(d, Key(1, 8), std::string(4096, 'k'), &r), api::OK);
        // The table starts at 4096 and the first block follows it directly.
        EXPECT_EQ(r.offset, 4096u + c.tableBytes);
        EXPECT_EQ(r.blockPlusOne, 1u);
        ASSERT_EQ(d->Close(), api::OK);
    }
}

TEST(YurnDisk, BlocksByNumberOffsetAndKeyAcrossReopening) {
    struct Case {
        uint32_t compression, crypt;
    } cases[] = {{0, 0}, {api::COMPRESS_ZLIB, 0}, {api::COMPRESS_LZ4, 0x10001}, {0, 1}};
    for (const Case& c : cases) {
        Yurn y;
        // 32768 sectors are 16 MiB, which gives 256 blocks of 64 KiB.
        ImageDisk* d = y.Create("b.yurn", 32768, 65536, c.compression, c.crypt);
        ASSERT_NE(d, nullptr);
        const std::string a = testsupport::Pattern(4096, 1), b = std::string(65536, 'b');
        YurnBlockInfo ra{}, rb{}, rc{};
        ASSERT_EQ(Put(d, Key(0xA, 8), a, &ra), api::OK);
        ASSERT_EQ(Put(d, Key(0xB, 128), b, &rb), api::OK);
        // Storing does not merge equal keys. This becomes block 3 with its own data, and it is the
        // caller who avoids duplicates by looking a key up first.
        ASSERT_EQ(Put(d, Key(0xA, 8), std::string(4096, 'x'), &rc), api::OK); // the same key again
        ASSERT_EQ(d->Close(), api::OK);
        d = y.Open("b.yurn");
        ASSERT_NE(d, nullptr);
        std::string out;
        YurnBlockInfo r{};
        YurnBlockInfo byNumber{};
        byNumber.blockPlusOne = 2;
        ASSERT_EQ(Get(d, byNumber, &out, &r), api::OK);
        EXPECT_TRUE(out == b);
        YurnBlockInfo byOffset{};
        byOffset.offset = ra.offset;
        // No stored block has this key, so success shows that a given offset decides and the key
        // is not consulted.
        std::memset(byOffset.key, 0xEE, 32);
        ASSERT_EQ(Get(d, byOffset, &out, &r), api::OK);
        EXPECT_TRUE(out == a + std::string(65536 - 4096, '\0')); // the rest of the block is zeros
        EXPECT_EQ(r.blockPlusOne, 1u);
        ASSERT_EQ(Get(d, Key(0xA, 8), &out, &r, 2), api::OK); // the first of two equal keys; flags 2 = plain
        EXPECT_EQ(r.blockPlusOne, 1u);
        // An unknown key is reported as an invalid argument, not as an empty result.
        EXPECT_EQ(Get(d, Key(0xC, 0), &out, &r), api::ERR_INVALIDARG);
        EXPECT_EQ(Get(d, Key(0xA, 8), &out, &r, 4), api::ERR_INVALIDARG);
        // Whole records decode on their own.
        for (uint64_t n = 1; n <= 3; ++n) {
            YurnBlockInfo q{};
            q.blockPlusOne = n;
            // The record arrives as it lies in the file, still compressed and encrypted, so the
            // decoder below has to undo both without the open image.
            ASSERT_EQ(Get(d, q, &out, &r, YURN_WHOLE_RECORD | YURN_KEEP_ENCRYPTED), api::OK);
            // The filler makes any byte the decoder leaves unwritten show up in the comparison.
            std::string plain(65536, '?');
            uint32_t length = 0;
            ASSERT_EQ(YurnDecodeBlockRecord(y.job.services(), nullptr, 0, out.data(), static_cast<uint32_t>(out.size()),
                                            r.key, plain.data(), 65536, &length),
                      api::OK);
            // The length is that of the whole block, even for blocks 1 and 3 that were stored with
            // 4096 bytes.
            EXPECT_EQ(length, 65536u);
            EXPECT_TRUE(plain == (n == 1 ? a + std::string(61440, '\0') : n == 2 ? b : std::string(4096, 'x') + std::string(61440, '\0')));
        }
        // Listing.
        YurnBlockInfo list[4];
        // The start value counts from zero: 1 skips the first block and lists numbers 2 and 3. The
        // end status comes together with valid entries, so the byte count tells how many there
        // are.
        uint64_t first = 1, got = 0;
        EXPECT_EQ(d->Control(YURN_LIST_BLOCKS, &first, 8, list, sizeof(list), &got), ERR_IMAGE_END);
        EXPECT_EQ(got, 2 * sizeof(YurnBlockInfo));
        EXPECT_EQ(list[0].blockPlusOne, 2u);
        EXPECT_EQ(list[1].offset, rc.offset);
        first = 3;
        EXPECT_EQ(d->Control(YURN_LIST_BLOCKS, &first, 8, list, sizeof(list), &got), ERR_IMAGE_END);
        EXPECT_EQ(got, 0u);
        ASSERT_EQ(d->Close(), api::OK);
    }
}

TEST(YurnDisk, RequestBuffersAreChecked) {
    Yurn y;
    ImageDisk* d = y.Create("r.yurn", 32768, 65536);
    ASSERT_NE(d, nullptr);
    // The key announces 8 units, the buffer holds fewer.
    EXPECT_EQ(Put(d, Key(1, 8), std::string(1000, 'a')), api::ERR_INVALIDARG);
    // 129 units are 66048 bytes. The buffer is long enough for them, so it is the 65536-byte block
    // limit that refuses.
    EXPECT_EQ(Put(d, Key(1, 129), std::string(70000, 'a')), api::ERR_INVALIDARG); // more than a block
    EXPECT_EQ(Put(d, Key(1, 1), std::string(50, 'a')), api::ERR_INVALIDARG);      // below 96
    ASSERT_EQ(Put(d, Key(1, 1), std::string(512, 'a')), api::OK);
    std::string out;
    YurnBlockInfo r{}, q{};
    q.blockPlusOne = 1;
    // Only 512 bytes were stored, but a plain read delivers the zero-filled block and needs room
    // for all 65536.
    EXPECT_EQ(Get(d, q, &out, &r, 0, 4096), api::ERR_MOREDATA); // a block does not fit
    EXPECT_EQ(Get(d, q, &out, &r, YURN_WHOLE_RECORD, 100), api::ERR_MOREDATA);
    ASSERT_EQ(Get(d, q, &out, &r, YURN_WHOLE_RECORD), api::OK);
    // Whole records come with their padding, in multiples of 4096.
    EXPECT_EQ(r.bufferLength % 4096, 0u);
    uint64_t got = 0;
    EXPECT_EQ(d->Control(YURN_READ_BLOCK, &q, 71, &r, sizeof(r), &got), api::ERR_INVALIDARG);
    // The listing input is an 8-byte start number, so 7 bytes are too few.
    EXPECT_EQ(d->Control(YURN_LIST_BLOCKS, &q, 7, &r, sizeof(r), &got), api::ERR_INVALIDARG);
    // Sector access: parent or zeros, no writes.
    std::string sector(512, '?');
    ASSERT_EQ(d->Read(0, sector.data(), 512, &got, 0), api::OK);
    // The stored block does not appear here: blocks are found by key, number or offset, and sector
    // reads do not reach them.
    EXPECT_EQ(sector, std::string(512, '\0'));
    EXPECT_EQ(d->Write(0, sector.data(), 512, &got, 0), api::ERR_WRITEPROTECTED);
    ASSERT_EQ(d->Close(), api::OK);
    // A table of one entry is full after one block.
    d = y.Create("full.yurn", 32768, 16u << 20);
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(Put(d, Key(2, 1), std::string(512, 'a')), api::OK);
    EXPECT_EQ(Put(d, Key(3, 1), std::string(512, 'a')), ERR_IMAGE_END);
    ASSERT_EQ(d->Close(), api::OK);
}

TEST(YurnDisk, CreateLimitsAndDamagedFiles) {
    Yurn y;
    y.Create("a.yurn", 16383, 0, 0, 0, api::ERR_INVALIDARG);
    y.Create("b.yurn", 16385, 4096, 0, 0, api::ERR_INVALIDARG); // not a multiple of the block's sectors
    ImageDisk* d = y.Create("c.yurn", 32768, 65536);
    ASSERT_NE(d, nullptr);
    // Copied while the image is still open, so the copy lacks what Close writes.
    std::filesystem::copy_file(y.path("c.yurn"), y.path("unclosed.yurn"));
    ASSERT_EQ(d->Close(), api::OK);
    y.Open("unclosed.yurn", ERR_IMAGE_INVALID);
    // A record that does not advance the walk to the table.
    std::string bytes = imtest::ReadHost(y.path("c.yurn"));
    // The table record sits at 4096. With another tag it is no longer the table, and with size 0
    // the next record would be at the same place, so opening has to give up instead of looping.
    ZevdPut32(bytes.data() + 4096, 0, ZevdTag("Yxx:"));
    ZevdPut32(bytes.data() + 4096, 4, 0);
    imtest::WriteHost(y.path("zero.yurn"), bytes);
    y.Open("zero.yurn", ERR_IMAGE_INVALID);
    // Format version 0.
    bytes = imtest::ReadHost(y.path("c.yurn"));
    ZevdPut32(bytes.data(), ydi::VERSION, 0);
    // The checksums are renewed so that the version itself is refused and not a mismatch, which
    // the different status confirms.
    ASSERT_EQ(ZevdComputeRecordChecksums(nullptr, bytes.data(), true), api::OK);
    imtest::WriteHost(y.path("v0.yurn"), bytes);
    y.Open("v0.yurn", ERR_IMAGE_BAD_INFO);
}
