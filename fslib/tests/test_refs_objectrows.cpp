// Rows of ReFS v3 files and directories: read from the real Windows root
// directory page and built by us byte for byte, round trips of every row
// form, and short or malformed rows answering statuses.
#include <cstring>
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include "api/byteorder.h"
#include "core/memmgr.h"
#include "fslib/refsbnode.h"
#include "fslib/refsnode.h"
#include "fslib/refsobjectrows.h"
#include "fixtureskip.h"
#include "test_paths.h"
#include "wholefile.h"

namespace {

using namespace VORN;
using Bytes = std::vector<uint8_t>;

// The page size the fixture file is held to. Offsets read from the page are used without further
// checks in the tests, so a file of another size must stop the test first.
constexpr uint32_t kNode = 16384;

std::string DirPage() { return std::string(BC_FIXTURES_DIR) + "/refs/refsfor-refs_v314_dir_0x600_root.bin"; }

// Reads the code units byte-wise through GetLe16, so p may be unaligned inside a page. The count
// is in units, not bytes: 5 units of "a.txt" read 10 bytes, and the caller vouches that they are
// there.
std::u16string Units(const uint8_t* p, uint32_t units) {
    std::u16string s;
    for (uint32_t i = 0; i < units; ++i) s.push_back(char16_t(api::GetLe16(p + 2 * i)));
    return s;
}

// The buffer is sized by RefsNameKeySize before RefsNameKey fills it, as the writer takes no
// length for its output. The type and kind take 4 bytes and the name follows, so a one-unit name
// gives a 6-byte key.
Bytes NameKey(uint16_t kind, const std::u16string& name) {
    Bytes k(RefsNameKeySize(uint32_t(name.size())));
    RefsNameKey(kind, reinterpret_cast<const uint16_t*>(name.data()), uint32_t(name.size()), k.data());
    return k;
}

// The root directory's page: one self row holding the root's attribute
// table, whose root data is its standard information and whose rows are a
// link row and the "$I30" index root.
TEST(RefsObjectRows, RealRootDirectoryPage) {
    BC_SKIP_WITHOUT_FIXTURE(DirPage());
    const Bytes page = testsupport::ReadWhole<Bytes>(DirPage());
    ASSERT_EQ(page.size(), kNode);
    RefsIndexEntry self;
    // keyAt and valueAt count from the start of the page, so they are added to page.data() below
    // and not to the node's body.
    ASSERT_EQ(RefsIndexEntryAt(page.data(), page.size(), 0, &self), api::OK);
    uint8_t selfKey[REFS_SELF_KEY_SIZE];
    RefsSelfKey(selfKey);
    // The length is asserted first, so that the memcmp stays within both keys.
    ASSERT_EQ(self.keyLength, REFS_SELF_KEY_SIZE);
    EXPECT_EQ(std::memcmp(page.data() + self.keyAt, selfKey, REFS_SELF_KEY_SIZE), 0);

    // The standard information: Windows wrote the four times alike, the
    // initialised word 1 and no ids (the root keeps no next number here).
    const uint8_t* value = page.data() + self.valueAt;
    const uint8_t* record = nullptr;
    uint32_t recordLength = 0;
    // The record answered is a pointer into the page, not a copy, so page has to stay alive and
    // unchanged while record is in use.
    ASSERT_EQ(RefsValueStdInfo(value, self.valueLength, &record, &recordLength), api::OK);
    EXPECT_EQ(record - value, 40);
    EXPECT_EQ(recordLength, 128u);
    RefsStdInfo info;
    ASSERT_EQ(RefsGetStdInfo(record, recordLength, &info), api::OK);
    for (int64_t t : {info.creationTime, info.lastWriteTime, info.changeTime, info.accessTime})
        EXPECT_EQ(t, int64_t{0x01DD14614CEA255A});
    EXPECT_EQ(info.attributes, 0u);
    // This id needs 33 bits, so a reader that kept just the low 32 would fail here.
    EXPECT_EQ(info.securityId, 0x1487E2D1Bu);
    EXPECT_EQ(info.dataSize, 0u);
    EXPECT_EQ(info.fileNumber, 0u);
    EXPECT_EQ(info.homeDirectoryId, 0u);
    EXPECT_EQ(info.initialised, 1);
    EXPECT_FALSE(RefsIsSystemObject(REFS_ROOT_DIRECTORY_ID));
    // The array starts uninitialised and is compared over its whole size, so the writer has to set
    // each byte, including those that no field covers. A field lost in decoding would show as a
    // difference if the page holds a non-zero value there.
    uint8_t ours[REFS_STDINFO_SIZE];
    RefsPutStdInfo(info, ours);
    EXPECT_EQ(std::memcmp(ours, record, REFS_STDINFO_SIZE), 0);

    // The same value under a file's name row decodes into an entry built
    // from that standard information.
    core::TMemMgr mm{nullptr, 0};
    CRefsEntry entry(&mm);
    const Bytes key = NameKey(REFS_ENTRY_FILE, u"a.txt");
    // The 0x600 passed here is the directory the row was found in. The record's own home directory
    // is 0, so the link's directoryId below can come from this argument alone.
    ASSERT_EQ(entry.Parse(key.data(), uint32_t(key.size()), value, self.valueLength, 0x600, 0), api::OK);
    EXPECT_EQ(entry.Kind(), REFS_ENTRY_FILE);
    EXPECT_EQ(entry.Link().fileNumber, 0u);
    EXPECT_EQ(entry.Link().directoryId, 0x600u);
    EXPECT_EQ(entry.Link().creationTime, info.creationTime);
    EXPECT_EQ(entry.NameBytes(), 10);
    EXPECT_EQ(Units(entry.Name(), 5), u"a.txt");
    // The entry's record starts with the 72-byte link form. The row type lies 4 bytes behind it,
    // at offset 76.
    EXPECT_EQ(api::GetLe16(entry.Record() + 72 + 4), REFS_ROW_NAME);

    // The attribute rows, read from the value as the B+ code reads a root
    // kept in a row. Windows 3.14 prefixes these keys with a 4-byte word
    // behind the 8-byte key header; type and name follow as ours. We write
    // the 12-byte key without that word, and the index root as 148 bytes:
    // the 140 the page stores, then 8 zero bytes.
    Bytes block(REFS_BODY, 0);
    block.insert(block.end(), value, value + self.valueLength);
    CmsNodeView inner;
    ASSERT_EQ(RefsParseNode(block.data(), block.size(), &inner), api::OK);
    ASSERT_EQ(inner.count, 2u);
    RefsIndexEntry ir;
    ASSERT_EQ(RefsIndexEntryAt(block.data(), block.size(), 1, &ir), api::OK);
    uint8_t rootKey[REFS_INDEX_ROOT_KEY_SIZE];
    RefsIndexRootKey(rootKey);
    ASSERT_EQ(ir.keyLength, 24u);
    // Skipping 12 bytes, the 8-byte header and the extra word, leaves 12 of the 24: the type at 0
    // and the name's four units in the 8 bytes from 4. That is the shape of our own key, so both
    // parts can be compared directly.
    const uint8_t* stored = block.data() + ir.keyAt + 12;
    EXPECT_EQ(api::GetLe16(stored), api::GetLe16(rootKey));
    EXPECT_EQ(std::memcmp(stored + 4, rootKey + 4, 8), 0);
    uint8_t indexRoot[REFS_INDEX_ROOT_SIZE];
    RefsIndexRootValue(indexRoot);
    ASSERT_EQ(ir.valueLength, 140u);
    // The comparison stops at the stored 140 bytes. The 8 that our writer adds are checked on
    // their own in the next step.
    EXPECT_EQ(std::memcmp(indexRoot, block.data() + ir.valueAt, ir.valueLength), 0);
    EXPECT_EQ(Bytes(indexRoot + ir.valueLength, indexRoot + REFS_INDEX_ROOT_SIZE), Bytes(8, 0));
}

// Each form is written, decoded and, where the decoded struct can be written, written again and
// compared byte for byte, which covers the fields without naming them all. Fixed offsets are
// checked as well, because a writer and a reader that misplace a field in the same way would still
// pass a round trip.
TEST(RefsObjectRows, RowFormsRoundTrip) {
    // The name is 10 units, 20 bytes, with characters outside ASCII, so mixing up bytes and units
    // or dropping the high byte of a unit shows. The pointer taken from it below stays valid as
    // long as the string is not changed.
    const std::u16string name = u"Report \u00e9t\u00e9";
    const auto* units = reinterpret_cast<const uint16_t*>(name.data());
    const uint32_t n = uint32_t(name.size());

    RefsStdInfo info{1, 2, 3, 4, 0x20, 1, 0x101, 4096, 8192, 0, 0, 7, 0x10007, 12, 5, 0x700, 1, 0xBEEF};
    uint8_t rec[REFS_STDINFO_SIZE];
    RefsPutStdInfo(info, rec);
    EXPECT_EQ(api::GetLe64(rec + 88), 12u);
    // This word ends at byte 116, which is why the 115-byte record in the malformed rows test is
    // one byte short.
    EXPECT_EQ(api::GetLe16(rec + 114), 0xBEEF);
    RefsStdInfo back;
    ASSERT_EQ(RefsGetStdInfo(rec, sizeof(rec), &back), api::OK);
    uint8_t again[REFS_STDINFO_SIZE];
    RefsPutStdInfo(back, again);
    EXPECT_EQ(std::memcmp(again, rec, sizeof(rec)), 0);
    EXPECT_EQ(back.homeDirectoryId, 0x700u);
    uint64_t fn = 0, dir = 0;
    // With a home directory recorded, the file is known by the pair stored in its record, (5,
    // 0x700). Once that field is 0, the other stored number, 12, is used with the directory passed
    // in, 0x900.
    RefsStdInfoFileId(back, 0x900, &fn, &dir);
    EXPECT_EQ(fn, 5u);
    EXPECT_EQ(dir, 0x700u);
    back.homeDirectoryId = 0;
    RefsStdInfoFileId(back, 0x900, &fn, &dir);
    EXPECT_EQ(fn, 12u);
    EXPECT_EQ(dir, 0x900u);

    // Directory link: the allocated size comes before the data size.
    RefsDirLink link{0, 0x701, 10, 11, 12, 13, 65536, 100, REFS_ATTR_DIRECTORY | REFS_ATTR_HIDDEN, 9};
    uint8_t lv[REFS_DIRLINK_SIZE];
    RefsPutDirLink(link, lv);
    EXPECT_EQ(api::GetLe64(lv + 48), 65536u);
    EXPECT_EQ(api::GetLe64(lv + 56), 100u);
    RefsDirLink lb;
    ASSERT_EQ(RefsGetDirLink(lv, sizeof(lv), &lb), api::OK);
    uint8_t lagain[REFS_DIRLINK_SIZE];
    RefsPutDirLink(lb, lagain);
    EXPECT_EQ(std::memcmp(lagain, lv, sizeof(lv)), 0);

    // Keys.
    const Bytes key = NameKey(REFS_ENTRY_DIRECTORY, name);
    RefsNameKeyView kv;
    ASSERT_EQ(RefsParseNameKey(key.data(), uint32_t(key.size()), &kv), api::OK);
    EXPECT_EQ(kv.type, REFS_ROW_NAME);
    EXPECT_EQ(kv.kind, REFS_ENTRY_DIRECTORY);
    // The parsed name points into the key behind its 4 bytes of type and kind, so the key must
    // outlive the view.
    EXPECT_EQ(kv.name, key.data() + 4);
    EXPECT_EQ(Units(kv.name, kv.units), name);
    uint8_t idKey[REFS_ID_KEY_SIZE];
    // The id is written little-endian at byte 8, so 0x1234 appears as 0x34, 0x12. The 8 bytes
    // behind it are zero.
    RefsIdKey(0x1234, idKey);
    EXPECT_EQ(Bytes(idKey, idKey + 24), (Bytes{0x20, 0, 0, 0x80, 0, 0, 0, 0, 0x34, 0x12, 0, 0, 0, 0, 0, 0,
                                               0, 0, 0, 0, 0, 0, 0, 0}));
    uint8_t attrKey[REFS_ATTR_KEY_SIZE];
    RefsNameLinkKey(attrKey);
    EXPECT_EQ(Bytes(attrKey, attrKey + 6), (Bytes{0x38, 0, 0, 0, 0, 0}));
    RefsDataKey(attrKey);
    EXPECT_EQ(Bytes(attrKey, attrKey + 6), (Bytes{0x80, 0, 0, 0, 0, 0}));

    // Id rows in both forms.
    Bytes nameForm(RefsIdNameValueSize(n));
    EXPECT_EQ(nameForm.size() % 8, 0u);
    // The writer gets no buffer size, so the buffer has to be made with RefsIdNameValueSize for
    // the same n.
    RefsIdNameValue(units, n, nameForm.data());
    RefsIdRow id;
    ASSERT_EQ(RefsParseIdValue(nameForm.data(), uint32_t(nameForm.size()), &id), api::OK);
    EXPECT_FALSE(id.redirect);
    EXPECT_EQ(Units(id.name, id.units), name);
    uint8_t redirect[REFS_ID_REDIRECT_SIZE];
    RefsIdRedirectValue(7, 0x701, redirect);
    ASSERT_EQ(RefsParseIdValue(redirect, sizeof(redirect), &id), api::OK);
    EXPECT_TRUE(id.redirect);
    EXPECT_EQ(id.fileNumber, 7u);
    EXPECT_EQ(id.directoryId, 0x701u);

    // Name link: 82 + 2n bytes of record behind the 12-byte header.
    RefsNameLink nl{0x600, 1, 2, 3, 4, 0, 0, REFS_ATTR_HIDDEN, 0, 88, key.data() + 4, n};
    Bytes nlv(RefsNameLinkValueSize(n));
    RefsPutNameLink(nl, nlv.data());
    // For the 10 units of this name the record is 82 + 20 = 102 bytes long, the header not
    // counted.
    EXPECT_EQ(api::GetLe32(nlv.data() + 4), 82 + 2 * n);
    EXPECT_EQ(api::GetLe16(nlv.data() + 8), 12);
    EXPECT_EQ(api::GetLe16(nlv.data() + 10), 1);
    RefsNameLink nb;
    ASSERT_EQ(RefsGetNameLink(nlv.data(), uint32_t(nlv.size()), &nb), api::OK);
    EXPECT_EQ(nb.parentId, 0x600u);
    // The link was given the hidden bit alone. The directory bit comes back because a name link
    // belongs to a directory row, whose kind is also stored in the record at 80.
    EXPECT_EQ(nb.attributes, REFS_ATTR_HIDDEN | REFS_ATTR_DIRECTORY);
    EXPECT_EQ(nb.renamed, 88);
    EXPECT_EQ(Units(nb.name, nb.units), name);
    // The type at 78, the kind at 80 and the name from 82 on have the same layout as a name key.
    EXPECT_EQ(api::GetLe16(nlv.data() + 12 + 78), REFS_ROW_NAME);
    EXPECT_EQ(api::GetLe16(nlv.data() + 12 + 80), REFS_ENTRY_DIRECTORY);

    // A directory name row copies its link into the entry.
    core::TMemMgr mm{nullptr, 0};
    CRefsEntry entry(&mm);
    ASSERT_EQ(entry.Parse(key.data(), uint32_t(key.size()), lv, sizeof(lv), 0x600, 0), api::OK);
    // The directory link is compared as raw bytes: it is taken over unchanged, unlike a file row,
    // whose link is built from its standard information.
    EXPECT_EQ(std::memcmp(entry.Record(), lv, sizeof(lv)), 0);
    EXPECT_EQ(Units(entry.Name(), n), name);
    // A long name grows the buffer; a short one reuses it.
    const std::u16string longName(255, u'x');
    const Bytes longKey = NameKey(REFS_ENTRY_DIRECTORY, longName);
    ASSERT_EQ(entry.Parse(longKey.data(), uint32_t(longKey.size()), lv, sizeof(lv), 0x600, 0), api::OK);
    // 255 units need 510 bytes, and the entry adds 110 for its record and what follows it.
    EXPECT_EQ(entry.Capacity(), 510u + 110u);
    ASSERT_EQ(entry.Parse(key.data(), uint32_t(key.size()), lv, sizeof(lv), 0x600, 0), api::OK);
    EXPECT_EQ(entry.Capacity(), 620u);
    // Capacity stays at 620 while the name length drops to 20 bytes, so the capacity says nothing
    // about the name currently held.
    EXPECT_EQ(entry.NameBytes(), 2 * n);
}

// The allocated size has two possible places in a non-resident header. Flag bits 0x0001 and 0x8000
// select the one at 36, while 0x100 leaves it at 12. A resident attribute stores none, and its 13
// bytes of data are answered as 16, rounded up to 8.
TEST(RefsObjectRows, DataAttributeSizes) {
    struct Case {
        const char* what;
        uint8_t kind;
        uint16_t flags;
        uint64_t alloc, alt, data, valid;
        uint64_t wantAlloc;
    } cases[] = {
        {"resident", 0, 0, 0, 0, 13, 0, 16},
        {"non-resident", 1, 0x100, 65536, 0, 5000, 4096, 65536},
        {"non-resident, allocated size elsewhere", 1, 0x0001, 65536, 131072, 5000, 4096, 131072},
        {"non-resident, high flag", 1, 0x8000, 65536, 8192, 5000, 4096, 8192},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        uint8_t v[REFS_DATA_ATTRIBUTE_SIZE] = {};
        // The word at 4 says where the attribute header starts. The fields below are written
        // relative to h for that reason.
        api::PutLe16(v + 4, 40);
        uint8_t* h = v + 40;
        h[0] = c.kind;
        if (c.kind) {
            api::PutLe16(h + 2, c.flags);
            // An arbitrary mark, there to show that byte 6 of the header is handed through
            // unchanged.
            h[6] = 3;
            api::PutLe64(h + 12, c.alloc);
            api::PutLe64(h + 20, c.data);
            api::PutLe64(h + 28, c.valid);
            api::PutLe64(h + 36, c.alt);
        } else {
            // The resident form keeps its data size in 32 bits at 4, not in 64 bits at 20, so the
            // reader must look at the kind byte before reading a size.
            api::PutLe32(h + 4, uint32_t(c.data));
        }
        RefsDataSizes s;
        ASSERT_EQ(RefsParseDataAttribute(v, sizeof(v), &s), api::OK);
        EXPECT_EQ(s.nonResident, c.kind != 0);
        EXPECT_EQ(s.allocatedSize, c.wantAlloc);
        EXPECT_EQ(s.dataSize, c.data);
        if (c.kind) {
            EXPECT_EQ(s.validDataSize, c.valid);
            EXPECT_EQ(s.byte6, 3);
            EXPECT_EQ(s.flags, c.flags);
        }
    }
}

// Every reader answers a status for rows that do not hold what they claim,
// reading nothing past the bytes given (the sanitizer run checks that).
TEST(RefsObjectRows, MalformedRowsAnswerStatuses) {
    auto exact = [](Bytes b) { return b; };
    // One byte less than the 116 a record must have. The next call lends just 3 bytes of the same
    // buffer, so the length passed in has to be respected.
    Bytes std115(115, 0);
    RefsStdInfo info;
    EXPECT_EQ(RefsGetStdInfo(std115.data(), uint32_t(std115.size()), &info), REFS_DISK_CORRUPT);
    EXPECT_EQ(RefsGetStdInfo(std115.data(), 3, &info), REFS_DISK_CORRUPT);

    // The value starts with its bytes in use, 32 bits at 0, and the offset of the root data, 16
    // bits at 4. The cases break one bound at a time: 400 in use of 160, an offset of 152 with 150
    // in use, and 155 - 40 = 115 bytes of root data where 116 are needed. The 6-byte header claims
    // 128 bytes that are not there.
    struct ValueCase {
        const char* what;
        Bytes value;
    } fileValues[] = {
        {"empty", {}},
        {"header only", exact(Bytes{0x80, 0, 0, 0, 0x28, 0})},
        {"in use past the value", [] { Bytes b(160, 0); api::PutLe32(b.data(), 400); api::PutLe16(b.data() + 4, 40); return b; }()},
        {"root data offset past the use", [] { Bytes b(160, 0); api::PutLe32(b.data(), 150); api::PutLe16(b.data() + 4, 152); return b; }()},
        {"115 bytes of root data", [] { Bytes b(160, 0); api::PutLe32(b.data(), 155); api::PutLe16(b.data() + 4, 40); return b; }()},
    };
    core::TMemMgr mm{nullptr, 0};
    CRefsEntry entry(&mm);
    const Bytes fileKey = NameKey(REFS_ENTRY_FILE, u"f");
    for (const ValueCase& c : fileValues) {
        SCOPED_TRACE(c.what);
        const uint8_t* r = nullptr;
        uint32_t rl = 0;
        // Both ways in must agree on the answer. Here a record of 115 bytes is too short, while
        // RefsGetStdInfo, handed such a record directly, calls it corrupt.
        EXPECT_EQ(RefsValueStdInfo(c.value.data(), uint32_t(c.value.size()), &r, &rl), REFS_TOO_SHORT);
        EXPECT_EQ(entry.Parse(fileKey.data(), uint32_t(fileKey.size()), c.value.data(), uint32_t(c.value.size()), 0x600, 0),
                  REFS_TOO_SHORT);
    }

    // Entry keys and directory links.
    const Bytes link(72, 0);
    const Bytes shortLink(71, 0);
    const Bytes dirKey = NameKey(REFS_ENTRY_DIRECTORY, u"d");
    const Bytes hugeKey(0xFFFF + 1, 0x30);
    struct EntryCase {
        const char* what;
        Bytes key;
        const Bytes* value;
        api::status_t want;
    } entries[] = {
        {"key of 3 bytes", Bytes{0x30, 0, 2}, &link, REFS_TOO_SHORT},
        {"key over 0xFFFE bytes", hugeKey, &link, REFS_TOO_SHORT},
        {"link of 71 bytes", dirKey, &shortLink, REFS_TOO_SHORT},
        {"not a name row", Bytes{0x20, 0, 2, 0, 'd', 0}, &link, REFS_DISK_CORRUPT},
        {"unknown kind", Bytes{0x30, 0, 3, 0, 'd', 0}, &link, REFS_DISK_CORRUPT},
    };
    // Wrong lengths answer REFS_TOO_SHORT and wrong contents answer REFS_DISK_CORRUPT. Callers can
    // tell the two apart, so the difference is part of what is tested.
    for (const EntryCase& c : entries) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(entry.Parse(c.key.data(), uint32_t(c.key.size()), c.value->data(), uint32_t(c.value->size()), 0x600, 0),
                  c.want);
    }
    RefsDirLink dl;
    EXPECT_EQ(RefsGetDirLink(shortLink.data(), uint32_t(shortLink.size()), &dl), REFS_TOO_SHORT);
    RefsNameKeyView kv;
    // The key is 6 bytes long. With 5 of them the single name unit is cut in half.
    EXPECT_EQ(RefsParseNameKey(dirKey.data(), 5, &kv), REFS_TOO_SHORT);

