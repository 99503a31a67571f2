// Extended-attribute lists, reparse data and Interix data as parsed, hostile
// forms included; reparse kinds and WOF state, attribute descriptors, raw
// records and created attributes of synthetic records; the alternate data
// stream of a real Windows volume read equal to sleuthkit's icat.
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>
#include "capture_log.h"
#include "core/memmgr.h"
#include "fixtureskip.h"
#include "fslib/ntfsattr.h"
#include "fslib/ntfsattrlist.h"
#include "fslib/ntfsfile.h"
#include "fslib/ntfsspecial.h"
#include "fslib/ntfswof.h"
#include "fslib/spbitmap.h"
#include "ntfs_test_util.h"

namespace {

using namespace VORN;
using ntfstest::Bytes;
using ntfstest::Resident;
using testsupport::Quote;
using testsupport::RunCommand;

// Builds one extended-attribute entry by hand: next offset at byte 0, name length at 5, value
// length at 6, name from 8, then a zero byte and the value at 9 plus the name length. The default
// next is the entry's own size, which leads to an entry appended behind it; 0 marks the last one,
// and other values forge a damaged chain.
Bytes Ea(const std::string& name, const std::string& value, uint32_t next = ~0u) {
    const uint32_t size = NtfsEaEntrySize(uint32_t(name.size()), uint32_t(value.size()));
    Bytes e(size, 0);
    NtfsPut32(e.data(), next == ~0u ? size : next);
    e[5] = uint8_t(name.size());
    NtfsPut16(e.data() + 6, uint16_t(value.size()));
    std::copy(name.begin(), name.end(), e.begin() + 8);
    std::copy(value.begin(), value.end(), e.begin() + 9 + name.size());
    return e;
}

TEST(NtfsAttrKindParse, EaListsWalkOnlyInsideTheValue) {
    Bytes list = Ea("alpha", "1");
    const Bytes second = Ea("beta", "22", 0); // the last entry of a Windows list
    list.insert(list.end(), second.begin(), second.end());
    NtfsEaEntry e{};
    ASSERT_EQ(NtfsEaFind(list.data(), uint32_t(list.size()), "beta", 4, &e), api::OK);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(e.value), e.valueLength), "22");
    EXPECT_EQ(NtfsEaFind(list.data(), uint32_t(list.size()), "gamma", 5, &e), api::ERR_NOFILEEXISTS);
    uint32_t packed = 0, needed = 0;
    ASSERT_EQ(NtfsEaCount(list.data(), uint32_t(list.size()), &packed, &needed), api::OK);
    // The packed size counts name, value and 5 more bytes per entry, without alignment padding:
    // "alpha" gives 11 and "beta" gives 11, so 22 in all.
    EXPECT_EQ(packed, (5u + 1 + 5) + (4u + 2 + 5));
    struct Case {
        const char* what;
        Bytes list;
    } hostile[] = {
        {"next past the list", Ea("a", "b", 400)},
        {"next inside the entry", Ea("abc", "def", 4)},
        {"value past the list", [] { Bytes b = Ea("a", "b"); NtfsPut16(b.data() + 6, 0x1000); return b; }()},
        {"short header", Bytes{1, 0, 0}},
    };
    // No entry is named "zz", so the lookup cannot succeed through a match and has to report the
    // damage. The count must refuse the same lists, so both walks are held to the same bounds.
    for (const Case& c : hostile) {
        EXPECT_EQ(NtfsEaFind(c.list.data(), uint32_t(c.list.size()), "zz", 2, &e), api::ERR_INCONSISTENT) << c.what;
        EXPECT_EQ(NtfsEaCount(c.list.data(), uint32_t(c.list.size()), &packed, &needed), api::ERR_INCONSISTENT) << c.what;
    }
}

// Lays out reparse data with the path buffer at pathAt; printOffset is relative to that buffer,
// not to the start of the data. Lengths are in bytes, and the length at offset 4 leaves out the
// 8-byte header. For four characters with pathAt 20 and printOffset 4, the data is 20 + 4 + 8 = 32
// bytes, the stored length 24, and the text starts at 24.
Bytes Reparse(uint32_t tag, uint16_t printOffset, const std::u16string& target, uint32_t pathAt) {
    Bytes d(pathAt + printOffset + 2 * target.size(), 0);
    NtfsPut32(d.data(), tag);
    NtfsPut16(d.data() + 4, uint16_t(d.size() - 8));
    NtfsPut16(d.data() + 12, printOffset);
    NtfsPut16(d.data() + 14, uint16_t(2 * target.size()));
    for (size_t i = 0; i < target.size(); ++i) NtfsPut16(d.data() + pathAt + printOffset + 2 * i, target[i]);
    return d;
}

