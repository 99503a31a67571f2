// ReFS object-store basics: the reference-counted base, row buffers and
// file-id packing.
#include <cstring>
#include <gtest/gtest.h>
#include "api/byteorder.h"
#include "core/memmgr.h"
#include "fslib/refsobject.h"
#include "fslib/refsstatus.h"

namespace {

using namespace VORN;

// Counts allocations and frees, and fails them on demand.
class CountingMemory final : public core::TMemMgr {
public:
    CountingMemory() : TMemMgr(nullptr, 0) {}
    void* Alloc(uint64_t size, uint32_t flags) override {
        if (failNext) {
            failNext = false;
            return nullptr;
        }
        ++allocs;
        lastSize = size;
        return TMemMgr::Alloc(size, flags);
    }
    void Free(void* p) override {
        if (p) ++frees;
        TMemMgr::Free(p);
    }
    int allocs = 0, frees = 0;
    uint64_t lastSize = 0;
    bool failNext = false;
};

int g_destroyed = 0;
class Probe : public CmsReferenced {
public:
    explicit Probe(api::IMemoryManager* mm) : CmsReferenced(mm) {}
    ~Probe() override { ++g_destroyed; }
    uint64_t payload[4] = {};
};

TEST(RefsReferenced, LastReleaseFreesThroughTheOwner) {
    CountingMemory mm;
    g_destroyed = 0;
    Probe* p = UMemBased<CmsReferenced>::New<Probe>(&mm);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->RefCount(), 1u);
    p->AddRef();
    p->Release();
    EXPECT_EQ(g_destroyed, 0);
    EXPECT_EQ(mm.frees, 0);
    p->Release();
    EXPECT_EQ(g_destroyed, 1);
    EXPECT_EQ(mm.frees, 1);
}

TEST(RefsRowBuffer, LayoutRules) {
    CountingMemory mm;
    CmsRowBuffer buf(&mm);
    // A range row keeps key and value overlapping: 24 bytes, key the first 16.
    uint8_t range[24];
    for (int i = 0; i < 24; ++i) range[i] = uint8_t(0x10 + i);
    CmsRow row;
    CmsRow::InitRange(&row, range, nullptr);
    EXPECT_EQ(row.keyLength, 16u);
    EXPECT_EQ(row.valueLength, 24u);
    ASSERT_EQ(buf.SetRow(row), api::OK);
    EXPECT_EQ(buf.View().key, buf.Storage());
    EXPECT_EQ(buf.View().value, buf.Storage());
    EXPECT_EQ(std::memcmp(buf.Storage(), range, 24), 0);
    // With a key header: 8 zero bytes, key view 24 long, value 8 bytes later.
    ASSERT_EQ(buf.SetPrefixedRow(row), api::OK);
    EXPECT_EQ(buf.View().key, buf.Storage());
    EXPECT_EQ(buf.View().keyLength, 24u);
    EXPECT_EQ(buf.View().value, buf.Storage() + 8);
    EXPECT_EQ(buf.View().valueLength, 24u);
    EXPECT_EQ(api::GetLe64(buf.Storage()), 0u);
    EXPECT_EQ(std::memcmp(buf.Storage() + 8, range, 24), 0);
    // A key inside its value at a non-zero offset takes no header.
    CmsRow inner{8, range + 8, 24, range};
    EXPECT_EQ(buf.SetPrefixedRow(inner), REFS_NOT_SUPPORTED);
    ASSERT_EQ(buf.SetRow(inner), api::OK);
    EXPECT_EQ(buf.View().key, buf.Storage() + 8);
    // A key inside its value that ends short of a whole word.
    CmsRow tail{4, range + 20, 24, range};
    ASSERT_EQ(buf.SetRow(tail), api::OK);
    EXPECT_EQ(std::memcmp(buf.View().key, range + 20, 4), 0);

    // Disjoint key of 5 and value of 3: 16 bytes, padding zero.
    std::memset(buf.Storage(), 0xEE, buf.Capacity());
    const uint8_t key[5] = {1, 2, 3, 4, 5}, value[3] = {6, 7, 8};
    ASSERT_EQ(buf.SetRow(CmsRow{5, key, 3, value}), api::OK);
    EXPECT_EQ(buf.View().value, buf.Storage() + 8);
    const uint8_t expect[16] = {1, 2, 3, 4, 5, 0, 0, 0, 6, 7, 8, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(buf.Storage(), expect, 16), 0);
    EXPECT_EQ(mm.allocs, 0); // 64 bytes and below stay inline
    EXPECT_EQ(buf.Capacity(), 64u);
}

