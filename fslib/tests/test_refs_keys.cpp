// Fixed-width ReFS key types: the stored order of real pages (also through
// the routine sets, with the separator of every neighbouring pair), and the
// range and length rules.
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include "api/byteorder.h"
#include "core/memmgr.h"
#include "fslib/refskeyroutines.h"
#include "fslib/refskeys.h"
#include "fslib/refsnode.h"
#include "fslib/refsschema.h"
#include "wholefile.h"

namespace {

using Bytes = std::vector<uint8_t>;
using namespace VORN;

TEST(RefsKeys, RealPagesAscendInTheirStoredOrder) {
    struct Page {
        const char* name;
        uint32_t keyType;
        uint32_t rows;
    };
    for (const Page& p : {Page{"refsfor-refs_v314_container_tree_page.bin", REFS_KEY_CONTAINER, 88},
                          Page{"refsfor-refs_v314_object_table_0x600.bin", REFS_KEY_PAIR, 12}}) {
        SCOPED_TRACE(p.name);
        const Bytes page = testsupport::ReadWhole<Bytes>(std::string(BC_FIXTURES_DIR) + "/refs/" + p.name);
        if (page.size() != 16384) GTEST_SKIP() << "the fixture " << p.name << " is missing";
        std::vector<Bytes> keys;
        for (uint32_t i = 0; i < p.rows; ++i) {
            RefsIndexEntry e;
            ASSERT_EQ(RefsIndexEntryAt(page.data(), page.size(), i, &e), api::OK);
            keys.emplace_back(page.begin() + e.keyAt, page.begin() + e.keyAt + e.keyLength);
            EXPECT_TRUE(RefsCheckKeyLength(p.keyType, e.keyLength));
        }
        core::TMemMgr mm(nullptr, 0);
        CmsVolumeIo volume;
        CmsTransactionCore tr(&mm, &volume);
        const CmsKeyRoutines* set = RefsKeyRoutinesFor(p.keyType);
        auto key = [](const Bytes& k) { return RefsKey{uint32_t(k.size()), k.data()}; };
        auto compare = [&](RefsKey s, RefsKey r) {
            const CmsSearchContext c{s, nullptr, nullptr, set, 0};
            return set->Compare(&tr, &c, r);
        };
        for (size_t i = 0; i + 1 < keys.size(); ++i) {
            const Bytes &a = keys[i], &b = keys[i + 1];
            EXPECT_EQ(RefsCompareFixedKeys(p.keyType, a.data(), a.size(), b.data(), b.size()), -1) << i;
            EXPECT_EQ(RefsCompareFixedKeys(p.keyType, b.data(), b.size(), a.data(), a.size()), 1) << i;
            EXPECT_EQ(RefsCompareFixedKeys(p.keyType, a.data(), a.size(), a.data(), a.size()), 0) << i;
            EXPECT_TRUE(set->CheckKey(key(a)));
            EXPECT_EQ(compare(key(a), key(b)), -1) << i;
            // The separator sorts not below the left key and below the right one.
            CmsRowBuffer sep(&mm);
            ASSERT_EQ(set->MakeSeparator(&tr, nullptr, &sep, key(a), key(b)), api::OK);
            const RefsKey ks{sep.View().keyLength, sep.Key()};
            EXPECT_GE(compare(ks, key(a)), 0) << i;
            EXPECT_EQ(compare(ks, key(b)), -1) << i;
        }
    }
}

// The checker's order test compares a table's rows through the schema its
// root names, flags 0, and flags a row not above the one before it (equal
// keys included). The real object-table root (schema 0xE030) passes it row
// by row, and a row compared with itself is the equal pair it would flag.
TEST(RefsKeys, RealObjectTableRowsRiseUnderTheCheckersComparison) {
    const Bytes page =
        testsupport::ReadWhole<Bytes>(std::string(BC_FIXTURES_DIR) + "/refs/refsfor-refs_v314_object_table_0x600.bin");
    if (page.size() != 16384) GTEST_SKIP() << "the object-table fixture is missing";
    core::TMemMgr mm(nullptr, 0);
    CmsVolumeIo volume;
    CmsTransactionCore tr(&mm, &volume);
    CmsSchemaTable schemas(&mm, &volume);
    ASSERT_EQ(schemas.Load(&tr), api::OK);
    schemas.AddBuiltins(&tr);
    const uint8_t* schema = schemas.Find(0xE030);
    ASSERT_NE(schema, nullptr);
    std::vector<RefsKey> keys;
    for (uint32_t i = 0; i < 12; ++i) {
        RefsIndexEntry e;
        ASSERT_EQ(RefsIndexEntryAt(page.data(), page.size(), i, &e), api::OK);
        keys.push_back({e.keyLength, page.data() + e.keyAt});
    }
    for (size_t i = 0; i + 1 < keys.size(); ++i) {
        EXPECT_LT(RefsCompareKeys(&tr, schema, 0, keys[i], keys[i + 1]), 0) << i;
        EXPECT_EQ(RefsCompareKeys(&tr, schema, 0, keys[i], keys[i]), 0) << i;
    }
}

TEST(RefsKeys, RangesAndLengths) {
    uint8_t range[16], extent12[12], v[8];
    api::PutLe64(range, 100);
    api::PutLe64(range + 8, 10);
    api::PutLe64(extent12, 100);
    api::PutLe32(extent12 + 8, 10);
    struct Case {
        uint64_t value;
        int expect;
    };
    for (const Case c : {Case{99, -1}, Case{100, 0}, Case{109, 0}, Case{110, 1}, Case{~0ull, 1}}) {
        api::PutLe64(v, c.value);
        EXPECT_EQ(RefsCompareFixedKeys(REFS_KEY_RANGE, v, 8, range, 16), c.expect) << c.value;
        EXPECT_EQ(RefsCompareFixedKeys(REFS_KEY_EXTENT, v, 8, extent12, 12), c.expect) << c.value;
    }
    // A range reaching the top of the space does not wrap.
    api::PutLe64(range, ~0ull - 5);
    api::PutLe64(range + 8, 100);
    api::PutLe64(v, ~0ull);
    EXPECT_EQ(RefsCompareFixedKeys(REFS_KEY_RANGE, v, 8, range, 16), 0);
    struct Length {
        uint32_t type, length;
        bool ok;
    };
    for (const Length l : {Length{1, 7, false}, Length{1, 8, true}, Length{2, 4, true}, Length{3, 15, false},
                           Length{8, 31, false}, Length{8, 32, true}, Length{11, 12, true}, Length{11, 13, false},
                           Length{11, 16, true}, Length{10, 16, true}, Length{0x1001, 16, true}, Length{5, 0, false}})
        EXPECT_EQ(RefsCheckKeyLength(l.type, l.length), l.ok) << l.type << "/" << l.length;
    // A row key shorter than its type reads as zeros past its end.
    const uint8_t shortKey[4] = {1, 0, 0, 0};
    uint8_t full[16] = {1};
    EXPECT_EQ(RefsCompareFixedKeys(REFS_KEY_PAIR, full, 16, shortKey, 4), 0);
}

} // namespace
