/*
 * Checks the logger's output character by character, along with its masks, error record, child
 * logs, streams and clock. Most tests print through the log of a CapturedLog and then compare
 * stream.lines, where an entry is one finished line with its newline. The expected line is built
 * from kStamp, a level letter, Tid() and the module name, so the time must stay fixed while a
 * LogTest runs. The last two tests do without that fixture: one calls free helper functions, the
 * other installs its own clock hook.
 */
#include <gtest/gtest.h>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>
#include "api/trace.h"
#include "capture_log.h"
#include "core/log.h"

namespace {

using testsupport::CapturedLog;

// The trailing comma belongs to the constant, so substr(kStamp.size(), 2) yields the level letter
// and the comma after it. The time has to agree with the one FixedClock supplies.
const std::string kStamp = "2026-12-12 13:04:05.678,";

// The expected thread id field of this thread.
std::string Tid() {
    // A 32-bit id has at most 10 digits, so 16 bytes hold it with its terminator. Ids under six
    // digits are padded with spaces on the left.
    char buf[16];
    std::snprintf(buf, sizeof(buf), "%6u", static_cast<uint32_t>(core::GetCurrentThreadId()));
    return buf;
}

class LogTest : public ::testing::Test {
protected:
    // gtest builds a new fixture for each test, so the clock is in place before the body prints
    // and goes away after it.
    testsupport::FixedClock clock;
};

TEST_F(LogTest, LineFormatCharacterForCharacter) {
    CapturedLog cap("vorn", 0xFF);
    cap.log.Print(api::LOG_M, 2, "hello %d", 7);
    ASSERT_EQ(cap.stream.lines.size(), 1u);
    // "vorn" is 4 characters: 6 spaces, then the indentation of 2.
    EXPECT_EQ(cap.stream.lines[0], kStamp + "M," + Tid() + ",vorn,        hello 7\n");

    // A name of 14 characters is past the 10 columns that short names are padded to. It is neither
    // padded nor cut, and the text follows the comma directly.
    CapturedLog longName("volume-manager", 0xFF);
    longName.log.Print(api::LOG_W, 0, "x");
    EXPECT_EQ(longName.stream.lines[0], kStamp + "W," + Tid() + ",volume-manager,x\n");
}

TEST_F(LogTest, MaskZeroBecomesDefault) {
    CapturedLog cap("t", 0);
    EXPECT_EQ(cap.log.GetMask(false), 15u);
    const uint32_t levels[] = {1, 2, 4, 8, 16, 32, 64, 128};
    for (uint32_t l : levels) cap.log.Print(l, 0, "x");
    ASSERT_EQ(cap.stream.lines.size(), 4u);
    EXPECT_TRUE(cap.log.IsEnabled(api::LOG_I));
    EXPECT_FALSE(cap.log.IsEnabled(api::LOG_T));
}

TEST_F(LogTest, LevelNormalisationAndLetters) {
    CapturedLog all("t", 0xFF);
    // The index is the bit number: letters[i] belongs to level 1 << i, so the order here must
    // follow the level bits.
    const char* letters[] = {"E", "W", "M", "I", "T", "1", "2", "3"};
    for (int i = 0; i < 8; ++i) all.log.Print(1u << i, 0, "x");
    all.log.Print(0, 0, "zero");      // level 0 prints as I
    all.log.Print(4 | 8, 0, "multi"); // not a single level bit: D
    ASSERT_EQ(all.stream.lines.size(), 10u);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(all.stream.lines[i].substr(kStamp.size(), 2), std::string(letters[i]) + ",");
    EXPECT_EQ(all.stream.lines[8].substr(kStamp.size(), 2), "I,");
    EXPECT_EQ(all.stream.lines[9].substr(kStamp.size(), 2), "D,");

    // Errors masked out print as warnings.
    CapturedLog noErr("t", api::LOG_W | api::LOG_M);
    // E is not in the mask but W is, so the error is kept at the lower level. With M alone, below,
    // neither bit is set and the line is dropped.
    noErr.log.Print(api::LOG_E, 0, "err");
    ASSERT_EQ(noErr.stream.lines.size(), 1u);
    EXPECT_EQ(noErr.stream.lines[0].substr(kStamp.size(), 2), "W,");
    CapturedLog onlyM("t", api::LOG_M);
    onlyM.log.Print(api::LOG_E, 0, "err");
    EXPECT_TRUE(onlyM.stream.lines.empty());
}

TEST_F(LogTest, IndentationAndNames) {
    CapturedLog cap("abcdefghij", 0xFF);
    api::ILog* child = nullptr;
    // The name fills the 10 columns exactly, so any space before the text comes from indentation.
    // The child's own 2 is added to the value given to each Print, and a negative sum counts as 0.
    ASSERT_EQ(cap.log.CreateChild("abcdefghij", 0xFF, 2, &child), api::OK);
    child->Print(api::LOG_I, -4, "a"); // indentation 2 - 4 -> 0
    child->Print(api::LOG_I, -1, "b"); // 2 - 1 -> 1
    child->Print(api::LOG_I, 3, "c");  // 2 + 3 -> 5
    ASSERT_EQ(cap.stream.lines.size(), 3u);
    const std::string head = kStamp + "I," + Tid() + ",abcdefghij,";
    EXPECT_EQ(cap.stream.lines[0], head + "a\n");
    EXPECT_EQ(cap.stream.lines[1], head + " b\n");
    EXPECT_EQ(cap.stream.lines[2], head + "     c\n");
    child->Release();

    // 31 characters is the longest name kept. One character more gives an empty name, not a
    // shortened one, and so does null.
    const std::string n31(31, 'n'), n32(32, 'n');
    core::TLog kept(n31.c_str(), 0), dropped(n32.c_str(), 0), none(nullptr, 0);
    EXPECT_EQ(std::string(kept.GetName()), n31);
    EXPECT_EQ(std::string(dropped.GetName()), "");
    EXPECT_EQ(std::string(none.GetName()), "");
}

TEST_F(LogTest, MessageSplitsAtLineBreaks) {
    CapturedLog cap("abcdefghij", 0xFF);
    // "\r\n" counts as one break: no '\r' is left on the first piece and no empty line appears
    // between the two. Both pieces get the full prefix.
    cap.log.Print(api::LOG_I, 0, "a\r\nb");
    cap.log.Print(api::LOG_I, 0, "%s", "");
    const std::string head = kStamp + "I," + Tid() + ",abcdefghij,";
    ASSERT_EQ(cap.stream.lines.size(), 3u);
    EXPECT_EQ(cap.stream.lines[0], head + "a\n");
    EXPECT_EQ(cap.stream.lines[1], head + "b\n");
    EXPECT_EQ(cap.stream.lines[2], head + "\n"); // empty message: the prefix alone
}

// Lines beyond the short buffers and the prefix's 1023-character cut come
// out whole, as the plain formatter would make them.
TEST_F(LogTest, LongMessagesAndTheCutPrefix) {
    CapturedLog cap("abcdefghij", 0xFF);
    const std::string head = kStamp + "I," + Tid() + ",abcdefghij,";
    // With a thread id of up to six digits, head has 44 characters, so the fourth and fifth
    // lengths are 978 and 979. With prefix and newline these make lines of 1023 and 1024
    // characters, the last that fits a 1024-byte buffer with its terminator and the first that
    // does not.
    struct Case {
        int32_t indent;
        size_t length;
    } cases[] = {{0, 511}, {0, 512}, {0, 3000}, {0, 1024 - head.size() - 2}, {0, 1024 - head.size() - 1}, {2000, 40}};
    for (const Case& c : cases) {
        // Only lines is emptied between cases; messages keeps growing, which is why the check
        // below looks at back().
        cap.stream.lines.clear();
        const std::string text(c.length, 'x');
        cap.log.Print(api::LOG_I, c.indent, "%s", text.c_str());
        ASSERT_EQ(cap.stream.lines.size(), 1u) << c.length;
        std::string prefix = head + std::string(std::min<size_t>(c.indent, 1023), ' ');
        // For the indentation of 2000, 44 + 1023 = 1067 characters are cut to 1023, which leaves
        // 979 spaces. The cut affects the prefix alone; the 40 characters of text still follow.
        if (prefix.size() > 1023) prefix.resize(1023);
        EXPECT_EQ(cap.stream.lines[0], prefix + text + "\n") << c.indent << " " << c.length;
        ASSERT_EQ(cap.stream.messages.back().text, text);
    }
    // The current line of the last piece is the message's own tail.
    std::vector<std::string> texts;
    // The lambda captures nothing so that it can turn into a plain function pointer; the vector
    // reaches it through the context argument. The null at the end means there is no error
    // callback.
    core::TLogStreamCallback cb(
        &texts, [](void* c, uint32_t, const char* t) { static_cast<std::vector<std::string>*>(c)->push_back(t); },
        nullptr);
    // Declared after cb, so it is destroyed first and the stream outlives the log it is still
    // attached to.
    core::TLog root("r", 0xFF);
    ASSERT_EQ(root.AddStream(&cb), api::OK);
    root.Print(api::LOG_I, 0, "one\ntwo %d", 2);
    // The text is formatted before it is split, so the argument 2 ends up in the second piece.
    EXPECT_EQ(texts, (std::vector<std::string>{"one", "two 2"}));
}

TEST_F(LogTest, TraceLines) {
    CapturedLog cap("abcdefghij", 0xFF);
    const std::string head = kStamp + "E," + Tid() + ",abcdefghij,";
    // Trace returns 0, not the code it was given. Handing the code back to the caller is the work
    // of the API_ERR macros, tested further down.
    EXPECT_EQ(cap.log.Trace(0xA0001007, "core/src/x.cpp", 12), 0u);
    EXPECT_EQ(cap.log.TraceFmt(0xA0001001, "f.cpp", 3, "bad %s", "thing"), 0u);
    ASSERT_EQ(cap.stream.lines.size(), 2u);
    // The code appears in hex and again in decimal. The comma and space after the line number stay
    // even when no text follows.
    EXPECT_EQ(cap.stream.lines[0], head + "Error=0xa0001007(2684358663), core/src/x.cpp:12, \n");
    EXPECT_EQ(cap.stream.lines[1], head + "Error=0xa0001001(2684358657), f.cpp:3, bad thing\n");

    // Without the E bit in the mask a trace prints as a warning; without W neither.
    CapturedLog warn("abcdefghij", api::LOG_W);
    (void)warn.log.Trace(0xA0001001, "f", 1);
    ASSERT_EQ(warn.stream.lines.size(), 1u);
    EXPECT_EQ(warn.stream.lines[0].substr(kStamp.size(), 2), "W,");
    CapturedLog quiet("abcdefghij", api::LOG_M);
    (void)quiet.log.Trace(0xA0001001, "f", 1);
    EXPECT_TRUE(quiet.stream.lines.empty());
}

TEST_F(LogTest, RootErrorRecordedOnce) {
    CapturedLog cap("abcdefghij", 0xFF);
    api::ILog* child = nullptr;
    // The error is recorded through this child and read through cap.log further down, so both must
    // share one record.
    ASSERT_EQ(cap.log.CreateModuleLog("abcdefghij", &child), api::OK);
    EXPECT_EQ(child->TraceRoot(0xA000100E, api::LOG_SRC_OS, "No such file", "a.cpp", 5), 0u);
    // A root error is already recorded, so this one neither replaces it nor prints as RootError.
    // It comes out as an ordinary Error line, and its text "second" does not appear.
    EXPECT_EQ(child->TraceRootFmt(0xA0001001, api::LOG_SRC_OWN, "second", "b.cpp", 6, "n=%d", 2), 0u);
    const std::string head = kStamp + "E," + Tid() + ",abcdefghij,";
    ASSERT_EQ(cap.stream.lines.size(), 3u);
    EXPECT_EQ(cap.stream.lines[0], head + "RootError=0xa000100e(2684358670)OS:, a.cpp:5, \n");
    EXPECT_EQ(cap.stream.lines[1], head + "OS:No such file\n");
    EXPECT_EQ(cap.stream.lines[2], head + "Error=0xa0001001(2684358657), b.cpp:6, n=2\n");

    // 9 differs from the expected source, so a call that left the variable alone would show.
    uint32_t code = 0, source = 9;
    EXPECT_EQ(child->GetLastError(&code, &source), api::OK);
    EXPECT_EQ(code, 0xA000100Eu);
    EXPECT_EQ(source, api::LOG_SRC_OS);
    // Both output pointers may be null; the result then just tells whether an error is recorded.
    EXPECT_EQ(cap.log.GetLastError(nullptr, nullptr), api::OK);

    const char* text = "No such file";
    char buf[64];
    uint64_t needed = 0;
    // The text has 12 characters and needs 13 bytes with its terminator, so a size of 12 is one
    // short. The needed size is reported along with the failure.
    EXPECT_EQ(child->GetLastErrorText(buf, std::strlen(text), &needed), api::ERR_BUFFERTOOSMALL);
    EXPECT_EQ(needed, std::strlen(text) + 1);
    EXPECT_EQ(child->GetLastErrorText(buf, sizeof(buf), nullptr), api::OK);
    EXPECT_STREQ(buf, text);
    // Size 0 with a real buffer is an invalid call. Size 0 with a null buffer asks for the needed
    // size, and that in turn requires a place to store it.
    EXPECT_EQ(child->GetLastErrorText(buf, 0, &needed), api::ERR_INVALIDARG);
    EXPECT_EQ(child->GetLastErrorText(nullptr, 0, &needed), api::ERR_BUFFERTOOSMALL);
    EXPECT_EQ(child->GetLastErrorText(nullptr, 0, nullptr), api::ERR_INVALIDARG);

    // Clearing through the child empties the shared record, so cap.log finds nothing either, and
    // the next root error counts as the first again.
    child->ClearLastError();
    EXPECT_EQ(cap.log.GetLastError(&code, nullptr), api::ERR_NOMATCH);
    EXPECT_EQ(cap.log.GetLastErrorText(buf, sizeof(buf), &needed), api::ERR_NOMATCH);

    // Source tags of the other indices; a root error without text has no second line.
    cap.stream.lines.clear();
    (void)cap.log.TraceRoot(1, 7, nullptr, nullptr, 0);
    ASSERT_EQ(cap.stream.lines.size(), 1u);
    // Index 7 has no tag of its own and gives "Unknown:". A null file name prints as nothing,
    // leaving ":0".
    EXPECT_EQ(cap.stream.lines[0], head + "RootError=0x1(1)Unknown:, :0, \n");
    EXPECT_STREQ(core::SourceTag(api::LOG_SRC_ESX), "ESX:");
    // An error is recorded here but has no text, and the result is the same as with no record at
    // all.
    EXPECT_EQ(cap.log.GetLastErrorText(buf, sizeof(buf), &needed), api::ERR_NOMATCH);
    child->Release();
}

TEST_F(LogTest, HexDump) {
    CapturedLog cap("abcdefghij", 0xFF);
    // 15 letters, the byte 0x01 and Q make 17 bytes, one more than a row of 16. The hex escape
    // ends at Q because Q is not a hex digit.
    const char data[] = "ABCDEFGHIJKLMNO\x01Q";
    (void)cap.log.Dump(api::LOG_I, 0, data, 17);
    const std::string head = kStamp + "I," + Tid() + ",abcdefghij,";
    ASSERT_EQ(cap.stream.lines.size(), 3u);
    EXPECT_EQ(cap.stream.lines[0], head + "Dump 0x11 bytes:\n");
    // Offset zero appears without "0x", as with printf's '#' flag, while the next row has it. The
    // unprintable byte 0x01 shows as a dot.
    EXPECT_EQ(cap.stream.lines[1],
              head + "000000: 41 42 43 44 45 46 47 48 49 4a 4b 4c 4d 4e 4f 01  ABCDEFGHIJKLMNO.\n");
    // The 15 missing bytes take three columns each, hence 45 spaces, so the text column lines up
    // with the row above.
    EXPECT_EQ(cap.stream.lines[2], head + "0x0010: 51" + std::string(45, ' ') + "  Q\n");
}

TEST_F(LogTest, ModuleMasksForChildren) {
    CapturedLog cap("root", 0xFF);
    EXPECT_EQ(cap.log.AddModuleMask("vorn.*", 3), api::OK);
    EXPECT_EQ(cap.log.AddModuleMask("cache", 1), api::OK);
    EXPECT_EQ(cap.log.AddModuleMask("vorn.ntfs", 5), api::ERR_ALREADYEXISTS); // "vorn.*" matches it
    EXPECT_EQ(cap.log.AddModuleMask("", 5), api::ERR_INVALIDARG);
    EXPECT_EQ(cap.log.AddModuleMask(nullptr, 5), api::ERR_INVALIDARG);

    // Each child asks for mask 31 and keeps it unless a pattern matches its name. "vorn." gets 31
    // because '*' needs at least one character, and "cachex" because a pattern without '*' must
    // match the whole name.
    const struct {
        const char* name;
        uint32_t mask;
    } cases[] = {{"vorn.hfs", 3}, {"vorn.", 31}, {"vorn", 31}, {"cache", 1}, {"cachex", 31}};
    for (const auto& c : cases) {
        api::ILog* child = nullptr;
        ASSERT_EQ(cap.log.CreateChild(c.name, 31, 0, &child), api::OK);
        EXPECT_EQ(child->GetMask(false), c.mask) << c.name;
        // With true, GetMask returns the root's mask, whatever the child's own is.
        EXPECT_EQ(child->GetMask(true), 0xFFu);
        child->Release();
    }
    EXPECT_EQ(cap.log.CreateChild("x", 0, 0, nullptr), api::ERR_INVALIDARG);
    // The argument is matched against the patterns, so a module name removes the entry "vorn.*".
    // The second call finds no match, since "cache" is all that remains.
    EXPECT_EQ(cap.log.RemoveModuleMask("vorn.hfs"), api::OK);
    EXPECT_EQ(cap.log.RemoveModuleMask("vorn.hfs"), api::ERR_INVALIDARG);
    EXPECT_EQ(cap.log.RemoveModuleMask(""), api::ERR_INVALIDARG);
}

TEST_F(LogTest, ChildHoldsParentAndUsesRootStreams) {
    // Allocated with new because the last Release frees it; an object on the stack would be
    // destroyed twice.
    auto* root = new core::TLog("root", 0xFF);
    testsupport::CaptureStream stream;
    ASSERT_EQ(root->AddStream(&stream), api::OK);
    api::ILog* child = nullptr;
    ASSERT_EQ(root->CreateChild("child", 0xFF, 0, &child), api::OK);
    EXPECT_EQ(root->Release(), 1u); // the child keeps the root alive
    child->Print(api::LOG_I, 0, "via child");
    ASSERT_EQ(stream.lines.size(), 1u);
    // "child" has 5 characters, so 5 spaces fill the 10 columns. The line reaches the stream
    // although it was added to the root alone.
    EXPECT_NE(stream.lines[0].find(",child,     via child"), std::string::npos);
    EXPECT_EQ(child->Release(), 0u); // frees the child, then the root
}

TEST_F(LogTest, CallbackStream) {
    struct Seen {
        std::vector<std::string> messages, errors;
        std::vector<uint32_t> levels;
    } seen;
    core::TLogStreamCallback cb(
        &seen,
        [](void* ctx, uint32_t level, const char* text) {
            static_cast<Seen*>(ctx)->messages.emplace_back(text);
            static_cast<Seen*>(ctx)->levels.push_back(level);
        },
        [](void* ctx, uint32_t code, const char* file, uint32_t line, const char* text) {
            char head[64];
            std::snprintf(head, sizeof(head), "%#x %s:%u|", code, file, line);
            static_cast<Seen*>(ctx)->errors.push_back(head + std::string(text));
        });
    core::TLog log("abcdefghij", 0xFF);
    ASSERT_EQ(log.AddStream(&cb), api::OK);
    log.Print(api::LOG_W, 3, "one\ntwo");
    (void)log.Trace(0xA0001001, "z.cpp", 9);
    log.RemoveStream(&cb);
    log.Print(api::LOG_W, 0, "not seen");
    // The callback gets the bare pieces, without the prefix or the indentation of 3. The traced
    // error is missing here because it goes to the error callback.
    EXPECT_EQ(seen.messages, (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(seen.levels, (std::vector<uint32_t>{2, 2}));
    ASSERT_EQ(seen.errors.size(), 1u);
    // Unlike a message, the error text arrives as the complete line, prefix and newline included.
    EXPECT_EQ(seen.errors[0], "0xa0001001 z.cpp:9|" + kStamp + "E," + Tid() +
                                  ",abcdefghij,Error=0xa0001001(2684358657), z.cpp:9, \n");
}

TEST_F(LogTest, TraceHelperReturnsTheCode) {
    CapturedLog cap("abcdefghij", 0xFF);
    auto fails = [&]() -> api::status_t { return API_ERR(&cap.log, api::ERR_NOMEMORY); };
    EXPECT_EQ(fails(), api::ERR_NOMEMORY);
    EXPECT_EQ(API_ERR_FMT(&cap.log, api::ERR_READ, "off %d", 4), api::ERR_READ);
    EXPECT_EQ(API_ERR_ROOT(&cap.log, api::ERR_NOFILEEXISTS, api::LOG_SRC_OS, "gone"), api::ERR_NOFILEEXISTS);
    api::ILog* none = nullptr;
    // With a null log nothing is printed, but the code still comes back.
    EXPECT_EQ(API_ERR(none, api::ERR_WRITE), api::ERR_WRITE);
    // One line each from API_ERR and API_ERR_FMT, and two from API_ERR_ROOT, whose text gets a
    // line of its own.
    ASSERT_EQ(cap.stream.lines.size(), 4u);
    EXPECT_NE(cap.stream.lines[0].find("Error=0xa0001007(2684358663), core/tests/test_log.cpp:"), std::string::npos);
    EXPECT_NE(cap.stream.lines[1].find(", off 4\n"), std::string::npos);
}

TEST(LogHelpers, SourcePathsAndPatterns) {
    char prefix[256];
    // Six components are taken off the end, from "b" to the file name, which leaves "C:\\a".
    // ShortenSourcePath then removes this prefix and the separator after it, and returns other
    // paths unchanged.
    core::SourceRootPrefix("C:\\a\\b\\src\\core\\log\\x\\tlog.cpp", prefix, sizeof(prefix));
    EXPECT_STREQ(prefix, "C:\\a");
    EXPECT_STREQ(core::ShortenSourcePath(prefix, "C:\\a\\lib\\f.cpp"), "lib\\f.cpp");
    EXPECT_STREQ(core::ShortenSourcePath(prefix, "D:\\other.cpp"), "D:\\other.cpp");
    core::SourceRootPrefix("core/src/log/tlog.cpp", prefix, sizeof(prefix));
    EXPECT_STREQ(prefix, ""); // '/' separators: no prefix
    EXPECT_STREQ(core::ShortenSourcePath(prefix, "core/x.cpp"), "core/x.cpp");

    EXPECT_TRUE(core::ModulePatternMatches("ab*", "abc"));
    EXPECT_TRUE(core::ModulePatternMatches("ab*zz", "abc")); // after the '*' nothing is compared
    EXPECT_FALSE(core::ModulePatternMatches("ab*", "ab"));
    EXPECT_TRUE(core::ModulePatternMatches("ab", "ab"));
    EXPECT_FALSE(core::ModulePatternMatches("ab", "abc"));
}

TEST(LogClock, BreaksDownUtcWithMilliseconds) {
    platform::clock::SetReadHook([](platform::clock::CalendarTime* t) {
        // 12 * 3600 + 34 * 60 + 56 = 45296, and 789000000 nanoseconds are 789 milliseconds.
        t->seconds = 45296; // 1970-01-01 12:34:56
        t->nanoseconds = 789000000;
        return true;
    });
    core::OpenSystemClock();
    core::SystemTime st{};
    EXPECT_EQ(core::GetSystemTime(&st), api::OK);
    EXPECT_EQ(st.year, 1970);
    EXPECT_EQ(st.month, 1);
    EXPECT_EQ(st.hour, 12);
    EXPECT_EQ(st.minute, 34);
    EXPECT_EQ(st.second, 56);
    EXPECT_EQ(st.millisecond, 789);
    // The hook is process-wide, so it is taken out before later tests run.
    platform::clock::SetReadHook(nullptr);

    core::CloseSystemClock();
    core::SystemTime untouched{1, 2, 3, 4, 5, 6, 7};
    // A closed clock reports failure and leaves the caller's structure as it was.
    EXPECT_EQ(core::GetSystemTime(&untouched), api::ERR_DECODE);
    EXPECT_EQ(untouched.year, 1);
    // Opened again so that the next failure can come only from the null pointer, and so that the
    // clock is not left closed for other tests.
    core::OpenSystemClock();
    EXPECT_EQ(core::GetSystemTime(nullptr), api::ERR_DECODE);
}

} // namespace
