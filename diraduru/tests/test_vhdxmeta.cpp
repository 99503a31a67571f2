// VHDX space allocators and the metadata region: first-fit vectors, item
// placement, validation, rewrites, deletion, interrupted writes and the dump.
#include <gtest/gtest.h>
#include <cstring>
#include "api/byteorder.h"
#include "diraduru/imstatus.h"
#include "im_support.h"
#include "vhdx/vhdxalloc.h"
#include "vhdx/vhdxmetadata.h"
#include "vhdx_support.h"

using namespace diraduru;
using namespace diraduru::VHDX;
using namespace vhdxtest;

namespace {

// File offset of the metadata region, 2 MiB. Entry offsets are relative to it: the table takes the
// first 0x10000 bytes of the region and values start behind it.
constexpr uint64_t kRegion = 0x200000;

// Nothing is checked here, so that tests can build bad entries too. In flags, 4 marks an item as
// required and 2 marks it as belonging to the virtual disk.
MetadataTableEntry Item(const GuidBytes& g, uint32_t offset, uint32_t length, uint32_t flags) {
    MetadataTableEntry e{};
    std::memcpy(e.guid, g.b, 16);
    e.offset = offset;
    e.length = length;
    e.flags = flags;
    return e;
}

// Writes straight into the file's bytes and past the manager, so a table can hold entries the
// manager would refuse. The entry count is at offset 10; entries of 32 bytes follow the 32-byte
// header. Values are left as they are.
void PutTable(TestFile& f, const std::vector<MetadataTableEntry>& items) {
    if (f.data.size() < kRegion + 0x100000) f.data.resize(kRegion + 0x100000, '\0');
    uint8_t* t = f.At(kRegion);
    api::PutLe64(t, SIGNATURE_METADATA);
    api::PutLe16(t + 10, uint16_t(items.size()));
    // The struct is copied as it lies in memory, so its layout has to be that of the 32-byte entry
    // on disk.
    for (size_t i = 0; i < items.size(); ++i) std::memcpy(t + 32 + 32 * i, &items[i], 32);
}

uint32_t OffsetOf(MetadataManager& m, const GuidBytes& g) {
    uint32_t index = 0;
    bool found = false;
    // A missing item is not an error for FindItem: the status is OK and found stays false, which
    // this helper turns into ~0u.
    EXPECT_EQ(m.FindItem(g.b, &index, &found), api::OK);
    MetadataTableEntry e{};
    if (found) {
        EXPECT_EQ(m.ReadEntry(index, &e), api::OK);
    }
    return found ? e.offset : ~0u;
}

} // namespace

TEST(VhdxAlloc, FirstFitVectors) {
    imtest::Job job;
    struct Case {
        std::vector<std::pair<uint64_t, uint64_t>> held;
        uint64_t request;
        api::status_t want;
        uint64_t offset;
    } cases[] = {
        {{{0, 0x10000}}, 8, api::OK, 0x10000},
        {{{0, 0x10000}, {0x10000, 8}}, 16, api::OK, 0x10008},
        {{{0, 0x10000}, {0x10000, 8}, {0x10010, 0x10}}, 8, api::OK, 0x10008}, // the gap is exactly enough
        {{{0, 0x10000}, {0x10000, 8}, {0x10010, 0x10}}, 9, api::OK, 0x10020},
        {{{0x20000, 0x10000}}, 0x100, api::OK, 0x30000}, // the space in front is never used
        {{}, 0x100000, api::OK, 0},
        {{}, 0x100001, api::ERR_INVALIDARG, 0},
        {{{0, 0xFFFF0}}, 0x11, api::ERR_INVALIDARG, 0},
        {{{0, 0xFFFF0}}, 0x10, api::OK, 0xFFFF0},
    };
    // The held ranges are reserved first and the request then takes the lowest gap behind a held
    // range. With 0x10000..0x10008 and 0x10010..0x10020 held, 8 bytes fit at 0x10008, while 9 have
    // to go to 0x10020. At the end of the window, 0xFFFF0 + 0x10 just fits and 0x11 does not.
    for (const Case& c : cases) {
        AbstractAllocator a(&job.mm, job.log());
        ASSERT_EQ(a.SetWindow(0, 0x100000), api::OK);
        for (const auto& [s, l] : c.held) ASSERT_EQ(a.Reserve(s, l), api::OK);
        // Starts at a value no case expects, so a successful call that forgets to set the offset
        // is noticed.
        uint64_t at = ~0ull;
        EXPECT_EQ(a.Allocate(c.request, &at, true), c.want) << c.request;
        if (c.want == api::OK) {
            EXPECT_EQ(at, c.offset) << c.request;
        }
    }
    AbstractAllocator a(&job.mm, job.log());
    // A window without any bytes is refused.
    EXPECT_EQ(a.SetWindow(0, 0), api::ERR_INVALIDARG);
}

