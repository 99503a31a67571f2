// ReFS v3 metadata pages: block headers, page references, checksum methods
// and the key index, against real pages of a v3.14 volume.
#include <cstring>
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include "api/byteorder.h"
#include "fslib/refsbnode.h"
#include "fslib/refschecksum.h"
#include "fslib/refsnode.h"
#include "fslib/refsobject.h"
#include "fslib/refsstatus.h"
#include "wholefile.h"

namespace {

using Bytes = std::vector<uint8_t>;
using namespace VORN;

// The pages' volume: 4 KiB clusters, 16 KiB nodes and metadata chunks.
constexpr RefsChecksumVolume kVolume{12, 14, 2};
constexpr uint32_t kPageSignature = 0x936E6F4C;

Bytes Fixture(const char* name) {
    return testsupport::ReadWhole<Bytes>(std::string(BC_FIXTURES_DIR) + "/refs/" + name);
}

// Bit-at-a-time reflected CRC registers (no inversions): a reference that
// shares nothing with the library's engines, and the means to force a
// chunk's final value by running the register backwards.
template <class W>
W CrcForward(W reg, W poly, const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        reg ^= p[i];
        for (int b = 0; b < 8; ++b) reg = (reg & 1) ? (reg >> 1) ^ poly : reg >> 1;
    }
    return reg;
}
// Rewrites the last sizeof(W) bytes of the chunk so that its finished CRC is target.
template <class W>
void ForceCrc(uint8_t* chunk, size_t n, W poly, W target) {
    constexpr unsigned bits = sizeof(W) * 8;
    const W before = CrcForward<W>(~W{0}, poly, chunk, n - sizeof(W));
    W reg = ~target;
    for (unsigned b = 0; b < bits; ++b)
        reg = (reg >> (bits - 1)) ? static_cast<W>(((reg ^ poly) << 1) | 1) : static_cast<W>(reg << 1);
    const W tail = reg ^ before;
    for (unsigned i = 0; i < sizeof(W); ++i) chunk[n - sizeof(W) + i] = static_cast<uint8_t>(tail >> (8 * i));
}
constexpr uint32_t kPoly32 = 0x82F63B78;
constexpr uint64_t kPoly64 = 0x9A6C9329AC4BC9B5ull;

class RefsPages : public ::testing::Test {
protected:
    void SetUp() override {
        dir = Fixture("refsfor-refs_v314_dir_0x600_root.bin");
        objects = Fixture("refsfor-refs_v314_object_table_0x600.bin");
        containers = Fixture("refsfor-refs_v314_container_tree_page.bin");
        boot = Fixture("refsfor-refs_boot_superblock.bin");
        if (dir.size() != 16384 || objects.size() != 16384 || containers.size() != 16384 || boot.size() != 131072)
            GTEST_SKIP() << "the ReFS fixtures in " << BC_FIXTURES_DIR << "/refs are missing";
    }
    // The object table's row for id (0, 0x600): its value holds the page
    // reference of the directory's root at 32.
    bool DirReference(RefsPageReference* ref, Bytes* value) {
        CmsNodeView ih;
        EXPECT_EQ(RefsParseNode(objects.data(), objects.size(), &ih), api::OK);
        for (uint32_t i = 0; i < ih.count; ++i) {
            RefsIndexEntry e;
            if (RefsIndexEntryAt(objects.data(), objects.size(), i, &e) != api::OK) return false;
            if (e.keyLength != 16 || api::GetLe64(objects.data() + e.keyAt) != 0 ||
                api::GetLe64(objects.data() + e.keyAt + 8) != 0x600)
                continue;
            if (e.valueLength < 32 + 48) return false;
            value->assign(objects.begin() + e.valueAt + 32, objects.begin() + e.valueAt + e.valueLength);
            return RefsParsePageReference(value->data(), value->size(), ref) == api::OK;
        }
        return false;
    }
    Bytes dir, objects, containers, boot;
};

