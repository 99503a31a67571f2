/*
 * Tests a file that keeps fixed-size blocks in memory over a POSIX file, and the block encryption
 * it can apply on the way. Buffered stacks the cache file on a Spy on the POSIX file, and the
 * Spy's record shows which transfers reach the lower file and in what order. The tests compare
 * three views: what the buffered file reads back, what the Spy saw, and what the host file holds
 * before and after a flush or close. The encryption tests recompute the vectors and the keystream
 * on their own and compare them with the results.
 */
#include "fileio_support.h"

namespace {

using fiotest::CipherInstalled;
using fiotest::HostSize;
using fiotest::Job;
using fiotest::Pattern;
using fiotest::ReadHost;
using fiotest::StreamCipher;
using fiotest::TempDir;
using fiotest::WriteHost;

// Passes everything to a real file and notes the transfers and size changes
// that reach it: "R offset length", "W offset length", "S size".
class Spy final : public core::IFileEx {
public:
    // The ops vector is borrowed and must outlive the Spy.
    Spy(core::IFileEx* inner, std::vector<std::string>* ops) : m_inner(inner), m_ops(ops) {}
    api::status_t Close() override {
        const api::status_t st = m_inner->Close();
        // Close ends the Spy's life, so it must be created with new and not be touched afterwards.
        // The status is kept in a local because the members go with the object.
        delete this;
        return st;
    }
    api::status_t GetSize(uint64_t* s) override { return m_inner->GetSize(s); }
    api::status_t SetSize(const uint64_t* s) override {
        m_ops->push_back("S " + std::to_string(*s));
        return m_inner->SetSize(s);
    }
    // Read and Write go through the Ex forms, so a transfer is recorded in one place and once
    // only.
    api::status_t Read(const uint64_t* o, void* b, uint64_t n) override { return ReadEx(o, b, n, nullptr, 0); }
    api::status_t ReadEx(const uint64_t* o, void* b, uint64_t n, uint64_t* d, uint32_t f) override {
        m_ops->push_back("R " + std::to_string(*o) + " " + std::to_string(n));
        return m_inner->ReadEx(o, b, n, d, f);
    }
    api::status_t Prefetch(const uint64_t* o, uint64_t n, uint32_t f) override { return m_inner->Prefetch(o, n, f); }
    api::status_t Write(const uint64_t* o, const void* b, uint64_t n) override {
        return WriteEx(o, b, n, nullptr, 0);
    }
    api::status_t WriteEx(const uint64_t* o, const void* b, uint64_t n, uint64_t* d, uint32_t f) override {
        m_ops->push_back("W " + std::to_string(*o) + " " + std::to_string(n));
        return m_inner->WriteEx(o, b, n, d, f);
    }
    // Passed on without a record, as are Prefetch and Flush, so an ops list says nothing about
    // them.
    api::status_t Zero(const uint64_t* o, uint64_t n) override { return m_inner->Zero(o, n); }
    api::status_t Flush() override { return m_inner->Flush(); }
    api::status_t GetTimes(uint64_t* c, uint64_t* m, uint64_t* a) override { return m_inner->GetTimes(c, m, a); }
    api::status_t GetInfo(api::FileInformation* i) override { return m_inner->GetInfo(i); }
    api::status_t Open(uint32_t d, uint32_t f) override { return m_inner->Open(d, f); }
    api::status_t Delete() override { return m_inner->Delete(); }
    const char* GetPath() override { return m_inner->GetPath(); }

private:
    core::IFileEx* m_inner;
    std::vector<std::string>* m_ops;
};

// A buffered file of count buffers of size bytes over a spied POSIX file.
struct Buffered {
    // Uses EXPECT throughout, since the ASSERT macros return from the function and cannot be used
    // in a constructor.
    Buffered(Job& job, const std::string& path, int32_t count, int32_t size, uint32_t flags = api::FILE_OPEN_RW,
             core::IEncrypt* enc = nullptr) {
        core::IFileEx* posix = nullptr;
        EXPECT_EQ(core::CreatePosixFile(job.reg, path.c_str(), &posix), api::OK);
        EXPECT_EQ(core::CreateCacheFile(job.reg, new Spy(posix, &ops), enc, count, size, &file), api::OK);
        EXPECT_EQ(file->Open(core::FILE_DISP_EXISTING, flags), api::OK);
        // Drops whatever opening the file transferred, so a test sees only its own operations.
        ops.clear();
    }
    api::status_t Write(uint64_t off, const std::string& data) { return file->Write(&off, data.data(), data.size()); }
    std::string Read(uint64_t off, size_t n) {
        std::string s(n, '\0');
        EXPECT_EQ(file->Read(&off, s.data(), n), api::OK);
        return s;
    }
    api::status_t SetSize(uint64_t n) { return file->SetSize(&n); }
    // The Spy holds this vector's address, so a Buffered must stay in place while its file is
    // open.
    std::vector<std::string> ops;
    // There is no destructor to close it; each test calls Close itself, which also triggers the
    // last write-back.
    core::IFileEx* file = nullptr;
};

using Ops = std::vector<std::string>;

TEST(CacheFile, WritesNeverExtendTheFileSetSizeDoes) {
    TempDir dir;
    const std::string path = dir / "f";
    WriteHost(path, Pattern(1000));
    Job job(false);
    Buffered b(job, path, 2, 512);
    // 900 + 110 = 1010 passes the end at 1000, so the whole write is refused, not shortened.
    EXPECT_EQ(b.Write(900, Pattern(110)), api::ERR_INVALIDARG);
    ASSERT_EQ(b.SetSize(1500), api::OK);
    uint64_t size = 0;
    EXPECT_EQ(b.file->GetSize(&size), api::OK);
    EXPECT_EQ(size, 1500u);
    const std::string tail = Pattern(600, 7);
    // 900 + 600 ends exactly at the new size. The range touches blocks 1 (512 to 1023) and 2 (from
    // 1024), which fit the two buffers, so nothing has to be written back yet.
    ASSERT_EQ(b.Write(900, tail), api::OK);
    EXPECT_EQ(HostSize(path), 1000u) << "the inner file grows only at a write-back";
    // Offset 1400 lies 500 bytes into the tail, and these bytes exist only in a buffer so far.
    EXPECT_EQ(b.Read(1400, 100), tail.substr(500));
    EXPECT_EQ(b.file->Flush(), api::OK);
    EXPECT_EQ(HostSize(path), 1500u);
    EXPECT_EQ(b.file->Close(), api::OK);
    std::string expect = Pattern(1000).substr(0, 900) + tail;
    EXPECT_EQ(ReadHost(path), expect);
}

TEST(CacheFile, OnlyDirtyVictimsAreWrittenBackAndWholeBlocksAreNotRead) {
    TempDir dir;
    const std::string path = dir / "f";
    WriteHost(path, Pattern(2048));
    Job job(false);
    // With a single buffer, touching another block evicts the one held, which makes the order of
    // transfers predictable.
    Buffered b(job, path, 1, 512);
    (void)b.Read(0, 10);
    (void)b.Read(512, 10);
    EXPECT_EQ(b.ops, (Ops{"R 0 512", "R 512 512"})) << "a clean victim is not written";
    b.ops.clear();
    // Block 1 is still in the buffer from the read before, so this causes no read. One changed
    // byte marks the whole block, and eviction writes all 512 bytes.
    ASSERT_EQ(b.Write(520, "x"), api::OK);
    (void)b.Read(0, 10);
    EXPECT_EQ(b.ops, (Ops{"W 512 512", "R 0 512"})) << "a dirty victim goes first";
    b.ops.clear();
    // The buffer holds block 0, which is unchanged, so it is dropped without a write; the new data
    // covers block 2 fully, so its old content is not needed.
    ASSERT_EQ(b.Write(1024, Pattern(512, 3)), api::OK);
    EXPECT_EQ(b.ops, Ops{}) << "a whole-block write reads nothing";
    EXPECT_EQ(b.file->Close(), api::OK);
    // Close writes the last changed block. No "S" is recorded, as the size never changed.
    EXPECT_EQ(b.ops, (Ops{"W 1024 512"}));
    std::string expect = Pattern(2048);
    expect[520] = 'x';
    expect.replace(1024, 512, Pattern(512, 3));
    EXPECT_EQ(ReadHost(path), expect);
}

TEST(CacheFile, ShrinkingDropsChangesAndGrowingShowsZeros) {
    TempDir dir;
    const std::string path = dir / "f";
    const std::string orig = Pattern(2048);
    WriteHost(path, orig);
    Job job(false);
    Buffered b(job, path, 4, 512);
    // Lands in block 3 (1536 to 2047), beyond the later cut; the next write lands in block 0,
    // before it. Four buffers hold both without eviction.
    ASSERT_EQ(b.Write(1600, "changed"), api::OK);
    ASSERT_EQ(b.Write(100, "kept"), api::OK);
    // 1100 falls inside block 2 (1024 to 1535), so that block is cut in the middle while block 3
    // goes entirely.
    ASSERT_EQ(b.SetSize(1100), api::OK);
    EXPECT_EQ(HostSize(path), 2048u) << "the inner file keeps its length until a flush";
    // Growing again: the cut-off bytes read as zeros, in a buffer and on disk.
    ASSERT_EQ(b.SetSize(2048), api::OK);
    // Bytes 1000 to 1099 survive the cut, and the other 2048 - 1100 = 948 must be zero even though
    // the host file still holds its old data there.
    EXPECT_EQ(b.Read(1000, 1048), orig.substr(1000, 100) + std::string(948, '\0'));
    EXPECT_EQ(b.file->Flush(), api::OK);
    EXPECT_EQ(b.file->Close(), api::OK);
    // The same result must reach the disk: "changed" is lost, and old bytes past 1100 do not come
    // back.
    std::string expect = orig.substr(0, 1100) + std::string(948, '\0');
    expect.replace(100, 4, "kept");
    EXPECT_EQ(ReadHost(path), expect);
}

TEST(CacheFile, ReadOnlyRefusesWritesAndSizes) {
    TempDir dir;
    const std::string path = dir / "f";
    WriteHost(path, "read me");
    Job job(false);
    Buffered b(job, path, 1, 512, api::FILE_OPEN_RO);
    EXPECT_EQ(b.Write(0, "x"), api::ERR_WRITEPROTECTED);
    EXPECT_TRUE(job.HasLine("Cannot write bytes: write protect."));
    EXPECT_EQ(b.SetSize(1), api::ERR_WRITEPROTECTED);
    EXPECT_TRUE(job.HasLine("Cannot set file size: write protect."));
    EXPECT_EQ(b.Read(0, 7), "read me");
    uint64_t off = 0;
    // The buffered file has no Zero or GetInfo at all, so the answer is not the write-protect
    // error.
    EXPECT_EQ(b.file->Zero(&off, 1), api::ERR_NOTSUPPORTED);
    api::FileInformation info{};
    EXPECT_EQ(b.file->GetInfo(&info), api::ERR_NOTSUPPORTED);
    // A second Open of an open file is refused and leaves it usable, as the Close below shows.
    EXPECT_EQ(b.file->Open(core::FILE_DISP_EXISTING, api::FILE_OPEN_RO), api::ERR_FILE_FAILED);
    EXPECT_EQ(b.file->Close(), api::OK);
    EXPECT_EQ(ReadHost(path), "read me");
}

TEST(Encrypt, VectorTweakFollowsTheBlockNumber) {
    CipherInstalled cipher;
    Job job(false);
    const uint8_t key[16] = {1, 2, 3};
    const uint8_t iv[8] = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80};
    core::IEncrypt* enc = nullptr;
    ASSERT_EQ(core::CreateEncrypt(&job.cap.log, &job.mm, core::CIPHER_AES128, key, 16, iv, 8, &enc), api::OK);
    uint8_t data[4] = {};
    // Byte i of the vector is XORed with the low 8 bits of the block number shifted right by i.
    // For 0x102 a shift of 0 leaves 0x02, a shift of 1 gives 0x81 and a shift of 7 gives 0x02.
    struct Case {
        uint64_t block;
        std::vector<uint8_t> xors;
    } cases[] = {
        {0, {0, 0, 0, 0, 0, 0, 0, 0}},
        {1, {1, 0, 0, 0, 0, 0, 0, 0}},
        {0x102, {0x02, 0x81, 0x40, 0x20, 0x10, 0x08, 0x04, 0x02}},
        {0, {0, 0, 0, 0, 0, 0, 0, 0}}, // the template is restored
    };
    for (const Case& c : cases) {
        // The data is a dummy of four bytes; the check is on the vector that the installed cipher
        // was last given.
        ASSERT_EQ(enc->Transform(c.block, data, sizeof(data)), api::OK);
        std::vector<uint8_t> want(8);
        for (int i = 0; i < 8; ++i) want[i] = iv[i] ^ c.xors[i];
        EXPECT_EQ(StreamCipher::vectors.back(), want) << "block " << c.block;
    }
    enc->Release();
}