TEST(RefsRowBuffer, GrowsToExactlyTheNeededSizeAndNeverShrinks) {
    CountingMemory mm;
    {
        CmsRowBuffer buf(&mm);
        uint8_t key[16] = {}, value[60] = {};
        ASSERT_EQ(buf.SetRow(CmsRow{16, key, 48, value}), api::OK); // 64 in all
        EXPECT_EQ(mm.allocs, 0);
        ASSERT_EQ(buf.SetRow(CmsRow{13, key, 57, value}), api::OK); // 16 + 64
        EXPECT_EQ(mm.allocs, 1);
        EXPECT_EQ(mm.lastSize, 80u);
        EXPECT_EQ(buf.Capacity(), 80u);
        uint8_t* storage = buf.Storage();
        ASSERT_EQ(buf.SetRow(CmsRow{1, key, 1, value}), api::OK);
        EXPECT_EQ(buf.Storage(), storage);
        EXPECT_EQ(buf.Capacity(), 80u);
        // A failed allocation keeps the old storage and view.
        const CmsRow before = buf.View();
        mm.failNext = true;
        EXPECT_EQ(buf.SetRow(CmsRow{16, key, 60 + 40, value}), api::ERR_NOMEMORY);
        EXPECT_EQ(buf.Storage(), storage);
        EXPECT_EQ(buf.View().key, before.key);
        EXPECT_EQ(buf.View().valueLength, before.valueLength);
        // Extras: 4 value bytes after the value, rounded to 8 in the storage.
        ASSERT_EQ(buf.Reserve(CmsRow{16, key, 48, value}, 4, 8), api::OK);
        EXPECT_EQ(buf.View().keyLength, 24u);
        EXPECT_EQ(buf.View().valueLength, 52u);
        EXPECT_EQ(mm.lastSize, 16u + 8 + 8 + 48);
        // Allocate: key 3, value 10; or a key view inside the value.
        ASSERT_EQ(buf.Allocate(3, 10, 0, 0), api::OK);
        EXPECT_EQ(buf.View().value, buf.Storage() + 8);
        ASSERT_EQ(buf.Allocate(0, 24, 16, 0), api::OK);
        EXPECT_EQ(buf.View().key, buf.Storage());
        EXPECT_EQ(buf.View().keyLength, 16u);
        EXPECT_EQ(buf.Allocate(0, 24, 16, 16), REFS_INVALID_PARAMETER);
        // A pair record copied into a target's storage.
        uint8_t pair[16];
        for (int i = 0; i < 16; ++i) pair[i] = uint8_t(i);
        ASSERT_EQ(buf.Allocate(16, 16, 0, 0), api::OK);
        CmsRow out;
        CmsRow::InitPair(&out, pair, &buf.View());
        EXPECT_EQ(out.key, buf.Storage());
        EXPECT_EQ(std::memcmp(buf.Storage(), pair, 16), 0);
        EXPECT_EQ(std::memcmp(buf.Storage() + 16, pair, 16), 0);
    }
    EXPECT_EQ(mm.frees, mm.allocs);
}

TEST(RefsFileId, PackAndUnpack) {
    struct Case {
        uint64_t first, second, v1, v3;
        bool v1Back, v3Back; // unpacking gives the halves back
    };
    const Case cases[] = {
        {0x1234, 0x56, 0x4561234, 0x2123456, true, true},
        // A zero half adds no nibbles and a zero length.
        {0, 0x600, 0x600, 0x3600, false, true},
        {0x1000000000000000ull, 1, 0, 0, false, false}, // 16 + 1 nibbles do not fit
        {1, 0x1000000000000000ull, 0, 0, false, false}, // either way round
        {0xFFFFFFFFFFFFFFFull, 0, ~0ull, 0xFFFFFFFFFFFFFFFull, true, false},
        {0, 0, 0, 0, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.first << "/" << c.second);
        EXPECT_EQ(RefsPackFileId1(c.first, c.second), c.v1);
        EXPECT_EQ(RefsPackFileId(c.first, c.second), c.v3);
        uint64_t a = 9, b = 9;
        if (c.v3Back) {
            ASSERT_EQ(RefsUnpackFileId(c.v3, &a, &b), api::OK);
            EXPECT_EQ(a, c.first);
            EXPECT_EQ(b, c.second);
        }
        if (c.v1Back) {
            ASSERT_EQ(RefsUnpackFileId1(c.v1, &a, &b), api::OK);
            EXPECT_EQ(a, c.first);
            EXPECT_EQ(b, c.second);
        }
    }
    uint64_t a, b;
    EXPECT_EQ(RefsUnpackFileId1(0, &a, &b), REFS_INVALID_PARAMETER);
    EXPECT_EQ(RefsUnpackFileId(0x21, &a, &b), REFS_INVALID_PARAMETER); // length 2 nibbles, only 1 below
    // (0, h) packs to h; unpacking reads h's top nibble as the length.
    ASSERT_EQ(RefsUnpackFileId1(0x600, &a, &b), REFS_INVALID_PARAMETER);
    ASSERT_EQ(RefsUnpackFileId1(0x123, &a, &b), api::OK);
    EXPECT_EQ(a, 0x3u);
    EXPECT_EQ(b, 0x2u);
}

} // namespace