TEST_F(RefsPages, HeadersOfRealPages) {
    struct Page {
        const Bytes* bytes;
        uint64_t first;
        uint64_t identity;
        uint32_t rows;
    };
    for (const Page& p : {Page{&dir, 0x13A00, 0x600, 1}, Page{&objects, 0x10804, 2, 12},
                          Page{&containers, 0x4000, 11, 88}}) {
        RefsBlockHeader h;
        ASSERT_TRUE(RefsReadBlockHeader(p.bytes->data(), p.bytes->size(), &h));
        EXPECT_EQ(h.signature, REFS_NODE_SIGNATURE);
        EXPECT_EQ(h.version, 2);
        EXPECT_EQ(h.volumeSignature, kPageSignature);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(h.addresses[i], p.first + i);
        EXPECT_EQ(h.identity[0], 0u);
        EXPECT_EQ(h.identity[1], p.identity);
        uint64_t starts[4];
        uint32_t counts[4];
        ASSERT_EQ(RefsGroupClusterRuns(h.addresses, starts, counts), 1u);
        EXPECT_EQ(counts[0], 4u);
        // Every key-index entry and its row lie inside the page.
        CmsNodeView ih;
        ASSERT_EQ(RefsParseNode(p.bytes->data(), p.bytes->size(), &ih), api::OK);
        EXPECT_EQ(ih.count, p.rows);
        for (uint32_t i = 0; i < ih.count; ++i) {
            RefsIndexEntry e;
            ASSERT_EQ(RefsIndexEntryAt(p.bytes->data(), p.bytes->size(), i, &e), api::OK) << i;
        }
        RefsIndexEntry e;
        EXPECT_EQ(RefsIndexEntryAt(p.bytes->data(), p.bytes->size(), ih.count, &e), REFS_INVALID_PARAMETER);
        CmsRow row;
        CmsNodeView first;
        ASSERT_EQ(RefsGetIndexRow(p.bytes->data(), p.bytes->size(), &first, &e, &row), 8u);
        EXPECT_EQ(row.key, p.bytes->data() + e.keyAt);
        EXPECT_EQ(row.valueLength, e.valueLength);
        // Rewriting the header from its fields gives the same 80 bytes.
        uint8_t again[80];
        RefsWriteBlockHeader(again, h.signature, h.counter, h.volumeSignature, h.sequence, h.addresses, h.identity);
        EXPECT_EQ(std::memcmp(again, p.bytes->data(), 80), 0);
    }
}

