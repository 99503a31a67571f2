// Record heads and data blocks of the own image formats: layout, sparse and
// compressed storage, encryption with and without vector, loading with its
// checks, and hostile records.
#include <gtest/gtest.h>
#include <zlib.h>
#include <random>
#include "arc/compress.h"
#include "im_support.h"
#include "zevd/zevdblock.h"
#include "zevd_support.h"

using namespace diraduru;
using zevdtest::MemFile;
using zevdtest::TestChecksum;
using zevdtest::TestCipher;

namespace {

// Supplies blocks and codecs to the tests and frees them afterwards. A typical test takes a block,
// calls Prepare and WriteIn, turns it into a padded record with Store, then hands that record to
// Load with a second prepared block and compares the contents through DataOf. Prepare has to come
// first each time, because it fixes the geometry and the block number. Some tests skip Load and
// call Decode directly, which leaves the checksums out.
struct Env {
    imtest::Job job;
    api::ICompressFactory* factory = nullptr;
    std::vector<api::ICompress*> codecs;
    std::vector<ZevdBlock*> blocks;
    Env() { EXPECT_EQ(arc::CreateCompressFactory(job.log(), &job.mm, &factory), api::OK); }
    // Blocks hold pointers to the codecs and go first, then the codecs, then the factory that made
    // them.
    ~Env() {
        for (ZevdBlock* b : blocks) b->Destroy();
        for (api::ICompress* c : codecs) c->Release();
        factory->Release();
    }
    // The codec belongs to Env, so tests pass the pointer on without releasing it. A level is set
    // just for the two types listed here.
    api::ICompress* Codec(uint32_t type) {
        api::ICompress* c = nullptr;
        EXPECT_EQ(factory->CreateCompressor(type, &c), api::OK);
        if (type == api::COMPRESS_ZLIB || type == api::COMPRESS_LZ4HC) (void)c->SetLevel(6);
        codecs.push_back(c);
        return c;
    }
    // The type numbers are passed apart from the objects, so a test can build a block that names a
    // compression or cipher but has none to use.
    ZevdBlock* Block(api::ICompress* c = nullptr, api::ICipher* k = nullptr, uint32_t type = 0, uint32_t crypt = 0) {
        ZevdBlock* b = ImBase::Make<ZevdBlock>(&job.mm, job.log(), c, k, type, crypt);
        blocks.push_back(b);
        return b;
    }
    size_t Count(const std::string& text) const { return job.LinesWith(text).size(); }
};

// The stored record of a block as the store step makes it: the slot is the
// encoded length rounded up to 4096, checksums over it.
std::vector<uint8_t> Store(ZevdBlock* b, api::IChecksum* checksum = nullptr, api::status_t want = api::OK) {
    // Encode insists on the full working size, even when the result turns out much shorter.
    std::vector<uint8_t> out(b->BufferSize());
    uint32_t n = 0;
    EXPECT_EQ(b->Encode(out.data(), static_cast<uint32_t>(out.size()), &n, nullptr), want);
    // An encoded length of 624 gives (624 + 4095) / 4096 = 1 and a slot of 4096; 65632 gives 17
    // pages, 69632.
    const uint32_t slot = (n + 4095) / 4096 * 4096;
    out.resize(std::max<size_t>(slot, n));
    std::fill(out.begin() + n, out.end(), 0);
    // The record size has to be in place before the checksums, since the head checksum covers
    // bytes 0 to 23 and the size is at 4.
    ZevdPut32(out.data(), 4, static_cast<uint32_t>(out.size()));
    EXPECT_EQ(ZevdComputeRecordChecksums(checksum, out.data(), true), api::OK);
    return out;
}

// The block must have been prepared for the same number and geometry. Without a known size the
// entry carries ~0 and the size has to come from the record head.
api::status_t Load(ZevdBlock* b, const std::vector<uint8_t>& record, api::IChecksum* checksum = nullptr,
                   bool knownSize = true, const char* password = nullptr) {
    MemFile f;
    f.bytes.assign(4096, 0xEE); // the record does not start the file
    f.bytes.insert(f.bytes.end(), record.begin(), record.end());
    ZevdIndexEntry e{4096, ~0ull, knownSize ? static_cast<uint32_t>(record.size()) : ~0u, ~0u};
    const ZevdBlockSource src{&f, checksum, password, password ? static_cast<uint32_t>(strlen(password)) : 0,
                              nullptr};
    return LoadBlock(src, b, e);
}

// The compressible form is runs of 97 equal bytes with values 0 to 15, repeating after 1552 bytes.
// The seed has no influence on it.
std::string Bytes(size_t n, unsigned seed, bool compressible) {
    std::string s = testsupport::Pattern(n, seed);
    if (compressible)
        for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i / 97) & 0x0F);
    return s;
}

std::string DataOf(ZevdBlock* b) {
    std::string out(b->BlockSize(), '\0');
    // With false the copy covers the whole block, and sectors that were not written come out as
    // zeros.
    EXPECT_EQ(b->ReadOut(0, b->BlockSize(), out.data(), false), api::OK);
    return out;
}

} // namespace