TEST(Encrypt, CreationRefusals) {
    Job job(false);
    const uint8_t key[4] = {9, 9, 9, 9};
    core::IEncrypt* enc = nullptr;
    // Must run before CipherInstalled is constructed below. The same type is accepted in other
    // tests, so the refusal comes from the missing maker.
    EXPECT_EQ(core::CreateEncrypt(&job.cap.log, &job.mm, 2, key, 4, nullptr, 0, &enc), api::ERR_NOTSUPPORTED)
        << "no cipher maker installed";
    CipherInstalled cipher;
    // A missing manager or out-pointer is an invalid argument, a missing key is a failure of its
    // own kind, and types 0 and 5 are outside the supported range. No case creates an object, so
    // nothing is released.
    struct Case {
        api::IMemoryManager* mm;
        uint32_t type;
        const uint8_t* key;
        bool out;
        api::status_t want;
    } cases[] = {
        {nullptr, 2, key, true, api::ERR_INVALIDARG},
        {&job.mm, 2, key, false, api::ERR_INVALIDARG},
        {&job.mm, 2, nullptr, true, api::ERR_FILE_FAILED},
        {&job.mm, 0, key, true, api::ERR_NOTSUPPORTED},
        {&job.mm, 5, key, true, api::ERR_NOTSUPPORTED},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(core::CreateEncrypt(&job.cap.log, c.mm, c.type, c.key, 4, nullptr, 0, c.out ? &enc : nullptr),
                  c.want)
            << c.type;
    }
    // A short key is padded with zeros; the vector is optional.
    ASSERT_EQ(core::CreateEncrypt(&job.cap.log, &job.mm, 1, key, 4, nullptr, 0, &enc), api::OK);
    enc->Release();
}

