// Flat extents, allocation tables and file streams over real files.
#include <gtest/gtest.h>
#include "diraduru/imbase.h"
#include "im_support.h"

using namespace diraduru;
using namespace imtest;

namespace {

// Opens a host file with given content as an image file for one test. Members are destroyed in
// reverse order after the destructor's body, so the image file is closed while the job and the
// temporary directory still exist. The path is built from dir, so dir has to be declared before
// it.
struct Fixture {
    Job job;
    TempDir dir;
    std::string path = dir / "f.img";
    IMultiPartFile* file = nullptr;
    explicit Fixture(const std::string& content = "") {
        WriteHost(path, content);
        // The ASSERT macros return from the function and cannot be used in a constructor, so a
        // failed open only records a failure. The pointer then stays null and the destructor skips
        // the close.
        EXPECT_EQ(OpenImageFile(&job.mm, job.log(), job.io, path.c_str(), IM_MODE_READ_WRITE, &file), api::OK);
    }
    ~Fixture() {
        if (file) {
            EXPECT_EQ(file->Close(), api::OK);
        }
    }
};

} // namespace

TEST(ImExtentFlat, ZeroFlagReadWriteAndModes) {
    Fixture f(std::string(2048, 'x'));
    auto* e = ImBase::Make<ImExtentFlat>(&f.job.mm, f.job.log(), nullptr);
    ASSERT_NE(e, nullptr);
    // The extent starts at file byte 1024 and is 1000 bytes long. With the last argument true,
    // bytes 1024 to 1535 become zeros and the 'x' bytes on both sides stay.
    ASSERT_EQ(e->Init(f.file, 1024, 1000, 512, true), api::OK);
    std::string want(2048, 'x');
    want.replace(1024, 512, std::string(512, '\0'));
    EXPECT_EQ(ReadHost(f.path), want);
    uint64_t left = 0;
    // 1000 bytes hold one whole 512-byte sector, and the 488 bytes left over come back through the
    // pointer.
    EXPECT_EQ(e->GetSectorCount(&left), 1u);
    EXPECT_EQ(left, 488u);
    EXPECT_EQ(e->GetBlockSectors(), 0u);
    EXPECT_EQ(e->GetFile(), f.file);
    uint32_t k = 0;
    uint8_t a = 0;
    EXPECT_EQ(e->GetAllocation(0, 0, &k, &a), api::ERR_UNSUPPORTED);

    uint64_t done = 0;
    // The record mode alone succeeds without changing the file. The same call with IM_WRITE_ALL
    // below does store the bytes.
    EXPECT_EQ(e->WriteBytes(10, "abc", 3, IM_WRITE_RECORD, &done, 0), api::OK);
    EXPECT_EQ(ReadHost(f.path), want);
    EXPECT_EQ(e->WriteBytes(10, "abc", 3, IM_WRITE_ALL, &done, 0), api::OK);
    EXPECT_EQ(done, 3u);
    char back[3];
    ASSERT_EQ(e->ReadBytes(10, back, 3, &done, 0), api::OK);
    EXPECT_EQ(std::string(back, 3), "abc");
    // Offsets are relative to the extent, so its byte 10 is file byte 1024 + 10 = 1034.
    EXPECT_EQ(ReadHost(f.path).substr(1034, 3), "abc");
    EXPECT_EQ(e->ReadBytes(0, nullptr, 3, &done, 0), api::ERR_INVALIDARG);
    // A null buffer is accepted only together with the prefetch flag.
    EXPECT_EQ(e->ReadBytes(0, nullptr, 3, &done, api::FILE_FLAG_PREFETCH), api::OK);
    EXPECT_EQ(e->WriteBytes(0, nullptr, 3, IM_WRITE_ALL, &done, 0), api::ERR_INVALIDARG);
    EXPECT_EQ(e->Close(false), api::OK);

    auto* bad = ImBase::Make<ImExtentFlat>(&f.job.mm, f.job.log(), nullptr);
    EXPECT_EQ(bad->Init(nullptr, 0, 1, 512, false), api::ERR_INVALIDARG);
    EXPECT_EQ(bad->Init(f.file, 0, 1, 0, false), api::ERR_INVALIDARG);
    // An extent whose Init failed must still close with OK.
    EXPECT_EQ(bad->Close(false), api::OK);
}

