// The records of ReFS v1 objects: standard information, id-row keys,
// directory links and the name rows of a directory.
#include <vector>
#include <gtest/gtest.h>
#include "api/byteorder.h"
#include "fslib/refs1dir.h"
#include "fslib/refs1stdinfo.h"
#include "fslib/refsstatus.h"

namespace {

using namespace VORN;

// Checks the record formats of v1 objects against fixed little-endian offsets, and that malformed
// records are refused. Standard information is built, compared byte field by byte field and parsed
// back; id keys are also built and parsed, while directory links and name rows are laid out by
// hand and only parsed. Sample supplies the standard information, with mostly distinct values so
// that swapped fields show, and with a next file number only when the file number is 0. For
// standard information and name rows, a refused record must also leave the caller's output
// untouched.
CmsStdInfo1 Sample(uint64_t directoryId, uint64_t fileNumber, uint32_t attributes) {
    CmsStdInfo1 s{};
    for (uint32_t i = 0; i < 4; ++i) s.times[i] = 0x01D0000000000000ull + i;
    s.attributes = attributes;
    s.recordFlag = 1;
    s.directoryId = directoryId;
    s.fileNumber = fileNumber;
    s.inherited = 0x0102030405060708ull;
    s.dataSize = 5000;
    s.allocatedSize = 65536;
    s.value = 0xCAFE;
    s.nextFileNumber = fileNumber ? 0 : 7;
    s.initialised = 1;
    s.kept = 0x55;
    return s;
}

TEST(Refs1StdInfo, WrittenFieldsAndTheDirectoryBits) {
    // For a directory, bit 0x10000000 is stored as it is while the record counts as just created,
    // and as 0x10 once it is written back; both forms must parse as a directory. For file number 3
    // the same bit is dropped, so 0x10000020 becomes 0x20 and not 0x30.
    const struct {
        uint64_t directoryId, fileNumber;
        uint32_t attributes;
        bool created;
        uint32_t stored;
        bool directory;
    } cases[] = {
        {0x700, 0, 0x10000000, true, 0x10000000, true},   // created, never written back
        {0x700, 0, 0x10000000, false, 0x10, true},        // written back once
        {0x700, 0, 0x10, false, 0x10, true},
        {0x700, 3, 0x20, false, 0x20, false},
        {0x700, 3, 0x10000020, false, 0x20, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.attributes << " " << c.created);
        // Left uninitialised, so the builder must write its zero fields itself; the check of +80
        // and +88 relies on that.
        uint8_t r[REFS1_STDINFO_BYTES];
        RefsBuildStdInfo1(Sample(c.directoryId, c.fileNumber, c.attributes), c.created, r);
        EXPECT_EQ(api::GetLe32(r, 32), c.stored);
        EXPECT_EQ(api::GetLe64(r, 40), c.directoryId);
        EXPECT_EQ(api::GetLe64(r, 48), c.fileNumber);
        EXPECT_EQ(api::GetLe64(r, 56), 0x0102030405060708ull);
        EXPECT_EQ(api::GetLe64(r, 64), 5000u);
        EXPECT_EQ(api::GetLe64(r, 72), 65536u);
        // The two words are combined with OR, so the result is 0 only if both are.
        EXPECT_EQ(api::GetLe64(r, 80) | api::GetLe64(r, 88), 0u);
        // The one value is stored twice, at +96 and again at +100.
        EXPECT_EQ(api::GetLe32(r, 96), 0xCAFEu);
        EXPECT_EQ(api::GetLe32(r, 100), 0xCAFEu);
        EXPECT_EQ(api::GetLe16(r, 112), 1u);
        CmsStdInfo1 back{};
        ASSERT_EQ(RefsParseStdInfo1(r, sizeof(r), &back), api::OK);
        EXPECT_EQ(RefsStdInfoIsDirectory1(back), c.directory);
        EXPECT_EQ(back.times[3], 0x01D0000000000003ull);
        // The next file number, the record flag and the kept value have no offset check above;
        // only this round trip covers them.
        EXPECT_EQ(back.nextFileNumber, c.fileNumber ? 0u : 7u);
        EXPECT_EQ(back.recordFlag, 1u);
        EXPECT_EQ(back.kept, 0x55u);
    }
}

// Records shorter than 116 bytes are refused; so is one never initialised,
// unless its directory id is a system id (at most 0x6FF, not the root's).
TEST(Refs1StdInfo, RefusedRecords) {
    // The limit is 116 bytes: 115 is refused, and 200 is accepted with its extra bytes ignored.
    // Uninitialised records pass for 0x520 and 0x6FF, but not for 0x600, the root's id, although
    // it lies below the limit.
    const struct {
        uint64_t directoryId;
        uint16_t initialised;
        uint32_t length;
        api::status_t status;
    } cases[] = {
        {0x700, 1, 116, api::OK},          {0x700, 0, 116, api::ERR_INVALIDARG},
        {0x600, 0, 116, api::ERR_INVALIDARG}, {0x520, 0, 116, api::OK},
        {0x6FF, 0, 116, api::OK},          {0x700, 1, 115, api::ERR_INVALIDARG},
        {0x700, 1, 200, api::OK},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.directoryId << " " << c.initialised << " " << c.length);
        // As large as the longest length passed, so the 200-byte case stays inside the buffer.
        std::vector<uint8_t> r(200, 0);
        RefsBuildStdInfo1(Sample(c.directoryId, 0, 0x10), false, r.data());
        // Set after the build, because Sample always marks its record initialised.
        api::PutLe16(r.data() + 112, c.initialised);
        // Directory id 1 occurs in no case, so a parser that wrote its output before refusing
        // would be noticed.
        CmsStdInfo1 out = Sample(1, 1, 1);
        EXPECT_EQ(RefsParseStdInfo1(r.data(), c.length, &out), c.status);
        EXPECT_EQ(out.directoryId, c.status == api::OK ? c.directoryId : 1u) << "left as it was when refused";
    }
}