TEST(NtfsAttrKindParse, ReparseTargetsByTag) {
    struct Case {
        const char* label;
        Bytes data;
        api::status_t expect;
        uint32_t offset;
    } cases[] = {
        {"folder symbolic link", Reparse(NTFS_TAG_SYMLINK, 4, u"C:\\x", 20), api::OK, 24},
        {"mount point", Reparse(NTFS_TAG_MOUNT_POINT, 0, u"\\??\\D:", 16), api::OK, 16},
        {"symbolic link", Reparse(NTFS_TAG_LEGACY_LINK, 2, u"ab", 16), api::OK, 18},
        {"unknown Microsoft Tag", Reparse(0x80000013, 0, u"ab", 16), api::ERR_NOTSUPPORTED, 0},
        {"unknown Tag", Reparse(0x00001234, 0, u"ab", 16), api::ERR_NOTSUPPORTED, 0},
        {"name surrogate", Reparse(0x20000001, 0, u"abcdefgh", 24), api::OK, 24},
    };
    // The label is compared even for the unsupported tags, so the parser must set it on that path
    // too, while the offset stays 0. For supported tags the offset counts from the start of the
    // data, hence 20 + 4 = 24 for the first case.
    for (const Case& c : cases) {
        uint32_t tag = 0, offset = 0, bytes = 0;
        const char* label = nullptr;
        EXPECT_EQ(NtfsReparseTarget(c.data.data(), uint32_t(c.data.size()), &tag, &label, &offset, &bytes), c.expect)
            << c.label;
        EXPECT_STREQ(label, c.label);
        EXPECT_EQ(offset, c.offset) << c.label;
    }
    // A print name reaching past the data is damaged, as is data of 4 bytes.
    Bytes broken = Reparse(NTFS_TAG_SYMLINK, 4, u"C:\\x", 20);
    // The print name starts at byte 24 of 32, so a length of 200 would end at 224.
    NtfsPut16(broken.data() + 14, 200);
    uint32_t tag = 0, offset = 0, bytes = 0;
    const char* label = nullptr;
    EXPECT_EQ(NtfsReparseTarget(broken.data(), uint32_t(broken.size()), &tag, &label, &offset, &bytes),
              api::ERR_INCONSISTENT);
    EXPECT_EQ(NtfsReparseTarget(broken.data(), 4, &tag, &label, &offset, &bytes), api::ERR_INCONSISTENT);
}

TEST(NtfsAttrKindParse, InterixDevicesRoundTrip) {
    // The larger values use bits above the low 16, so a split into two plain bytes would lose part
    // of them on the way back.
    for (uint32_t device : {0x103u, 0x10300u | 0x70u | (0x111u << 20), 0xFFFFFFFFu & ~0xFFu, 0u}) {
        uint8_t data[24];
        NtfsPutInterixDevice(data, true, device);
        EXPECT_EQ(NtfsInterixDeviceKind(data, 24), 1);
        EXPECT_EQ(NtfsInterixDeviceNumber(data), device);
    }
    uint8_t chr[24];
    // The flag selects the kind that is read back: true gives 1, as in the loop above, and false
    // gives 2. Device 0x103 splits into 1 and 3, stored as 64-bit values at 8 and 16; the second
    // ends at byte 24, so 23 bytes give kind 0.
    NtfsPutInterixDevice(chr, false, 0x103);
    EXPECT_EQ(NtfsInterixDeviceKind(chr, 24), 2);
    EXPECT_EQ(NtfsGet64(chr + 8), 1u);  // major
    EXPECT_EQ(NtfsGet64(chr + 16), 3u); // minor
    EXPECT_EQ(NtfsInterixDeviceKind(chr, 23), 0);
    // The octal escape \1 ends before the letter a, so these 10 bytes are the 8-byte signature and
    // one UTF-16 unit of target. The signature alone, with no target behind it, is not a link.
    EXPECT_TRUE(NtfsIsInterixLink(reinterpret_cast<const uint8_t*>("IntxLNK\1a\0"), 10));
    EXPECT_FALSE(NtfsIsInterixLink(reinterpret_cast<const uint8_t*>("IntxLNK\1"), 8));
}

