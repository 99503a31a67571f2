/*
 * Checks the in-memory models of disk layouts: record sizes and field offsets, sector shifts, GUID
 * text, CRC-32, Apple entry byte order, and the tests that classify or convert a layout. No disk
 * is opened; inputs are byte buffers built in place. Basic and GptLayout return such buffers as
 * byte vectors, and the tests cast them to the library's structures before passing them on. A
 * vector therefore has to outlive the pointer cast from it, and the size and offset checks matter
 * to everything that lays a structure over raw bytes.
 */
#include <gtest/gtest.h>
#include <zlib.h>
#include <cstring>
#include <string>
#include <vector>
#include "core/memmgr.h"
#include "fdisk/drivelayout.h"

namespace {

using fdisk::BasicDriveLayout;
using fdisk::BasicEntry;
using fdisk::DriveLayout;
using fdisk::Guid;
using fdisk::LayoutEntry;

// The sizes give a 48-byte header and 144 bytes per entry: 48 + 1 * 144 = 192, and 32 entries take
// 48 + 4608 = 4656, which has to equal the default size constant. The offsets are fixed numbers,
// so a reordered or resized field fails here before it shifts data elsewhere.
TEST(LayoutModel, RecordSizes) {
    EXPECT_EQ(fdisk::DriveLayoutSize(0), 48u);
    EXPECT_EQ(fdisk::DriveLayoutSize(32), fdisk::DEFAULT_DRIVE_LAYOUT_SIZE);
    EXPECT_EQ(fdisk::DriveLayoutSize(1), 192u);
    // The basic form is denser: an 8-byte header and 32 bytes per entry, so 8 + 32 * 32 = 1032.
    EXPECT_EQ(fdisk::BasicDriveLayoutSize(32), 1032u);
    EXPECT_EQ(offsetof(fdisk::PartitionEntry, PartitionNumber), 24u);
    EXPECT_EQ(offsetof(fdisk::PartitionEntry, RewritePartition), 28u);
    EXPECT_EQ(offsetof(fdisk::PartitionEntry, Gpt.PartitionId), 48u);
    EXPECT_EQ(offsetof(fdisk::PartitionEntry, Gpt.Attributes), 64u);
    EXPECT_EQ(offsetof(fdisk::PartitionEntry, Apt.LogicalDataStart), 96u);
    EXPECT_EQ(offsetof(fdisk::PartitionEntry, Apt.BootChecksum), 124u);
    EXPECT_EQ(offsetof(fdisk::DriveLayout, Gpt.StartingUsableOffset), 24u);
    EXPECT_EQ(offsetof(fdisk::DriveLayout, Gpt.UsableLength), 32u);
    EXPECT_EQ(offsetof(fdisk::DriveLayout, Apt.DiskLength), 8u);
    EXPECT_EQ(offsetof(fdisk::BasicPartitionEntry, PartitionType), 24u);
    EXPECT_EQ(offsetof(fdisk::BasicPartitionEntry, RewritePartition), 27u);
}

// Powers of two from 512 to 0x2000000 give their base-2 logarithm, for example 4096 gives 12. The
// other inputs fall back to 9, the shift of 512: zero, sizes below 512, sizes that are no power of
// two such as 520 and 1536, and powers above the limit such as 0x4000000.
TEST(LayoutModel, SectorShift) {
    const struct {
        uint32_t size, shift;
    } cases[] = {{0, 9},     {1, 9},          {256, 9},        {511, 9},        {512, 9},  {520, 9},
                 {1024, 10}, {4096, 12},      {65536, 16},     {0x2000000, 25}, {0x4000000, 9},
                 {0x80000000, 9}, {0xFFFFFFFF, 9}, {3 * 512, 9}};
    for (const auto& c : cases) EXPECT_EQ(fdisk::SectorShift(c.size), c.shift) << c.size;
}

TEST(LayoutModel, GuidText) {
    // 36 characters and the terminator.
    char text[37];
    EXPECT_EQ(fdisk::FormatGuidText(&fdisk::GUID_EFI_SYSTEM, text, sizeof(text), true), 36u);
    EXPECT_STREQ(text, "C12A7328-F81F-11D2-BA4B-00A0C93EC93B");
    EXPECT_EQ(fdisk::FormatGuidText(&fdisk::GUID_LDM_DATA, text, sizeof(text), false), 36u);
    EXPECT_STREQ(text, "af9b60a0-1431-4f62-bc68-3311714a69ad");
    std::memset(text, 'x', sizeof(text));
    // With 36 bytes there is no room for the terminator, so the call returns 0. The 'x' fill shows
    // that the buffer was not started either.
    EXPECT_EQ(fdisk::FormatGuidText(&fdisk::GUID_EFI_SYSTEM, text, 36, true), 0u);
    EXPECT_EQ(text[0], 'x');

    // Every identifier survives the round trip, in either case.
    for (const Guid& g : {fdisk::GUID_EFI_SYSTEM, fdisk::GUID_MS_RESERVED, fdisk::GUID_LDM_METADATA, fdisk::GUID_LDM_DATA}) {
        for (bool upper : {false, true}) {
            ASSERT_EQ(fdisk::FormatGuidText(&g, text, sizeof(text), upper), 36u);
            Guid back{};
            ASSERT_TRUE(fdisk::ParseGuidText(&back, text)) << text;
            EXPECT_EQ(std::memcmp(&back, &g, 16), 0) << text;
        }
    }

    Guid g;
    // The 0xEE fill makes the comparisons below meaningful: bytes the prefix does not reach must
    // be written as zero, not left as they were.
    std::memset(&g, 0xEE, sizeof(g));
    ASSERT_TRUE(fdisk::ParseGuidTextPrefix(&g, "C12A7328-F81F-", 14));
    // The first three GUID fields are stored low byte first, so C12A7328 becomes 28 73 2A C1 and
    // F81F becomes 1F F8. The ten bytes after them are zero because the prefix ends there.
    const uint8_t firstTwo[16] = {0x28, 0x73, 0x2A, 0xC1, 0x1F, 0xF8};
    EXPECT_EQ(std::memcmp(&g, firstTwo, 16), 0);
    ASSERT_TRUE(fdisk::ParseGuidTextPrefix(&g, "C12A", 4)); // below 8: all zero, true
    const Guid zero{};
    EXPECT_EQ(std::memcmp(&g, &zero, 16), 0);
    // Up to byte 9 and the hyphen after it.
    ASSERT_TRUE(fdisk::ParseGuidTextPrefix(&g, "c12a7328-f81f-11d2-ba4b-", 24));
    // D2 11 is still swapped, but BA 4B follows the order of the text, as the last eight bytes of
    // a GUID do.
    const uint8_t upTo9[16] = {0x28, 0x73, 0x2A, 0xC1, 0x1F, 0xF8, 0xD2, 0x11, 0xBA, 0x4B};
    EXPECT_EQ(std::memcmp(&g, upTo9, 16), 0);

    const char* bad[] = {
        "C12A7328xF81F-11D2-BA4B-00A0C93EC93B",  // no hyphen at 8
        "C12A7328-F81F-11D2-BA4B-00A0C93EC93G",  // not a digit
        "C12A7328-F81F-11D2-BA4B-00A0C93EC93B0", // no terminator at 36
        "C12A7328-F81F-11D2-BA4B",               // too short
        "",
    };
    for (const char* t : bad) EXPECT_FALSE(fdisk::ParseGuidText(&g, t)) << t;
    // A prefix is checked for its hyphens too: the underscore at index 8 lies within the 13
    // characters given.
    EXPECT_FALSE(fdisk::ParseGuidTextPrefix(&g, "C12A7328_F81F", 13));
}

TEST(LayoutModel, Crc32MatchesZlib) {
    // 0xCBF43926 is the published check value of CRC-32 for these nine digits, so the polynomial,
    // bit order and final inversion are tested without zlib.
    EXPECT_EQ(fdisk::GptCrc32("123456789", 9), 0xCBF43926u);
    EXPECT_EQ(fdisk::GptCrc32("", 0), 0u);
    std::vector<uint8_t> data(16384);
    // The i >> 7 term keeps the pattern from repeating every 256 bytes, which i * 131 alone would
    // do.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 131 + (i >> 7));
    EXPECT_EQ(fdisk::GptCrc32(data.data(), data.size()), crc32(0, data.data(), data.size()));
}

// The entry is converted in place from big-endian disk order. The fields are read back with
// memcpy, which needs neither alignment nor a structure type, and the expected values assume a
// little-endian host.
TEST(LayoutModel, SwapApmEntry) {
    uint8_t e[512] = {};
    // Two 16-bit fields and then three 32-bit ones. The non-zero pad shows that the first four
    // bytes are swapped as two halves: swapped as one 32-bit value, the signature would read
    // 0x1234 and the pad 0x504D.
    const uint8_t be[] = {0x50, 0x4D, 0x12, 0x34, 0, 0, 0, 5, 0, 0, 0, 1, 0, 0, 0, 0x3F};
    std::memcpy(e, be, sizeof(be));
    e[80] = 0xAA; // first logical data block, high byte
    e[119] = 0x77; // boot checksum, low byte
    e[120] = 'p';  // processor text is not swapped
    fdisk::SwapApmEntry(e);
    uint16_t sig, pad;
    uint32_t mapBlocks, start, count, lds, sum;
    std::memcpy(&sig, e, 2);
    std::memcpy(&pad, e + 2, 2);
    std::memcpy(&mapBlocks, e + 4, 4);
    std::memcpy(&start, e + 8, 4);
    std::memcpy(&count, e + 12, 4);
    std::memcpy(&lds, e + 80, 4);
    std::memcpy(&sum, e + 116, 4);
    EXPECT_EQ(sig, 0x504D);
    EXPECT_EQ(pad, 0x1234);
    EXPECT_EQ(mapBlocks, 5u);
    EXPECT_EQ(start, 1u);
    EXPECT_EQ(count, 0x3Fu);
    EXPECT_EQ(lds, 0xAA000000u);
    EXPECT_EQ(sum, 0x77u);
    EXPECT_EQ(e[120], 'p');
}

// A four-slot basic layout: {type, boot, hidden, start, length}.
struct Slot {
    uint8_t type, boot;
    uint32_t hidden;
    uint64_t start, length;
};
std::vector<uint8_t> Basic(std::initializer_list<Slot> slots) {
    // The vector starts zeroed, so the signature and the entry fields not set below stay zero.
    std::vector<uint8_t> buf(fdisk::BasicDriveLayoutSize(slots.size()));
    auto* b = reinterpret_cast<BasicDriveLayout*>(buf.data());
    b->PartitionCount = static_cast<uint32_t>(slots.size());
    uint32_t i = 0;
    for (const Slot& s : slots) {
        auto* e = BasicEntry(b, i++);
        e->PartitionType = s.type;
        e->BootIndicator = s.boot;
        e->HiddenSectors = s.hidden;
        e->StartingOffset = s.start;
        e->PartitionLength = s.length;
    }
    return buf;
}

// A slot counts as protective when its type is 0xEE, it is not bootable, it has one hidden sector
// and it starts exactly one sector into the disk. Other used slots are counted as foreign,
// including an 0xEE slot that misses one of these conditions, and a foreign slot does not stop the
// answer from being true.
TEST(LayoutModel, ProtectiveMbr) {
    api::RWBlockGeometry g512{}, g4k{};
    g512.BytesPerSector = 512;
    g4k.BytesPerSector = 4096;
    const Slot empty{0, 0, 0, 0, 0};
    const struct {
        std::vector<uint8_t> basic;
        const api::RWBlockGeometry* geo;
        bool protective;
        uint32_t foreign;
    } cases[] = {
        {Basic({{0xEE, 0, 1, 512, 1000}, empty, empty, empty}), &g512, true, 0},
        {Basic({{0xEE, 0, 1, 512, 1000}, empty, empty, empty}), &g4k, false, 1},   // must start at 4096
        {Basic({{0xEE, 0, 1, 4096, 1000}, empty, empty, empty}), &g4k, true, 0},
        {Basic({{0xEE, 0x80, 1, 512, 1000}, empty, empty, empty}), &g512, false, 1}, // bootable: foreign
        {Basic({{0xEE, 0, 2, 512, 1000}, empty, empty, empty}), &g512, false, 1},
        {Basic({{0x0C, 0, 2048, 1 << 20, 1000}, {0xEE, 0, 1, 512, 1000}, empty, empty}), &g512, true, 1},
        {Basic({empty, empty, empty, empty}), &g512, false, 0},
    };
    for (const auto& c : cases) {
        // The start value 99 is no possible count for four slots, so an expected 0 proves that the
        // function stored it.
        uint32_t foreign = 99;
        EXPECT_EQ(fdisk::IsProtectiveMbr(reinterpret_cast<const BasicDriveLayout*>(c.basic.data()), c.geo, &foreign),
                  c.protective);
        EXPECT_EQ(foreign, c.foreign);
    }
    // Only four-item lists are examined.
    auto eight = Basic({{0xEE, 0, 1, 512, 1000}, empty, empty, empty, empty, empty, empty, empty});
    uint32_t foreign = 99;
    EXPECT_FALSE(fdisk::IsProtectiveMbr(reinterpret_cast<const BasicDriveLayout*>(eight.data()), &g512, &foreign));
    // The count keeps its start value: a list of another length is turned away before the output
    // is written.
    EXPECT_EQ(foreign, 99u);
}

// A GPT layout of entries {type, start, length}.
std::vector<uint8_t> GptLayout(std::initializer_list<std::pair<Guid, std::pair<uint64_t, uint64_t>>> entries) {
    // Zeroed as well, so the partition identifiers, attributes and names stay empty.
    std::vector<uint8_t> buf(fdisk::DriveLayoutSize(entries.size()));
    auto* l = reinterpret_cast<DriveLayout*>(buf.data());
    l->PartitionStyle = fdisk::PARTITION_STYLE_GPT;
    l->PartitionCount = static_cast<uint32_t>(entries.size());
    uint32_t i = 0;
    for (const auto& e : entries) {
        auto* pe = LayoutEntry(l, i++);
        pe->PartitionStyle = fdisk::PARTITION_STYLE_GPT;
        pe->Gpt.PartitionType = e.first;
        pe->StartingOffset = e.second.first;
        pe->PartitionLength = e.second.second;
    }
    return buf;
}

TEST(LayoutModel, HybridMbr) {
    const Guid data = fdisk::GUID_LDM_DATA; // any non-system type
    auto layout = GptLayout({{fdisk::GUID_EFI_SYSTEM, {1 << 20, 100 << 20}}, {data, {101 << 20, 50 << 20}}});
    const auto* l = reinterpret_cast<const DriveLayout*>(layout.data());
    const Slot empty{0, 0, 0, 0, 0};
    // This slot ends at 1 MiB + 512, where neither GPT partition ends, so it cannot pass for a
    // mirror itself.
    const Slot protective{0xEE, 0, 1, 512, 1 << 20};
    // Slot 0 alone: no mirror.
    auto only0 = Basic({protective, empty, empty, empty});
    EXPECT_FALSE(fdisk::IsHybridMbr(reinterpret_cast<const BasicDriveLayout*>(only0.data()), l));
    // A slot ending where a GPT partition ends is the mirror.
    auto mirrored = Basic({protective, {0x83, 0, 0, 101 << 20, 50 << 20}, empty, empty});
    // Slot 1 ends at 101 + 50 = 151 MiB, the end of the second GPT entry.
    EXPECT_TRUE(fdisk::IsHybridMbr(reinterpret_cast<const BasicDriveLayout*>(mirrored.data()), l));
    auto offByOne = Basic({protective, {0x83, 0, 0, 101 << 20, (50 << 20) - 512}, empty, empty});
    EXPECT_FALSE(fdisk::IsHybridMbr(reinterpret_cast<const BasicDriveLayout*>(offByOne.data()), l));
    // A layout of exactly one entry is never hybrid.
    auto one = GptLayout({{fdisk::GUID_EFI_SYSTEM, {1 << 20, 100 << 20}}});
    auto mirrorOne = Basic({protective, {0xEF, 0, 0, 1 << 20, 100 << 20}, empty, empty});
    // Slot 1 does match the GPT entry, 1 MiB to 101 MiB, so the entry count alone decides this
    // answer.
    EXPECT_FALSE(fdisk::IsHybridMbr(reinterpret_cast<const BasicDriveLayout*>(mirrorOne.data()),
                                    reinterpret_cast<const DriveLayout*>(one.data())));
}

TEST(LayoutModel, EntryInUse) {
    fdisk::PartitionEntry e{};
    e.PartitionStyle = fdisk::PARTITION_STYLE_GPT;
    EXPECT_FALSE(fdisk::IsEntryUsed(&e));
    // Setting just the last byte shows that the whole 16-byte type is examined.
    e.Gpt.PartitionType.Bytes[15] = 1;
    EXPECT_TRUE(fdisk::IsEntryUsed(&e));

    // Clearing the whole entry drops the bytes of the previous style, which share storage with the
    // next one.
    e = {};
    e.PartitionStyle = fdisk::PARTITION_STYLE_MBR;
    EXPECT_FALSE(fdisk::IsEntryUsed(&e));
    e.Mbr.PartitionType = 0x83;
    EXPECT_TRUE(fdisk::IsEntryUsed(&e));

    e = {};
    e.PartitionStyle = fdisk::PARTITION_STYLE_APT;
    // Ten characters without a terminator; the zeroed entry supplies it.
    std::memcpy(e.Apt.Type, "Apple_Free", 10);
    EXPECT_FALSE(fdisk::IsEntryUsed(&e));
    std::memcpy(e.Apt.Type, "Apple_FreeX", 11); // the terminator is compared too
    EXPECT_TRUE(fdisk::IsEntryUsed(&e));
}

TEST(LayoutModel, ConvertToBasicLayout) {
    core::TMemMgr mm(nullptr, 0);
    std::vector<uint8_t> buf(fdisk::DriveLayoutSize(2));
    auto* l = reinterpret_cast<DriveLayout*>(buf.data());
    l->PartitionStyle = fdisk::PARTITION_STYLE_MBR;
    l->PartitionCount = 2;
    l->Mbr.Signature = 0xCAFEF00D;
    // Entry 0 stays empty on purpose: the conversion must keep it in place, so that entry 1 is
    // still entry 1 in the result.
    auto* e = LayoutEntry(l, 1);
    e->StartingOffset = 1 << 20;
    e->PartitionLength = 5 << 20;
    e->PartitionNumber = 2;
    e->RewritePartition = 1;
    e->Mbr = {0x83, 1, 1, 0, 2048, {}};

    BasicDriveLayout* basic = nullptr;
    uint64_t size = 0;
    ASSERT_EQ(fdisk::ConvertToBasicLayout(l, &mm, nullptr, &basic, &size), api::OK);
    // An 8-byte header and two 32-byte entries.
    EXPECT_EQ(size, 8u + 64u);
    EXPECT_EQ(basic->PartitionCount, 2u);
    EXPECT_EQ(basic->Signature, 0xCAFEF00Du);
    const auto* b = BasicEntry(basic, 1);
    EXPECT_EQ(b->StartingOffset, 1u << 20);
    EXPECT_EQ(b->PartitionLength, 5u << 20);
    EXPECT_EQ(b->HiddenSectors, 2048u);
    EXPECT_EQ(b->PartitionNumber, 2u);
    EXPECT_EQ(b->PartitionType, 0x83);
    EXPECT_EQ(b->BootIndicator, 1);
    EXPECT_EQ(b->RecognizedPartition, 1);
    EXPECT_EQ(b->RewritePartition, 1);
    EXPECT_EQ(BasicEntry(basic, 0)->PartitionType, 0);
    // The result is allocated from the manager passed in, and the caller gives it back there.
    mm.Free(basic);

    // The rest of the layout is unchanged, so the style by itself causes the refusal.
    l->PartitionStyle = fdisk::PARTITION_STYLE_GPT;
    EXPECT_EQ(fdisk::ConvertToBasicLayout(l, &mm, nullptr, &basic, &size), api::ERR_INVALIDARG);
}

} // namespace