// Hostile pages: every offset and length is bounded by the block.
TEST_F(RefsPages, HostileKeyIndexAndRows) {
    CmsNodeView ih;
    ASSERT_EQ(RefsParseNode(containers.data(), containers.size(), &ih), api::OK);
    const uint64_t h = ih.header;
    RefsIndexEntry first;
    ASSERT_EQ(RefsIndexEntryAt(containers.data(), containers.size(), 0, &first), api::OK);
    const uint64_t entry0 = h + ih.keyIndex;
    const uint64_t row0 = first.rowAt;
    struct Case {
        const char* what;
        uint64_t at;      // byte offset of the field
        unsigned width;   // 2 or 4
        uint64_t value;
    };
    const Case cases[] = {
        {"index header past the block", 80, 4, 16384 - 80 - 39},
        {"key index past the block", h + 16, 4, 16384},
        {"entry count past the block", h + 20, 4, 0x10000000},
        {"row header cut short", entry0, 2, 16384 - h - 14},
        {"row past the block", row0, 4, 16384},
        {"row shorter than its header", row0, 4, 12},
        {"key past the row", row0 + 6, 2, 0xFFFF},
        {"value past the row", row0 + 12, 4, 0xFFFFFFFF},
        {"short row past the block", entry0, 2, 16384 - h - 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes page = containers;
        if (c.width == 2) api::PutLe16(page.data() + c.at, uint16_t(c.value));
        else api::PutLe32(page.data() + c.at, uint32_t(c.value));
        if (std::string(c.what).find("short row") == 0) {
            const uint64_t r = h + (16384 - h - 16);
            api::PutLe16(page.data() + r + 8, REFS_ROW_SHORT);
            api::PutLe16(page.data() + r + 10, 24); // 24 bytes from 16 before the end
        }
        RefsIndexEntry e;
        EXPECT_EQ(RefsIndexEntryAt(page.data(), page.size(), 0, &e), REFS_DISK_CORRUPT);
    }
}

TEST_F(RefsPages, ObjectTableReferenceVerifiesTheDirectoryPage) {
    RefsPageReference ref;
    Bytes value;
    ASSERT_TRUE(DirReference(&ref, &value));
    for (int i = 0; i < 4; ++i) EXPECT_EQ(ref.addresses[i], 0x13A00u + i);
    EXPECT_EQ(ref.type, REFS_CHECKSUM_CRC64);
    EXPECT_EQ(ref.length, 8u);
    EXPECT_EQ(api::GetLe64(ref.values), 0x3F1C7F8CACD27211ull);
    EXPECT_EQ(RefsPageReferenceSize(ref.length), 48u);

    const RefsChecksumMethods* m = RefsMetaChecksumMethods(ref.type);
    ASSERT_NE(m, nullptr);
    uint8_t* info = value.data() + REFS_PAGE_REFERENCE_INFO;
    EXPECT_EQ(m->valueCount(info), 1u);
    EXPECT_EQ(m->valueOf(info, 0), 0x3F1C7F8CACD27211ull);
    EXPECT_EQ(m->coveredBytes(&kVolume, ref.length), 16384u);
    EXPECT_EQ(m->valueBytesForClusters(&kVolume, 4), 8u);
    EXPECT_EQ(CrcForward<uint64_t>(~0ull, kPoly64, dir.data(), dir.size()) ^ ~0ull, 0x3F1C7F8CACD27211ull);
    uint8_t* values = m->valueAt(info, 0);
    EXPECT_EQ(m->verify(&kVolume, dir.data(), dir.size(), values, 0, nullptr, nullptr, nullptr), api::OK);
    // A fresh info for the same page computes the stored value.
    uint8_t fresh[16] = {};
    m->fillInfo(&kVolume, fresh, 16384);
    EXPECT_EQ(std::memcmp(fresh, info, 8), 0);
    m->computeInfo(&kVolume, dir.data(), dir.size(), fresh, 0);
    EXPECT_EQ(std::memcmp(fresh, info, 16), 0);
    for (size_t at : {size_t{0}, size_t{80}, size_t{8191}, size_t{16383}}) {
        Bytes bad = dir;
        bad[at] ^= 0x10;
        EXPECT_EQ(m->verify(&kVolume, bad.data(), bad.size(), values, 0, nullptr, nullptr, nullptr),
                  REFS_CHECKSUM_MISMATCH)
            << at;
    }
}

TEST_F(RefsPages, SuperblockCrc32c) {
    // Cluster 30 with its 48-byte self-reference (at 0xD0) zeroed.
    Bytes sb(boot.begin() + 30 * 4096, boot.begin() + 31 * 4096);
    RefsPageReference self;
    ASSERT_EQ(RefsParsePageReference(sb.data() + 0xD0, 48, &self), api::OK);
    EXPECT_EQ(self.addresses[0], 30u);
    ASSERT_EQ(self.type, REFS_CHECKSUM_CRC32C);
    ASSERT_EQ(self.length, 4u);
    uint8_t stored[4];
    std::memcpy(stored, self.values, 4);
    EXPECT_EQ(api::GetLe32(stored), 0x41E9CC52u);
    std::memset(sb.data() + 0xD0, 0, 48);
    EXPECT_EQ(CrcForward<uint32_t>(~0u, kPoly32, sb.data(), sb.size()) ^ ~0u, 0x41E9CC52u);
    for (uint8_t type : {uint8_t{1}}) {
        for (const RefsChecksumMethods* m : {RefsMetaChecksumMethods(type), RefsDataChecksumMethods(type)}) {
            EXPECT_EQ(m->verify(&kVolume, sb.data(), sb.size(), stored, 0, nullptr, nullptr, nullptr), api::OK);
            uint8_t computed[4] = {};
            m->computeArray(&kVolume, sb.data(), sb.size(), computed, 0);
            EXPECT_EQ(std::memcmp(computed, stored, 4), 0);
            sb[17] ^= 1;
            EXPECT_EQ(m->verify(&kVolume, sb.data(), sb.size(), stored, 0, nullptr, nullptr, nullptr),
                      REFS_CHECKSUM_MISMATCH);
            sb[17] ^= 1;
        }
    }
}

TEST(RefsChecksum, MethodSlots) {
    const RefsChecksumVolume big{16, 16, 0}; // 64 KiB clusters, one per node
    struct Row {
        const RefsChecksumMethods* m;
        uint64_t covered8;   // slot 0 for 8 value bytes
        uint64_t forCluster; // slot 1 for one cluster of kVolume
        uint8_t type;        // slot 2
        uint16_t kindFlag;   // slot 3
        uint32_t chunk;      // slots 20 and 23
        uint32_t valueShift; // slot 24
        api::status_t unset; // slot 21 for one chunk
    };
    const Row rows[] = {
        {RefsDataChecksumMethods(0), 0x7FFFFFFF, 0, 0, 0, 0, 0, REFS_NOT_SUPPORTED},
        {RefsDataChecksumMethods(1), 8192, 4, 1, 0x80, 4096, 2, api::OK},
        {RefsDataChecksumMethods(2), 16384, 0, 2, 0x100, 16384, 3, api::OK},
        {RefsMetaChecksumMethods(1), 8192, 4, 1, 0x80, 4096, 2, REFS_NOT_SUPPORTED},
        {RefsMetaChecksumMethods(2), 16384, 0, 2, 0x100, 16384, 3, REFS_NOT_SUPPORTED},
    };
    EXPECT_EQ(RefsMetaChecksumMethods(0), nullptr);
    EXPECT_EQ(RefsDataChecksumMethods(3), nullptr);
    EXPECT_EQ(RefsMetaChecksumMethods(3), nullptr);
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << "type " << int(r.type) << " chunk " << r.chunk);
        const RefsChecksumMethods& m = *r.m;
        EXPECT_EQ(m.coveredBytes(&kVolume, 8), r.covered8);
        EXPECT_EQ(m.valueBytesForClusters(&kVolume, 1), r.forCluster);
        uint8_t info[8 + 32];
        std::memset(info, 0xEE, sizeof(info));
        m.fillInfo(&kVolume, info, 65536);
        EXPECT_EQ(api::GetLe16(info), 0);
        EXPECT_EQ(info[2], r.type);
        EXPECT_EQ(info[3], 8);
        EXPECT_EQ(api::GetLe32(info + 4), r.chunk ? (65536 / r.chunk) << r.valueShift : 0);
        EXPECT_EQ(m.valueCount(info), r.chunk ? 65536 / r.chunk : 0);
        EXPECT_EQ(m.chunkCount(&kVolume, 65536), r.chunk ? 65536 / r.chunk : 0);
        uint8_t record[24 + 64] = {};
        api::PutLe16(record + 8, 0xFFFF);
        m.markExtentRow(&kVolume, record, 16);
        EXPECT_EQ(api::GetLe16(record + 8), (0xFFFF & ~0x0BB0) | r.kindFlag);
        EXPECT_EQ(api::GetLe16(record + 10), r.type ? 40 : 24);
        EXPECT_EQ(m.chunkBytes(&kVolume), r.chunk);
        EXPECT_EQ(m.chunkShift(&kVolume), r.chunk ? uint32_t(__builtin_ctz(r.chunk)) : 0u);
        EXPECT_EQ(m.valueShift(), r.valueShift);
        EXPECT_EQ(m.volumeField(&kVolume), r.type ? 2u : 0u);
        EXPECT_EQ(m.repair(), REFS_CHECKSUM_MISMATCH);
        EXPECT_EQ(m.fillUnsetInfo(&kVolume, info, r.chunk ? r.chunk : 4096), r.unset);
        EXPECT_EQ(m.fillUnsetRecord(&kVolume, record, r.chunk ? r.chunk : 4096), r.unset);
        if (r.unset == api::OK) {
            EXPECT_EQ(m.valueOf(info, 0), r.valueShift == 2 ? REFS_UNSET_CRC32C : REFS_UNSET_CRC64);
            EXPECT_EQ(r.valueShift == 2 ? uint64_t{api::GetLe32(record + 24)} : api::GetLe64(record + 24),
                      r.valueShift == 2 ? REFS_UNSET_CRC32C : REFS_UNSET_CRC64);
        }
    }
    // The volume-chunk set follows the volume.
    const RefsChecksumMethods* chunked = RefsMetaChecksumMethods(2);
    EXPECT_EQ(chunked->chunkBytes(&big), 65536u);
    EXPECT_EQ(chunked->valueBytesForClusters(&big, 1), 8u);
    EXPECT_EQ(chunked->volumeField(&big), 0u);
}