// Synthetic records over a memory volume.
class NtfsAttrKindRecords : public ::testing::Test {
protected:
    // The cluster bitmap covers the device's 256 clusters with the first 16 taken, and the record
    // bitmap covers 64 records with the first 40 taken. The tests therefore place their own files
    // from record 40 on.
    void SetUp() override {
        vol.SetGeometry(1024, 4096, 64);
        vol.SetClusterGeometry(4096, 12, 256);
        ASSERT_EQ(vol.Attach(&dev), api::OK);
        ASSERT_EQ(bitmap->Init(256, 64, nullptr, nullptr), api::OK);
        bitmap->MarkUsed(0, 16);
        vol.SetClusterBitmap(bitmap, 0);
        ASSERT_EQ(records->Init(64, 64, nullptr, nullptr), api::OK);
        records->MarkUsed(0, 40);
        vol.SetMftBitmap(records);
    }
    // The order matters: file records go first, while the volume still has its bitmaps. The volume
    // is a member and outlives this method, so its pointers are cleared before the bitmaps are
    // destroyed.
    void TearDown() override {
        files.clear();
        vol.SetClusterBitmap(nullptr, 0);
        vol.SetMftBitmap(nullptr);
        bitmap->Destroy();
        records->Destroy();
    }
    CFileRecord* File(uint32_t n, const std::vector<Bytes>& headers) {
        return ntfstest::MakeFile(files, &mm, &vol, n, headers);
    }
    static Bytes Si(uint32_t attributes) {
        Bytes h = Resident(0x10, 72);
        NtfsPut32(h.data() + 24 + NTFS_SI_ATTRIBUTES, attributes);
        return h;
    }
    // The value is copied to byte 24, directly behind an unnamed resident header; Si relies on the
    // same offset. An attribute with a name would need its value further on.
    static Bytes Value(uint32_t type, const Bytes& value) {
        Bytes h = Resident(type, uint32_t(value.size()));
        std::copy(value.begin(), value.end(), h.begin() + 24);
        return h;
    }

    // Declaration order is construction order: the volume takes the addresses of the memory
    // manager and the log, and the bitmaps are allocated from the manager. Destruction runs in
    // reverse, so the manager goes last.
    core::TMemMgr mm{nullptr, 0};
    testsupport::CapturedLog cap{"ntfs", 0xFF};
    ntfstest::ImageDevice dev{Bytes(256 * 4096)};
    ntfstest::TestVolume vol{&mm, &cap.log};
    IBitmap* bitmap = api::CMemBased<CSpBitmap>::New(&mm);
    IBitmap* records = api::CMemBased<CSpBitmap>::New(&mm);
    std::vector<std::unique_ptr<CFileRecord>> files;
};

TEST_F(NtfsAttrKindRecords, WofAlgorithmsAndLinkKinds) {
    // The length at offset 4 is 16, the 24 bytes less the 8-byte header. The algorithm is the last
    // field, at offset 20, and is the one thing the cases vary.
    auto wof = [](uint32_t algorithm) {
        Bytes d(24, 0);
        NtfsPut32(d.data(), NTFS_TAG_WOF);
        NtfsPut16(d.data() + 4, 16);
        NtfsPut32(d.data() + 8, 1);
        NtfsPut32(d.data() + 12, 2);
        NtfsPut32(d.data() + 16, 1);
        NtfsPut32(d.data() + 20, algorithm);
        return d;
    };
    // The standard information carries the reparse bit 0x400, yet the file must show as compressed
    // and not as a reparse point. Stored algorithm 1 is reported as 2, so the two numberings must
    // not be mixed.
    CFileRecord* lzx = File(40, {Si(0x420), Value(0x80, {}), Value(0xC0, wof(1))});
    FSObjectInfo info{};
    ASSERT_EQ(lzx->GetInfo(&info), api::OK);
    EXPECT_TRUE(info.attributes & FS_ATTR_COMPRESSED);
    EXPECT_FALSE(info.attributes & FS_ATTR_REPARSE);
    EXPECT_EQ(lzx->GetWofAlgorithm(), 2u);
    // The state is set up before GetWofState is dereferenced; algorithm 1 gives chunks of 32768
    // bytes.
    ASSERT_EQ(lzx->InitWofState(100000), api::OK);
    EXPECT_EQ(lzx->GetWofState()->chunkSize, 32768u);
    // Algorithm 4 is not recognized: the reparse kind is 0 and setting up the state fails, rather
    // than falling back to some other chunk size.
    CFileRecord* four = File(41, {Si(0x420), Value(0x80, {}), Value(0xC0, wof(4))});
    uint8_t scratch[24];
    EXPECT_EQ(four->GetReparseKind(four->FindAttribute(nullptr, nullptr, 0xC0, nullptr, 0, nullptr, nullptr), scratch), 0u);
    EXPECT_EQ(four->InitWofState(100000), api::ERR_NOTSUPPORTED);
    // A symbolic link by reparse point reads its print name.
    CFileRecord* link = File(42, {Si(0x420), Value(0xC0, Reparse(NTFS_TAG_SYMLINK, 0, u"dir/f\u00e9", 20))});
    char target[32];
    uint64_t length = 0;
    ASSERT_EQ(link->ReadLink(target, sizeof(target), &length), api::OK);
    EXPECT_EQ(std::string(target, length), "dir/f\xc3\xa9");
    info = {};
    ASSERT_EQ(link->GetInfo(&info), api::OK);
    EXPECT_TRUE(info.attributes & FS_ATTR_REPARSE);
    // Nine bytes are the signature plus half a UTF-16 unit, so the target has an odd length and is
    // refused.
    CFileRecord* odd = File(43, {Si(0x4), Value(0x80, Bytes{'I', 'n', 't', 'x', 'L', 'N', 'K', 1, 'a'})});
    EXPECT_EQ(odd->ReadLink(target, sizeof(target), &length), api::ERR_INCONSISTENT);
    // An empty system file is a FIFO; without the system attribute it is a plain file.
    for (uint32_t attributes : {0x4u, 0x20u}) {
        CFileRecord* f = File(attributes == 4 ? 44 : 45, {Si(attributes), Value(0x80, {})});
        info = {};
        ASSERT_EQ(f->GetInfo(&info), api::OK);
        // The mode is octal: 010000 is the FIFO type and 0644 the permissions. The plain file
        // reports mode 0.
        EXPECT_EQ(info.mode, attributes == 4 ? 010644 : 0);
    }
}

