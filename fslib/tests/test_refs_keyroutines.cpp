// Routine sets of the ReFS key types: the orders of names, entry keys,
// prefixed and item-list keys, separators, index-key widening, the key-pair
// cursor's filter, and the stored order of real pages.
#include <algorithm>
#include <random>
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include "api/byteorder.h"
#include "core/memmgr.h"
#include "fslib/refskeyroutines.h"
#include "fslib/refskeys.h"
#include "fslib/refsschema.h"
#include "fslib/refsstatus.h"
#include "fslib/upcase.h"

namespace {

using Bytes = std::vector<uint8_t>;
using namespace VORN;

// tr is built from the addresses of mm and volume, so both are declared before it: members are
// constructed in declaration order and destroyed in reverse, which keeps the two alive as long as
// tr. The volume's own fields are filled in the constructor body, after tr exists.
struct Fixture : ::testing::Test {
    Fixture() : upcase(kUpcaseFlatSize), tr(&mm, &volume) {
        BuildUpcaseTable(upcase.data());
        volume.memMgr = &mm;
        volume.upcase = upcase.data();
    }
    // A schema record of the key type with the flags.
    static Bytes Schema(uint32_t keyType, uint32_t flags) {
        // The value 24 is stored at 4, and the key type and flags are written relative to it, so
        // they land at bytes 28 and 68. The rest stays zero.
        Bytes r(80, 0);
        api::PutLe32(r.data(), 80);
        api::PutLe32(r.data() + 4, 24);
        api::PutLe32(r.data() + 24 + 4, keyType);
        api::PutLe32(r.data() + 24 + 44, flags);
        return r;
    }
    // s takes the searching side and r the row's side. callerFlags are in the caller's bit layout,
    // such as 0x10000, not the search flags they turn into. The schema has no flags here, so keys
    // behind a header need a schema of their own.
    int Compare(uint32_t keyType, const Bytes& s, const Bytes& r, uint32_t callerFlags = 0) {
        const Bytes schema = Schema(keyType, 0);
        return RefsCompareKeys(&tr, schema.data(), callerFlags, Key(s), Key(r));
    }
    // The key only points into the vector. A temporary lives until the full expression ends, so
    // Key(U64s(...)) works as a call argument but must not be kept in a variable.
    static RefsKey Key(const Bytes& b) { return {static_cast<uint32_t>(b.size()), b.data()}; }
    // Runs the routine set of keyType against a schema that may name another type: with keyType 7
    // and ownType 1 the prefixed routines see a schema of type 1. When a failure is expected the
    // result is empty and the buffer is not looked at.
    Bytes Separator(uint32_t keyType, const Bytes& a, const Bytes& b, api::status_t expect = api::OK,
                    uint32_t schemaFlags = 0, uint32_t ownType = 0) {
        const Bytes schema = Schema(ownType ? ownType : keyType, schemaFlags);
        CmsRowBuffer out(&mm);
        EXPECT_EQ(RefsKeyRoutinesFor(keyType)->MakeSeparator(&tr, schema.data(), &out, Key(a), Key(b)), expect);
        if (expect != api::OK) return {};
        EXPECT_EQ(out.View().valueLength, 40u);
        return Bytes(out.Key(), out.Key() + out.View().keyLength);
    }
    std::vector<uint16_t> upcase;
    core::TMemMgr mm{nullptr, 0};
    CmsVolumeIo volume;
    CmsTransactionCore tr;
};

// Each unit is stored low byte first, so u"a" becomes 61 00. No terminator is added; the length
// alone ends a name.
Bytes Name(const std::u16string& s) {
    Bytes b;
    for (char16_t c : s) b.push_back(uint8_t(c)), b.push_back(uint8_t(c >> 8));
    return b;
}
// The name bytes start at offset 4 and are copied as given, so an entry with REFS_NAME_RAW may
// hold an odd number of them.
Bytes Entry(uint16_t type, uint16_t flags, const Bytes& name) {
    Bytes b(4);
    api::PutLe16(b.data(), type);
    api::PutLe16(b.data() + 2, flags);
    b.insert(b.end(), name.begin(), name.end());
    return b;
}
Bytes U64s(std::initializer_list<uint64_t> v) {
    Bytes b(8 * v.size());
    size_t i = 0;
    for (uint64_t x : v) api::PutLe64(b.data() + 8 * i++, x);
    return b;
}

using RefsKeyRoutines = Fixture;

TEST_F(RefsKeyRoutines, NameAndEntryOrders) {
    // Read as little-endian words these hold 1 and 256, so raw1 comes first; a byte-by-byte
    // comparison would see 1 against 0 and turn the order round.
    const Bytes raw1 = Entry(1, REFS_NAME_RAW, {1, 0, 0, 0}), raw256 = Entry(1, REFS_NAME_RAW, {0, 1, 0, 0});
    struct Case {
        uint32_t type;
        Bytes s, r;
        uint32_t callerFlags;
        int expect;
    };
    // The expected values are exact, not just signs. A short key is read as if zeros followed it:
    // {2} gives type 2, flags 0 and no name, which lies above type 1, while {1} equals a whole
    // entry of type 1.
    const Case cases[] = {
        {5, Name(u"ab"), Name(u"AB"), 0x10000, 0},    // search flag 2: equal in upcase form
        {5, Name(u"ab"), Name(u"AB"), 0, 1},          // else by the stored units
        {5, Name(u"ab"), Name(u"abc"), 0, -1},        // the shorter first
        {5, Name(u"ABD"), Name(u"abc"), 0, 1},        // upcased units decide first
        {5, Bytes{'a'}, Name(u"a"), 0, -1},           // an odd byte is no unit
        {5, Name(u"aBc"), Name(u"Abd"), 0, -1},       // an upcased difference beats an earlier case one
        {5, Name(u"aBc"), Name(u"AbC"), 0, 1},        // the first case difference breaks the tie
        {5, Name(u"Ab"), Name(u"aBc"), 0, -1},        // the length before the case
        {9, Entry(0xFFFF, 0, {}), Entry(0xFFFF, 0, Name(u"z")), 0x20000, -1}, // search flag 4
        {9, Entry(0xFFFF, 0, {}), Entry(2, 0, {}), 0, 1},
        {9, Entry(2, 0, Name(u"x")), Entry(3, 0, Name(u"a")), 0, -1},         // the type first
        {9, Entry(3, 0, Name(u"X")), Entry(3, 0, Name(u"x")), 0x10000, 0},
        {9, Name(u"X"), Entry(7, 0, Name(u"x")), 0x80000 | 0x10000, 0},       // a bare name
        {9, raw1, raw256, 0, -1},                                             // words, not bytes
        {9, Entry(1, REFS_NAME_RAW, {0, 0, 0, 0, 2}), Entry(1, REFS_NAME_RAW, {0, 0, 0, 0, 1}), 0, 1},
        {9, Entry(1, REFS_NAME_RAW, {0, 0, 0, 0, 2}), Entry(1, REFS_NAME_RAW, {0, 0, 0, 0}), 0, 1},
        {9, Bytes{1}, Entry(1, 0, {}), 0, 0},                                 // a short key reads zeros
        {9, Bytes{1, 0, 0}, Entry(1, 0, {}), 0, 0},
        {9, Bytes{2}, Entry(1, 0, {}), 0, 1},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        EXPECT_EQ(Compare(c.type, c.s, c.r, c.callerFlags), c.expect) << i;
        // A comparison must leave the search stack as it found it. The stack holds two contexts,
        // so one left behind by each case would soon use it up.
        EXPECT_EQ(tr.SearchDepth(), 0u);
    }
}

// The name order against its definition (upcased units, then the length,
// then the stored units) over every pair of names of up to five letters.
TEST_F(RefsKeyRoutines, NameOrderMatchesDefinition) {
    // a and A share an upcase form but differ as stored, which exercises the tie-break; the third
    // letter lies beyond ASCII. Lengths 0 to 5 give 1 + 3 + 9 + 27 + 81 + 243 = 364 names.
    const char16_t letters[] = {u'a', u'A', u'\u00c9'};
    std::vector<std::u16string> names{u""};
    for (size_t from = 0, len = 0; len < 5; ++len) {
        // The end is taken before names grows, so each pass extends only the names of the previous
        // length: the first pass reads index 0 and adds 1 to 3, the second reads 1 to 3.
        const size_t to = names.size();
        for (size_t i = from; i < to; ++i)
            for (char16_t c : letters) names.push_back(names[i] + c);
        from = to;
    }
    std::vector<Bytes> stored;
    for (const auto& n : names) stored.push_back(Name(n));
    auto definition = [&](const std::u16string& a, const std::u16string& b, bool tieBreak) {
        const size_t n = std::min(a.size(), b.size());
        for (size_t i = 0; i < n; ++i)
            if (upcase[a[i]] != upcase[b[i]]) return upcase[a[i]] < upcase[b[i]] ? -1 : 1;
        if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
        // Here the lengths and upcased units are equal, so only case can differ. For aBc against
        // AbC the first stored units are 0x61 and 0x41, which gives 1.
        if (tieBreak && a != b) return a < b ? -1 : 1;
        return 0;
    };
    // Mismatches are counted, so a broken order reports one number instead of a failure for each
    // of up to 264,992 comparisons (364 x 364 pairs, two flag values).
    size_t wrong = 0;
    for (size_t i = 0; i < names.size(); ++i)
        for (size_t j = 0; j < names.size(); ++j)
            for (uint32_t flags : {0u, uint32_t(REFS_SEARCH_NO_TIE_BREAK)}) {
                const Bytes &x = stored[i], &y = stored[j];
                // Lengths are passed in bytes, not units. The definition takes the opposite sense
                // of the flag: flags 0 means that the tie-break applies.
                wrong += RefsCompareNames(upcase.data(), x.data(), uint32_t(x.size()), y.data(), uint32_t(y.size()),
                                          flags) != definition(names[i], names[j], !flags);
            }
    EXPECT_EQ(wrong, 0u);
}

// The one-pass name order against the two-pass one it replaced, on random
// pairs that share long prefixes, differ anywhere (case-only and real
// differences in either order), have odd byte counts and sit at odd
// addresses, with units beyond ASCII, surrogates and 0xFFFF.
TEST_F(RefsKeyRoutines, NameOrderMatchesTwoPassOrder) {
    // Reference order: a full pass over the upcased units, then the length, and a second pass over
    // the stored units only if everything tied. Dividing the byte counts by two drops an odd last
    // byte, and a null table compares units as they are.
    auto twoPass = [](const uint16_t* up, const uint8_t* a, uint32_t aBytes, const uint8_t* b, uint32_t bBytes,
                      uint32_t flags) {
        // Builds the unit from single bytes, so the names need no alignment.
        auto unit = [](const uint8_t* p, uint32_t i) { return uint16_t(p[2 * i] | p[2 * i + 1] << 8); };
        auto upc = [up](uint16_t c) { return up ? up[c] : c; };
        const uint32_t na = aBytes / 2, nb = bBytes / 2, n = std::min(na, nb);
        for (uint32_t i = 0; i < n; ++i)
            if (upc(unit(a, i)) != upc(unit(b, i))) return upc(unit(a, i)) < upc(unit(b, i)) ? -1 : 1;
        if (na != nb) return na < nb ? -1 : 1;
        if (flags & REFS_SEARCH_NO_TIE_BREAK) return 0;
        // Both names have n units here, so this pass sees each of them whole. Without a table it
        // finds nothing, because the first pass already compared the stored units.
        for (uint32_t i = 0; i < n; ++i)
            if (unit(a, i) != unit(b, i)) return unit(a, i) < unit(b, i) ? -1 : 1;
        return 0;
    };
    // The pool also holds the unit 0, which must count as an ordinary unit: names end by length,
    // not at a zero.
    const char16_t pool[] = {u'a', u'A', u'z', u'Z', u'_', u'\u00e9', u'\u00c9', u'\u03c3', u'\u03a3', u'\u03c2',
                             u'\u0436', u'\u0416', 0xD800, 0xDBFF, 0xDC00, 0xDFFF, 0xFFFF, 0};
    // The seed is fixed and the standard defines this generator's output, so a failure comes back
    // on the next run with the same pairs.
    std::mt19937 rng(89);
    auto unit = [&]() -> char16_t { return rng() % 4 ? pool[rng() % std::size(pool)] : char16_t(rng()); };
    // Flip the case of a unit where the table knows one, else change it.
    auto mutate = [&](char16_t c) -> char16_t {
        // Each case partner is taken with a chance of one half. If none is taken a random unit is
        // used, which may happen to be c again, so a mutated name can still equal the original.
        for (char16_t d : pool)
            if (d != c && upcase[d] == upcase[c] && rng() % 2) return d;
        return unit();
    };
    size_t wrong = 0;
    for (int round = 0; round < 20000; ++round) {
        std::u16string x;
        for (size_t n = rng() % 20; n--;) x += unit();
        std::u16string y = x;
        // At most three places change, so long shared prefixes stay common. An empty name ends the
        // loop before the modulo by its size.
        for (int m = rng() % 4; m-- && !y.empty();) {
            const size_t at = rng() % y.size();
            y[at] = mutate(y[at]);
        }
        // One round in three cuts y or pads it to 0 to 20 units, which yields names that are
        // prefixes of each other.
        if (rng() % 3 == 0) y.resize(rng() % 21, u'a');
        // Exact-size buffers at an odd address: a read past either name is caught.
        const uint32_t xBytes = uint32_t(2 * x.size() - (!x.empty() && rng() % 4 == 0));
        // The condition counts as 0 or 1: three units give 6 bytes, or 5 when the last byte is
        // dropped, and 5 bytes count as two units. The empty check keeps the subtraction from
        // going below zero.
        const uint32_t yBytes = uint32_t(2 * y.size() - (!y.empty() && rng() % 4 == 0));
        Bytes xb(1 + xBytes), yb(1 + yBytes);
        const Bytes xn = Name(x), yn = Name(y);
        std::copy_n(xn.begin(), xBytes, xb.begin() + 1);
        std::copy_n(yn.begin(), yBytes, yb.begin() + 1);
        for (const uint16_t* up : {static_cast<const uint16_t*>(upcase.data()), static_cast<const uint16_t*>(nullptr)})
            for (uint32_t flags : {0u, uint32_t(REFS_SEARCH_NO_TIE_BREAK)}) {
                const uint8_t *a = xb.data() + 1, *b = yb.data() + 1;
                wrong += RefsCompareNames(up, a, xBytes, b, yBytes, flags) != twoPass(up, a, xBytes, b, yBytes, flags);
                // The swapped call covers the opposite order of the same pair, so an error that
                // shows only when the longer or greater name comes first is caught too.
                wrong += RefsCompareNames(up, b, yBytes, a, xBytes, flags) != twoPass(up, b, yBytes, a, xBytes, flags);
            }
    }
    EXPECT_EQ(wrong, 0u);
}

TEST_F(RefsKeyRoutines, PrefixedAndItemListKeys) {
    // Own key type 1 behind the header: the key first, then the u32 at 4.
    const Bytes schema = Schema(1, REFS_SCHEMA_KEY_HEADER);
    // The header takes 8 bytes, two u32 values, and the key of the own type starts at 8.
    auto pk = [](uint32_t h0, uint32_t h4, uint64_t k) {
        Bytes b(16);
        api::PutLe32(b.data(), h0);
        api::PutLe32(b.data() + 4, h4);
        api::PutLe64(b.data() + 8, k);
        return b;
    };
    auto cmp = [&](const Bytes& a, const Bytes& b) { return RefsCompareKeys(&tr, schema.data(), 0, Key(a), Key(b)); };
    EXPECT_EQ(cmp(pk(0, 9, 1), pk(0, 0, 2)), -1);
    EXPECT_EQ(cmp(pk(0, 1, 5), pk(0, 2, 5)), -1);
    EXPECT_EQ(cmp(pk(7, 2, 5), pk(1, 2, 5)), 0);   // the u32 at 0 takes no part
    // A full stack still compares (the nested context cannot be pushed).
    ASSERT_TRUE(tr.PushSearchContext({}, nullptr, nullptr, 0));
    ASSERT_TRUE(tr.PushSearchContext({}, nullptr, nullptr, 0));
    EXPECT_EQ(tr.PushSearchContext({}, nullptr, nullptr, 0), nullptr);
    const Bytes a = pk(0, 0, 1), b = pk(0, 0, 2);
    // This context is built by hand and is not on the stack, so the comparison starts with both
    // places taken. The depth must still be 2 afterwards: what it could not push it must not pop
    // either.
    CmsSearchContext outer{Key(a), schema.data(), nullptr, RefsKeyRoutinesForSchema(schema.data()), 0};
    EXPECT_EQ(outer.routines->Compare(&tr, &outer, Key(b)), -1);
    EXPECT_EQ(tr.SearchDepth(), 2u);
    tr.PopSearchContext();
    tr.PopSearchContext();
    // Separator: the left header, then the own type's separator.
    EXPECT_EQ(Separator(7, pk(3, 4, 10), pk(0, 0, 20), api::OK, REFS_SCHEMA_KEY_HEADER, 1), pk(3, 4, 10));

    // Item lists: {count, directory offset}, items of at least 12 bytes.
    auto items = [](std::vector<std::pair<uint32_t, Bytes>> list) {
        // The data follows the 8-byte directory slots of offset and length. One item {5, {1}}
        // gives a slot with offset 16 and length 13 (12 fixed bytes and one more), 29 bytes in
        // all.
        Bytes k(8 + 8 * list.size());
        api::PutLe32(k.data(), uint32_t(list.size()));
        api::PutLe32(k.data() + 4, 8);
        for (size_t i = 0; i < list.size(); ++i) {
            Bytes data(12);
            api::PutLe32(data.data(), list[i].first);
            data.insert(data.end(), list[i].second.begin(), list[i].second.end());
            // The offset is the size before the insert below, which is where the item's data will
            // start; writing it after the insert would point past the item.
            api::PutLe32(k.data() + 8 + 8 * i, uint32_t(k.size()));
            api::PutLe32(k.data() + 12 + 8 * i, uint32_t(data.size()));
            k.insert(k.end(), data.begin(), data.end());
        }
        return k;
    };
    const Bytes one = items({{5, {1}}}), oneB = items({{5, {2}}}), two = items({{5, {1}}, {1, {}}});
    EXPECT_EQ(Compare(0x1002, one, oneB), -1);
    // The number at the start of an item outranks its length: 6 with 12 bytes sorts above 5 with
    // 13.
    EXPECT_EQ(Compare(0x1002, items({{6, {}}}), one), 1);
    EXPECT_EQ(Compare(0x1002, one, two), -1);          // fewer items first
    EXPECT_EQ(Compare(0x1002, items({{5, {}}}), one), -1); // then the data length
    Bytes broken = two;
    api::PutLe32(broken.data() + 4, 0xFFFFFFF0);       // directory outside the key
    // A key whose directory cannot be read compares as equal on either side, so 0 does not prove
    // that two item lists are the same.
    EXPECT_EQ(Compare(0x1002, broken, one), 0);
    EXPECT_EQ(Compare(0x1002, one, broken), 0);
    // Item lists have no separator; the helper checks the status, and its empty result is dropped.
    Separator(0x1002, one, two, REFS_UNSUCCESSFUL);
}

TEST_F(RefsKeyRoutines, Separators) {
    // Between a and b there is no unit left, so the first unit stays and the second is raised by
    // one, p to q: aq sorts above apple and below banana.
    EXPECT_EQ(Separator(5, Name(u"apple"), Name(u"banana")), Name(u"aq"));
    EXPECT_EQ(Separator(5, Name(u"ab"), Name(u"ad")), Name(u"ac"));
    EXPECT_EQ(Separator(5, Name(u"ab"), Name(u"abc")), Name(u"ab"));      // a prefix stays whole
    EXPECT_EQ(Separator(5, Name(u"a"), Name(u"B")), Name(u"a"));          // no room and no second unit
    EXPECT_EQ(Separator(9, Entry(5, 0, Name(u"zz")), Entry(9, 0, Name(u"a"))), Entry(6, 0, Name(u"\xFFFF")));
    EXPECT_EQ(Separator(9, Entry(5, 0, Name(u"zz")), Entry(6, 0, Name(u"a"))), Entry(5, 0, Name(u"\xFFFF")));
    EXPECT_EQ(Separator(9, Entry(3, 1, Name(u"ab")), Entry(3, 0, Name(u"ad"))), Entry(3, 1, Name(u"ac")));
    const Bytes raw = Entry(3, REFS_NAME_RAW, {1, 2, 3});
    EXPECT_EQ(Separator(9, raw, Entry(3, REFS_NAME_RAW, {9})), raw);
    // The range covers 100 to 109, and its separator is the last covered value with length 1.
    EXPECT_EQ(Separator(3, U64s({100, 10}), U64s({200, 1})), U64s({109, 1}));
    Bytes extent12(12);
    api::PutLe64(extent12.data(), 100);
    api::PutLe32(extent12.data() + 8, 4);
    // The 12-byte key covers 100 to 103. Its separator comes out in the 16-byte form with a u64
    // length.
    EXPECT_EQ(Separator(11, extent12, U64s({200, 1})), U64s({103, 1}));
    // For these types the left key itself separates the two.
    for (uint32_t t : {1u, 2u, 4u, 6u, 8u, 10u, 0x1001u}) {
        const Bytes left = U64s({1, 2, 3, 4});
        EXPECT_EQ(Separator(t, left, U64s({9, 9, 9, 9})), left) << t;
    }
}

TEST_F(RefsKeyRoutines, CoverIndexKeyAndCheckKey) {
    const Bytes indexKey = U64s({100, 5}), indexValue = U64s({0xAA, 0xBB});
    const CmsRow index{16, indexKey.data(), 16, indexValue.data()};
    CmsRowBuffer out(&mm);
    const CmsKeyRoutines* range = RefsKeyRoutinesFor(3);
    EXPECT_FALSE(range->CoverIndexKey(nullptr, &out, index, Key(U64s({90, 11}))));   // last = 100
    // The range ends at 150 + 10 - 1 = 159, above the index key's 100, so the first number rises
    // to 159. The second number, 5, and the row's value are kept.
    ASSERT_TRUE(range->CoverIndexKey(nullptr, &out, index, Key(U64s({150, 10}))));
    EXPECT_EQ(Bytes(out.Key(), out.Key() + out.View().keyLength), U64s({159, 5}));
    EXPECT_EQ(Bytes(out.Value(), out.Value() + out.View().valueLength), indexValue);
    Bytes extent12(12);   // a 12-byte key of type 11 has a u32 length
    api::PutLe64(extent12.data(), 101);
    api::PutLe32(extent12.data() + 8, 4);
    ASSERT_TRUE(RefsKeyRoutinesFor(11)->CoverIndexKey(nullptr, &out, index, Key(extent12)));
    EXPECT_EQ(api::GetLe64(out.Key()), 104u);
    // An empty range has no last value. Plain arithmetic would give 149 and raise the index key,
    // so length 0 needs a case of its own.
    EXPECT_FALSE(range->CoverIndexKey(nullptr, &out, index, Key(U64s({150, 0}))));   // empty range
    // These sets leave the pointer null, so a caller has to test it before the call.
    for (uint32_t t : {1u, 2u, 4u, 5u, 6u, 7u, 8u, 9u, 10u, 0x1001u, 0x1002u})
        EXPECT_EQ(RefsKeyRoutinesFor(t)->CoverIndexKey, nullptr) << t;

    struct Check {
        uint32_t type, length;
        bool ok;
    };
    // The bytes are zero in each case, so only type and length decide. 40 bytes cover the longest
    // length tried, 24.
    const Bytes any(40);
    for (const Check c : {Check{5, 0, true}, Check{9, 1, true}, Check{7, 7, false}, Check{7, 8, true},
                          Check{0x1002, 23, false}, Check{0x1002, 24, true}, Check{11, 12, true},
                          Check{11, 13, false}, Check{3, 15, false}})
        EXPECT_EQ(RefsKeyRoutinesFor(c.type)->CheckKey({c.length, any.data()}), c.ok) << c.type << "/" << c.length;
    // These values lie just outside the known types, 1 to 11 and 0x1001 to 0x1002. An unknown type
    // yields null, not a default set.
    EXPECT_EQ(RefsKeyRoutinesFor(0), nullptr);
    EXPECT_EQ(RefsKeyRoutinesFor(12), nullptr);
    EXPECT_EQ(RefsKeyRoutinesFor(0x1003), nullptr);
}

TEST_F(RefsKeyRoutines, SearchStackAndFlags) {
    // 0x8000 becomes 8, 0x10000 becomes 2 and 0x20000 becomes 4, while 0x80000 keeps its place.
    // The bits of 0x40001 are dropped.
    EXPECT_EQ(RefsSearchFlags(0x8000 | 0x10000 | 0x20000 | 0x80000 | 0x40001), 8u | 2u | 4u | 0x80000u);
    const Bytes schema = Schema(9, 0), headed = Schema(3, REFS_SCHEMA_KEY_HEADER);
    CmsSearchContext* c = tr.PushSearchContext({}, schema.data(), nullptr, 0x10000);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->routines, RefsKeyRoutinesFor(9));
    EXPECT_EQ(c->flags, 2u);
    CmsSearchContext* d = tr.PushSearchContext({}, headed.data(), nullptr, 0);
    ASSERT_TRUE(d);
    // The header flag outweighs the schema's own type 3 and selects the prefixed set, 7.
    EXPECT_EQ(d->routines, RefsKeyRoutinesFor(7));
    EXPECT_EQ(tr.TopSearchContext(), d);
    EXPECT_EQ(tr.PushSearchContext({}, schema.data(), nullptr, 0), nullptr);   // the core holds two
    tr.PopSearchContext();
    EXPECT_EQ(tr.TopSearchContext(), c);
}