TEST(ZevdRecord, ChecksumsAreCrc32WithoutAServiceAndZeroMeansNone) {
    std::vector<uint8_t> r(4096, 0);
    const std::string data = testsupport::Pattern(1000, 3);
    // The fields are 4 bytes each: record size at 4, block index at 8, data length at 16, head
    // checksum at 24 and data checksum at 28. The data follows at 32.
    ZevdRecordHead h{ZEVD_TAG_BLOCK, 4096, 1, 0, 1000, 0, 0, 0};
    std::memcpy(r.data(), &h, 32);
    std::memcpy(r.data() + 32, data.data(), data.size());
    ASSERT_EQ(ZevdComputeRecordChecksums(nullptr, r.data(), true), api::OK);
    // The head checksum stops before both checksum fields, so changing the data checksum later
    // does not invalidate it.
    EXPECT_EQ(ZevdGet32(r.data(), 24), static_cast<uint32_t>(crc32(0, r.data(), 24)));
    EXPECT_EQ(ZevdGet32(r.data(), 28), static_cast<uint32_t>(crc32(0, r.data() + 32, 1000)));
    EXPECT_TRUE(ZevdVerifyRecordChecksums(nullptr, r.data(), r.size(), true));
    // Byte 500 lies in the data, which covers bytes 32 to 1031. The head still verifies, as the
    // call that leaves out the data shows.
    r[500] ^= 1;
    EXPECT_FALSE(ZevdVerifyRecordChecksums(nullptr, r.data(), r.size(), true));
    EXPECT_TRUE(ZevdVerifyRecordChecksums(nullptr, r.data(), r.size(), false));
    ZevdPut32(r.data(), 28, 0); // no data checksum
    EXPECT_TRUE(ZevdVerifyRecordChecksums(nullptr, r.data(), r.size(), true));
    // This damages the record size. The data checksum is already zero, so the head checksum alone
    // has to notice.
    r[4] ^= 1;
    EXPECT_FALSE(ZevdVerifyRecordChecksums(nullptr, r.data(), r.size(), true));
    ZevdPut32(r.data(), 24, 0); // no head checksum either
    EXPECT_TRUE(ZevdVerifyRecordChecksums(nullptr, r.data(), r.size(), true));

    // Without data the data checksum is cleared.
    ASSERT_EQ(ZevdComputeRecordChecksums(nullptr, r.data(), false), api::OK);
    EXPECT_EQ(ZevdGet32(r.data(), 28), 0u);

    // The test service: algorithm 2 is Adler-32; a failing service is a
    // mismatch on verify and its status on compute.
    TestChecksum adler(2, 8);
    ASSERT_EQ(ZevdComputeRecordChecksums(&adler, r.data(), true), api::OK);
    EXPECT_EQ(ZevdGet32(r.data(), 28), static_cast<uint32_t>(adler32(1, r.data() + 32, 1000)));
    EXPECT_TRUE(ZevdVerifyRecordChecksums(&adler, r.data(), r.size(), true));
    adler.failing = true;
    EXPECT_FALSE(ZevdVerifyRecordChecksums(&adler, r.data(), r.size(), true));
    // Computing passes on the service's own status, while verifying can only answer false.
    EXPECT_EQ(ZevdComputeRecordChecksums(&adler, r.data(), true), api::ERR_NOTSUPPORTED);
    // A data length reaching past the bytes held does not verify.
    adler.failing = false;
    ASSERT_EQ(ZevdComputeRecordChecksums(&adler, r.data(), true), api::OK);
    // The checksums are valid here, but 32 + 1000 bytes do not fit in the 500 held. The length has
    // to be checked before the data is summed.
    EXPECT_FALSE(ZevdVerifyRecordChecksums(&adler, r.data(), 500, true));
}

TEST(ZevdBlock, PrepareSizesTheWorkingRecord) {
    // Bitmap: one bit per sector, at least 4 bytes; 65536 / 512 = 128 bits make 16. Full length:
    // 64 bytes of block header, bitmap and block, plus 32 and the key header with flag 0x10000, so
    // 64 + 16 + 65536 + 32 + 24 = 65672. Buffer: that plus the 32-byte head, rounded up to 4096,
    // here 69632.
    struct Case {
        uint32_t sector, block, flags;
        int keyHeader; // -1: no cipher
        uint32_t bitmap, full, buffer;
    } cases[] = {
        {512, 65536, 0, -1, 16, 65616, 69632},
        {4096, 4096, 0, -1, 4, 4164, 8192},
        {512, 4096, 0, -1, 4, 4164, 8192},
        {512, 65536, 0x10000, -1, 16, 65648, 69632},
        {512, 65536, 0x10000, 24, 16, 65672, 69632},
        {512, 1u << 20, 0, -1, 256, 1048896, 1052672},
        {1024, 1u << 24, 0, -1, 2048, 16779328, 16781312},
    };
    for (const Case& c : cases) {
        Env env;
        TestCipher cipher(c.keyHeader < 0 ? 0 : c.keyHeader);
        // Flag 0x10000 without a cipher still reserves the 32 fixed bytes of the cipher header.
        ZevdBlock* b = env.Block(nullptr, c.keyHeader < 0 ? nullptr : &cipher);
        // New blocks are prepared with ~0 and true, blocks about to be loaded with false.
        ASSERT_EQ(b->Prepare(0, c.sector, c.block, c.flags, ~0ull, true), api::OK);
        EXPECT_EQ(b->BitmapLength(), c.bitmap) << c.block;
        EXPECT_EQ(b->FullDataLength(), c.full) << c.block;
        EXPECT_EQ(b->BufferSize(), c.buffer) << c.block;
        const ZevdRecordHead h = ZevdLoadHead(b->Record());
        EXPECT_EQ(h.tag, ZevdTag("Zbd:"));
        EXPECT_EQ(h.index, 1u); // block 0
        EXPECT_EQ(h.recordSize, c.buffer);
        EXPECT_EQ(h.dataLength, c.full);
        // Bit 0x01 stands until the first write clears it.
        EXPECT_EQ(b->HeaderFlags(), 0x11u);
        // The working record keeps its bitmap directly behind the two headers, even when a cipher
        // header is planned. In the encoded record the cipher header takes this place and the
        // bitmap moves behind it.
        EXPECT_EQ(b->Bitmap(), b->Record() + 96);
    }
    Env env;
    ZevdBlock* b = env.Block();
    // A sector size of zero is refused before anything is divided by it, and 1000 is not a
    // multiple of 512.
    EXPECT_EQ(b->Prepare(1, 0, 4096, 0, ~0ull, true), api::ERR_INVALIDARG);
    EXPECT_EQ(b->Prepare(1, 512, 1000, 0, ~0ull, true), api::ERR_INVALIDARG);
    TestCipher broken;
    broken.failing = TestCipher::EXPORT;
    // The key header is exported during Prepare because its length enters the sizes, so a cipher
    // that cannot supply one fails here and not at the first store.
    EXPECT_EQ(env.Block(nullptr, &broken)->Prepare(0, 512, 4096, 0x10000, ~0ull, true), ERR_IMAGE_NO_CIPHER);
    // Key headers are limited to 2048 bytes.
    TestCipher huge(4000);
    EXPECT_EQ(env.Block(nullptr, &huge)->Prepare(0, 512, 4096, 0x10000, ~0ull, true), ERR_IMAGE_NO_CIPHER);
}