TEST(VhdxAlloc, ReserveAndFree) {
    imtest::Job job;
    struct Case {
        uint64_t start, length;
        api::status_t want;
    } cases[] = {
        {0x10008, 8, api::OK},               // touches both neighbours
        {0x10007, 9, api::ERR_INVALIDARG},   // overlaps the first by one byte
        {0x10008, 9, api::ERR_INVALIDARG},   // overlaps the second by one byte
        {0xF000, 0x1000, api::OK},           // ends where the first starts: placed first
        {0x10004, 0, api::ERR_INVALIDARG},   // zero length
        {0xFFFF8, 9, api::ERR_INVALIDARG},   // past the window
        {0x20000, 0x100, api::OK},           // after the last
    };
    // Each case starts from two held ranges, 0x10000..0x10008 and 0x10010..0x10018, with a gap of
    // 8 bytes between them. The ends are exclusive, so 0xF000 + 0x1000 touches the first range
    // without overlapping it, and 0xFFFF8 + 9 ends one byte past the window.
    for (const Case& c : cases) {
        AbstractAllocator a(&job.mm, job.log());
        ASSERT_EQ(a.SetWindow(0, 0x100000), api::OK);
        ASSERT_EQ(a.Reserve(0x10000, 8), api::OK);
        ASSERT_EQ(a.Reserve(0x10010, 8), api::OK);
        EXPECT_EQ(a.Reserve(c.start, c.length), c.want) << std::hex << c.start;
        // Touching ranges are kept apart, not merged: filling the gap gives 3 ranges. A refused
        // one leaves the 2 that were there.
        EXPECT_EQ(a.RangeCount(), c.want == api::OK ? 3u : 2u);
    }
    AbstractAllocator a(&job.mm, job.log());
    ASSERT_EQ(a.SetWindow(0x1000, 0x1000), api::OK);
    // The window is 0x1000..0x2000, so a range in front of its start is refused as well.
    EXPECT_EQ(a.Reserve(0x800, 0x10), api::ERR_INVALIDARG);
    ASSERT_EQ(a.Reserve(0x1000, 0x10), api::OK);
    // Free finds a range by its exact start; an address inside the range is not enough.
    EXPECT_EQ(a.Free(0x1001, 0x10), api::ERR_INVALIDARG);
    EXPECT_EQ(a.Free(0x1000, 0x99), api::OK); // the length is not compared
    EXPECT_EQ(a.RangeCount(), 0u);
}

TEST(VhdxAlloc, FileGrowsInWholeMiB) {
    imtest::Job job;
    FileAllocator fa(&job.mm, job.log());
    uint64_t at = 0;
    EXPECT_EQ(fa.Allocate(MIB, &at, false), api::ERR_INVALIDARG); // no file
    EXPECT_EQ(fa.Init(nullptr, nullptr), api::ERR_INVALIDARG);
    TestFile f(3 * MIB);
    std::memset(f.At(0), 0x55, 3 * MIB);
    ASSERT_EQ(fa.Init(&f, nullptr), api::OK);
    f.data.resize(3 * MIB + 0x1000, '\x55'); // garbage the growth must not keep
    f.data.resize(3 * MIB);
    ASSERT_EQ(fa.Allocate(MIB, &at, true), api::OK);
    // New space starts at the old end of the file, so the offset returned is the size before the
    // growth.
    EXPECT_EQ(at, 3 * MIB);
    EXPECT_EQ(f.data.size(), 4 * MIB);
    EXPECT_EQ(f.data.substr(3 * MIB), std::string(MIB, '\0'));
    // The zeros go out in pieces of 8192 bytes, 128 for 1 MiB. The set-up changes f.data directly
    // and adds nothing to this count.
    EXPECT_EQ(f.writes.size(), MIB / 8192);
    EXPECT_EQ(f.flushes, 1u);
    // The request has to be a whole number of MiB.
    EXPECT_EQ(fa.Allocate(MIB + 512, &at, false), api::ERR_INVALIDARG);
    f.data.resize(3 * MIB + 512);
    // Here the request is fine but the file ends 512 bytes past a MiB, so the status blames the
    // image and not the argument.
    EXPECT_EQ(fa.Allocate(MIB, &at, false), ERR_IMAGE_INVALID);
    EXPECT_EQ(fa.Free(0, MIB), api::OK);
    // Growth of another file than the one zeroed.
    TestFile sizeOnly(2 * MIB);
    FileAllocator split(&job.mm, job.log());
    // The size comes from the second file. f still ends at 3 MiB + 512, which was refused above,
    // yet the allocation succeeds and starts at the 2 MiB end of sizeOnly.
    ASSERT_EQ(split.Init(&f, &sizeOnly), api::OK);
    ASSERT_EQ(split.Allocate(2 * MIB, &at, false), api::OK);
    EXPECT_EQ(at, 2 * MIB);
    EXPECT_EQ(sizeOnly.data.size(), 4 * MIB);
}

