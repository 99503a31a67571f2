// Files of an mkntfs volume rewritten through our attribute and file-record
// code (grown out of the record, shrunk back into it, recreated compressed and
// sparse) read back equal through ntfs-3g's ntfscat and sleuthkit's icat, and
// ntfsfix finds the volume consistent.
#include <gtest/gtest.h>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>
#include "capture_log.h"
#include "core/memmgr.h"
#include "fslib/ntfsattr.h"
#include "fslib/ntfsfile.h"
#include "fslib/spbitmap.h"
#include "ntfs_test_util.h"

namespace {

using namespace VORN;
using ntfstest::Bytes;
using testsupport::Quote;
using testsupport::RunCommand;

// Lines are added until there are at least n bytes, and the resize then cuts the last one, usually
// in mid-row. The row numbers run 0, 13, 26 and on to 975, then wrap to 11, so the text compresses
// well but is not constant. Nothing here is random: a shorter text is a prefix of a longer one.
Bytes Text(size_t n) {
    Bytes text;
    for (int i = 0; text.size() < n; ++i) {
        const std::string line = "row " + std::to_string(i * 13 % 977) + " of the rewritten file\n";
        text.insert(text.end(), line.begin(), line.end());
    }
    text.resize(n);
    return text;
}

class NtfsImageWrite : public ::testing::Test {
protected:
    // The host tools fill the image file first, and only then is it opened in memory. From that
    // point the tests change the memory copy, and the outside readers see nothing of it until
    // Store() has run. A missing tool skips the test from here, before its body starts.
    void SetUp() override {
        for (const char* tool : {"mkntfs", "ntfscp", "ntfscat", "ntfsfix", "ntfsls", "icat"})
            if (!testsupport::HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
        path = dir / "vol.img";
        ASSERT_TRUE(testsupport::MakeImage(path, 32u << 20));
        ASSERT_EQ(RunCommand("mkntfs -F -f -q -c 4096 " + Quote(path)), 0);
        // One byte stays resident, while 300000 bytes need 74 clusters of 4096 (73 hold only
        // 299008). The empty file is copied in twice, to give comp and sparse a record whose $DATA
        // the tests replace.
        const std::string small = dir / "small", big = dir / "big", empty = dir / "empty";
        // The stream is a temporary, so the file is closed and flushed at the end of the
        // statement, before ntfscp reads it.
        std::ofstream(small) << "z";
        std::mt19937 rng(3);
        std::string noise(300000, '\0');
        for (char& c : noise) c = char(rng());
        std::ofstream(big) << noise;
        std::ofstream(empty).close();
        for (const auto& [from, to] : {std::pair{small, "/small"}, {big, "/big"}, {empty, "/comp"}, {empty, "/sparse"}})
            ASSERT_EQ(RunCommand("ntfscp -q " + Quote(path) + " " + Quote(from) + " " + to), 0) << to;
        ASSERT_EQ(ntfstest::OpenImageInMemory(path, dev, vol), api::OK);
        image = std::make_unique<ntfstest::ImageClusters>(&mm, &vol);
        ASSERT_EQ(image->Load(), api::OK);
        clusters = image->Bits();
        std::string listing;
        ASSERT_EQ(RunCommand("ntfsls -i " + Quote(path), &listing), 0);
        for (const char* name : {"small", "big", "comp", "sparse"}) {
            // The name is searched together with its line end. The search back for the previous
            // line end starts at - 2, before the blank that separates number and name. For a line
            // "64 small" stoul then reads 64 and stops at the blank; the first line has no line
            // end before it and starts at 0.
            const size_t at = listing.find(std::string(name) + "\n");
            ASSERT_NE(at, std::string::npos) << name;
            const size_t start = listing.rfind('\n', at - 2);
            numbers[name] = uint32_t(std::stoul(listing.substr(start == std::string::npos ? 0 : start + 1)));
        }
    }
    void TearDown() override {
        // The records were built with pointers to mm and vol, so they are dropped while both still
        // exist, and before the cluster bitmap goes.
        files.clear();
        image.reset();
    }
    // Writes the bitmap back into $Bitmap and the image out to its file.
    void Store() {
        // The bitmap has to be in the memory image before that image is saved, or the file would
        // carry the old $Bitmap. A failure here leaves only this helper; the calling test goes on.
        ASSERT_EQ(image->Store(), api::OK);
        ntfstest::SaveImage(path, *dev);
        if (getenv("KEEP_IMG")) RunCommand("cp " + Quote(path) + " /tmp/keep.img");
    }
    // icat finds a file by its MFT record number and ntfscat by its path, so the two readers reach
    // the data in different ways. The file needs its leading slash, which substr(1) removes for
    // the lookup in numbers. A failing command is reported, and whatever it printed is still
    // returned.
    std::string Cat(const std::string& tool, const std::string& file) {
        std::string out;
        const std::string cmd = tool == "icat" ? "icat " + Quote(path) + " " + std::to_string(numbers[file.substr(1)])
                                               : "ntfscat " + Quote(path) + " " + file;
        EXPECT_EQ(RunCommand(cmd, &out), 0) << cmd;
        return out;
    }
    // The record is held through a unique_ptr, so the returned pointer stays good when the vector
    // grows, and it lives until TearDown(). A failed Load() is only reported; the pointer comes
    // back all the same.
    CFileRecord* File(const char* name) {
        files.push_back(std::make_unique<CFileRecord>(&mm, &vol));
        EXPECT_EQ(files.back()->Load(numbers[name]), api::OK) << name;
        return files.back().get();
    }
    // Replaces the unnamed $DATA by an empty non-resident one with flags;
    // the file attributes in $STANDARD_INFORMATION say so, as the file
    // layer keeps them.
    CAttribute* Recreate(CFileRecord* f, uint16_t flags) {
        // The old stream goes first, so that the record never holds two unnamed $DATA attributes.
        EXPECT_EQ(f->DeleteAttribute(0x80, nullptr, 0, nullptr), api::OK);
        uint8_t* si = f->GetBase()->FindAttribute(nullptr, 0x10, nullptr, 0, nullptr);
        EXPECT_TRUE(si);
        if (si) {
            // The value offset counts from the attribute header. The file attributes follow four
            // 8-byte times, hence 0x20. The bits are added with OR so that those already set
            // survive, and flags of 0 leave the field as it was.
            uint8_t* v = si + NtfsGet16(si + NTFS_AH_VALUE_OFFSET);
            NtfsPut32(v + 0x20, NtfsGet32(v + 0x20) | ((flags & NTFS_ATTR_SPARSE) ? 0x200 : 0) |
                                    ((flags & NTFS_ATTR_COMPRESSED) ? 0x800 : 0));
            // The value was changed through a raw pointer, so the record has to be told that it
            // differs from what is on the volume.
            f->GetBase()->SetDirty();
        }
        // This object only serves to build and insert the attribute and ends with the function.
        // The caller gets the one that OpenAttribute() hands out from the record.
        CAttribute fresh(&mm, &vol);
        EXPECT_TRUE(fresh.InitNonResident(0x80, 0, nullptr, 0, flags));
        EXPECT_EQ(fresh.InsertInto(f), api::OK);
        CAttribute* a = nullptr;
        EXPECT_EQ(f->OpenAttribute(&a, 0x80, nullptr, 0, nullptr, false), api::OK);
        return a;
    }

    // The order of the members matters, since they are destroyed from the last to the first: the
    // records go before the volume, the volume before its device, log and memory manager, and the
    // directory with the image goes last.
    testsupport::TempDir dir;
    std::string path;
    core::TMemMgr mm{nullptr, 0};
    testsupport::CapturedLog cap{"ntfs", 0x7};
    std::unique_ptr<ntfstest::ImageDevice> dev;
    ntfstest::TestVolume vol{&mm, &cap.log};
    std::unique_ptr<ntfstest::ImageClusters> image;
    // Set once image is loaded. The tests mark clusters here to steer where new runs land, and
    // compare its used count before and after.
    IBitmap* clusters = nullptr;
    std::map<std::string, uint32_t> numbers;
    std::vector<std::unique_ptr<CFileRecord>> files;
};

// All four files are changed in memory and stored once, so the readers and ntfsfix judge the
// combined result, including clusters freed by one file and free for the next.
TEST_F(NtfsImageWrite, RewrittenFilesReadEqualThroughOtherReaders) {
    const uint64_t usedBefore = clusters->GetUsedCount();
    // small: 1 resident byte grows to 20000 bytes out of the record.
    CFileRecord* small = File("small");
    CAttribute* a = nullptr;
    ASSERT_EQ(small->OpenAttribute(&a, 0x80, nullptr, 0, nullptr, false), api::OK);
    const Bytes text = Text(20000);
    // The size is set before any data is written, so the step out of the record happens on its own
    // and can be checked. 20000 bytes take 5 clusters.
    ASSERT_EQ(a->SetSizeEx(text.size(), nullptr, nullptr, false, false), api::OK);
    EXPECT_FALSE(a->IsResident());
    uint64_t at = 0, done = 0;
    ASSERT_EQ(a->Write(&at, text.data(), text.size(), &done, true), api::OK);
    ASSERT_EQ(small->Flush(nullptr, 1), api::OK);
    // big: 300000 bytes shrink to 10 resident bytes; its clusters go back.
    CFileRecord* big = File("big");
    CAttribute* b = nullptr;
    ASSERT_EQ(big->OpenAttribute(&b, 0x80, nullptr, 0, nullptr, false), api::OK);
    // The noise was local to SetUp(), so the ten bytes that must survive are read from the file
    // before it is shrunk.
    Bytes head(10);
    at = 0;
    ASSERT_EQ(b->Read(&at, head.data(), head.size(), &done), api::OK);
    ASSERT_EQ(b->SetSizeEx(10, nullptr, nullptr, false, false), api::OK);
    EXPECT_TRUE(b->IsResident());
    ASSERT_EQ(big->Flush(nullptr, 1), api::OK);
    // comp: compressed frames of text, noise, zeros and a short tail.
    CFileRecord* comp = File("comp");
    CAttribute* c = Recreate(comp, NTFS_ATTR_COMPRESSED);
    // With 4096-byte clusters a compression unit is 16 clusters, or 65536 bytes. The text fills
    // the first, noise that does not compress the second, zeros the third, and 7000 bytes begin a
    // fourth, 203608 bytes in all.
    Bytes compressed = Text(65536);
    std::mt19937 rng(9);
    for (int i = 0; i < 65536; ++i) compressed.push_back(uint8_t(rng()));
    compressed.resize(3 * 65536, 0);
    const Bytes tail = Text(7000);
    compressed.insert(compressed.end(), tail.begin(), tail.end());
    at = 0;
    ASSERT_EQ(c->Write(&at, compressed.data(), compressed.size(), &done, false), api::OK);
    // Offset 100 lies in the first frame, which has already been written, so the patch has to
    // change seven bytes inside existing compressed data and keep the rest. The expected copy gets
    // the same change.
    at = 100;
    ASSERT_EQ(c->Write(&at, "patched", 7, &done, false), api::OK);
    std::copy_n("patched", 7, compressed.begin() + 100);
    ASSERT_EQ(comp->Flush(nullptr, 1), api::OK);
    // sparse: a hole of 1 MiB, then text.
    CFileRecord* sparse = File("sparse");
    CAttribute* s = Recreate(sparse, NTFS_ATTR_SPARSE);
    // The attribute is still empty, so this write starts far beyond its end. The 1048576 bytes
    // before it were never written and must read as zeros.
    at = 1 << 20;
    ASSERT_EQ(s->Write(&at, text.data(), 5000, &done, false), api::OK);
    ASSERT_EQ(sparse->Flush(nullptr, 1), api::OK);
    Store();

    const std::string expectSmall(text.begin(), text.end()), expectBig(head.begin(), head.end());
    const std::string expectComp(compressed.begin(), compressed.end());
    std::string expectSparse(1 << 20, '\0');
    expectSparse.append(text.begin(), text.begin() + 5000);
    // The strings are compared inside EXPECT_TRUE, so a mismatch names the tool and does not print
    // the whole contents.
    for (const char* tool : {"ntfscat", "icat"}) {
        EXPECT_TRUE(Cat(tool, "/small") == expectSmall) << tool;
        EXPECT_TRUE(Cat(tool, "/big") == expectBig) << tool;
        EXPECT_TRUE(Cat(tool, "/comp") == expectComp) << tool;
        EXPECT_TRUE(Cat(tool, "/sparse") == expectSparse) << tool;
    }
    std::string report;
    // With -n ntfsfix writes nothing to the volume, so it only judges what was stored. Both its
    // exit status and its closing message have to agree.
    EXPECT_EQ(RunCommand("ntfsfix -n " + Quote(path), &report), 0) << report;
    EXPECT_NE(report.find("processed successfully"), std::string::npos) << report;
    // Clusters: small took 5, big gave back 74, comp holds 16 raw + 3 tail-compressed at most.
    EXPECT_LT(clusters->GetUsedCount(), usedBefore);
}

} // namespace

namespace {

// A file of one-cluster runs (every other cluster is taken while it is
// written) needs an attribute list and segments in subrecords; both readers
// and ntfsfix accept what we wrote.
// The MFT record bitmap from $MFT's $BITMAP while records are allocated, and
// back again.
class MftBits {
public:
    // Opens $BITMAP (0xB0) of record 0 and copies its bits into a bitmap that the volume then
    // allocates records from. The checks are EXPECT because the ASSERT forms return a value-less
    // result, which a constructor does not allow.
    MftBits(core::TMemMgr* mm, ntfstest::TestVolume* vol) : m_vol(vol), m_file(mm, vol) {
        EXPECT_EQ(m_file.Load(0), api::OK);
        EXPECT_EQ(m_file.OpenAttribute(&m_attr, 0xB0, nullptr, 0, nullptr, false), api::OK);
        const uint32_t inUse = vol->GetMftRecordsInUse();
        // Rounded up to whole bytes: 65 records need 9.
        m_bits.resize((inUse + 7) / 8);
        uint64_t at = 0, done = 0;
        EXPECT_EQ(m_attr->Read(&at, m_bits.data(), m_bits.size(), &done), api::OK);
        m_bits.resize(done);
        m_records = api::CMemBased<CSpBitmap>::New(mm);
        EXPECT_EQ(m_records->Init(inUse, 64, nullptr, nullptr), api::OK);
        // Record r is bit r % 8 of byte r / 8, so record 30 is bit 6 of byte 3. Records below 24
        // count as used whatever their bit says, which keeps new subrecords out of that range;
        // Store() writes these marks back too. Records past the bytes actually read are also taken
        // as used.
        for (uint32_t r = 0; r < inUse; ++r)
            if (r < 24 || r / 8 >= m_bits.size() || (m_bits[r / 8] & (1 << (r % 8)))) m_records->MarkUsed(r, 1);
        vol->SetMftBitmap(m_records);
    }
    ~MftBits() {
        // The volume lets go of the bitmap before it is destroyed. The test's own file records
        // outlive this object, so the volume must not keep a pointer to it.
        m_vol->SetMftBitmap(nullptr);
        m_records->Destroy();
    }
    IBitmap* Records() { return m_records; }
    // Writes the bits of every record in $BITMAP's range back.
    void Store() {
        // Bits are cleared as well as set, so records freed during the test become free on the
        // volume too. This has to run before the fixture's Store(), which writes the image to its
        // file.
        for (uint32_t r = 0; r < m_bits.size() * 8; ++r) {
            if (m_records->IsUsed(r, 1)) m_bits[r / 8] |= uint8_t(1 << (r % 8));
            else m_bits[r / 8] &= uint8_t(~(1 << (r % 8)));
        }
        uint64_t at = 0, done = 0;
        ASSERT_EQ(m_attr->Write(&at, m_bits.data(), m_bits.size(), &done, false), api::OK);
        ASSERT_EQ(m_file.Flush(nullptr, 0), api::OK);
    }

private:
    ntfstest::TestVolume* m_vol;
    CFileRecord m_file;
    CAttribute* m_attr = nullptr;
    // The bytes as they stand in $BITMAP; m_records is the working copy that changes while records
    // are allocated, and Store() carries it back here.
    Bytes m_bits;
    IBitmap* m_records = nullptr;
};

TEST_F(NtfsImageWrite, FragmentedFileGetsAttributeList) {
    MftBits mftBits(&mm, &vol);
    uint64_t at = 0, done = 0;
    // Every other free cluster of a stretch is held so that each write gets its own run.
    std::vector<uint32_t> held;
    // Afterwards every even cluster is used, so a free one is always odd and has no free
    // neighbour. No two clusters handed out can then join into one run. Only clusters marked here
    // go into held, so that the release later does not free those of real files.
    for (uint32_t c = 0; c < vol.GetTotalClusters(); c += 2)
        if (clusters->IsFree(c, 1)) {
            clusters->MarkUsed(c, 1);
            held.push_back(c);
        }
    CFileRecord* f = File("comp");
    CAttribute* a = Recreate(f, 0);
    const Bytes text = Text(700 * 4096);
    // Write i covers the bytes from i * 4096, so write 3 starts at 12288. Flushing after each one
    // makes the growing run list go through the record code again and again, not just once at the
    // end.
    for (uint32_t i = 0; i < 700; ++i) {
        at = uint64_t{i} * 4096;
        ASSERT_EQ(a->Write(&at, text.data() + at, 4096, &done, false), api::OK) << i;
        ASSERT_EQ(f->Flush(nullptr, 0), api::OK) << i;
    }
    ASSERT_EQ(f->Flush(nullptr, 1), api::OK);
    // A run takes at least 3 bytes (header, length, offset), so 700 runs need 2100 or more, too
    // much for one 1024-byte record.
    ASSERT_NE(f->GetAttrList(), nullptr);
    uint32_t segments = 0;
    const uint8_t* cursor = nullptr;
    // The previous hit is passed back in to continue from it, and cursor keeps the place between
    // calls. Each hit is one segment of the same unnamed $DATA.
    for (uint8_t* h = f->FindAttribute(nullptr, &cursor, 0x80, nullptr, 0, nullptr, nullptr); h;
         h = f->FindAttribute(h, &cursor, 0x80, nullptr, 0, nullptr, nullptr))
        ++segments;
    EXPECT_GE(segments, 2u);
    // Released before Store(), which would otherwise write clusters into $Bitmap as used although
    // no file owns them.
    for (uint32_t c : held) clusters->MarkFree(c, 1);
    mftBits.Store();
    Store();
    const std::string expect(text.begin(), text.end());
    for (const char* tool : {"ntfscat", "icat"}) EXPECT_TRUE(Cat(tool, "/comp") == expect) << tool;
    std::string report;
    EXPECT_EQ(RunCommand("ntfsfix -n " + Quote(path), &report), 0) << report;
    EXPECT_NE(report.find("processed successfully"), std::string::npos) << report;
}

} // namespace

namespace {

// Forty named streams push a file out of its record: list and subrecords,
// every stream readable through ntfscat; deleting them again dissolves the
// list and frees the subrecords, and ntfsfix finds nothing either time.
TEST_F(NtfsImageWrite, StreamsGrowAListThatDissolvesAgain) {
    MftBits mftBits(&mm, &vol);
    CFileRecord* f = File("small");
    // Counted after the file is loaded and before any stream is added; the test ends by asking for
    // exactly this number again.
    const uint64_t recordsBefore = mftBits.Records()->GetUsedCount();
    // The letters come from i % 26 and i / 26, so the names are unique: 0 gives streamAa, 26 gives
    // streamAb and 39 gives streamNb.
    auto name = [](int i) { return std::u16string(u"stream") + char16_t(u'A' + i % 26) + char16_t(u'a' + i / 26); };
    for (int i = 0; i < 40; ++i) {
        const std::u16string n = name(i);
        Bytes value(200, uint8_t('a' + i % 26));
        CAttribute s(&mm, &vol);
        // The name length is in characters, 8 here, not bytes. A stream takes 24 bytes of header,
        // 16 of name and 200 of value, so about four fit in a 1024-byte record and forty need
        // around ten.
        ASSERT_TRUE(s.InitResident(0x80, value.data(), 200, 200, reinterpret_cast<const uint16_t*>(n.data()),
                                   uint32_t(n.size()), 0));
        ASSERT_EQ(s.InsertInto(f), api::OK) << i;
    }
    ASSERT_EQ(f->Flush(nullptr, 0), api::OK);
    ASSERT_NE(f->GetAttrList(), nullptr);
    EXPECT_GT(mftBits.Records()->GetUsedCount(), recordsBefore + 3);
    mftBits.Store();
    Store();
    // The first, one in the middle and the last stream stand for the rest. Their names are plain
    // ASCII, so narrowing them for the command line loses nothing.
    for (int i : {0, 17, 39}) {
        std::string out, n;
        for (char16_t c : name(i)) n += char(c);
        EXPECT_EQ(RunCommand("ntfscat -a 0x80 -n " + n + " " + Quote(path) + " /small", &out), 0) << n;
        EXPECT_EQ(out, std::string(200, char('a' + i % 26))) << n;
    }
    std::string report, info;
    EXPECT_EQ(RunCommand("ntfsfix -n " + Quote(path), &report), 0) << report;
    EXPECT_NE(report.find("processed successfully"), std::string::npos) << report;
    EXPECT_EQ(RunCommand("ntfsinfo -F /small " + Quote(path), &info), 0);
    EXPECT_NE(info.find("$ATTRIBUTE_LIST"), std::string::npos) << info;

    for (int i = 0; i < 40; ++i) {
        const std::u16string n = name(i);
        ASSERT_EQ(f->DeleteAttribute(0x80, reinterpret_cast<const uint16_t*>(n.data()), uint32_t(n.size()), nullptr),
                  api::OK);
    }
    // The subrecords are loaded before the flush, after which both the list and the extra records
    // must be gone.
    ASSERT_EQ(f->LoadSubrecords(), api::OK);
    ASSERT_EQ(f->Flush(nullptr, 0), api::OK);
    EXPECT_EQ(f->GetAttrList(), nullptr);
    EXPECT_EQ(mftBits.Records()->GetUsedCount(), recordsBefore);
    // The same image file is written a second time, so the checks below see the dissolved state.
    // The original byte "z" must have come through both changes.
    mftBits.Store();
    Store();
    EXPECT_EQ(Cat("ntfscat", "/small"), "z");
    EXPECT_EQ(RunCommand("ntfsfix -n " + Quote(path), &report), 0) << report;
    EXPECT_NE(report.find("processed successfully"), std::string::npos) << report;
    EXPECT_EQ(RunCommand("ntfsinfo -F /small " + Quote(path), &info), 0);
    EXPECT_EQ(info.find("$ATTRIBUTE_LIST"), std::string::npos) << info;
}

} // namespace

namespace {

// Data written through the file record: the unnamed $DATA's new sizes reach
// the $FILE_NAME copies (istat's view of them), a named stream reads back
// through ntfscat, and ntfsfix finds nothing.
TEST_F(NtfsImageWrite, WrittenDataReachesTheNames) {
    // SetUp() does not ask for istat, as only this test needs it.
    if (!testsupport::HaveTool("istat")) GTEST_SKIP() << "istat is not installed";
    CFileRecord* f = File("small");
    const Bytes text = Text(20000), note = Text(5000);
    uint64_t at = 0, written = 0;
    // The attribute is named by type and no size is set beforehand: the call itself grows the
    // one-byte stream to 20000 bytes and moves at to the end of what it wrote.
    ASSERT_EQ(f->WriteAttribute(0x80, nullptr, 0, nullptr, &at, text.data(), text.size(), 0, &written, false), api::OK);
    EXPECT_EQ(written, text.size());
    EXPECT_EQ(at, text.size());
    const std::u16string name = u"note";
    at = 0;
    // The file has no stream called note yet, so this write also has to create it. The 4 counts
    // characters.
    ASSERT_EQ(f->WriteAttribute(0x80, reinterpret_cast<const uint16_t*>(name.data()), 4, nullptr, &at, note.data(),
                                note.size(), 0, &written, false),
              api::OK);
    EXPECT_TRUE(f->GetStateFlags() & NTFS_FR_NAMES_CHANGED);
    ASSERT_EQ(f->Flush(nullptr, 1), api::OK);
    Store();
    EXPECT_TRUE(Cat("ntfscat", "/small") == std::string(text.begin(), text.end()));
    std::string out;
    EXPECT_EQ(RunCommand("ntfscat -a 0x80 -n note " + Quote(path) + " /small", &out), 0);
    EXPECT_TRUE(out == std::string(note.begin(), note.end()));
    std::string stat;
    EXPECT_EQ(RunCommand("istat " + Quote(path) + " " + std::to_string(numbers["small"]), &stat), 0);
    // The size is searched from this heading onward, so an equal number printed earlier cannot
    // satisfy the check. It must be 20000, the size of the unnamed stream, whatever the 5000 bytes
    // of note add.
    const size_t names = stat.find("$FILE_NAME Attribute Values");
    ASSERT_NE(names, std::string::npos) << stat;
    EXPECT_NE(stat.find("Actual Size: 20000", names), std::string::npos) << stat;
    std::string report;
    EXPECT_EQ(RunCommand("ntfsfix -n " + Quote(path), &report), 0) << report;
    EXPECT_NE(report.find("processed successfully"), std::string::npos) << report;
}

} // namespace