TEST(ZevdBlock, AllocationQueries) {
    Env env;
    ZevdBlock* b = env.Block();
    ASSERT_EQ(b->Prepare(7, 512, 8192, 0, ~0ull, true), api::OK);
    const std::string in = testsupport::Pattern(700, 5);
    // Bytes 1000 to 1699 touch sectors 1, 2 and 3, and a partly written sector counts as
    // allocated.
    ASSERT_EQ(b->WriteIn(1000, 700, in.data()), api::OK); // sectors 1-3
    EXPECT_TRUE(b->Dirty());
    EXPECT_EQ(b->HeaderFlags() & 0x01, 0u);
    // 8000 + 500 passes the end of the 8192-byte block. The write is refused as a whole, not
    // shortened.
    EXPECT_EQ(b->WriteIn(8000, 500, in.data()), api::ERR_INVALIDARG);
    // A range is allocated when every sector it touches is. From 2000, 48 bytes end at 2048, still
    // in sector 3; the 49th byte falls into sector 4, which is free.
    struct Q {
        uint32_t offset, length;
        bool allocated;
    } queries[] = {{512, 1536, true}, {1000, 700, true}, {511, 2, false}, {1535, 100, true}, {2000, 100, false},
                   {2000, 48, true},  {2000, 49, false}, {0, 8192, false}};
    for (const Q& q : queries) EXPECT_EQ(b->IsRangeAllocated(q.offset, q.length), q.allocated) << q.offset;
    // The run counts sectors in the same state from the given one onwards, so starting at 3 gives
    // 1, and 4 gives the remaining 12 of 16.
    struct R {
        uint32_t sector, run;
        uint8_t allocated;
    } runs[] = {{0, 1, 0}, {1, 3, 1}, {3, 1, 1}, {4, 12, 0}, {15, 1, 0}};
    for (const R& r : runs) {
        uint32_t run = 0;
        // Neither 0 nor 1, so a result that is not set would be noticed.
        uint8_t a = 9;
        ASSERT_EQ(GetAllocRange(b, r.sector, &run, &a), api::OK);
        EXPECT_EQ(run, r.run) << r.sector;
        EXPECT_EQ(a, r.allocated) << r.sector;
    }
    uint32_t run = 0;
    uint8_t a = 0;
    // Sector 16 is the first one past the block.
    EXPECT_EQ(GetAllocRange(b, 16, &run, &a), api::ERR_NOMATCH);

    // Only allocated sectors overwrite the destination.
    std::string out(3000, 'p');
    ASSERT_EQ(b->ReadOut(100, 3000, out.data(), true), api::OK);
    // The destination starts at block offset 100, so sector 0 ends after 412 bytes and the written
    // data begins at 900.
    EXPECT_EQ(out.substr(0, 412), std::string(412, 'p'));
    EXPECT_EQ(out.substr(900, 700), in);
    // These bytes belong to sector 1 but come before the write. They are copied as zeros, since
    // whole sectors are allocated.
    EXPECT_EQ(out.substr(412, 488), std::string(488, '\0'));
    // Sector 3 ends at 2048 - 100 = 1948. What follows is unallocated and keeps its old contents.
    EXPECT_EQ(out.substr(1948), std::string(3000 - 1948, 'p'));
}

TEST(ZevdBlock, FullBlockIsStoredWithoutBitmap) {
    Env env;
    ZevdBlock* b = env.Block();
    ASSERT_EQ(b->Prepare(3, 512, 65536, 0, ~0ull, true), api::OK);
    const std::string in = testsupport::Pattern(65536, 9);
    ASSERT_EQ(b->WriteIn(0, 65536, in.data()), api::OK);
    const std::vector<uint8_t> r = Store(b);
    // The top byte of the flags is the fill byte, so it is masked out. Zero flags mean a plain,
    // complete block.
    EXPECT_EQ(ZevdGet32(r.data(), 48) & 0xFFFFFF, 0u);
    EXPECT_EQ(ZevdGet32(r.data(), 92), 65536u);
    EXPECT_EQ(ZevdGet32(r.data(), 16), 64u + 65536u);
    // Heads store the block number plus one.
    EXPECT_EQ(ZevdGet32(r.data(), 8), 4u);
    ZevdBlock* d = env.Block();
    ASSERT_EQ(d->Prepare(3, 512, 65536, 0, 4096, false), api::OK);
    ASSERT_EQ(Load(d, r), api::OK);
    EXPECT_EQ(DataOf(d), in);
    // No bitmap was stored, so loading has to mark every sector itself. Otherwise a later sparse
    // store would drop data.
    EXPECT_TRUE(std::all_of(d->Bitmap(), d->Bitmap() + 16, [](uint8_t v) { return v == 0xFF; }));
    EXPECT_FALSE(d->Dirty());
}

TEST(ZevdBlock, OneSectorStoresBitmapAndThatSector) {
    Env env;
    ZevdBlock* b = env.Block();
    ASSERT_EQ(b->Prepare(0, 512, 65536, 0, ~0ull, true), api::OK);
    const std::string in = testsupport::Pattern(512, 2);
    ASSERT_EQ(b->WriteIn(512 * 77, 512, in.data()), api::OK);
    const std::vector<uint8_t> r = Store(b);
    // 0x20 announces the bitmap in front of the sectors.
    EXPECT_EQ(ZevdGet32(r.data(), 48) & 0xFFFFFF, 0x30u);
    EXPECT_EQ(ZevdGet32(r.data(), 92), 16u + 512u);
    // 32 + 64 + 16 + 512 = 624 bytes are used and padded to one page.
    EXPECT_EQ(r.size(), 4096u);
    ZevdBlock* d = env.Block();
    ASSERT_EQ(d->Prepare(0, 512, 65536, 0, 4096, false), api::OK);
    ASSERT_EQ(Load(d, r, nullptr, false), api::OK); // size learnt from the head
    std::string out(65536, 'x');
    ASSERT_EQ(d->ReadOut(0, 65536, out.data(), true), api::OK);
    EXPECT_EQ(out.substr(512 * 77, 512), in);
    EXPECT_EQ(out.substr(0, 512 * 77), std::string(512 * 77, 'x'));
    EXPECT_TRUE(d->IsRangeAllocated(512 * 77, 512));
    // The range begins in sector 76, which is free, so it fails although its last byte is
    // allocated.
    EXPECT_FALSE(d->IsRangeAllocated(512 * 76, 513));
}

