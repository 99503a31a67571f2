/*
 * Checks the "key=value;" argument text from both ends: CreateArgList turns text into a list, and
 * AppendKeyValue writes pairs back in the escaped form that the parser undoes. Tests read a list
 * by key, by index or, through AllPairs, as a whole. The memory manager's byte count then shows
 * whether released lists and failed parses gave everything back. FailingMM refuses one chosen
 * allocation, so each step of building a list can be made to fail in turn.
 */
#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>
#include "capture_log.h"
#include "core/arglist.h"
#include "core/memmgr.h"

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Forwards to a real manager but refuses one allocation (1-based; 0 never).
class FailingMM : public api::IMemoryManager {
public:
    explicit FailingMM(uint32_t failAt) : m_failAt(failAt) {}
    void* Memset(void* d, int v, uint64_t n) override { return m_mm.Memset(d, v, n); }
    void* Memcpy(void* d, const void* s, uint64_t n) override { return m_mm.Memcpy(d, s, n); }
    int Memcmp(const void* a, const void* b, uint64_t n) override { return m_mm.Memcmp(a, b, n); }
    void* Memmove(void* d, const void* s, uint64_t n) override { return m_mm.Memmove(d, s, n); }
    void* Alloc(uint64_t size, uint32_t flags) override {
        // The refused request never reaches m_mm, so BytesInUse sees just the blocks really handed
        // out. Counting goes on after the refusal, and later requests succeed again.
        return ++m_calls == m_failAt ? nullptr : m_mm.Alloc(size, flags);
    }
    void Free(void* b) override { m_mm.Free(b); }
    // Goes through Alloc so that both entry points share one call count; the two middle arguments
    // are dropped.
    void* AllocEx(uint64_t size, uint64_t, uint64_t, uint32_t flags) override { return Alloc(size, flags); }
    uint32_t Destroy() override { return 1; }
    // Reference counts are fixed answers: the object lives on the test's stack and must not be
    // destroyed by a Release.
    uint32_t AddRef() override { return 2; }
    uint32_t Release() override { return 1; }
    api::status_t Verify() override { return api::OK; }
    api::status_t GetStats(api::MemoryStats* s) override { return m_mm.GetStats(s); }
    api::status_t CreateChild(uint32_t, api::IMemoryManager**) override { return api::ERR_NOTSUPPORTED; }
    api::status_t CreateLimited(uint32_t, uint64_t, api::ILimitedMManager**) override {
        return api::ERR_NOTSUPPORTED;
    }
    uint64_t BytesInUse() {
        api::MemoryStats s{};
        (void)m_mm.GetStats(&s);
        return s.currentBytes;
    }

private:
    // Held by value, so each FailingMM starts with statistics of its own.
    core::TMemMgr m_mm{nullptr, 0};
    uint32_t m_failAt;
    uint32_t m_calls = 0;
};

Pairs AllPairs(core::IArgList* list) {
    Pairs out;
    const char *k = nullptr, *v = nullptr;
    // The first index past the end makes GetPair return null and stops the loop. Keys and values
    // are copied into strings, so the result may outlive the list.
    for (uint32_t i = 0; list->GetPair(i, &k, &v); ++i) out.emplace_back(k, v);
    EXPECT_EQ(out.size(), list->GetCount());
    return out;
}