TEST(CacheFile, EncryptedBlocksOnDiskMatchTheCipherAndReadBack) {
    CipherInstalled cipher;
    TempDir dir;
    const std::string path = dir / "enc";
    // Buffered opens with the "existing" disposition, so an empty file has to be there first.
    WriteHost(path, "");
    const uint8_t key[16] = {0xA5, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    const uint8_t iv[8] = {7, 6, 5, 4, 3, 2, 1, 0};
    const std::string plain = Pattern(3000, 11);
    Job job(false);
    {
        core::IEncrypt* enc = nullptr;
        ASSERT_EQ(core::CreateEncrypt(&job.cap.log, &job.mm, 2, key, 16, iv, 8, &enc), api::OK);
        // 3000 bytes make three blocks, one more than the buffers, so at least one is encrypted
        // and written during Write and the rest by Close at the latest. The test does not release
        // enc after passing it on.
        Buffered b(job, path, 2, 1024, api::FILE_OPEN_RW, enc);
        // The size comes first because a buffered write never extends the file.
        ASSERT_EQ(b.SetSize(plain.size()), api::OK);
        ASSERT_EQ(b.Write(0, plain), api::OK);
        EXPECT_EQ(b.file->Close(), api::OK);
    }
    // Each 1024-byte block on disk is the keystream of its tweaked vector.
    const std::string disk = ReadHost(path);
    // Not a multiple of 1024, yet the disk size is equal: the short last block is encrypted
    // without padding.
    ASSERT_EQ(disk.size(), plain.size());
    EXPECT_NE(disk, plain);
    std::string decoded = disk;
    for (uint64_t blk = 0; blk * 1024 < decoded.size(); ++blk) {
        uint8_t v[8];
        // The rule checked in the vector test above: for block 2, byte 0 is XORed with 2, byte 1
        // with 1 and the rest with 0.
        for (int i = 0; i < 8; ++i) v[i] = iv[i] ^ static_cast<uint8_t>(blk >> i);
        // The last block has 3000 - 2048 = 952 bytes.
        const size_t n = std::min<size_t>(1024, decoded.size() - blk * 1024);
        StreamCipher::Apply(key, v, reinterpret_cast<uint8_t*>(decoded.data()) + blk * 1024, n);
    }
    EXPECT_EQ(decoded, plain);
    {
        core::IEncrypt* enc = nullptr;
        ASSERT_EQ(core::CreateEncrypt(&job.cap.log, &job.mm, 2, key, 16, iv, 8, &enc), api::OK);
        // A new cipher object and file are used, so the plain text can come only from decrypting
        // the disk. One buffer for three blocks also forces evictions during the read.
        Buffered b(job, path, 1, 1024, api::FILE_OPEN_RO, enc);
        EXPECT_EQ(b.Read(0, plain.size()), plain);
        EXPECT_EQ(b.file->Close(), api::OK);
    }
}

} // namespace