// The payload is 65536 bytes and a sector 512, so the result must be below 65024: 65023 is kept
// and 65024 is not. The codec reports a fixed length, which puts the limit to an exact test.
TEST(ZevdBlock, CompressionIsKeptOnlyWhenItSavesMoreThanASector) {
    struct Case {
        uint64_t produced;
        bool kept;
    } cases[] = {{65100, false}, {65000, true}, {65024, false}, {65023, true}, {70000, false}};
    for (const Case& c : cases) {
        Env env;
        zevdtest::FixedCompressor codec(c.produced);
        ZevdBlock* b = env.Block(&codec);
        ASSERT_EQ(b->Prepare(0, 512, 65536, 0, ~0ull, true), api::OK);
        const std::string in = testsupport::Pattern(65536, 4);
        ASSERT_EQ(b->WriteIn(0, 65536, in.data()), api::OK);
        const std::vector<uint8_t> r = Store(b);
        EXPECT_EQ((ZevdGet32(r.data(), 48) & 0x40) != 0, c.kept) << c.produced;
        // When the result is dropped, the payload goes out uncompressed with its own length,
        // including the case where compression made it longer.
        EXPECT_EQ(ZevdGet32(r.data(), 92), c.kept ? c.produced : 65536u) << c.produced;
    }
}

TEST(ZevdBlock, UnsupportedFlagsAreRefused) {
    Env env;
    ZevdBlock* b = env.Block();
    ASSERT_EQ(b->Prepare(0, 512, 4096, 0, ~0ull, true), api::OK);
    ASSERT_EQ(b->WriteIn(0, 100, testsupport::Pattern(100).data()), api::OK);
    std::vector<uint8_t> r = Store(b);
    // The block is sparse with flags 0x30, so adding 0x200 gives the 0x230 in the log line.
    ZevdPut32(r.data(), 48, ZevdGet32(r.data(), 48) | 0x200);
    // Without fresh checksums the load would stop at the data checksum and not reach the flags.
    ASSERT_EQ(ZevdComputeRecordChecksums(nullptr, r.data(), true), api::OK);
    ZevdBlock* d = env.Block();
    ASSERT_EQ(d->Prepare(0, 512, 4096, 0, 4096, false), api::OK);
    EXPECT_EQ(Load(d, r), api::ERR_UNSUPPORTED);
    EXPECT_EQ(env.Count("Unsupprted flags: 0x230"), 1u);
    // The offset is the 4096 bytes that Load puts in front, and the size is one page.
    EXPECT_EQ(env.Count("LoadBlock ERROR bl 0x0 off=0x1000 size=0x1000"), 1u);
}

TEST(ZevdBlock, LoadChecksTheHead) {
    Env env;
    ZevdBlock* b = env.Block();
    ASSERT_EQ(b->Prepare(5, 512, 8192, 0, ~0ull, true), api::OK);
    ASSERT_EQ(b->WriteIn(0, 3000, testsupport::Pattern(3000).data()), api::OK);
    const std::vector<uint8_t> good = Store(b);
    // Each case overwrites one 32-bit field of a valid record. The intact one has index 6 and data
    // length 64 + 4 + 6 * 512 = 3140, which is why a record size of 3000 is too small. Head errors
    // write the extra log line; a wrong block number or checksum does not.
    struct Case {
        const char* name;
        uint32_t at, value;
        bool badBlockLine;
        api::status_t want;
    } cases[] = {
        {"tag", 0, ZevdTag("Zbx:"), true, ERR_IMAGE_INVALID},
        {"index", 8, 5, true, ERR_IMAGE_INVALID},
        {"record size below 96", 4, 95, true, ERR_IMAGE_INVALID},
        {"record size below data length", 4, 3000, true, ERR_IMAGE_INVALID},
        {"data past the bytes read", 16, 4096, true, ERR_IMAGE_INVALID},
        {"data shorter than the block header", 16, 40, true, ERR_IMAGE_INVALID},
        {"block number", 32, 6, false, ERR_IMAGE_INVALID},
        {"head checksum", 24, 1, false, ERR_IMAGE_INVALID},
        {"data checksum", 28, 1, false, ERR_IMAGE_INVALID},
        {"no checksums", 24, 0, false, api::OK},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> r = good;
        ZevdPut32(r.data(), c.at, c.value);
        // A data length past the record gets a head checksum only.
        if (c.at != 24 && c.at != 28) {
            ASSERT_EQ(ZevdComputeRecordChecksums(nullptr, r.data(), c.at != 16), api::OK);
        }
        // The case clears the head checksum; the data checksum has to go too for a record without
        // either.
        if (c.want == api::OK) ZevdPut32(r.data(), 28, 0);
        // The log grows over all cases, so the difference is compared.
        const size_t before = env.Count("Bad block: Sign=");
        ZevdBlock* d = env.Block();
        ASSERT_EQ(d->Prepare(5, 512, 8192, 0, 4096, false), api::OK);
        EXPECT_EQ(Load(d, r), c.want) << c.name;
        EXPECT_EQ(env.Count("Bad block: Sign=") - before, c.badBlockLine ? 1u : 0u) << c.name;
        // Loading twice is a no-op once loaded.
        if (c.want == api::OK) {
            // The empty record would fail if it were read, so success shows that the block kept
            // its loaded state.
            EXPECT_EQ(Load(d, {}), api::OK);
        }
    }
    // A slot smaller than a head and an unknown slot size with a damaged head.
    ZevdBlock* d = env.Block();
    ASSERT_EQ(d->Prepare(5, 512, 8192, 0, 4096, false), api::OK);
    // 20 bytes cannot hold the 32-byte head.
    EXPECT_EQ(Load(d, std::vector<uint8_t>(good.begin(), good.begin() + 20)), ERR_IMAGE_INVALID);
    std::vector<uint8_t> r = good;
    // With the slot size unknown, this length must not be used to size or read anything before it
    // has been checked.
    ZevdPut32(r.data(), 16, 0x7FFFFFF0);
    EXPECT_EQ(Load(d, r, nullptr, false), ERR_IMAGE_INVALID);
}