TEST(VhdxMetadata, NewRegionPlacesItemsInOrder) {
    imtest::Job job;
    TestFile f(kRegion + 0x100000);
    std::memset(f.At(kRegion), 0xCC, 0x100000); // the region is not cleared on create
    MetadataManager m(&job.mm, job.log());
    EXPECT_EQ(m.Load(&f, kRegion + 512, true), api::ERR_INVALIDARG);
    ASSERT_EQ(m.Load(&f, kRegion, true), api::OK);
    // The first four bytes are the block size, low byte first: 0x02000000, or 32 MiB.
    const uint8_t params[8] = {0, 0, 0, 2, 0, 0, 0, 0};
    uint8_t page83[16];
    std::memset(page83, 0x83, 16);
    const uint32_t sector = 512;
    const uint64_t size = 1ull << 30;
    // Values are packed in the order written, without padding: 0x10000 + 8 gives 0x10008, + 16
    // gives 0x10018, + 4 gives 0x1001C, and so on. WriteItem is given no flags, so those expected
    // here have to follow from the identifier: 4 for the file's items, 6 for the disk's.
    struct Step {
        const GuidBytes* g;
        const void* v;
        uint32_t n;
        uint32_t offset, flags;
    } steps[] = {{&GUID_FILE_PARAMETERS, params, 8, 0x10000, 4},
                 {&GUID_PAGE83_DATA, page83, 16, 0x10008, 6},
                 {&GUID_LOGICAL_SECTOR_SIZE, &sector, 4, 0x10018, 6},
                 {&GUID_PHYSICAL_SECTOR_SIZE, &sector, 4, 0x1001C, 6},
                 {&GUID_VIRTUAL_DISK_SIZE, &size, 8, 0x10020, 6},
                 {&GUID_PARENT_LOCATOR, page83, 12, 0x10028, 4}};
    for (const Step& s : steps) ASSERT_EQ(m.WriteItem(s.g->b, static_cast<const uint8_t*>(s.v), s.n), api::OK);
    EXPECT_EQ(m.WriteItem(MakeGuid(1, 2, 3, 4, 5).b, params, 8), api::ERR_INVALIDARG); // only known items
    // A second manager reads everything back from the file, so the checks cover what was written
    // and not what the first one remembers.
    MetadataManager back(&job.mm, job.log());
    ASSERT_EQ(back.Load(&f, kRegion, false), api::OK);
    uint32_t count = 0;
    ASSERT_EQ(back.GetEntryCount(&count), api::OK);
    ASSERT_EQ(count, 6u);
    for (uint32_t i = 0; i < 6; ++i) {
        MetadataTableEntry e{};
        ASSERT_EQ(back.ReadEntry(i, &e), api::OK);
        EXPECT_TRUE(GuidEqual(e.guid, steps[i].g->b));
        EXPECT_EQ(e.offset, steps[i].offset);
        EXPECT_EQ(e.length, steps[i].n);
        EXPECT_EQ(e.flags, steps[i].flags);
        // The region was filled with 0xCC, so a zero here shows that the whole entry was written,
        // unused field included.
        EXPECT_EQ(e.reserved, 0u);
    }
    // The rest of the table header behind the count. It held 0xCC before, so create has to write
    // zeros there explicitly.
    EXPECT_EQ(f.data.substr(kRegion + 12, 20), std::string(20, '\0'));
    uint8_t buf[16];
    uint32_t n = 0;
    // A buffer one byte short is refused, not filled with a truncated value.
    EXPECT_EQ(back.ReadItem(GUID_PAGE83_DATA.b, buf, 15, &n), api::ERR_INVALIDARG);
    ASSERT_EQ(back.ReadItem(GUID_PAGE83_DATA.b, buf, 16, &n), api::OK);
    EXPECT_EQ(n, 16u);
    EXPECT_EQ(std::memcmp(buf, page83, 16), 0);
    // Reading an unlisted identifier reports no match, whereas writing an unknown one is an
    // invalid argument.
    EXPECT_EQ(back.ReadItem(MakeGuid(9, 9, 9, 9, 9).b, buf, 16, &n), api::ERR_NOMATCH);
    EXPECT_EQ(back.GetItemLength(MakeGuid(9, 9, 9, 9, 9).b, &n), api::ERR_NOMATCH);
    ASSERT_EQ(back.GetItemLength(GUID_VIRTUAL_DISK_SIZE.b, &n), api::OK);
    EXPECT_EQ(n, 8u);
}