TEST_F(NtfsAttrKindRecords, DescriptorsRawRecordsAndCreatedAttributes) {
    CFileRecord* f = File(46, {Si(0x20), Value(0x80, Bytes(100, 'd'))});
    // Streams push the file into subrecords: an attribute list appears.
    for (int i = 0; i < 6; ++i) {
        // Six values of 300 bytes make 1800, more than a 1024-byte record can hold, so some
        // attributes have to move out of the base record.
        const std::u16string name = u"s" + std::u16string(1, char16_t(u'a' + i));
        CAttribute s(&mm, &vol);
        Bytes value(300, uint8_t('a' + i));
        ASSERT_TRUE(s.InitResident(0x80, value.data(), 300, 300, reinterpret_cast<const uint16_t*>(name.data()), 2, 0));
        ASSERT_EQ(s.InsertInto(f), api::OK);
    }
    ASSERT_NE(f->GetAttrList(), nullptr);
    uint64_t needed = 0;
    // The first call, with no buffer, only measures; the second fills a buffer of exactly that
    // size.
    ASSERT_EQ(f->ListAttributes(nullptr, 0, &needed), api::OK);
    Bytes list(needed);
    ASSERT_EQ(f->ListAttributes(list.data(), list.size(), &needed), api::OK);
    EXPECT_EQ(NtfsGet32(list.data() + 8), 0x10u);
    EXPECT_EQ(NtfsGet32(list.data()), 48u);
    EXPECT_EQ(NtfsGet32(list.data() + 48 + 8), 0x20u);
    EXPECT_EQ(NtfsGet16(list.data() + 48 + 14), 0u);
    uint64_t at = 0, entries = 0, last = 0;
    // Entries are chained by the length at offset 0. The last one stores 0 there, so its size is
    // taken as 48 plus the count at offset 4; without that step the loop would not advance.
    while (at < needed) {
        const uint32_t length = NtfsGet32(list.data() + at);
        last = at;
        ++entries;
        at += length ? length : 48 + NtfsGet32(list.data() + at + 4);
    }
    // Standard information, the attribute list itself, the unnamed data and the six streams: nine
    // entries.
    EXPECT_EQ(entries, 1u + 1 + 1 + 6);
    EXPECT_EQ(NtfsGet32(list.data() + last), 0u);
    // A short buffer still reports the whole size.
    uint64_t again = 0;
    ASSERT_EQ(f->ListAttributes(list.data(), 60, &again), api::OK);
    EXPECT_EQ(again, needed);
    // Raw records: header, base record, then every subrecord.
    Bytes raw(12 + 8 * 1024);
    uint64_t length = 0;
    ASSERT_EQ(f->GetRawRecords(raw.data(), raw.size(), &length), api::OK);
    // The 12-byte header holds the base record's number at 0 and the record count at 4. The count
    // includes the base record, so a file with an attribute list here has at least 2.
    const uint32_t count = NtfsGet32(raw.data() + 4);
    EXPECT_GE(count, 2u);
    EXPECT_EQ(length, 12 + uint64_t(count) * 1024);
    EXPECT_EQ(NtfsGet32(raw.data()), 46u);
    EXPECT_EQ(std::string(raw.begin() + 12, raw.begin() + 16), "FILE");
    // Unlike the attribute listing, which succeeds with a short buffer, this call returns
    // ERR_MOREDATA. The reported length is 1036, the header and one whole record.
    EXPECT_EQ(f->GetRawRecords(raw.data(), 12 + 1024, &length), api::ERR_MOREDATA);
    EXPECT_EQ(length, 12u + 1024);
    // "$EFS" makes the data non-resident and the file encrypted.
    CFileRecord* g = File(47, {Si(0x20), Value(0x80, Bytes(100, 'e'))});
    const std::u16string efs = u"$EFS";
    ASSERT_EQ(g->CreateAttribute(0x100, reinterpret_cast<const uint16_t*>(efs.data()), 4, 0), api::OK);
    // The data header is looked up after the creation, because the conversion to non-resident
    // rewrites it.
    const uint8_t* d = g->FindAttribute(nullptr, nullptr, 0x80, nullptr, 0, nullptr, nullptr);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d[NTFS_AH_NONRESIDENT], 1);
    EXPECT_TRUE(NtfsGet16(d + NTFS_AH_FLAGS) & 0x4000);
    uint32_t siLength = 0;
    // Bit 0x4000 is kept in two places, the data attribute's flags and the file's standard
    // information, and both must be set together.
    EXPECT_TRUE(NtfsGet32(g->StandardInfo(&siLength) + NTFS_SI_ATTRIBUTES) & 0x4000);
}