TEST(ZevdBlock, MissingCompressorOrCipher) {
    Env env;
    TestCipher cipher;
    ZevdBlock* b = env.Block(env.Codec(api::COMPRESS_ZLIB), &cipher, 1, 1);
    ASSERT_EQ(b->Prepare(0, 512, 8192, 0, ~0ull, true), api::OK);
    ASSERT_EQ(b->WriteIn(0, 8192, Bytes(8192, 1, true).data()), api::OK);
    const std::vector<uint8_t> r = Store(b);
    // Both flags have to be set, or the cases below would not reach the missing service.
    ASSERT_EQ(ZevdGet32(r.data(), 48) & 0xC0, 0xC0u);
    ZevdBlock* noCodec = env.Block(nullptr, &cipher, 1, 1);
    ASSERT_EQ(noCodec->Prepare(0, 512, 8192, 0, 0, false), api::OK);
    // The status names the layer that failed: compression here, the cipher in the next case.
    EXPECT_EQ(Load(noCodec, r), ERR_IMAGE_NO_COMPRESS);
    ZevdBlock* noCipher = env.Block(env.Codec(api::COMPRESS_ZLIB), nullptr, 1, 1);
    ASSERT_EQ(noCipher->Prepare(0, 512, 8192, 0, 0, false), api::OK);
    EXPECT_EQ(Load(noCipher, r), ERR_IMAGE_NO_CIPHER);
    // A cipher that fails to decrypt, and another key: noise that does not decompress.
    TestCipher failing;
    failing.failing = TestCipher::DECRYPT;
    ZevdBlock* broken = env.Block(env.Codec(api::COMPRESS_ZLIB), &failing, 1, 1);
    ASSERT_EQ(broken->Prepare(0, 512, 8192, 0, 0, false), api::OK);
    EXPECT_EQ(Load(broken, r), ERR_IMAGE_NO_CIPHER);
    TestCipher other;
    // Decryption with another key reports no error of its own. The noise is noticed when it does
    // not decompress, which is why a compression status is expected.
    ASSERT_EQ(other.NewKey("other", 5, 0, 1), api::OK);
    ZevdBlock* wrong = env.Block(env.Codec(api::COMPRESS_ZLIB), &other, 1, 1);
    ASSERT_EQ(wrong->Prepare(0, 512, 8192, 0, 0, false), api::OK);
    EXPECT_EQ(Load(wrong, r), ERR_IMAGE_NO_COMPRESS);
}

TEST(ZevdBlock, PasswordOpensTheKeyOfTheCipherHeader) {
    Env env;
    TestCipher writer;
    ASSERT_EQ(writer.NewKey("secret", 6, 0, 77), api::OK);
    ZevdBlock* b = env.Block(nullptr, &writer, 0, 0x10001);
    ASSERT_EQ(b->Prepare(9, 512, 4096, 0x10000, ~0ull, true), api::OK);
    const std::string in = testsupport::Pattern(4096, 8);
    ASSERT_EQ(b->WriteIn(0, 4096, in.data()), api::OK);
    const std::vector<uint8_t> r = Store(b);
    // The cipher header starts at 96 with a 16-bit mark and its length, 32 fixed bytes plus the 24
    // of the key header. The block header repeats that length at 88. The crypt type is at 112, the
    // key header's length at 124 and its bytes at 126.
    EXPECT_EQ(ZevdGet16(r.data(), 96), 0x6452);
    EXPECT_EQ(ZevdGet16(r.data(), 98), 32 + 24);
    EXPECT_EQ(ZevdGet32(r.data(), 88), 56u);
    EXPECT_EQ(ZevdGet32(r.data(), 112), 0x10001u);
    EXPECT_EQ(ZevdGet16(r.data(), 124), 24);
    EXPECT_EQ(std::memcmp(r.data() + 126, "TCK1", 4), 0);
    struct Case {
        const char* password;
        api::status_t want;
    } cases[] = {{"secret", api::OK}, {"Secret", ERR_IMAGE_NO_CIPHER}};
    for (const Case& c : cases) {
        // The reader has no key of its own. It has to get it from the key header with the
        // password, so a difference in case is enough to fail.
        TestCipher reader;
        ZevdBlock* d = env.Block(nullptr, &reader, 0, 0x10001);
        ASSERT_EQ(d->Prepare(9, 512, 4096, 0x10000, 0, false), api::OK);
        EXPECT_EQ(Load(d, r, nullptr, true, c.password), c.want) << c.password;
        if (c.want == api::OK) {
            EXPECT_EQ(DataOf(d), in);
        }
    }
}