TEST(ArgList, ParsesPairsAndEscapes) {
    // Each segment needs exactly one unescaped "=", so "a=1=2" and the empty segment in "a=1;;b=2"
    // fail the whole text. A last ";" is optional, an empty key or value is allowed, and repeated
    // keys stay in order. In the path case "@b" gives a backslash, "@s" gives ";" and "@e" gives
    // "=".
    struct Case {
        const char* text;
        api::status_t status;
        Pairs pairs;
    } cases[] = {
        {"a=1;b=2;", api::OK, {{"a", "1"}, {"b", "2"}}},
        {"a=1;b=2", api::OK, {{"a", "1"}, {"b", "2"}}},
        {"", api::OK, {}},
        {nullptr, api::OK, {}},
        {"=x", api::OK, {{"", "x"}}},
        {"k=", api::OK, {{"k", ""}}},
        {"k=;", api::OK, {{"k", ""}}},
        {"path=C:@bdir@sx@ey", api::OK, {{"path", "C:\\dir;x=y"}}},
        {"a@@b=@q@", api::OK, {{"a@b", "q"}}},                  // unknown escape, trailing "@"
        {"a@=b", api::OK, {{"a", "b"}}},                        // the key ends at the first "="
        {"a=1;a=2", api::OK, {{"a", "1"}, {"a", "2"}}},
        {"devtype=file;expand=on;size=42;path=/tmp/x", api::OK,
         {{"devtype", "file"}, {"expand", "on"}, {"size", "42"}, {"path", "/tmp/x"}}},
        {"a=1;;b=2", api::ERR_INVALIDARG, {}},
        {"a;b=1", api::ERR_INVALIDARG, {}},
        {"a=1=2", api::ERR_INVALIDARG, {}},
        {"abc", api::ERR_INVALIDARG, {}},
        {"a=1;b", api::ERR_INVALIDARG, {}},
        {";", api::ERR_INVALIDARG, {}},
    };
    core::TMemMgr mm(nullptr, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(null)");
        // The out-pointer must stay untouched on failure.
        core::IArgList* const sentinel = reinterpret_cast<core::IArgList*>(uintptr_t{0x1000});
        core::IArgList* list = sentinel;
        // Must be an ASSERT: if a parse expected to succeed failed, list would still hold the
        // sentinel, and using it below would crash.
        ASSERT_EQ(core::CreateArgList(nullptr, &mm, c.text, &list), c.status);
        if (c.status != api::OK) {
            EXPECT_EQ(list, sentinel);
        } else {
            EXPECT_EQ(AllPairs(list), c.pairs);
            EXPECT_EQ(list->Release(), 0u);
        }
        api::MemoryStats s{};
        ASSERT_EQ(mm.GetStats(&s), api::OK);
        // The manager is shared by all cases, so checking after each one ties a leak to the text
        // that caused it.
        EXPECT_EQ(s.currentBytes, 0u);
    }
}

TEST(ArgList, LookupIsExactAndFirstWins) {
    core::TMemMgr mm(nullptr, 0);
    core::IArgList* list = nullptr;
    ASSERT_EQ(core::CreateArgList(nullptr, &mm, "path=/a;a=1;a=2", &list), api::OK);
    EXPECT_STREQ(list->GetValue("a"), "1");
    EXPECT_STREQ(list->GetValue("path"), "/a");
    EXPECT_EQ(list->GetValue("Path"), nullptr);
    // "pat" is a prefix of the stored "path" and must not match it.
    EXPECT_EQ(list->GetValue("pat"), nullptr);
    EXPECT_EQ(list->GetValue(nullptr), nullptr);
    EXPECT_EQ(list->GetCount(), 3u);
    // Both out-pointers may be null; the return value alone tells whether the index exists. With
    // three pairs, 2 is the last valid index.
    EXPECT_NE(list->GetPair(2, nullptr, nullptr), nullptr);
    EXPECT_EQ(list->GetPair(3, nullptr, nullptr), nullptr);
    // A new list holds one reference, so the count goes to 2, then 1, and the Release that returns
    // 0 ends the list.
    EXPECT_EQ(list->AddRef(), 2u);
    EXPECT_EQ(list->Release(), 1u);
    EXPECT_EQ(list->Release(), 0u);
}

TEST(ArgList, InvalidParametersAreTraced) {
    testsupport::CapturedLog cap;
    core::TMemMgr mm(nullptr, 0);
    core::IArgList* list = nullptr;
    EXPECT_EQ(core::CreateArgList(&cap.log, nullptr, "a=1", &list), api::ERR_INVALIDARG);
    EXPECT_EQ(core::CreateArgList(&cap.log, &mm, "a=1", nullptr), api::ERR_INVALIDARG);
    // Without a log the refusal must still work, just untraced.
    EXPECT_EQ(core::CreateArgList(nullptr, nullptr, "a=1", &list), api::ERR_INVALIDARG);
    EXPECT_EQ(list, nullptr);
    ASSERT_FALSE(cap.stream.lines.empty());
    EXPECT_NE(cap.stream.lines[0].find("CreateArgList invalid parameters."), std::string::npos);
}

