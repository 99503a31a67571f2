// ReFS v3 file objects' shared pieces: the text of symbolic-link data at
// and around its size bounds, the device-number split, and the operation
// frame's commit, end, flush and retry rules over a recording frame.
#include <cstring>
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include "api/byteorder.h"
#include "fslib/refsfile.h"
#include "fslib/refsobjectrows.h"

namespace {

using namespace VORN;
using Bytes = std::vector<uint8_t>;

// Builds link data: the 8-byte mark, the target as 16-bit units, an optional zero unit, then 'a'
// units until padTo is reached. Padding goes two bytes at a time, so an even padTo is met exactly:
// an empty target with 0x4000 gives 8 + 8188 * 2 = 16384 bytes.
Bytes Link(const std::u16string& target, size_t padTo = 0, bool zero = false) {
    Bytes d = {'I', 'n', 't', 'x', 'L', 'N', 'K', 0x01};
    // Low byte first, whatever the host's byte order; the comma keeps both pushes inside the loop
    // body.
    for (char16_t c : target) d.push_back(uint8_t(c)), d.push_back(uint8_t(c >> 8));
    if (zero) d.push_back(0), d.push_back(0);
    while (d.size() < padTo) d.push_back('a'), d.push_back(0);
    return d;
}

TEST(RefsLinkText, SizesPrefixesAndBuffers) {
    Bytes max = Link(u"", 0x4000);
    ASSERT_EQ(max.size(), 0x4000u);
    Bytes over = max;
    // One byte over 16 KiB: the case expects no text at all, not a text cut to the limit.
    over.push_back(0);
    Bytes noMark = Link(u"abc");
    // Byte 7 is the last byte of the mark, so the size and the text stay valid and only the mark
    // is wrong.
    noMark[7] = 0x02;
    Bytes odd = Link(u"ab");
    odd.push_back('z');   // a half unit is not part of the text
    struct Case {
        const char* what;
        Bytes data;
        uint64_t bufferSize;
        std::string text;
    } cases[] = {
        {"8 bytes: the mark alone", Link(u""), 64, ""},
        {"10 bytes: one unit", Link(u"x"), 64, "x"},
        {"trailing zero unit dropped", Link(u"dir/f", 0, true), 64, "dir/f"},
        {"only a zero unit", Link(u"", 0, true), 64, ""},
        {"odd size", odd, 64, "ab"},
        {"16 KiB", max, 0x4000, std::string((0x4000 - 8) / 2, 'a')},
        {"16 KiB + 1", over, 0x4000, ""},
        {"no link mark", noMark, 64, ""},
        {"cut at the buffer", Link(u"abcdef"), 4, "abc"},
        {"buffer of one byte", Link(u"abcdef"), 1, ""},
        {"not ASCII", Link(u"\u00e9\u4e2d"), 64, "\xc3\xa9\xe4\xb8\xad"},
        {"a character is not split", Link(u"a\u4e2d"), 3, "a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The extra '#' lies just past the size passed in, so a terminator written one byte too
        // far shows.
        std::string buffer(c.bufferSize + 1, '#');
        // A start value that no case expects, so a call that leaves the length unset fails even
        // where the text is empty.
        uint64_t length = 99;
        RefsLinkText(c.data.data(), c.data.size(), buffer.data(), c.bufferSize, &length);
        EXPECT_EQ(length, c.text.size());
        // Reading up to the first zero also checks the terminator: without it the '#' filling
        // would follow the text.
        EXPECT_EQ(std::string(buffer.c_str()), c.text);
        EXPECT_EQ(buffer[c.bufferSize], '#') << "wrote past the buffer";
    }
    uint64_t length = 99;
    // With no data and no buffer the length is still set, to 0.
    RefsLinkText(nullptr, 0, nullptr, 0, &length);
    EXPECT_EQ(length, 0u);
}

TEST(RefsDeviceNumber, SplitsMinorAndMajor) {
    struct Case {
        // Bits 8 to 19 are the major number; the minor is the low 8 bits plus the top 12 moved
        // down by 12. So 0x12345678 gives major 0x456 and minor 0x12300 | 0x78.
        uint32_t device;
        uint64_t minor, major;
    } cases[] = {
        {0x00000000, 0, 0},
        {0x00000801, 0x01, 0x08},          // major 8, minor 1
        {0x000FFFFF, 0xFF, 0xFFF},
        {0xFFF00000, 0xFFF00, 0},
        {0x12345678, 0x12300 | 0x78, 0x456},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(RefsDeviceMinor(c.device), c.minor) << std::hex << c.device;
        EXPECT_EQ(RefsDeviceMajor(c.device), c.major) << std::hex << c.device;
    }
}

// A frame that answers scripted statuses and records its calls.
class ScriptedFrame final : public CRefsOperationFrame {
public:
    CmsTrCtx* Context() override {
        // The callbacks in the test ignore their context, so a null one is enough.
        calls += "C";
        return nullptr;
    }
    api::status_t Commit(bool durable) override {
        // The letter's case keeps the durable flag visible in the record.
        calls += durable ? "D" : "c";
        return commit;
    }
    api::status_t End() override {
        calls += "E";
        return api::OK;
    }
    api::status_t FlushForSpace() override {
        calls += "F";
        return flush;
    }
    std::string calls;
    // Given again on a repeated call, so a commit that finds the log full finds it full on the
    // retry too.
    api::status_t commit = api::OK, flush = api::OK;
};

TEST(RefsOperationFrame, CommitEndFlushAndOneRetry) {
    // A failure other than a full log: it must come back unchanged, with neither a flush nor a
    // second run.
    const api::status_t other = api::status_t(0xC0000102);
    struct Case {
        const char* what;
        // One status for each expected run of the body.
        std::vector<api::status_t> body;
        api::status_t commit, flush;
        bool durable;
        api::status_t result;
        // C, B, E and F are the context, the body, End and the flush; c or D is the commit, and R
        // the second callback, which follows End on failure. "CBERFCBc" is thus a failed run, a
        // flush and a retry that commits. A second full log gives REFS_FRAME_NO_SPACE, not a third
        // run.
        std::string calls;
    } cases[] = {
        {"success", {api::OK}, api::OK, api::OK, false, api::OK, "CBc"},
        {"durable success", {api::OK}, api::OK, api::OK, true, api::OK, "CBD"},
        {"failure ends", {other}, api::OK, api::OK, false, other, "CBER"},
        {"full log retried", {REFS_LOG_FULL, api::OK}, api::OK, api::OK, false, api::OK, "CBERFCBc"},
        {"full twice", {REFS_LOG_FULL, REFS_LOG_FULL}, api::OK, api::OK, false, REFS_FRAME_NO_SPACE, "CBERFCBER"},
        {"flush fails", {REFS_LOG_FULL}, api::OK, other, false, REFS_FRAME_NO_SPACE, "CBERF"},
        {"retry fails otherwise", {REFS_LOG_FULL, other}, api::OK, api::OK, false, other, "CBERFCBER"},
        {"commit fails", {api::OK}, other, api::OK, true, other, "CBDER"},
        {"commit finds the log full", {api::OK, api::OK}, REFS_LOG_FULL, api::OK, false, REFS_FRAME_NO_SPACE,
         "CBcERFCBcER"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedFrame frame;
        frame.commit = c.commit;
        frame.flush = c.flush;
        size_t run = 0;
        const api::status_t st = RefsRunOperation(
            &frame, c.durable,
            [&](CmsTrCtx*) {
                frame.calls += "B";
                // A run beyond the script answers a status that no case lists, and its extra B
                // breaks the call record as well.
                return run < c.body.size() ? c.body[run++] : api::status_t(0xDEAD);
            },
            [&](CmsTrCtx*) { frame.calls += "R"; });
        EXPECT_EQ(st, c.result);
        EXPECT_EQ(frame.calls, c.calls);
    }
}

TEST(RefsEntryId, LinksAndFileValues) {
    const uint16_t name[1] = {'x'};
    Bytes dirKey(RefsNameKeySize(1)), fileKey(RefsNameKeySize(1)), idKey(REFS_ID_KEY_SIZE);
    RefsNameKey(REFS_ENTRY_DIRECTORY, name, 1, dirKey.data());
    RefsNameKey(REFS_ENTRY_FILE, name, 1, fileKey.data());
    // A key of another kind, to show that the key is checked before a valid link value is used.
    RefsIdKey(5, idKey.data());
    Bytes link(REFS_DIRLINK_SIZE, 0);
    // The directory's id is the word at 8, so the first 16 bytes of a link are enough and 15 are
    // too short.
    api::PutLe64(link.data() + 8, 0x705);
    Bytes foreign = link;
    // The word at 0 must be zero for a link to a directory.
    foreign[0] = 1;
    // A file value: embedded-table header with its root data at 8.
    RefsStdInfo info{};
    info.fileNumber = 7;
    Bytes file(8 + REFS_STDINFO_SIZE, 0);
    // The header's first field is the whole size, so dropping the last byte makes the value too
    // short.
    api::PutLe32(file.data(), uint32_t(file.size()));
    api::PutLe16(file.data() + 4, 8);
    RefsPutStdInfo(info, file.data() + 8);
    Bytes away = file;
    // The words at 96 and 104 of the information name the file's own id and directory. Once set
    // they win: the answer is 3 in 0x701, not file number 7 in the directory passed in, 0x600.
    api::PutLe64(away.data() + 8 + 96, 3);
    api::PutLe64(away.data() + 8 + 104, 0x701);
    struct Case {
        const char* what;
        const Bytes& key;
        Bytes value;
        api::status_t st;
        uint64_t file, dir;
    } cases[] = {
        {"directory link", dirKey, link, api::OK, 0, 0x705},
        {"link of 16 bytes", dirKey, Bytes(link.begin(), link.begin() + 16), api::OK, 0, 0x705},
        {"link of 15 bytes", dirKey, Bytes(link.begin(), link.begin() + 15), REFS_TOO_SHORT, 0, 0},
        {"link not to a directory", dirKey, foreign, api::ERR_NOFILEEXISTS, 0, 0},
        {"file at home", fileKey, file, api::OK, 7, 0x600},
        {"file away from home", fileKey, away, api::OK, 3, 0x701},
        {"file value short", fileKey, Bytes(file.begin(), file.end() - 1), REFS_TOO_SHORT, 0, 0},
        {"no name row", idKey, link, api::ERR_NOFILEEXISTS, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Exact copies, so that a read past either is caught under the sanitizers.
        std::vector<uint8_t> value(c.value);
        uint64_t f = 0, d = 0;
        EXPECT_EQ(RefsEntryId(c.key.data(), uint32_t(c.key.size()), value.data(), uint32_t(value.size()), 0x600, &f, &d),
                  c.st);
        // The ids are compared on success only; a failing call is held to its status alone.
        if (c.st == api::OK) {
            EXPECT_EQ(f, c.file);
            EXPECT_EQ(d, c.dir);
        }
    }
}

} // namespace