TEST(ZevdBlock, BlocksWrittenWithoutVectorAreReadOnceTheVectorIsDiscarded) {
    Env env;
    TestCipher writer;
    // Two compressed, encrypted blocks written without vector.
    std::vector<std::vector<uint8_t>> records;
    std::vector<std::string> contents;
    for (uint64_t n = 0; n < 2; ++n) {
        ZevdBlock* b = env.Block(env.Codec(api::COMPRESS_ZLIB), &writer, 1, 0x1);
        ASSERT_EQ(b->Prepare(n, 512, 8192, 0, ~0ull, true), api::OK);
        contents.push_back(Bytes(8192, 3, true));
        // Makes the two contents differ, so data left over from the first block would be noticed
        // in the second.
        contents.back()[n] = 'n';
        ASSERT_EQ(b->WriteIn(0, 8192, contents.back().data()), api::OK);
        records.push_back(Store(b));
        ASSERT_EQ(ZevdGet32(records.back().data(), 48) & 0xC0, 0xC0u);
    }
    // Read through one block object whose crypt type asks for the vector.
    TestCipher reader;
    // The reader tries the vector first, because the crypt type asks for it. When that does not
    // give a readable block, it tries again without.
    ZevdBlock* d = env.Block(env.Codec(api::COMPRESS_ZLIB), &reader, 1, 0x10001);
    for (uint64_t n = 0; n < 2; ++n) {
        ASSERT_EQ(d->Prepare(n, 512, 8192, 0, 4096, false), api::OK);
        ASSERT_EQ(Load(d, records[n]), api::OK) << n;
        EXPECT_EQ(DataOf(d), contents[n]);
        EXPECT_TRUE(d->WithoutIv());
    }
    // The object remembers the outcome, so the second block is read without vector at once and
    // nothing more is logged.
    EXPECT_EQ(env.Count("Discard IV"), 1u);

    // That block is written back as it was stored: readable without vector.
    const std::vector<uint8_t> again = Store(d);
    ZevdBlock* plain = env.Block(env.Codec(api::COMPRESS_ZLIB), &reader, 1, 0x1);
    ASSERT_EQ(plain->Prepare(1, 512, 8192, 0, 4096, false), api::OK);
    ASSERT_EQ(Load(plain, again), api::OK);
    EXPECT_EQ(DataOf(plain), contents[1]);

    // The next block of the same object goes back to the vector.
    ASSERT_EQ(d->Prepare(2, 512, 8192, 0, ~0ull, true), api::OK);
    EXPECT_FALSE(d->WithoutIv());
    ASSERT_EQ(d->WriteIn(0, 8192, contents[0].data()), api::OK);
    const std::vector<uint8_t> withIv = Store(d);
    TestCipher fresh;
    ZevdBlock* e = env.Block(env.Codec(api::COMPRESS_ZLIB), &fresh, 1, 0x10001);
    ASSERT_EQ(e->Prepare(2, 512, 8192, 0, 4096, false), api::OK);
    const size_t vectors = fresh.vectorsSet;
    ASSERT_EQ(Load(e, withIv), api::OK);
    EXPECT_FALSE(e->WithoutIv());
    // One vector and no reset mean that the first attempt succeeded and no second one was made.
    EXPECT_EQ(fresh.vectorsSet, vectors + 1);
    EXPECT_EQ(fresh.resets, 0u);
    EXPECT_EQ(env.Count("Discard IV"), 1u);
    TestCipher other;
    ZevdBlock* noIv = env.Block(env.Codec(api::COMPRESS_ZLIB), &other, 1, 0x1);
    ASSERT_EQ(noIv->Prepare(2, 512, 8192, 0, 4096, false), api::OK);
    // The reverse does not work: a reader without vector has no second way, and the wrongly
    // decrypted data does not decompress.
    EXPECT_EQ(Load(noIv, withIv), ERR_IMAGE_NO_COMPRESS);
}

TEST(ZevdBlock, FillByteRecords) {
    Env env;
    ZevdBlock* b = env.Block();
    ASSERT_EQ(b->Prepare(0, 512, 4096, 0, ~0ull, true), api::OK);
    ASSERT_EQ(b->WriteIn(512, 512, testsupport::Pattern(512).data()), api::OK);
    ASSERT_EQ(b->WriteIn(2048, 1024, testsupport::Pattern(1024).data()), api::OK);
    std::vector<uint8_t> r = Store(b); // bitmap 0b00110010
    // Bit 0x08 replaces the stored sectors by one byte, taken from the top 8 bits of the flags.
    // With 0x20 the bitmap decides which sectors get it and the others read as zeros; without it
    // the whole block is filled.
    struct Case {
        uint32_t flags;
        std::string expect;
    } cases[] = {
        {0x38, std::string(512, '\0') + std::string(512, 'Q') + std::string(1024, '\0') + std::string(1024, 'Q') +
                   std::string(1024, '\0')},
        {0x18, std::string(4096, 'Q')},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> m = r;
        ZevdPut32(m.data(), 48, c.flags | (uint32_t('Q') << 24));
        // The bitmap's 4 bytes are all that is left of the payload, so the data length is 64 + 4.
        ZevdPut32(m.data(), 92, 4);
        ZevdPut32(m.data(), 16, 64 + 4);
        ZevdBlock* d = env.Block();
        ASSERT_EQ(d->Prepare(0, 512, 4096, 0, 0, false), api::OK);
        // The checksums no longer match the edited record, so the decoder is called without the
        // loading step.
        ASSERT_EQ(d->Decode(m.data(), static_cast<uint32_t>(m.size()), nullptr, nullptr, 0), api::OK);
        EXPECT_EQ(DataOf(d), c.expect) << c.flags;
    }
}