TEST(VhdxMetadata, EntryValidation) {
    const GuidBytes unknown = MakeGuid(0x11112222, 3, 4, 5, 6);
    struct Case {
        MetadataTableEntry e;
        bool valid;
    } cases[] = {
        {Item(GUID_FILE_PARAMETERS, 0x10000, 8, 4), true},
        {Item(GUID_FILE_PARAMETERS, 0x10000, 8, 0), true},  // the required bit is not compared
        {Item(GUID_FILE_PARAMETERS, 0x10000, 8, 6), false}, // virtual-disk bit on a file item
        {Item(GUID_VIRTUAL_DISK_SIZE, 0x10000, 8, 2), true},
        {Item(GUID_VIRTUAL_DISK_SIZE, 0x10000, 8, 7), false},
        {Item(unknown, 0x10000, 8, 3), true},
        {Item(unknown, 0x10000, 8, 4), false}, // unknown and required
        {Item(unknown, 0x10000, 0x100000, 0), true},
        {Item(unknown, 0x10000, 0x100001, 0), false},
        {Item(unknown, 0xFFFF, 8, 0), false},
        {Item(unknown, 0, 0, 0), false},
    };
    // This check sees one entry and no table. It limits offset and length separately: 0x10000 with
    // length 0x100000 passes although it ends past the 1 MiB region, which is left for Load to
    // refuse. The lowest offset is 0x10000, right behind the table.
    for (const Case& c : cases) EXPECT_EQ(MetadataManager::IsValidEntry(c.e), c.valid) << c.e.flags;
}