// The id row holds the whole id: the same file number under two directories
// gives two keys.
TEST(Refs1StdInfo, IdKeysAndDirectoryLinks) {
    uint8_t a[REFS1_IDKEY_BYTES], b[REFS1_IDKEY_BYTES];
    RefsBuildIdKey1(0x700, 5, a);
    RefsBuildIdKey1(0x701, 5, b);
    EXPECT_NE(std::vector<uint8_t>(a, a + 24), std::vector<uint8_t>(b, b + 24));
    // The key opens with its row type, 0x20, and the word 0x8000; the ids follow.
    EXPECT_EQ(api::GetLe16(a, 0), 0x20u);
    EXPECT_EQ(api::GetLe16(a, 2), 0x8000u);
    uint64_t dir = 0, file = 0;
    ASSERT_EQ(RefsParseIdKey1(b, sizeof(b), &dir, &file), api::OK);
    EXPECT_EQ(dir, 0x701u);
    EXPECT_EQ(file, 5u);
    // One byte less than the 24 a key takes.
    EXPECT_EQ(RefsParseIdKey1(b, 23, &dir, &file), api::ERR_INVALIDARG);
    // Changes only the row type, from 0x20 to 0x30; the length and both ids stay valid, so the
    // type alone causes the refusal.
    b[0] = 0x30;
    EXPECT_EQ(RefsParseIdKey1(b, sizeof(b), &dir, &file), api::ERR_INVALIDARG);

    std::vector<uint8_t> link(REFS1_DIRLINK_BYTES, 0);
    api::PutLe64(link.data(), 0x702);
    ASSERT_EQ(RefsParseDirLink1(link.data(), REFS1_DIRLINK_BYTES, &dir), api::OK);
    EXPECT_EQ(dir, 0x702u);
    EXPECT_EQ(RefsParseDirLink1(link.data(), REFS1_DIRLINK_BYTES - 1, &dir), api::ERR_INVALIDARG);
    // The second word of a link must be 0. Here a set word is an invalid argument, while the name
    // row parser answers "no such file" for it.
    api::PutLe64(link.data() + 8, 1);
    EXPECT_EQ(RefsParseDirLink1(link.data(), REFS1_DIRLINK_BYTES, &dir), api::ERR_INVALIDARG);
}