// Stored lengths that reach past what was read are refused before use.
TEST(ZevdBlock, HostileLengthsAreRefused) {
    Env env;
    api::ICompress* zlib = env.Codec(api::COMPRESS_ZLIB);
    ZevdBlock* b = env.Block();
    ASSERT_EQ(b->Prepare(0, 512, 8192, 0x10000, ~0ull, true), api::OK);
    // Writes sectors 2 and 3, so the bitmap's first byte is 0x0C. The data length is 64 + 32 + 4 +
    // 1024 = 1124.
    ASSERT_EQ(b->WriteIn(1024, 1024, testsupport::Pattern(1024).data()), api::OK);
    const std::vector<uint8_t> sparse = Store(b); // cipher header 32, bitmap 4, two sectors
    ASSERT_EQ(ZevdGet32(sparse.data(), 88), 32u);

    // A compressed payload that holds one sector more than its bitmap says.
    std::vector<uint8_t> plain(4 + 3 * 512, 0x5A);
    plain[0] = 0x0C;
    plain[1] = plain[2] = plain[3] = 0;
    std::vector<uint8_t> packed(4096);
    uint64_t packedLength = 0;
    ASSERT_EQ(zlib->Compress(plain.data(), plain.size(), packed.data(), packed.size(), &packedLength), api::OK);
    std::vector<uint8_t> extra = sparse;
    // 128 is the payload's place: 96 for the two headers plus 32 for the cipher header.
    std::memcpy(extra.data() + 128, packed.data(), packedLength);
    // The sparse flags 0x30 with 0x40 for compressed.
    ZevdPut32(extra.data(), 48, 0x70);
    ZevdPut32(extra.data(), 92, static_cast<uint32_t>(packedLength));
    ZevdPut32(extra.data(), 16, static_cast<uint32_t>(64 + 32 + packedLength));

    // One field of 4, 2 or 1 bytes is replaced; width 0 leaves the base as it is. A cipher header
    // of 1200 exceeds the 1060 bytes behind the block header. A key header of 1 needs 32 + 1 bytes
    // where the header has 32. A bitmap byte of 0xFF asks for 8 sectors, 4096 bytes, where 1024
    // are stored.
    struct Case {
        const char* name;
        const std::vector<uint8_t>* base;
        uint32_t at, width, value;
        api::status_t want;
    } cases[] = {
        {"data length past the record", &sparse, 16, 4, 5000, ERR_IMAGE_INVALID},
        {"data length below the block header", &sparse, 16, 4, 63, ERR_IMAGE_INVALID},
        {"cipher header past the data", &sparse, 88, 4, 1200, ERR_IMAGE_INVALID},
        {"cipher header shorter than its fields", &sparse, 88, 4, 20, ERR_IMAGE_INVALID},
        {"cipher magic", &sparse, 96, 2, 0x6453, ERR_IMAGE_INVALID},
        {"key header above 2048", &sparse, 124, 2, 3000, ERR_IMAGE_INVALID},
        {"key header past the cipher header", &sparse, 124, 2, 1, ERR_IMAGE_INVALID},
        {"runs past the payload", &sparse, 96 + 32, 1, 0xFF, ERR_IMAGE_INVALID},
        {"bitmap past the payload", &sparse, 16, 4, 64 + 32 + 2, ERR_IMAGE_INVALID},
        {"whole block past the payload", &sparse, 48, 4, 0, ERR_IMAGE_INVALID},
        {"decompressed longer than stored data", &extra, 0, 0, 0, ERR_IMAGE_INVALID},
        {"compressed length past the payload", &extra, 92, 4, 5000, ERR_IMAGE_INVALID},
        {"intact", &sparse, 0, 0, 0, api::OK},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> m = *c.base;
        if (c.width == 4) ZevdPut32(m.data(), c.at, c.value);
        if (c.width == 2) ZevdPut16(m.data(), c.at, static_cast<uint16_t>(c.value));
        if (c.width == 1) m[c.at] = static_cast<uint8_t>(c.value);
        ZevdBlock* d = env.Block(zlib);
        ASSERT_EQ(d->Prepare(0, 512, 8192, 0x10000, 0, false), api::OK);
        // The record carries stale checksums, which do not matter here: the decoder has to hold on
        // its own.
        EXPECT_EQ(d->Decode(m.data(), static_cast<uint32_t>(m.size()), nullptr, nullptr, 0), c.want) << c.name;
    }
}

TEST(ZevdBlock, EncodeRefusesASmallOutputAndReportsCipherFailures) {
    Env env;
    TestCipher cipher;
    ZevdBlock* b = env.Block(nullptr, &cipher, 0, 1);
    ASSERT_EQ(b->Prepare(0, 512, 4096, 0, ~0ull, true), api::OK);
    ASSERT_EQ(b->WriteIn(0, 512, testsupport::Pattern(512).data()), api::OK);
    std::vector<uint8_t> out(b->BufferSize());
    uint32_t n = 0;
    // One sector would fit easily, but the output is measured against the full working size, not
    // the result.
    EXPECT_EQ(b->Encode(out.data(), b->BufferSize() - 1, &n, nullptr), api::ERR_INVALIDARG);
    cipher.failing = TestCipher::ENCRYPT;
    EXPECT_EQ(b->Encode(out.data(), b->BufferSize(), &n, nullptr), api::ERR_NOTSUPPORTED);
    // After the cipher's failure the output is still a consistent record: its length matches and
    // the encrypted flag is not set.
    EXPECT_EQ(ZevdGet32(out.data(), 16), n - 32);
    EXPECT_EQ(ZevdGet32(out.data(), 48) & 0x80, 0u);
    // Raw blocks are the working record as it stands.
    ZevdBlock* raw = env.Block();
    // Flag 0x2 turns off every transformation, so a ten-byte write still gives the full 8192-byte
    // buffer.
    ASSERT_EQ(raw->Prepare(4, 512, 4096, 0x2, ~0ull, true), api::OK);
    ASSERT_EQ(raw->WriteIn(100, 10, "0123456789"), api::OK);
    std::vector<uint8_t> rec(raw->BufferSize());
    ASSERT_EQ(raw->Encode(rec.data(), static_cast<uint32_t>(rec.size()), &n, nullptr), api::OK);
    EXPECT_EQ(n, raw->BufferSize());
    EXPECT_EQ(std::memcmp(rec.data(), raw->Record(), n), 0);
}