TEST(ArgList, AllocationFailuresLeaveNothingBehind) {
    // "ab=cd;e=f" allocates: pair, key, value, pair, key, value, list.
    const char* messages[] = {
        "Cannot allocate memory for key/value pair.",   "Cannot allocate memory for name of the key.",
        "Cannon allocate memory for value of the key.", "Cannot allocate memory for key/value pair.",
        "Cannot allocate memory for name of the key.",  "Cannon allocate memory for value of the key.",
        "Cannot allocate memory for argument parser.",
    };
    // A new manager per round restarts the count. With n = 3 the value "cd" is refused after its
    // pair and key exist; with n = 7 both pairs are complete and the list object itself is
    // refused.
    for (uint32_t n = 1; n <= 7; ++n) {
        SCOPED_TRACE(n);
        testsupport::CapturedLog cap;
        FailingMM mm(n);
        core::IArgList* list = nullptr;
        EXPECT_EQ(core::CreateArgList(&cap.log, &mm, "ab=cd;e=f", &list), api::ERR_NOMEMORY);
        EXPECT_EQ(list, nullptr);
        EXPECT_EQ(mm.BytesInUse(), 0u);
        // One failure gives one line, so the cleanup that follows it must not log anything more.
        ASSERT_EQ(cap.stream.lines.size(), 1u);
        EXPECT_NE(cap.stream.lines[0].find(messages[n - 1]), std::string::npos) << cap.stream.lines[0];
    }
}

TEST(ArgList, AppendKeyValueEscapesAndRoundTrips) {
    char buf[64] = {};
    // A null buffer only measures. "a;b" grows to 4 characters, "c=d" to 4, and "=" and ";" add 2,
    // which makes 10; a terminator is not counted.
    EXPECT_EQ(core::AppendKeyValue("a;b", "c=d", nullptr), 10u);
    EXPECT_EQ(core::AppendKeyValue("a;b", "c=d", buf), 10u);
    EXPECT_EQ(std::string(buf), "a@sb=c@ed;");
    EXPECT_EQ(core::AppendKeyValue(nullptr, nullptr, buf), 2u);
    // Only two characters are compared, because text from the call before may still follow them.
    EXPECT_EQ(std::string(buf, 2), "=;");

    const Pairs pairs = {{"path", "C:\\dir;x=y"}, {"mail@host", "@@"}, {"", ""}, {"k", "plain value"}};
    std::string text;
    for (const auto& [k, v] : pairs) {
        // The first call gives the size and the second fills exactly that much, so both must
        // agree. "k" with "plain value" needs 1 + 1 + 11 + 1 = 14.
        std::string one(core::AppendKeyValue(k.c_str(), v.c_str(), nullptr), '\0');
        EXPECT_EQ(core::AppendKeyValue(k.c_str(), v.c_str(), one.data()), one.size());
        // Every piece ends in ";", so pieces can simply be joined into one list text.
        text += one;
    }
    core::TMemMgr mm(nullptr, 0);
    core::IArgList* list = nullptr;
    ASSERT_EQ(core::CreateArgList(nullptr, &mm, text.c_str(), &list), api::OK) << text;
    EXPECT_EQ(AllPairs(list), pairs);
    list->Release();

    // Lengths bound the text; an "@" cut off at the end is dropped.
    char out[8] = {};
    // Length 2 leaves "x@", so the "s" is never seen and one character comes out.
    EXPECT_EQ(core::ArgUnescape("x@sy", 2, out), 1u);
    EXPECT_EQ(out[0], 'x');
    // Only the "=" lies within the length, and it becomes "@e".
    EXPECT_EQ(core::ArgEscape("=;", 1, nullptr), 2u);
}

} // namespace