// A name row read straight from its value: a file's id at +80, size at
// +104, attributes at +72 and times at +40; a link's id in its first word
// (the second must be 0), its allocated size at +48 in both sizes. A value
// too short for the fields read answers 0xC0000102, never a read past it;
// rows that are no entry answer "no such file".
TEST(Refs1StdInfo, NameRowsReadTheirFieldsOrAreRefused) {
    // Builds a name row key: the row type, the entry kind at +2, then the name at two bytes a
    // unit. Three units make 10 bytes, and 0 units leave only the 4-byte head.
    const auto key = [](uint16_t kind, uint32_t units) {
        std::vector<uint8_t> k(4 + 2 * units, 'a');
        api::PutLe16(k.data(), REFS1_ROW_NAME);
        api::PutLe16(k.data() + 2, kind);
        return k;
    };
    // Exactly the smallest size accepted, so dropping a single byte must be enough for a refusal.
    std::vector<uint8_t> file(REFS1_FILE_ENTRY_MIN, 0);
    for (uint32_t i = 0; i < 4; ++i) api::PutLe64(file.data() + 40 + 8 * i, 100 + i);
    api::PutLe32(file.data() + 72, 0x20);
    api::PutLe64(file.data() + 80, 0x701);
    api::PutLe64(file.data() + 88, 9);
    api::PutLe64(file.data() + 104, 5000);
    std::vector<uint8_t> link(REFS1_DIRLINK_BYTES, 0);
    api::PutLe64(link.data(), 0x702);
    for (uint32_t i = 0; i < 4; ++i) api::PutLe64(link.data() + 16 + 8 * i, 200 + i);
    api::PutLe64(link.data() + 48, 65536);
    // A decoy beside the allocated size: if it were read as the size, the result would be 1 and
    // not 65536.
    api::PutLe64(link.data() + 56, 1);
    api::PutLe32(link.data() + 64, 0x10000010);
    std::vector<uint8_t> secondWord = link, noId = file;
    api::PutLe64(secondWord.data() + 8, 1);
    // Both halves of the id are cleared, since the refused id is the pair (0, 0).
    api::PutLe64(noId.data() + 80, 0);
    api::PutLe64(noId.data() + 88, 0);
    std::vector<uint8_t> notName = key(REFS1_ENTRY_FILE, 1);
    // Only the row type differs from a valid key, so the refusal must come from it.
    api::PutLe16(notName.data(), REFS1_ROW_ID);
    // The 96-byte file value still holds the whole id at +80 and +88 but ends before the size at
    // +104, so a length check that covered the id alone would let it through.
    const struct {
        const char* what;
        std::vector<uint8_t> key, value;
        api::status_t status;
    } cases[] = {
        {"a file", key(REFS1_ENTRY_FILE, 3), file, api::OK},
        {"a file one byte short", key(REFS1_ENTRY_FILE, 3), {file.begin(), file.end() - 1}, REFS_TOO_SHORT},
        {"a file of 96 bytes", key(REFS1_ENTRY_FILE, 3), {file.begin(), file.begin() + 96}, REFS_TOO_SHORT},
        {"a file without value", key(REFS1_ENTRY_FILE, 3), {}, REFS_TOO_SHORT},
        {"a file row of id (0, 0)", key(REFS1_ENTRY_FILE, 3), noId, api::ERR_NOFILEEXISTS},
        {"a link", key(REFS1_ENTRY_DIRECTORY, 3), link, api::OK},
        {"a link one byte short", key(REFS1_ENTRY_DIRECTORY, 3), {link.begin(), link.end() - 1}, REFS_TOO_SHORT},
        {"a link whose second word is set", key(REFS1_ENTRY_DIRECTORY, 3), secondWord, api::ERR_NOFILEEXISTS},
        {"another kind", key(3, 3), file, api::ERR_NOFILEEXISTS},
        {"no name", key(REFS1_ENTRY_FILE, 0), file, api::ERR_NOFILEEXISTS},
        {"a name of 256 units", key(REFS1_ENTRY_FILE, 256), file, api::ERR_NOFILEEXISTS},
        {"no name row", notName, file, api::ERR_NOFILEEXISTS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Copies of the exact length, so a read past the value is caught.
        std::vector<uint8_t> k(c.key), v(c.value);
        CmsDirEntry1 e{};
        // A marker that the parser must leave in place on each refusal.
        e.kind = 0xEEEE;
        ASSERT_EQ(RefsParseDirEntry1({uint32_t(k.size()), k.data(), uint32_t(v.size()), v.data()}, &e), c.status);
        if (c.status) {
            EXPECT_EQ(e.kind, 0xEEEE) << "nothing handed out";
            continue;
        }
        // Both accepted cases use a 10-byte key: (10 - 4) / 2 = 3 units.
        EXPECT_EQ(e.nameUnits, 3u);
        if (e.kind == REFS1_ENTRY_FILE) {
            EXPECT_EQ(e.directoryId, 0x701u);
            EXPECT_EQ(e.fileNumber, 9u);
            EXPECT_EQ(e.attributes, 0x20u);
            EXPECT_EQ(e.dataSize, 5000u);
            // The row was given a single size, at +104, and it serves as both data size and
            // allocated size.
            EXPECT_EQ(e.allocatedSize, 5000u);
            EXPECT_EQ(e.times[0], 100u);
            EXPECT_EQ(e.times[3], 103u);
        } else {
            EXPECT_EQ(e.kind, REFS1_ENTRY_DIRECTORY);
            EXPECT_EQ(e.directoryId, 0x702u);
            // A link names a directory, so its id has file number 0.
            EXPECT_EQ(e.fileNumber, 0u);
            EXPECT_EQ(e.dataSize, 65536u) << "the allocated size in every size";
            EXPECT_EQ(e.allocatedSize, 65536u);
            EXPECT_EQ(e.attributes, 0x10000010u);
            EXPECT_EQ(e.times[0], 200u);
        }
    }
}

} // namespace