TEST(RefsKeyPairMatch, Rules) {
    std::vector<uint16_t> up(kUpcaseFlatSize);
    BuildUpcaseTable(up.data());
    struct Case {
        uint32_t flags;
        Bytes s, r;
        api::status_t expect;
    };
    const Bytes abc = Name(u"abc");
    // With 0x20 set the names are not compared, so differing names still match. Without it a type
    // beyond the searched one in the walk's direction ends the walk, while a wrong name only skips
    // the row. A raw search name is matched byte for byte, even against a row without the raw
    // flag.
    const Case cases[] = {
        {0x28 | 1, Entry(0xFFFF, 0, abc), Entry(3, 0, Name(u"zz")), api::OK},
        {0x08 | 1, Entry(3, 0, abc), Entry(4, 0, abc), REFS_END_OF_WALK},       // ascending, past the type
        {0x08 | 2, Entry(3, 0, abc), Entry(2, 0, abc), REFS_END_OF_WALK},       // descending, below it
        {0x08 | 2, Entry(3, 0, abc), Entry(4, 0, abc), api::OK},                // the other side goes on
        {0x28 | 1, Entry(3, 0, abc), Entry(3, REFS_NAME_RAW, {1}), api::OK},
        {0x08 | 1, Entry(3, REFS_NAME_RAW, {1, 2}), Entry(3, 0, {1, 2}), api::OK},
        {0x08 | 1, Entry(3, REFS_NAME_RAW, {1, 2}), Entry(3, 0, {1, 2, 3}), REFS_SKIP_ROW},
        {0x08 | 1, Entry(3, 0, abc), Entry(3, 0, Name(u"ABC")), REFS_SKIP_ROW},
        {0x18 | 1, Entry(3, 0, abc), Entry(3, 0, Name(u"ABC")), api::OK},       // ignore case
        {0x18 | 1, Entry(3, 0, abc), Entry(3, 0, Name(u"abcd")), REFS_SKIP_ROW},
        {0x18 | 1, Entry(3, 0, abc), Entry(3, 0, Name(u"abd")), REFS_SKIP_ROW},
        {0x08 | 1, Entry(3, 0, abc), Entry(3, 0, abc), api::OK},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        EXPECT_EQ(RefsMatchKeyPair(up.data(), c.flags, Fixture::Key(c.s), Fixture::Key(c.r)), c.expect) << i;
    }
}

} // namespace