    // Id rows.
    struct IdCase {
        const char* what;
        Bytes value;
    } ids[] = {
        {"under 12 bytes", Bytes(11, 0)},
        {"redirect of 20 bytes", [] { Bytes b(20, 0); b[0] = 1; return b; }()},
        {"name form with a non-zero head", [] { Bytes b(16, 0); b[0] = 2; api::PutLe16(b.data() + 8, 12); return b; }()},
        {"name past the value", [] { Bytes b(16, 0); api::PutLe16(b.data() + 8, 12); api::PutLe16(b.data() + 10, 6); return b; }()},
        {"name offset inside the header", [] { Bytes b(16, 0); api::PutLe16(b.data() + 8, 4); api::PutLe16(b.data() + 10, 2); return b; }()},
        {"odd name length", [] { Bytes b(16, 0); api::PutLe16(b.data() + 8, 12); api::PutLe16(b.data() + 10, 3); return b; }()},
    };
    for (const IdCase& c : ids) {
        SCOPED_TRACE(c.what);
        RefsIdRow id;
        EXPECT_EQ(RefsParseIdValue(c.value.data(), uint32_t(c.value.size()), &id), REFS_DISK_CORRUPT);
    }

    // Name links and data attributes.
    struct LinkCase {
        const char* what;
        Bytes value;
    } links[] = {
        {"header cut", Bytes(11, 0)},
        {"record under 82 bytes", [] { Bytes b(96, 0); api::PutLe32(b.data() + 4, 81); api::PutLe16(b.data() + 8, 12); return b; }()},
        {"record past the value", [] { Bytes b(96, 0); api::PutLe32(b.data() + 4, 90); api::PutLe16(b.data() + 8, 12); return b; }()},
        {"name past the record", [] { Bytes b(96, 0); api::PutLe32(b.data() + 4, 84); api::PutLe16(b.data() + 8, 12); api::PutLe16(b.data() + 12 + 72, 2); return b; }()},
    };
    for (const LinkCase& c : links) {
        SCOPED_TRACE(c.what);
        RefsNameLink nl;
        EXPECT_EQ(RefsGetNameLink(c.value.data(), uint32_t(c.value.size()), &nl), REFS_DISK_CORRUPT);
    }
    Bytes data(48, 0);
    RefsDataSizes ds;
    api::PutLe16(data.data() + 4, 44);   // the header starts 4 bytes before the end
    EXPECT_EQ(RefsParseDataAttribute(data.data(), uint32_t(data.size()), &ds), REFS_DISK_CORRUPT);
    // With the header at 8, a value of 40 bytes leaves 32 for it, 4 too few, and one of 44 leaves
    // exactly the 36 needed.
    api::PutLe16(data.data() + 4, 8);
    data[8] = 1;                         // non-resident: 36 bytes of header
    EXPECT_EQ(RefsParseDataAttribute(data.data(), 40, &ds), REFS_DISK_CORRUPT);
    EXPECT_EQ(RefsParseDataAttribute(data.data(), 44, &ds), api::OK);
    api::PutLe16(data.data() + 10, 1);   // the allocated size then lies at +36: 44 bytes
    // The flag raises the need to 8 + 44 = 52 bytes, so the same 44 that were enough a moment ago
    // are refused.
    EXPECT_EQ(RefsParseDataAttribute(data.data(), 44, &ds), REFS_DISK_CORRUPT);
    // Five bytes end in the middle of the 16-bit header offset at 4.
    EXPECT_EQ(RefsParseDataAttribute(data.data(), 5, &ds), REFS_DISK_CORRUPT);
}

} // namespace