// Two chunks whose values equal the unset values, forced by rewriting their
// last bytes, and the sentinel rules around them.
TEST(RefsChecksum, UnsetValuesAndMismatchRuns) {
    const RefsChecksumVolume v = kVolume;
    // CRC-32C: a chunk whose value is the unset value is stored as computed
    // and never reported as a mismatch by the data table.
    Bytes c32(4096, 0x5A);
    ForceCrc<uint32_t>(c32.data(), c32.size(), kPoly32, REFS_UNSET_CRC32C);
    const RefsChecksumMethods* d32 = RefsDataChecksumMethods(1);
    uint8_t value[8] = {};
    d32->computeArray(&v, c32.data(), 4096, value, 0);
    EXPECT_EQ(api::GetLe32(value), REFS_UNSET_CRC32C);
    uint32_t mode = REFS_VERIFY_PLAIN;
    EXPECT_EQ(d32->verify(&v, c32.data(), 4096, value, 0, &mode, nullptr, nullptr), api::OK);
    EXPECT_EQ(mode, REFS_VERIFY_SAW_UNSET);
    // The meta table's strict verifier compares it like any other value.
    EXPECT_EQ(RefsMetaChecksumMethods(1)->verify(&v, c32.data(), 4096, value, 0, nullptr, nullptr, nullptr), api::OK);

    // CRC-64 per 16 KiB: the data table stores the alias, the meta table as computed.
    Bytes c64(16384, 0xC3);
    ForceCrc<uint64_t>(c64.data(), c64.size(), kPoly64, REFS_UNSET_CRC64);
    RefsDataChecksumMethods(2)->computeArray(&v, c64.data(), 16384, value, 0);
    EXPECT_EQ(api::GetLe64(value), REFS_UNSET_CRC64_ALIAS);
    EXPECT_EQ(RefsDataChecksumMethods(2)->verify(&v, c64.data(), 16384, value, 0, nullptr, nullptr, nullptr), api::OK);
    RefsMetaChecksumMethods(2)->computeArray(&v, c64.data(), 16384, value, 0);
    EXPECT_EQ(api::GetLe64(value), REFS_UNSET_CRC64);
    // Null data stands for all-ones values.
    RefsDataChecksumMethods(2)->computeArray(&v, nullptr, 16384, value, 0);
    EXPECT_EQ(api::GetLe64(value), ~0ull);

    // Eight 4 KiB chunks: values of chunks 2 and 3 wrong, 5 unset, 6 wrong.
    Bytes data(8 * 4096);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7 + (i >> 12));
    Bytes values(32);
    d32->computeArray(&v, data.data(), data.size(), values.data(), 0);
    const Bytes good = values;
    api::PutLe32(values.data() + 8, 1);
    api::PutLe32(values.data() + 12, 2);
    api::PutLe32(values.data() + 20, REFS_UNSET_CRC32C);
    api::PutLe32(values.data() + 24, 3);
    uint32_t badIndex = 0;
    uint64_t badLength = 0;
    mode = REFS_VERIFY_FILL_UNSET;
    EXPECT_EQ(d32->verify(&v, data.data(), data.size(), values.data(), 0, &mode, &badIndex, &badLength),
              REFS_CHECKSUM_MISMATCH);
    EXPECT_EQ(badIndex, 2u);
    EXPECT_EQ(badLength, 8192u);
    EXPECT_EQ(api::GetLe32(values.data() + 20), REFS_UNSET_CRC32C); // the scan ended before it
    // From chunk 4 on: the unset value is replaced, chunk 6 is the run.
    EXPECT_EQ(d32->verify(&v, data.data() + 4 * 4096, 4 * 4096, values.data(), 4, &mode, &badIndex, &badLength),
              REFS_CHECKSUM_MISMATCH);
    EXPECT_EQ(badIndex, 6u);
    EXPECT_EQ(badLength, 4096u);
    EXPECT_EQ(api::GetLe32(values.data() + 20), api::GetLe32(good.data() + 20));
    EXPECT_EQ(mode, REFS_VERIFY_FILL_UNSET);
    // The strict verifier reports without a run and stops at the first.
    EXPECT_EQ(RefsMetaChecksumMethods(1)->verify(&v, data.data(), data.size(), values.data(), 0, nullptr, nullptr,
                                                 nullptr),
              REFS_CHECKSUM_MISMATCH);
    values = good;
    EXPECT_EQ(RefsMetaChecksumMethods(1)->verify(&v, data.data(), data.size(), values.data(), 0, nullptr, nullptr,
                                                 nullptr),
              api::OK);
    // Mode 2 over values that are all unset: each is replaced, none is a mismatch.
    Bytes unset(32);
    for (int i = 0; i < 8; ++i) api::PutLe32(unset.data() + 4 * i, REFS_UNSET_CRC32C);
    mode = REFS_VERIFY_FILL_UNSET;
    EXPECT_EQ(d32->verify(&v, data.data(), data.size(), unset.data(), 0, &mode, &badIndex, &badLength), api::OK);
    EXPECT_EQ(unset, good);
    // Copies between arrays take d/1024 bytes for CRC-32C.
    Bytes copy(32, 0);
    d32->copyArray(&v, copy.data(), good.data(), 3 * 4096);
    EXPECT_EQ(std::memcmp(copy.data(), good.data(), 12), 0);
    EXPECT_EQ(api::GetLe32(copy.data() + 12), 0u);
}