TEST(VhdxMetadata, LoadRefusesBadTables) {
    imtest::Job job;
    const GuidBytes unknown = MakeGuid(0x11112222, 3, 4, 5, 6);
    // Covers 0x10000..0x10008, the range the following cases touch or overlap.
    const MetadataTableEntry size = Item(GUID_VIRTUAL_DISK_SIZE, 0x10000, 8, 6);
    struct Case {
        std::vector<MetadataTableEntry> items;
        api::status_t want;
    } cases[] = {
        {{size, Item(GUID_PAGE83_DATA, 0x10008, 8, 6)}, api::OK},                 // touching
        {{size, Item(GUID_PAGE83_DATA, 0x10007, 8, 6)}, api::ERR_INVALIDARG},     // one byte over
        {{size, Item(unknown, 0x10010, 4, 0)}, api::OK},                          // unknown optional
        {{size, Item(unknown, 0x10010, 4, 4)}, ERR_IMAGE_INVALID},                // unknown required
        {{Item(GUID_PAGE83_DATA, 0xFFFF0, 0x11, 6)}, api::ERR_INVALIDARG},        // past the region
        {{Item(GUID_PAGE83_DATA, 0xFFFFFFF0, 0x20, 6)}, api::ERR_INVALIDARG},     // wraps 32 bits
        {{Item(GUID_PAGE83_DATA, 0x10000, 0, 6), size}, api::ERR_INVALIDARG},     // empty range
    };
    // Two kinds of refusal are told apart. An entry that is bad in itself, like an unknown
    // required item, makes the image invalid; a range that cannot be reserved gives an invalid
    // argument. 0xFFFF0 + 0x11 ends one byte past the region, and 0xFFFFFFF0 + 0x20 would be 0x10
    // if summed in 32 bits.
    for (const Case& c : cases) {
        TestFile f;
        PutTable(f, c.items);
        MetadataManager m(&job.mm, job.log());
        EXPECT_EQ(m.Load(&f, kRegion, false), c.want) << c.items.size();
    }
    TestFile f;
    PutTable(f, {});
    // 32 + 32 * 2048 is 65568, more than the 65536 bytes of the table, so the count is refused
    // before any entry matters.
    api::PutLe16(f.At(kRegion + 10), 2048);
    MetadataManager m(&job.mm, job.log());
    EXPECT_EQ(m.Load(&f, kRegion, false), ERR_IMAGE_INVALID);
    api::PutLe16(f.At(kRegion + 10), 0);
    // Changes the last byte of the 8-byte signature; the count is 0 again, so the signature is the
    // only thing wrong.
    f.At(kRegion)[7] = 'X';
    EXPECT_EQ(m.Load(&f, kRegion, false), ERR_IMAGE_INVALID);
    // The table holds 2047 entries: a 2048th would land on the first value.
    ASSERT_EQ(m.Load(&f, kRegion, true), api::OK);
    // Writing the header alone makes the table look full without adding 2047 items.
    MetadataTableHeader h{};
    h.signature = SIGNATURE_METADATA;
    h.entryCount = 2047;
    ASSERT_EQ(m.WriteHeader(&h), api::OK);
    const MetadataTableEntry e = Item(GUID_PAGE83_DATA, 0x10000, 16, 6);
    // Indexes run from 0 to 2046. Slot 2047 would start at 32 + 32 * 2047 = 0x10000, where the
    // values begin.
    EXPECT_EQ(m.WriteEntry(2047, &e), api::ERR_INVALIDARG);
    // AddEntry appends at the current count, 2047, and so meets the same limit.
    EXPECT_EQ(m.AddEntry(&e), api::ERR_INVALIDARG);
    EXPECT_EQ(m.WriteEntry(2046, &e), api::OK);
    // The last slot ends exactly at 0x10000, so writing it must leave the first value bytes at
    // zero.
    EXPECT_EQ(f.data.substr(kRegion + 0x10000, 16), std::string(16, '\0'));
}