TEST(NtfsAttrKindFixture, AlternateStreamReadsAsIcat) {
    const std::string img = std::string(BC_FIXTURES_DIR) + "/ntfs/dftt-7-ntfs-undel.dd";
    BC_SKIP_WITHOUT_FIXTURE(img);
    if (!testsupport::HaveTool("icat")) GTEST_SKIP() << "icat is not installed";
    std::string expect;
    // The icat address reads as record 32, attribute type 128 (0x80, data) and attribute id 6,
    // which selects the named stream rather than the unnamed data.
    ASSERT_EQ(RunCommand("icat " + Quote(img) + " 32-128-6", &expect), 0);
    core::TMemMgr mm(nullptr, 0);
    testsupport::CapturedLog cap("ntfs", 0x7);
    ntfstest::ImageDevice dev(img);
    ntfstest::TestVolume vol(&mm, &cap.log);
    ASSERT_EQ(vol.Attach(&dev), api::OK);
    ASSERT_EQ(vol.OpenImage(), api::OK);
    // mult1.dat is deleted: its record is taken in use again, as an undelete would.
    Bytes record(vol.GetRecordSize());
    ASSERT_EQ(vol.ReadWriteRecord(32, record.data(), NTFS_IO_READ, nullptr), api::OK);
    NtfsPut16(record.data() + NTFS_REC_FLAGS, NtfsGet16(record.data() + NTFS_REC_FLAGS) | NTFS_REC_IN_USE);
    // The patched copy has to be in place before Load, so that the record is seen as in use.
    vol.records[32] = record;
    CFileRecord f(&mm, &vol);
    ASSERT_EQ(f.Load(32), api::OK);
    uint16_t names[32];
    uint64_t used = 0;
    uint8_t encoding = 0;
    ASSERT_EQ(f.ListStreamNames(names, sizeof(names), &used, &encoding), api::OK);
    EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(names)), u"ADS");
    // The size is in bytes: three letters and the terminating zero, at two bytes each, make 8.
    EXPECT_EQ(used, 8u);
    // The 16 spare bytes let a read that runs past the stream's end show up as a longer result
    // instead of being cut to the expected size.
    std::string got(expect.size() + 16, '\0');
    uint64_t offset = 0, read = 0;
    ASSERT_EQ(f.ReadStream(2, u"ADS", 3, &offset, got.data(), got.size(), &read), api::OK);
    got.resize(read);
    EXPECT_EQ(got, expect);
    // Two empty strings would also compare equal, so this makes sure that icat delivered
    // something.
    EXPECT_FALSE(expect.empty());
}

} // namespace