TEST(RefsChecksum, ParityFold) {
    // One value at index 0: words are v * 1^j = v. Two values give the XOR of
    // their powers; a fold applied twice cancels.
    uint8_t values[16];
    api::PutLe32(values, 0x80000001u);
    api::PutLe32(values + 4, 0x12345678u);
    uint8_t block[64] = {};
    RefsDataChecksumMethods(1)->foldParity(values, 1, 0, block);
    for (int j = 0; j < 16; ++j) EXPECT_EQ(api::GetLe32(block + 4 * j), 0x80000001u);
    std::memset(block, 0, sizeof(block));
    // x = 2: v * 2 in GF(2^32) mod 0x8D: 0x80000001 -> 0x00000002 ^ 0x8D.
    RefsDataChecksumMethods(1)->foldParity(values, 1, 1, block);
    EXPECT_EQ(api::GetLe32(block), 0x80000001u);
    EXPECT_EQ(api::GetLe32(block + 4), 0x8Fu);
    EXPECT_EQ(api::GetLe32(block + 8), 0x11Eu);
    RefsDataChecksumMethods(1)->foldParity(values, 1, 1, block);
    for (int j = 0; j < 16; ++j) EXPECT_EQ(api::GetLe32(block + 4 * j), 0u);
    // GF(2^64) mod 0x1B.
    uint8_t v64[8], block64[128] = {};
    api::PutLe64(v64, 0x8000000000000000ull);
    RefsDataChecksumMethods(2)->foldParity(v64, 1, 1, block64);
    EXPECT_EQ(api::GetLe64(block64), 0x8000000000000000ull);
    EXPECT_EQ(api::GetLe64(block64 + 8), 0x1Bull);
    EXPECT_EQ(api::GetLe64(block64 + 16), 0x36ull);
}