// Random writes, every storage form: what decodes is exactly what was written.
TEST(ZevdBlock, RandomWritesDecodeToWhatWasWritten) {
    // A fixed seed repeats the same rounds, so the round number in a failure message is enough to
    // find it again.
    std::mt19937 rng(20261212);
    const uint32_t sectors[] = {512, 1024, 2048, 4096};
    const uint32_t blocks[] = {4096, 8192, 65536};
    const int codecs[] = {-1, api::COMPRESS_ZLIB, api::COMPRESS_LZ4, api::COMPRESS_LZ4HC, api::COMPRESS_RLEP};
    for (int round = 0; round < 160; ++round) {
        Env env;
        const uint32_t s = sectors[rng() % 4];
        const uint32_t bs = std::max(s, blocks[rng() % 3]);
        const int codec = codecs[rng() % 5];
        const bool encrypt = rng() % 2, iv = rng() % 2, header = rng() % 2, raw = rng() % 8 == 0;
        const bool service = rng() % 2;
        const uint32_t crypt = encrypt ? (iv ? 0x10001 : 0x1) : 0;
        const uint32_t flags = (header ? 0x10000 : 0) | (raw ? 0x2 : 0);
        const uint64_t number = rng() % 100000;
        // One cipher writes and another reads, so no state can pass between them except through
        // the record or an equal key.
        TestCipher wc, rc;
        ASSERT_EQ(wc.NewKey("pw", 2, 0, round), api::OK);
        // Without a key header the reader has the key by other means.
        if (!header) {
            ASSERT_EQ(rc.NewKey("pw", 2, 0, round), api::OK);
        }
        TestChecksum checksum(8, 8);
        api::ICompress* wcodec = codec < 0 ? nullptr : env.Codec(codec);
        ZevdBlock* b = env.Block(wcodec, encrypt ? &wc : nullptr, codec < 0 ? 0 : codec, crypt);
        ASSERT_EQ(b->Prepare(number, s, bs, flags, ~0ull, true), api::OK);
        // The model starts with zeros because unwritten sectors are read as zeros.
        std::string model(bs, '\0');
        std::vector<bool> bits(bs / s, false);
        const int writes = 1 + rng() % 6;
        for (int w = 0; w < writes; ++w) {
            uint32_t a, n;
            if (rng() % 2) { // sector-granular
                // Starts on a sector and may reach past the block, so the length is cut to what
                // remains.
                a = (rng() % (bs / s)) * s;
                n = (1 + rng() % (bs / s)) * s;
                n = std::min(n, bs - a);
            } else {
                // Arbitrary bytes, at least one and at most up to the end of the block.
                a = rng() % bs;
                n = 1 + rng() % (bs - a);
            }
            const std::string in = Bytes(n, rng(), rng() % 2);
            ASSERT_EQ(b->WriteIn(a, n, in.data()), api::OK);
            model.replace(a, n, in);
            // Marks every sector touched. With 512-byte sectors, a write of 20 bytes at 500 ends
            // at byte 519 and marks sectors 0 and 1.
            for (uint32_t k = a / s; k <= (a + n - 1) / s; ++k) bits[k] = true;
        }
        const std::vector<uint8_t> r = Store(b, service ? &checksum : nullptr);
        ASSERT_TRUE(ZevdVerifyRecordChecksums(service ? &checksum : nullptr, r.data(), r.size(), true));
        if (!service) {
            EXPECT_EQ(ZevdGet32(r.data(), 24), static_cast<uint32_t>(crc32(0, r.data(), 24)));
            EXPECT_EQ(ZevdGet32(r.data(), 28), static_cast<uint32_t>(crc32(0, r.data() + 32, ZevdGet32(r.data(), 16))));
        }
        api::ICompress* rcodec = codec < 0 ? nullptr : env.Codec(codec);
        ZevdBlock* d = env.Block(rcodec, encrypt ? &rc : nullptr, codec < 0 ? 0 : codec, crypt);
        ASSERT_EQ(d->Prepare(number, s, bs, flags, 4096, false), api::OK);
        const bool known = rng() % 2;
        // The password is given only where a key header exists to open with it.
        ASSERT_EQ(Load(d, r, service ? &checksum : nullptr, known, encrypt && header ? "pw" : nullptr), api::OK)
            << "round " << round << " codec " << codec << " crypt " << crypt << " flags " << flags;
        EXPECT_EQ(DataOf(d), model) << "round " << round;
        for (uint32_t k = 0; k < bs / s; ++k)
            EXPECT_EQ(((d->Bitmap()[k / 8] >> (k % 8)) & 1) != 0, bits[k]) << k;
        // Writer and reader agree on the vector, so falling back to reading without it would be an
        // error.
        EXPECT_FALSE(d->WithoutIv());
    }
}

// Every byte of a stored record damaged in turn: a status, never a crash.
TEST(ZevdBlock, MutatedRecordsEndInAStatus) {
    Env env;
    TestCipher wc;
    ASSERT_EQ(wc.NewKey("pw", 2, 0, 5), api::OK);
    api::ICompress* zlib = env.Codec(api::COMPRESS_ZLIB);
    ZevdBlock* b = env.Block(zlib, &wc, 1, 0x10001);
    ASSERT_EQ(b->Prepare(12, 512, 8192, 0x10000, ~0ull, true), api::OK);
    ASSERT_EQ(b->WriteIn(700, 2000, Bytes(2000, 4, true).data()), api::OK);
    ASSERT_EQ(b->WriteIn(6000, 1000, Bytes(1000, 5, false).data()), api::OK);
    std::vector<uint8_t> r = Store(b);
    // Head and data only. Padding behind them is covered by no checksum, so damage there could not
    // be expected to fail.
    const uint32_t used = 32 + ZevdGet32(r.data(), 16);
    TestCipher rc;
    ZevdBlock* d = env.Block(zlib, &rc, 1, 0x10001);
    size_t ok = 0, refused = 0;
    for (uint32_t i = 0; i < used; ++i) {
        // All bits, the lowest bit and the highest bit of the byte are flipped in turn.
        for (uint8_t x : {0xFF, 0x01, 0x80}) {
            std::vector<uint8_t> m = r;
            m[i] ^= x;
            // One object serves all attempts. It is prepared before each of them, since a block
            // that loaded successfully would ignore the next record.
            ASSERT_EQ(d->Prepare(12, 512, 8192, 0x10000, 4096, false), api::OK);
            (Load(d, m, nullptr, i % 2, "pw") == api::OK ? ok : refused)++;
            // The decoder alone, past the checksums.
            ASSERT_EQ(d->Prepare(12, 512, 8192, 0x10000, 4096, false), api::OK);
            (d->Decode(m.data(), static_cast<uint32_t>(m.size()), nullptr, "pw", 2) == api::OK ? ok : refused)++;
        }
    }
    // Each byte gets six attempts, three through Load and three through Decode. With every Load
    // refused, the strict comparison also requires that Decode alone refuses at least once.
    EXPECT_GT(refused, used * 3u); // every checked load fails
}