TEST(VhdxMetadata, RewriteMovesAndDeleteShifts) {
    imtest::Job job;
    TestFile f;
    PutTable(f, {});
    MetadataManager m(&job.mm, job.log());
    ASSERT_EQ(m.Load(&f, kRegion, false), api::OK);
    const std::string a(8, 'a'), b(16, 'b'), c(4, 'c'), d(32, 'd');
    auto u8 = [](const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); };
    ASSERT_EQ(m.WriteItem(GUID_VIRTUAL_DISK_SIZE.b, u8(a), 8), api::OK);   // 0x10000
    ASSERT_EQ(m.WriteItem(GUID_PARENT_LOCATOR.b, u8(b), 16), api::OK);     // 0x10008
    ASSERT_EQ(m.WriteItem(GUID_LOGICAL_SECTOR_SIZE.b, u8(c), 4), api::OK); // 0x10018
    // Same length: in place.
    ASSERT_EQ(m.WriteItem(GUID_VIRTUAL_DISK_SIZE.b, u8(std::string(8, 'A')), 8), api::OK);
    // A rewrite of equal length keeps the offset and just replaces the bytes.
    EXPECT_EQ(OffsetOf(m, GUID_VIRTUAL_DISK_SIZE), 0x10000u);
    EXPECT_EQ(f.data.substr(kRegion + 0x10000, 8), std::string(8, 'A'));
    // Longer: the first gap large enough, here after the last value.
    ASSERT_EQ(m.WriteItem(GUID_PARENT_LOCATOR.b, u8(d), 32), api::OK);
    // The old place offers 16 bytes, up to the sector size at 0x10018. The 32 bytes go behind that
    // value, at 0x10018 + 4.
    EXPECT_EQ(OffsetOf(m, GUID_PARENT_LOCATOR), 0x1001Cu);
    // Shorter again: the old gap at 0x10008 now fits it.
    ASSERT_EQ(m.WriteItem(GUID_PARENT_LOCATOR.b, u8(b), 16), api::OK);
    // The gap 0x10008..0x10018 left by the move is exactly 16 bytes, so first fit returns to it.
    EXPECT_EQ(OffsetOf(m, GUID_PARENT_LOCATOR), 0x10008u);
    // Longer when nothing follows: its own old place.
    bool found = false;
    // Removes the value at 0x10018 that blocked the locator from growing. Its space has to be
    // released along with its entry.
    ASSERT_EQ(m.DeleteItem(GUID_LOGICAL_SECTOR_SIZE.b, &found), api::OK);
    EXPECT_TRUE(found);
    ASSERT_EQ(m.WriteItem(GUID_PARENT_LOCATOR.b, u8(d), 32), api::OK);
    // The item's own 16 bytes count as free while a place is sought, so 32 bytes fit at 0x10008
    // again.
    EXPECT_EQ(OffsetOf(m, GUID_PARENT_LOCATOR), 0x10008u);
    // Deleting the first of three moves the other two down.
    ASSERT_EQ(m.WriteItem(GUID_PAGE83_DATA.b, u8(b), 16), api::OK);
    // The table now holds disk size, parent locator and page 83 data in slots 0 to 2. Entries stay
    // contiguous, so the later two move to slots 0 and 1 in the same order.
    ASSERT_EQ(m.DeleteItem(GUID_VIRTUAL_DISK_SIZE.b, &found), api::OK);
    uint32_t count = 0;
    ASSERT_EQ(m.GetEntryCount(&count), api::OK);
    ASSERT_EQ(count, 2u);
    MetadataTableEntry e{};
    ASSERT_EQ(m.ReadEntry(0, &e), api::OK);
    EXPECT_TRUE(GuidEqual(e.guid, GUID_PARENT_LOCATOR.b));
    ASSERT_EQ(m.ReadEntry(1, &e), api::OK);
    EXPECT_TRUE(GuidEqual(e.guid, GUID_PAGE83_DATA.b));
    // Slot 2 starts at 32 + 2 * 32. It is not wiped, because the count of 2 already excludes it.
    EXPECT_TRUE(GuidEqual(f.At(kRegion + 32 + 64), GUID_PAGE83_DATA.b)); // the old last slot keeps its bytes
    ASSERT_EQ(m.DeleteItem(GUID_VIRTUAL_DISK_SIZE.b, &found), api::OK);
    // Deleting an absent item succeeds. The flag was true from the call before, so DeleteItem has
    // to clear it.
    EXPECT_FALSE(found);
    ASSERT_EQ(m.DeleteItem(GUID_PARENT_LOCATOR.b, &found), api::OK);
    ASSERT_EQ(m.DeleteItem(GUID_PAGE83_DATA.b, &found), api::OK);
    ASSERT_EQ(m.GetEntryCount(&count), api::OK);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(m.Allocator().RangeCount(), 1u); // only the table
}

