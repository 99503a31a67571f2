// ReFS v1 key routines: the worked examples, a reference comparator written
// plainly from the key layouts on random pairs, the separators between their
// neighbours, range raising, the nested search of chunked keys and the
// raw-byte and bare-name orders of directory-entry keys.
#include <algorithm>
#include <random>
#include "refs1_test_util.h"
#include "sanitized.h"

namespace {

using namespace refs1test;

// Upcase that maps only a..z onto A..Z.
std::vector<uint16_t> AsciiUpcase() {
    // One entry for each 16-bit value, so a lookup with any UTF-16 unit stays inside the table.
    std::vector<uint16_t> t(65536);
    for (uint32_t i = 0; i < 65536; ++i) t[i] = uint16_t(i >= 'a' && i <= 'z' ? i - 32 : i);
    return t;
}

// Runs key routines against a private World. The default schema is used when a test passes none,
// and the type must be one that has routines, because the pointer from RefsKeyRoutines1 is used
// unchecked.
struct Keys {
    explicit Keys(const uint16_t* upcase = nullptr) {
        if (upcase) volume.upcase = upcase;
    }
    // The arguments are not interchangeable: s goes into a search context, while r is handed over
    // as a bare key. The answer is the order of s relative to r: -1, 0 or 1 in these tests.
    int Compare(uint32_t keyType, const Bytes& s, const Bytes& r, uint32_t searchFlags = 0,
                const CmsSchemaDesc1* schema = nullptr) {
        const CmsKeyRoutines1* k = RefsKeyRoutines1(keyType);
        CmsSearchContext1* sc = ctx.PushRaw(nullptr, Key(s), schema ? schema : &defaultSchema, k, searchFlags);
        const int c = k->Compare(&ctx, sc, Key(r));
        // Balances the push above, so thousands of calls on one Keys run at the same stack depth.
        ctx.PopSearchContext();
        return c;
    }
    Bytes Separator(uint32_t keyType, const Bytes& a, const Bytes& b, const CmsSchemaDesc1* schema = nullptr) {
        CmsRowBuffer out(&w.mm);
        // EXPECT rather than ASSERT, because an ASSERT can only leave a function that returns
        // void.
        EXPECT_EQ(RefsKeyRoutines1(keyType)->MakeSeparator(&ctx, schema ? schema : &defaultSchema, &out, Key(a), Key(b)),
                  api::OK);
        return KeyOf(out.View());
    }
    // Must stay declared before the two references below: members are initialised in declaration
    // order, and both references bind to objects that the world owns.
    World w;
    CmsVolume1& volume = *w.volume;
    CmsTrCtx1& ctx = *w.ctx;
    CmsSchemaDesc1 defaultSchema = U64Schema();
};

// Appends each unit low byte first, whatever the host's byte order, so 0x0102 becomes 02 01.
Bytes U16Units(std::initializer_list<uint16_t> units, const Bytes& head = {}) {
    Bytes b = head;
    for (uint16_t u : units) {
        b.push_back(uint8_t(u));
        b.push_back(uint8_t(u >> 8));
    }
    return b;
}

TEST(Refs1Keys, NameOrderAndSeparatorExamples) {
    const auto up = AsciiUpcase();
    Keys k(up.data());
    EXPECT_EQ(k.Compare(5, Name("abc"), Name("ABC"), REFS1_SEARCH_IGNORE_CASE), 0);
    // The folded names are equal, so the raw units decide: 'A' is 0x41 and 'a' is 0x61.
    EXPECT_EQ(k.Compare(5, Name("ABC"), Name("abc")), -1);
    EXPECT_EQ(k.Compare(5, Name("abc"), Name("ABC")), 1);
    EXPECT_EQ(k.Compare(5, Name("ab"), Name("abc")), -1);
    EXPECT_EQ(k.Compare(5, Name("abd"), Name("ABC"), REFS1_SEARCH_IGNORE_CASE), 1);
    struct Case {
        const char *a, *b, *sep;
    };
    // "apple" and "apricot" first differ at p against r, and q fits between. For "apple" and
    // "banana" nothing fits between a and b, so the a stays and the next unit rises from p to q.
    // "car" is a prefix of "cart" and serves as the separator itself.
    for (const Case c : {Case{"apple", "apricot", "apq"}, Case{"apple", "banana", "aq"}, Case{"car", "cart", "car"}}) {
        EXPECT_EQ(k.Separator(5, Name(c.a), Name(c.b)), Name(c.sep)) << c.a << " " << c.b;
        // The same behind a type-9 head of equal kinds.
        EXPECT_EQ(k.Separator(9, Entry(1, c.a), Entry(1, c.b)), Entry(1, c.sep)) << c.a << " " << c.b;
    }
    // The units are the kind, the flag word and a one-unit name. Kind 4 already lies between 3 and
    // 7.
    EXPECT_EQ(k.Separator(9, Entry(3, "x"), Entry(7, "a")), U16Units({4, 0, 0xFFFF}));
    // No kind fits between 3 and 4, so the separator keeps kind 3 and takes the name 0xFFFF, which
    // is above "x" and still below all of kind 4.
    EXPECT_EQ(k.Separator(9, Entry(3, "x"), Entry(4, "a")), U16Units({3, 0, 0xFFFF}));
    // Raw-order entries separate as themselves.
    EXPECT_EQ(k.Separator(9, Entry(1, "ab", 0x8000), Entry(1, "zz")), Entry(1, "ab", 0x8000));
}

TEST(Refs1Keys, FixedLayouts) {
    Keys k;
    auto range = [](uint64_t first, uint64_t count) {
        Bytes b(16);
        api::PutLe64(b.data(), first);
        api::PutLe64(b.data() + 8, count);
        return b;
    };
    // Only the search key's start counts; the end of a range orders above it.
    EXPECT_EQ(k.Compare(3, range(99, 500), range(100, 10)), -1);
    // A search count of zero still matches, since the count on the search side is ignored.
    EXPECT_EQ(k.Compare(3, range(100, 0), range(100, 10)), 0);
    // The row covers 100 to 109, because 100 + 10 - 1 = 109. This is its last unit, and 110 below
    // is the first one outside.
    EXPECT_EQ(k.Compare(3, range(109, 7), range(100, 10)), 0);
    EXPECT_EQ(k.Compare(3, range(110, 1), range(100, 10)), 1);
    // The row's start plus its count passes 2^64 and would wrap to 94. A comparison against that
    // wrapped end would put the key above the range instead of inside it.
    EXPECT_EQ(k.Compare(3, range(~0ull, 1), range(~0ull - 5, 100)), 0);
    // The separator is the last unit of the left range with a count of one: 100 + 10 - 1 = 109.
    EXPECT_EQ(k.Separator(3, range(100, 10), range(200, 1)), range(109, 1));
    auto quad = [](uint64_t a, uint64_t b, uint64_t c, uint64_t d) {
        Bytes q(32);
        for (int i = 0; i < 4; ++i) api::PutLe64(q.data() + 8 * i, i == 0 ? a : i == 1 ? b : i == 2 ? c : d);
        return q;
    };
    EXPECT_EQ(k.Compare(8, quad(1, 2, 0, 0), quad(1, 2, 0, 0)), 0);
    // A larger fourth number on the search side answers -1, whereas a larger second number, two
    // checks further on, answers 1. Do not assume a plain ascending order over all four fields.
    EXPECT_EQ(k.Compare(8, quad(1, 2, 0, 1), quad(1, 2, 0, 0)), -1);
    EXPECT_EQ(k.Compare(8, quad(1, 2, 0, 0), quad(1, 2, 5, 0)), -1);
    EXPECT_EQ(k.Compare(8, quad(1, 3, 0, 0), quad(1, 2, 5, 0)), 1);
    Bytes four(16, 0);
    // The first numbers, 9 against 1, would answer 1 on their own. The expected -1 can therefore
    // only come from the field at offset 14.
    api::PutLe64(four.data(), 9);
    Bytes other = four;
    api::PutLe64(other.data(), 1);
    api::PutLe16(other.data() + 14, 1);
    EXPECT_EQ(k.Compare(4, four, other), -1); // the u16 at 14 first
    struct Len {
        uint32_t type, min;
    };
    // Tests both sides of each minimum: a key of exactly that length is accepted, and one byte
    // less is refused.
    for (const Len l : {Len{1, 8}, Len{2, 4}, Len{3, 16}, Len{4, 16}, Len{6, 16}, Len{7, 8}, Len{8, 32}}) {
        Bytes key(l.min);
        EXPECT_TRUE(RefsKeyRoutines1(l.type)->IsValidKey(Key(key))) << l.type;
        key.pop_back();
        EXPECT_FALSE(RefsKeyRoutines1(l.type)->IsValidKey(Key(key))) << l.type;
    }
    // The two name-bearing types set no minimum, so even an empty key with a null pointer passes.
    EXPECT_TRUE(RefsKeyRoutines1(5)->IsValidKey({0, nullptr}));
    EXPECT_TRUE(RefsKeyRoutines1(9)->IsValidKey({0, nullptr}));
    // Unknown types answer null. 0x1001 is among them, so the upper bits are not masked away to
    // reach type 1.
    for (uint32_t t : {0u, 10u, 11u, 12u, 0x1001u}) EXPECT_EQ(RefsKeyRoutines1(t), nullptr) << t;
}

TEST(Refs1Keys, RaiseKeyOnlyForRanges) {
    Keys k;
    Bytes rec(24);
    api::PutLe64(rec.data(), 100);
    api::PutLe64(rec.data() + 8, 10);
    api::PutLe64(rec.data() + 16, 0xABCD);
    // Key and value point at the same record, the key being its first 16 bytes. A raised copy has
    // to keep that overlap, or the key and the value would disagree about the start.
    const CmsRow row{16, rec.data(), 24, rec.data()};
    Bytes key(16);
    api::PutLe64(key.data(), 150);
    api::PutLe64(key.data() + 8, 20); // last unit 169
    CmsRowBuffer out(&k.w.mm);
    // Starts as an error, so that finding OK afterwards proves the routine stored a status.
    api::status_t st = api::ERR_NOMEMORY;
    ASSERT_TRUE(RefsKeyRoutines1(3)->RaiseKey(&k.ctx, &out, row, Key(key), &st));
    EXPECT_EQ(st, api::OK);
    EXPECT_EQ(api::GetLe64(out.View().key), 169u);
    EXPECT_EQ(api::GetLe64(out.View().value), 169u); // the key lies in the value
    // The part of the value behind the key is carried over unchanged.
    EXPECT_EQ(api::GetLe64(out.View().value + 16), 0xABCDu);
    api::PutLe64(key.data(), 50);
    api::PutLe64(key.data() + 8, 51); // last unit 100: not above the row
    EXPECT_FALSE(RefsKeyRoutines1(3)->RaiseKey(&k.ctx, &out, row, Key(key), &st));
    EXPECT_FALSE(RefsKeyRoutines1(1)->RaiseKey(&k.ctx, &out, row, Key(key), &st));
}

TEST(Refs1Keys, ChunkedKeysSearchNestedAndAStackFullStops) {
    Keys k;
    const CmsSchemaDesc1 schema = ChunkedSchema();
    auto chunk = [](uint32_t total, uint32_t at, uint64_t key) {
        Bytes b(16);
        api::PutLe32(b.data(), total);
        api::PutLe32(b.data() + 4, at);
        api::PutLe64(b.data() + 8, key);
        return b;
    };
    EXPECT_EQ(k.Compare(7, chunk(0, 0, 5), chunk(900, 0, 5), 0, &schema), 0); // the total takes no part
    EXPECT_EQ(k.Compare(7, chunk(0, 0, 5), chunk(900, 96, 5), 0, &schema), -1);
    // The inner key is compared before the offset: 4 against 5 gives -1, although 500 is above 96.
    EXPECT_EQ(k.Compare(7, chunk(0, 500, 4), chunk(900, 96, 5), 0, &schema), -1);
    EXPECT_EQ(k.Separator(7, chunk(7, 8, 5), chunk(1, 0, 9), &schema), chunk(7, 8, 5));
    // Each nested search has taken its own context off the stack again.
    EXPECT_EQ(k.ctx.depth, 0);
    // A core holds two contexts: with both taken the nested one cannot be had.
    CmsTransactionCore1 core(&k.volume);
    const Bytes s = chunk(0, 0, 5), r = chunk(0, 0, 5);
    ASSERT_NE(core.PushRaw(nullptr, Key(s), &schema, RefsKeyRoutines1(7), 0), nullptr);
    CmsSearchContext1* sc = core.PushRaw(nullptr, Key(s), &schema, RefsKeyRoutines1(7), 0);
    ASSERT_NE(sc, nullptr);
    EXPECT_EQ(core.PushRaw(nullptr, Key(s), &schema, RefsKeyRoutines1(7), 0), nullptr);
    // The order returned by a failed comparison means nothing, so it is dropped. The failure is
    // fetched from the core instead.
    static_cast<void>(RefsKeyRoutines1(7)->Compare(&core, sc, Key(r)));
    EXPECT_EQ(core.TakeCompareFailure(), REFS1_STACK_FULL);
    // The failed comparison leaves the two contexts pushed by the test in place.
    EXPECT_EQ(core.depth, 2);
}

// The orders written plainly from the key layouts.
uint64_t LeAt(const Bytes& b, size_t at, size_t width) {
    uint64_t v = 0;
    // Bytes past the end count as zero, so a key shorter than the field can still be read. The
    // width must not exceed 8, or the shift would leave the 64-bit range.
    for (size_t i = 0; i < width; ++i) v |= uint64_t(at + i < b.size() ? b[at + i] : 0) << (8 * i);
    return v;
}

// std::u16string::compare promises only the sign of its result, so it is reduced to -1, 0 or 1
// before being matched exactly.
int Sign(int64_t v) { return v < 0 ? -1 : v > 0 ? 1 : 0; }
// Compares instead of subtracting, because the difference of two 64-bit numbers may not fit a
// signed result.
int CmpU(uint64_t a, uint64_t b) { return a < b ? -1 : a > b ? 1 : 0; }

int ReferenceNames(const std::vector<uint16_t>& up, const Bytes& s, size_t sFrom, const Bytes& r, size_t rFrom,
                   bool ignoreCase) {
    std::u16string a, b;
    for (size_t i = sFrom; i + 1 < s.size(); i += 2) a.push_back(char16_t(s[i] | s[i + 1] << 8));
    for (size_t i = rFrom; i + 1 < r.size(); i += 2) b.push_back(char16_t(r[i] | r[i + 1] << 8));
    std::u16string ua = a, ub = b;
    for (auto& c : ua) c = up[c];
    for (auto& c : ub) c = up[c];
    // Case matters only once the whole folded names are equal. "abc" is below "ABD" because C is
    // below D, although 'a' is above 'A' as a raw unit.
    if (ua != ub) return Sign(ua.compare(ub));
    return ignoreCase ? 0 : Sign(a.compare(b));
}

int Reference(const std::vector<uint16_t>& up, uint32_t type, const Bytes& s, const Bytes& r, bool ignoreCase) {
    switch (type) {
    case 1: return CmpU(LeAt(s, 0, 8), LeAt(r, 0, 8));
    case 2: return CmpU(LeAt(s, 0, 4), LeAt(r, 0, 4));
    // The 16-bit field at 14 outranks the number at 0, and bytes 8 to 13 take no part.
    case 4: return LeAt(s, 14, 2) != LeAt(r, 14, 2) ? CmpU(LeAt(s, 14, 2), LeAt(r, 14, 2)) : CmpU(LeAt(s, 0, 8), LeAt(r, 0, 8));
    case 5: return ReferenceNames(up, s, 0, r, 0, ignoreCase);
    case 6: return LeAt(s, 0, 8) != LeAt(r, 0, 8) ? CmpU(LeAt(s, 0, 8), LeAt(r, 0, 8)) : CmpU(LeAt(s, 8, 8), LeAt(r, 8, 8));
    case 9:
        if (LeAt(s, 0, 2) != LeAt(r, 0, 2)) return CmpU(LeAt(s, 0, 2), LeAt(r, 0, 2));
        return ReferenceNames(up, s, 4, r, 4, ignoreCase);
    }
    // No comparison answers 2, so a type without a case here fails the test rather than passing by
    // chance.
    return 2;
}

Bytes RandomKey(std::mt19937& rng, uint32_t type) {
    // Five letters in both cases, two of them outside ASCII, so names that differ only in case
    // turn up often.
    static const char16_t alphabet[] = u"aAbBzZ\u00e9\u00c9\u0101\u0100";
    if (type == 5 || type == 9) {
        Bytes b;
        if (type == 9) b = {uint8_t(rng() % 3), 0, 0, 0};
        const size_t n = rng() % 5;
        for (size_t i = 0; i < n; ++i) {
            const char16_t c = alphabet[rng() % 10];
            b.push_back(uint8_t(c));
            b.push_back(uint8_t(c >> 8));
        }
        return b;
    }
    Bytes b(16);
    // Few distinct values so that equal fields happen often.
    for (auto& x : b) x = uint8_t(rng() % 3);
    return b;
}

TEST(Refs1Keys, RandomPairsFollowTheReferenceOrderAndSeparate) {
    World w;
    std::mt19937 rng(1);
    const size_t rounds = testsupport::Entries(20000, 2000);
    for (uint32_t type : {1u, 2u, 4u, 5u, 6u, 9u}) {
        SCOPED_TRACE(type);
        // The routines and the reference fold with the same table, so a mismatch points to the
        // ordering and not to the case mapping.
        Keys k(w.upcase.data());
        for (size_t i = 0; i < rounds; ++i) {
            const Bytes a = RandomKey(rng, type), b = RandomKey(rng, type);
            const bool ic = rng() & 1;
            const uint32_t f = ic ? REFS1_SEARCH_IGNORE_CASE : 0;
            const int ab = k.Compare(type, a, b, f), ba = k.Compare(type, b, a, f);
            ASSERT_EQ(ab, Reference(w.upcase, type, a, b, ic));
            ASSERT_EQ(ab, -ba);
            // Separators are asked for only when a is below b. A pair ordered this way while
            // ignoring case has the same order with case, since folded names are compared first.
            if (ab >= 0) continue;
            // A <= separator < B, in the case-sensitive order the tree keeps.
            const Bytes sep = k.Separator(type, a, b);
            ASSERT_GE(k.Compare(type, sep, a), 0);
            ASSERT_EQ(k.Compare(type, sep, b), -1);
        }
    }
}


// Raw-byte order over the bytes behind the 4-byte head: whole 32-bit
// little-endian words first, then single bytes, the shorter key lower.
int ReferenceRaw(const Bytes& s, const Bytes& r) {
    // Both keys must hold the 4-byte head, otherwise the unsigned subtraction wraps to a huge
    // length.
    const size_t n = std::min(s.size(), r.size()) - 4;
    size_t i = 0;
    for (; i + 4 <= n; i += 4)
        if (const int c = CmpU(LeAt(s, 4 + i, 4), LeAt(r, 4 + i, 4)); c != 0) return c;
    // Takes the bytes left after the last whole word: with 6 common bytes, one word and then two
    // single bytes.
    for (; i < n; ++i)
        if (s[4 + i] != r[4 + i]) return s[4 + i] < r[4 + i] ? -1 : 1;
    return CmpU(s.size(), r.size());
}

Bytes RandomEntry(std::mt19937& rng, uint16_t flags) {
    // Few byte values and odd lengths, so that long equal prefixes and
    // partial last words happen often.
    static const uint8_t bytes[] = {0x00, 0x01, 0x61, 0xFF};
    Bytes b = {uint8_t(rng() % 2), 0, uint8_t(flags), uint8_t(flags >> 8)};
    // Lengths of 0 to 10 give empty names, whole words and tails of one to three bytes.
    const size_t n = rng() % 11;
    for (size_t i = 0; i < n; ++i) b.push_back(bytes[rng() % 4]);
    return b;
}

TEST(Refs1Keys, EntryKeysInRawOrderAndBareNames) {
    World w;
    Keys k(w.upcase.data());
    // Words compare as numbers, not as byte strings: {01 00 00 00} is 1 and
    // {00 01 00 00} is 256.
    const Bytes one = {1, 0, 0x00, 0x80, 1, 0, 0, 0}, big = {1, 0, 0x00, 0x80, 0, 1, 0, 0};
    EXPECT_EQ(k.Compare(9, one, big), -1);
    EXPECT_EQ(k.Compare(9, big, one), 1);
    // Only R's flag word asks for raw order; "a" sorts after "B" raw, before it by name.
    EXPECT_EQ(k.Compare(9, Entry(1, "a"), Entry(1, "B", 0x8000)), 1);
    // The flag is on the search key only, so names decide and A is below B. Raw order would answer
    // 1, as 0x61 is above 0x42.
    EXPECT_EQ(k.Compare(9, Entry(1, "a", 0x8000), Entry(1, "B")), -1);
    // The kind still comes first.
    EXPECT_EQ(k.Compare(9, Entry(0, "z"), Entry(1, "a", 0x8000)), -1);
    // A bare name is compared with R's name alone, whatever R's kind.
    EXPECT_EQ(k.Compare(9, Name("abc"), Entry(7, "abc"), REFS1_SEARCH_BARE_NAME), 0);
    EXPECT_EQ(k.Compare(9, Name("c"), Entry(0, "b"), REFS1_SEARCH_BARE_NAME), 1);
    EXPECT_EQ(k.Compare(9, Name("a"), Entry(5, "b"), REFS1_SEARCH_BARE_NAME), -1);
    EXPECT_EQ(k.Compare(9, Name("ABC"), Entry(2, "abc"), REFS1_SEARCH_BARE_NAME | REFS1_SEARCH_IGNORE_CASE), 0);
    // Without the ignore-case flag, the tie between the folded names is broken by raw units, as
    // for full keys.
    EXPECT_EQ(k.Compare(9, Name("ABC"), Entry(2, "abc"), REFS1_SEARCH_BARE_NAME), -1);

    std::mt19937 rng(9);
    const size_t rounds = testsupport::Entries(20000, 2000);
    for (size_t i = 0; i < rounds; ++i) {
        // The search key's flag is random while the row's is always set, so raw order must apply
        // in both cases.
        const Bytes s = RandomEntry(rng, uint16_t(rng() & 0x8000)), r = RandomEntry(rng, 0x8000);
        const int expected = LeAt(s, 0, 2) != LeAt(r, 0, 2) ? CmpU(LeAt(s, 0, 2), LeAt(r, 0, 2)) : ReferenceRaw(s, r);
        // The expected value does not depend on the ignore-case flag, which must have no effect in
        // raw order.
        ASSERT_EQ(k.Compare(9, s, r, rng() & 1 ? REFS1_SEARCH_IGNORE_CASE : 0), expected) << i;
    }
    for (size_t i = 0; i < rounds; ++i) {
        const Bytes name = RandomKey(rng, 5), r = RandomKey(rng, 9);
        const bool ic = rng() & 1;
        const uint32_t f = REFS1_SEARCH_BARE_NAME | (ic ? REFS1_SEARCH_IGNORE_CASE : 0);
        // The bare name starts at byte 0, while the row's name starts behind its 4-byte head. The
        // row's kind is left out altogether.
        ASSERT_EQ(k.Compare(9, name, r, f), ReferenceNames(w.upcase, name, 0, r, 4, ic)) << i;
    }
}

} // namespace