TEST(ImAllocTable, WindowStartsAtTheEntryAsked) {
    std::string content(64, '\0');
    // Each entry holds its own index, so a value read back tells which entry it came from.
    for (uint32_t i = 0; i < 5000; ++i) content.append(reinterpret_cast<const char*>(&i), 4);
    Fixture f(content);
    auto* t = ImBase::Make<ImDWORDAllocTable>(&f.job.mm, f.job.log());
    ASSERT_EQ(t->Init32(f.file, 64, 5000), api::OK);
    EXPECT_EQ(t->GetEntryCount(), 5000u);
    EXPECT_EQ(t->WindowEntries(), 0u);
    uint32_t v = 0;
    // Nothing is loaded until the first lookup. The window then begins at the entry asked for and
    // is cut at the table's end: 5000 - 4997 leaves 3 entries.
    ASSERT_EQ(t->GetEntry(4997, &v), api::OK);
    EXPECT_EQ(v, 4997u);
    EXPECT_EQ(t->WindowFirst(), 4997u);
    EXPECT_EQ(t->WindowEntries(), 3u);
    ASSERT_EQ(t->GetEntry(4999, &v), api::OK);
    EXPECT_EQ(t->WindowFirst(), 4997u);
    // Entry 7 lies before the window, so a new one is loaded from 7. Enough entries follow to fill
    // it, and it covers 7 to 2054.
    ASSERT_EQ(t->GetEntry(7, &v), api::OK);
    EXPECT_EQ(v, 7u);
    EXPECT_EQ(t->WindowFirst(), 7u);
    EXPECT_EQ(t->WindowEntries(), 2048u);
    EXPECT_EQ(t->GetEntry(5000, &v), api::ERR_INVALIDARG);

    // Writes go to the file at once and refresh the window.
    const uint32_t nv = 0xABCD;
    ASSERT_EQ(t->SetEntry(8, &nv), api::OK);
    ASSERT_EQ(t->GetEntry(8, &v), api::OK);
    EXPECT_EQ(v, nv);
    uint32_t onDisk = 0;
    std::memcpy(&onDisk, ReadHost(f.path).data() + 64 + 8 * 4, 4);
    EXPECT_EQ(onDisk, nv);
    EXPECT_EQ(t->SetEntry(5000, &nv), api::ERR_INVALIDARG);
    // The base moves on by one 4-byte entry, so index 0 now finds the old entry 1. The window has
    // to be dropped because its values were read from the old base.
    t->SetBaseOffset(68);
    EXPECT_EQ(t->WindowEntries(), 0u);
    ASSERT_EQ(t->GetEntry(0, &v), api::OK);
    EXPECT_EQ(v, 1u);
    t->Destroy();

    auto* bad = ImBase::Make<ImAllocTable>(&f.job.mm, f.job.log());
    EXPECT_EQ(bad->Init(f.file, 16, 0, 10, 4), api::ERR_INVALIDARG);
    EXPECT_EQ(bad->Init(f.file, 16, 4, 10, 0), api::ERR_INVALIDARG);
    EXPECT_EQ(bad->Init(nullptr, 16, 4, 10, 4), api::ERR_INVALIDARG);
    // Ten entries of 4 bytes need 40 bytes, but the offset is only 9 below 2^64, so the end of the
    // table would wrap.
    EXPECT_EQ(bad->Init(f.file, ~0ull - 8, 4, 10, 4), api::ERR_INVALIDARG);
    // 8 times 2^62 is 2^65, which would wrap to 0 in 64 bits and pass for an empty table.
    EXPECT_EQ(bad->Init(f.file, 0, 8, 1ull << 62, 4), api::ERR_INVALIDARG);
    // Entries past the file: the failed load leaves the window empty.
    ASSERT_EQ(bad->Init(f.file, 1ull << 30, 4, 10, 4), api::OK);
    EXPECT_NE(bad->GetEntry(0, &v), api::OK);
    EXPECT_EQ(bad->WindowEntries(), 0u);
    bad->Destroy();
}

TEST(ImFileStream, RangeAndChunks) {
    const std::string content = Pattern(2048);
    Fixture f(content);
    auto* s = ImBase::Make<ImFileStream>(&f.job.mm, f.job.log());
    // The size of 100 gives a range of 512 bytes here, from 512 to 1024, while the size of 300
    // below is kept as it is.
    ASSERT_EQ(s->Init(f.file, 512, 100, 260), api::OK);
    EXPECT_EQ(s->End(), 1024u);
    EXPECT_EQ(s->Chunk(), 260u);
    std::string got(600, '\0');
    // A read past the end still delivers the 512 bytes that exist before it reports the end.
    EXPECT_EQ(s->Read(got.data(), 600), ERR_IMAGE_END);
    EXPECT_EQ(got.substr(0, 512), content.substr(512, 512));
    // The same stream can be set up again. The chunk of 1024 is cut to the 300 bytes of the range.
    ASSERT_EQ(s->Init(f.file, 0, 300, 1024), api::OK);
    EXPECT_EQ(s->Chunk(), 300u);
    std::string all(300, '\0');
    EXPECT_EQ(s->Read(all.data(), 300), api::OK);
    EXPECT_EQ(all, content.substr(0, 300));
    char one;
    EXPECT_EQ(s->Read(&one, 1), ERR_IMAGE_END);
    EXPECT_EQ(s->Read(nullptr, 1), api::ERR_INVALIDARG);
    s->Destroy();

    // A writer ends with one Flush, which does not move the position.
    auto* w = ImBase::Make<ImFileStream>(&f.job.mm, f.job.log());
    // The range is bytes 100 to 799. Neither write is a multiple of the 256-byte chunk, and 700 is
    // 2 * 256 + 188, so the data ends within a chunk.
    ASSERT_EQ(w->Init(f.file, 100, 700, 256), api::OK);
    const std::string text = Pattern(700, 5);
    ASSERT_EQ(w->Write(text.data(), 300), api::OK);
    ASSERT_EQ(w->Write(text.data() + 300, 400), api::OK);
    const uint64_t pos = w->Position();
    ASSERT_EQ(w->Flush(), api::OK);
    EXPECT_EQ(w->Position(), pos);
    EXPECT_EQ(ReadHost(f.path).substr(100, 700), text);
    EXPECT_EQ(ReadHost(f.path).substr(0, 100), content.substr(0, 100));
    EXPECT_EQ(w->Write("x", 1), ERR_IMAGE_END);
    w->Destroy();
    auto* bad = ImBase::Make<ImFileStream>(&f.job.mm, f.job.log());
    EXPECT_EQ(bad->Init(nullptr, 0, 1, 1), api::ERR_INVALIDARG);
    EXPECT_EQ(bad->Init(f.file, 0, 1, 0), api::ERR_INVALIDARG);
    // After a failed Init a write is refused as a bad argument, not as the end of the image.
    EXPECT_EQ(bad->Write("x", 1), api::ERR_INVALIDARG);
    bad->Destroy();
}