TEST(RefsPage, ReferencesAndRunsEdgeCases) {
    // Checksum information that is not ours is refused, never read past.
    uint8_t ref[48] = {};
    ref[REFS_PAGE_REFERENCE_INFO + 2] = 2;
    ref[REFS_PAGE_REFERENCE_INFO + 3] = 8;
    api::PutLe32(ref + REFS_PAGE_REFERENCE_INFO + 4, 8);
    RefsPageReference out;
    EXPECT_EQ(RefsParsePageReference(ref, 48, &out), api::OK);
    EXPECT_EQ(RefsParsePageReference(ref, 47, &out), REFS_CHECKSUM_MISMATCH);
    ref[REFS_PAGE_REFERENCE_INFO + 2] = 3;
    EXPECT_EQ(RefsParsePageReference(ref, 48, &out), REFS_CHECKSUM_MISMATCH);
    ref[REFS_PAGE_REFERENCE_INFO + 2] = 2;
    ref[REFS_PAGE_REFERENCE_INFO + 3] = 16;
    EXPECT_EQ(RefsParsePageReference(ref, 48, &out), REFS_CHECKSUM_MISMATCH);
    EXPECT_EQ(RefsPageReferenceSize(4), 48u);
    EXPECT_EQ(RefsPageReferenceSize(0), 40u);

    struct Runs {
        uint64_t addresses[4];
        uint32_t runs;
        uint32_t firstCount;
    };
    for (const Runs& r : {Runs{{10, 11, 20, 21}, 2, 2}, Runs{{7, 0, 0, 0}, 1, 1}, Runs{{0, 5, 6, 7}, 0, 0},
                          Runs{{5, 6, 0, 7}, 1, 2}, Runs{{9, 8, 7, 6}, 4, 1}}) {
        uint64_t starts[4];
        uint32_t counts[4];
        ASSERT_EQ(RefsGroupClusterRuns(r.addresses, starts, counts), r.runs);
        EXPECT_EQ(r.runs ? counts[0] : 0u, r.firstCount);
    }
    for (uint32_t s : {0u, 0xC000003Fu, 0xC000009Cu, 0xC0000470u})
        EXPECT_FALSE(RefsIsHardError(api::status_t(s))) << std::hex << s;
    for (uint32_t s : {0xC0000034u, 0xA000101Cu, 0xA0001007u}) EXPECT_TRUE(RefsIsHardError(api::status_t(s)));
}

} // namespace