TEST(VhdxMetadata, InterruptedWritesLeaveTheOldTable) {
    imtest::Job job;
    const std::string v8(8, 'v'), v16(16, 'w');
    auto u8 = [](const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); };
    // Writes of an added item: value, entry, count. Stop after each.
    for (int ok = 0; ok < 3; ++ok) {
        TestFile f;
        PutTable(f, {});
        MetadataManager m(&job.mm, job.log());
        ASSERT_EQ(m.Load(&f, kRegion, false), api::OK);
        ASSERT_EQ(m.WriteItem(GUID_VIRTUAL_DISK_SIZE.b, u8(v8), 8), api::OK);
        // Forget the writes of the first item, so that index 0 below is the first write of the
        // added one.
        f.writes.clear();
        // Lets ok writes through and fails the next; -1 turns the failure off again.
        f.failWritesAfter = ok;
        EXPECT_EQ(m.WriteItem(GUID_PAGE83_DATA.b, u8(v16), 16), api::ERR_WRITE);
        f.failWritesAfter = -1;
        ASSERT_EQ(f.writes.size(), size_t(ok));
        if (ok >= 1) { // the value first
            // The value goes right behind the 8 bytes of the disk size at 0x10000.
            EXPECT_EQ(f.writes[0].first, kRegion + 0x10008);
        }
        if (ok >= 2) { // then the entry
            // Slot 1 of the table: 32 bytes of header and 32 of the first entry.
            EXPECT_EQ(f.writes[1].first, kRegion + 32 + 32);
        }
        MetadataManager back(&job.mm, job.log());
        ASSERT_EQ(back.Load(&f, kRegion, false), api::OK);
        uint32_t count = 0;
        ASSERT_EQ(back.GetEntryCount(&count), api::OK);
        // The count is written last and decides whether the item exists. After one or two writes
        // the new value or entry may be on disk, but a fresh load still sees one item.
        EXPECT_EQ(count, 1u);
        // The manager's own ranges are as on disk: the same item fits again.
        ASSERT_EQ(m.WriteItem(GUID_PAGE83_DATA.b, u8(v16), 16), api::OK);
        // m was not reloaded. Getting 0x10008 again shows that the failed attempt gave its range
        // back; a range left reserved would push the value to 0x10018.
        EXPECT_EQ(OffsetOf(m, GUID_PAGE83_DATA), 0x10008u);
    }
    // A moved value whose entry is not rewritten: the old value is still whole.
    TestFile f;
    PutTable(f, {});
    MetadataManager m(&job.mm, job.log());
    ASSERT_EQ(m.Load(&f, kRegion, false), api::OK);
    ASSERT_EQ(m.WriteItem(GUID_PARENT_LOCATOR.b, u8(v8), 8), api::OK);
    ASSERT_EQ(m.WriteItem(GUID_VIRTUAL_DISK_SIZE.b, u8(v8), 8), api::OK);
    // The one write let through is the new value. The locator has 8 bytes at 0x10000 with the disk
    // size right behind, so 16 bytes have to go elsewhere and the old ones stay untouched until
    // the entry is switched.
    f.failWritesAfter = 1;
    EXPECT_EQ(m.WriteItem(GUID_PARENT_LOCATOR.b, u8(v16), 16), api::ERR_WRITE);
    f.failWritesAfter = -1;
    uint8_t buf[16];
    uint32_t n = 0;
    ASSERT_EQ(m.ReadItem(GUID_PARENT_LOCATOR.b, buf, 16, &n), api::OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), n), v8);
    // The table and the two values. The range of the failed move is released and the old one is
    // still held.
    EXPECT_EQ(m.Allocator().RangeCount(), 3u);
}

TEST(VhdxMetadata, DumpPrintsKnownAndUnknownItems) {
    imtest::Job job;
    const GuidBytes unknown = MakeGuid(0x11112222, 3, 4, 5, 6);
    TestFile f;
    PutTable(f, {Item(GUID_FILE_PARAMETERS, 0x10000, 8, 4), Item(GUID_VIRTUAL_DISK_SIZE, 0x10008, 8, 6),
                 Item(GUID_LOGICAL_SECTOR_SIZE, 0x10010, 4, 6), Item(GUID_PHYSICAL_SECTOR_SIZE, 0x10014, 4, 6),
                 Item(unknown, 0x10018, 3, 0)});
    api::PutLe32(f.At(kRegion + 0x10000), 32 << 20);
    api::PutLe64(f.At(kRegion + 0x10008), 1ull << 30);
    api::PutLe32(f.At(kRegion + 0x10010), 512);
    api::PutLe32(f.At(kRegion + 0x10014), 1000); // breaks its rule: traced, not printed
    std::memcpy(f.At(kRegion + 0x10018), "\x01\xAB\xFF", 3);
    MetadataManager m(&job.mm, job.log());
    ASSERT_EQ(m.Load(&f, kRegion, false), api::OK);
    // An item with a bad value does not make the dump fail; the items after it are still printed.
    ASSERT_EQ(m.Dump(), api::OK);
    // The capacity line shows the number of entries in the table, here 5.
    EXPECT_TRUE(job.HasLine("Capacity:                     0x00000005"));
    EXPECT_TRUE(job.HasLine("  blocksize:                  0x02000000"));
    EXPECT_TRUE(job.HasLine("  DiskSize:                   0x0000000040000000"));
    // One line, not two: the logical sector size prints its 512, while the physical one with its
    // 1000 is left out.
    EXPECT_EQ(job.LinesWith("  SectorSize:                 0x00000200").size(), 1u);
    EXPECT_FALSE(job.HasLine("  Physical sector size metadata:"));
    EXPECT_TRUE(job.HasLine("  Unknown metadata bytesRead: 0x00000003"));
    // An unknown item is printed as raw bytes in two-digit lower-case hex, after a line with its
    // length.
    EXPECT_TRUE(job.HasLine("  Unknown metadata:           01  ab  ff"));
}