namespace {

// The keys of a node in key-index order.
std::vector<Bytes> Keys(const Bytes& page) {
    std::vector<Bytes> keys;
    CmsNodeView ih;
    if (RefsParseNode(page.data(), page.size(), &ih) != api::OK) return keys;
    for (uint32_t i = 0; i < ih.count; ++i) {
        RefsIndexEntry e;
        if (RefsIndexEntryAt(page.data(), page.size(), i, &e) != api::OK) return {};
        keys.emplace_back(page.begin() + e.keyAt, page.begin() + e.keyAt + e.keyLength);
    }
    return keys;
}

} // namespace

TEST_F(RefsPages, DeleteCompactAndAppendRows) {
    const std::vector<Bytes> original = Keys(containers);
    ASSERT_EQ(original.size(), 88u);
    Bytes page = containers;
    CmsNodeView before, ih;
    ASSERT_EQ(RefsParseNode(page.data(), page.size(), &before), api::OK);
    const uint64_t h = before.header;
    // The real page holds one deleted row (flag 4) that no entry names: its
    // bytes count as free already and go with the first compaction.
    uint64_t live = 0;
    for (uint32_t i = 0; i < 88; ++i) {
        RefsIndexEntry e;
        ASSERT_EQ(RefsIndexEntryAt(page.data(), page.size(), i, &e), api::OK);
        live += e.row.length;
    }
    const uint64_t dead = before.dataEnd - before.firstRow - live;
    EXPECT_EQ(dead, 176u);
    uint64_t rows = 88, freed = 0;
    std::vector<Bytes> expect = original;
    for (uint32_t index : {87u, 5u, 0u}) {
        RefsIndexEntry e;
        ASSERT_EQ(RefsIndexEntryAt(page.data(), page.size(), index, &e), api::OK);
        freed += e.row.length;
        bool mark = true;
        ASSERT_EQ(RefsIndexDeleteEntry(page.data(), page.size(), index, &rows, &mark), api::OK);
        EXPECT_FALSE(mark);
        expect.erase(expect.begin() + index);
    }
    EXPECT_EQ(rows, 85u);
    ASSERT_EQ(RefsParseNode(page.data(), page.size(), &ih), api::OK);
    EXPECT_EQ(ih.count, 85u);
    EXPECT_EQ(ih.keyIndex, before.keyIndex + 12);
    EXPECT_EQ(ih.freeBytes, before.freeBytes + freed + 12);
    EXPECT_EQ(Keys(page), expect);
    ASSERT_EQ(RefsIndexCompact(page.data(), page.size()), api::OK);
    ASSERT_EQ(RefsParseNode(page.data(), page.size(), &ih), api::OK);
    EXPECT_EQ(ih.dataEnd, before.dataEnd - freed - dead);
    EXPECT_EQ(ih.freeBytes, before.freeBytes + freed + 12);
    EXPECT_EQ(Keys(page), expect);
    EXPECT_EQ(RefsIndexDeleteEntry(page.data(), page.size(), 85, &rows, nullptr), REFS_INVALID_PARAMETER);

    // An empty non-root node takes every row of the real page, in order.
    Bytes fresh(16384, 0);
    const uint64_t addresses[4] = {0x4000, 0x4001, 0x4002, 0x4003}, identity[2] = {0, 11};
    RefsWriteBlockHeader(fresh.data(), REFS_NODE_SIGNATURE, 1, kPageSignature, nullptr, addresses, identity);
    RefsInitNodeBody(fresh.data(), 16384, 0, 0);
    ASSERT_EQ(RefsIndexAppendRows(fresh.data(), fresh.size(), containers.data(), containers.size(), 88, false),
              api::OK);
    EXPECT_EQ(Keys(fresh), original);
    ASSERT_EQ(RefsParseNode(fresh.data(), fresh.size(), &ih), api::OK);
    EXPECT_EQ(ih.freeBytes, 16384 - 128 - live - 4 * 88);
    EXPECT_EQ(ih.freeBytes, before.freeBytes); // the same accounting as the volume's own
    // No room for them a second time.
    EXPECT_EQ(RefsIndexAppendRows(fresh.data(), fresh.size(), containers.data(), containers.size(), 88, false),
              REFS_NOT_SUPPORTED);
    // The only row of a leaf: the table's count stays at 1.
    uint64_t one = 1;
    Bytes single = fresh;
    for (uint32_t i = 0; i < 87; ++i)
        ASSERT_EQ(RefsIndexDeleteEntry(single.data(), single.size(), 0, nullptr, nullptr), api::OK);
    ASSERT_EQ(RefsIndexDeleteEntry(single.data(), single.size(), 0, &one, nullptr), api::OK);
    EXPECT_EQ(one, 1u);
    // Key deltas count from the 64-bit base at 24 of the index header: a
    // base above 32 bits leaves no row in range, and flag 8 goes.
    struct Base {
        uint64_t base;
        bool valid;
    } bases[] = {{1, true}, {uint64_t{1} << 32, false}};
    for (const Base& c : bases) {
        Bytes node(16384, 0);
        RefsWriteBlockHeader(node.data(), REFS_NODE_SIGNATURE, 1, kPageSignature, nullptr, addresses, identity);
        RefsInitNodeBody(node.data(), 16384, 0, REFS_NODE_DELTAS);
        api::PutLe64(node.data() + 88 + 24, c.base);
        ASSERT_EQ(RefsIndexAppendRows(node.data(), node.size(), containers.data(), containers.size(), 88, true),
                  api::OK);
        ASSERT_EQ(RefsParseNode(node.data(), node.size(), &ih), api::OK);
        EXPECT_EQ(ih.deltaBase, c.base);
        EXPECT_EQ(ih.keyIndexEnd, 16384u - 88);
        EXPECT_EQ((ih.flags & REFS_NODE_DELTAS) != 0, c.valid);
        for (uint32_t i = 0; i < 88; ++i) {
            RefsIndexEntry e;
            ASSERT_EQ(RefsIndexEntryAt(node.data(), node.size(), i, &e), api::OK);
            const uint64_t number = api::GetLe64(node.data() + e.keyAt);
            EXPECT_EQ(e.delta, c.valid ? number - c.base : REFS_NO_DELTA) << i;
        }
    }
    // A source entry outside its block changes nothing.
    Bytes hostile = containers;
    api::PutLe16(hostile.data() + h + before.keyIndex, 16384 - 88 - 4);
    Bytes target = fresh;
    EXPECT_EQ(RefsIndexAppendRows(target.data(), target.size(), hostile.data(), hostile.size(), 1, false),
              REFS_DISK_CORRUPT);
    EXPECT_EQ(target, fresh);
}
