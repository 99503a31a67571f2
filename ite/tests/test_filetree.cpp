// The file tree: pools, records and indexes, path lists, times, statistics,
// the raw open, excludes and the cluster bitmap.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>
#include "api/status_fs.h"
#include "ite/fileinfoview.h"
#include "ite/filetree.h"
#include "ite/vinterface.h"
#include "job.h"
#include "asksink.h"
#include "memdisk.h"
#include "treetest.h"

namespace {

using ite::FileLink;
using ite::UFileTree;

// Follows records of chosen sizes through three buffers. The offsets, handles and header fields
// checked below depend on the exact order and sizes of these allocations, so a changed size moves
// the later expectations too.
TEST(SBuffers, RoundTripAtBufferEndsAndAcrossBuffers) {
    testsupport::JobBase job("ite");
    ite::SBuffers pool;
    pool.SetMemoryManager(&job.mm);
    EXPECT_EQ(pool.Alloc(ite::SBUFFER_MAX_RECORD + 1), nullptr);
    EXPECT_EQ(pool.ToHandle(nullptr), 0u);
    std::vector<void*> recs;
    // Fill the first buffer to its last byte, then go on into the next ones.
    recs.push_back(pool.Alloc(ite::SBUFFER_MAX_RECORD - 64));
    // These 64 bytes take exactly what the first record left, so buffer 1 is full to its last
    // byte.
    recs.push_back(pool.Alloc(64));
    // Finds no room in buffer 1 and becomes the first record of buffer 2, at offset 0.
    recs.push_back(pool.Alloc(8));
    // A record of the largest size needs an empty buffer, so it opens buffer 3 although buffer 2
    // is nearly unused.
    recs.push_back(pool.Alloc(ite::SBUFFER_MAX_RECORD));
    // Buffers 1 and 3 are full, so this goes back to buffer 2 at offset 8 and ends at 32. That end
    // is why offset 32 of buffer 2 is among the handles that name nothing.
    recs.push_back(pool.Alloc(24));
    for (size_t i = 0; i < recs.size(); ++i) {
        ASSERT_NE(recs[i], nullptr);
        // Each record carries its own number from 1 upwards in its first 8 bytes. The checks after
        // the growth and after the reload recognise the records by it: recs[1] holds 2 and recs[2]
        // holds 3.
        std::memset(recs[i], int(i + 1), 8);
        const uint64_t h = pool.ToHandle(recs[i]);
        EXPECT_NE(h, 0u);
        EXPECT_EQ(pool.FromHandle(h), recs[i]) << i;
    }
    // A handle has the buffer number in its upper 32 bits and the offset within the records in the
    // lower ones. Numbers start at 1, so no record gets handle 0, which stands for null.
    EXPECT_EQ(pool.ToHandle(recs[1]), (1ull << 32) | (ite::SBUFFER_MAX_RECORD - 64));
    EXPECT_EQ(pool.ToHandle(recs[2]), 2ull << 32);
    EXPECT_EQ(pool.GetCount(), 3u); // the last record found room in the second buffer
    const auto* hdr = reinterpret_cast<const ite::SBufferHeader*>(pool.Get(1));
    EXPECT_EQ(hdr->capacity, 0x40000u);
    EXPECT_EQ(hdr->number, 1u);
    EXPECT_EQ(hdr->used, ite::SBUFFER_MAX_RECORD);
    // Handles that name nothing.
    for (uint64_t h : {0ull, (5ull << 32), (2ull << 32) | 0x3FFFF, (2ull << 32) | 32, ~0ull})
        EXPECT_EQ(pool.FromHandle(h), nullptr) << std::hex << h;
    // Growing the newest record of a buffer stays in place; another moves.
    void* g = pool.Grow(recs[4], 24, 48);
    // recs[4] is the last record of buffer 2, with free space behind it, so it grows from 24 to 48
    // bytes without moving and pointers to it stay valid.
    EXPECT_EQ(g, recs[4]);
    // recs[1] ends at the last byte of buffer 1, so it cannot grow there and a new place is
    // needed. The contents move along, as the first byte shows.
    void* moved = pool.Grow(recs[1], 64, 128);
    ASSERT_NE(moved, nullptr);
    EXPECT_EQ(static_cast<uint8_t*>(moved)[0], 2);
    // A stored buffer comes back; a header that does not fit its slot is refused.
    std::vector<uint8_t> image(pool.Get(2), pool.Get(2) + ite::SBUFFER_SIZE);
    ite::SBuffers loaded;
    loaded.SetMemoryManager(&job.mm);
    // Put counts slots from 0 while the number in the header counts from 1, so the image of buffer
    // 2 belongs in slot 1. Its handles work again although slot 0 is empty.
    ASSERT_EQ(loaded.Put(1, image.data(), image.size()), api::OK);
    EXPECT_EQ(std::memcmp(loaded.FromHandle(2ull << 32), recs[2], 8), 0);
    // The same image carries number 2 and slot 0 expects number 1. The refusal leaves the slot
    // empty, so handles into buffer 1 still give null.
    EXPECT_EQ(loaded.Put(0, image.data(), image.size()), api::ERR_INCONSISTENT);
    EXPECT_EQ(loaded.FromHandle(1ull << 32), nullptr);
}

TEST(Records, Sizes) {
    // The second member is the length of the variable part, and every result is a multiple of 8.
    // Tag 0x1234 with 5 bytes gives 24, as 16 + 5 = 21 rounded up; FATR_DATA_EXT with 12 bytes, a
    // count word and one run, gives 40.
    struct Case { uint16_t tag; uint64_t extra; uint64_t size; } cases[] = {
        {ite::FATR_DATA_RES, 0, 24}, {ite::FATR_DATA_EXT, 12, 40}, {ite::FATR_DIRLIST, 0, 48},
        {ite::FATR_TIMES, 0, 48},    {0x7249, 0, 16},             {0x1234, 5, 24}, {ite::FATR_SECDESC, 100, 128},
    };
    for (const Case& c : cases) EXPECT_EQ(ite::AttrRecordSize(c.tag, c.extra), c.size) << std::hex << c.tag;
    EXPECT_EQ(ite::LinkNameSize(0), 48u);
    // The length is in bytes, so a name of five UTF-16 units counts as 10.
    EXPECT_EQ(ite::LinkNameSize(2 * 5), 56u);
    EXPECT_EQ(ite::LinkNameSize(7), 56u);
}

// Runs NormalisePath on one path and returns the normalised text, or an empty string when the path
// is refused. The status and the flags go out through the pointers, so a caller has to look at the
// status before it uses the text.
std::u16string Norm(api::IStringManager* sm, const std::u16string& in, api::status_t* st, uint64_t* flags) {
    std::vector<uint16_t> out(in.size() + 2);
    uint64_t n = 0;
    std::u16string z = in;
    // The terminator is counted in the length that is passed on, because NormalisePath refuses
    // text that has none within its units.
    z.push_back(0);
    *st = ite::NormalisePath(sm, reinterpret_cast<const uint16_t*>(z.data()), z.size(), false, out.data(), &n, flags);
    return *st == api::OK ? std::u16string(reinterpret_cast<const char16_t*>(out.data()), n) : u"";
}

TEST(PathList, Normalisation) {
    testsupport::JobBase job("ite");
    // Accepted paths come back in upper case with "." dropped and ".." taking away the name before
    // it: /a/./b/../c becomes /A/C. Flag 0x2 goes with a leading slash and 0x8 with the bare root.
    // Options follow "\r:" and must be known capital letters; a "\r" without the colon is part of
    // the name. Climbing above the root and ending at the root are told apart by their status.
    struct Case { std::u16string in; api::status_t st; std::u16string out; uint64_t flags; } cases[] = {
        {u"/a/./b/../c", api::OK, u"/A/C", 0x2},
        {u"/Users/a/Caches", api::OK, u"/USERS/A/CACHES", 0x2},
        {u"*.tmp", api::OK, u"*.TMP", 0x5},
        {u"/tmp/*.log", api::OK, u"/TMP/*.LOG", 0x6},
        {u"/tmp/*.log\r:R", api::OK, u"/TMP/*.LOG", 0x7},
        {u"/a/b\r:RB", api::OK, u"/A/B", 0x17},
        {u"/a/b\r:bs", api::ERR_INVALIDARG, u"", 0},
        {u"/a/b\r:x", api::ERR_INVALIDARG, u"", 0},
        {u"/a/b\r:", api::ERR_INVALIDARG, u"", 0},
        {u"/a/b\r", api::OK, u"/A/B\r", 0x2},
        {u"/", api::OK, u"/", 0xA},
        {u"/a/", api::OK, u"/A", 0x2},
        {u"/a//b", api::ERR_INVALIDVALUE, u"", 0},
        {u"*/x", api::ERR_INVALIDVALUE, u"", 0},
        {u"a/b", api::ERR_INVALIDVALUE, u"", 0},
        {u"/a*/b", api::ERR_INVALIDVALUE, u"", 0},
        {u"/..", api::ERR_INVALIDVALUE, u"", 0},
        {u"/a/..", api::ERR_NOFILEEXISTS, u"", 0},
        {u"/a/b/../..", api::ERR_NOFILEEXISTS, u"", 0},
    };
    for (const Case& c : cases) {
        api::status_t st;
        uint64_t flags = 0;
        const std::u16string out = Norm(&job.sm, c.in, &st, &flags);
        EXPECT_EQ(st, c.st) << std::string(c.in.begin(), c.in.end());
        // A refused path has no text or flags to compare; the zeros in those table rows are
        // placeholders.
        if (st != api::OK) continue;
        EXPECT_TRUE(out == c.out) << std::string(c.in.begin(), c.in.end()) << " -> " << std::string(out.begin(), out.end());
        EXPECT_EQ(flags, c.flags) << std::string(c.in.begin(), c.in.end());
    }
    // No terminator within the units.
    const uint16_t unterminated[3] = {'/', 'a', 'b'};
    uint16_t out[4];
    uint64_t n, f;
    // The length covers the three characters and nothing more, so the function must stop there and
    // may not look for a zero behind them.
    EXPECT_EQ(ite::NormalisePath(&job.sm, unterminated, 3, false, out, &n, &f), api::ERR_INVALIDVALUE);
    uint64_t fl = 0;
    const uint16_t none[1] = {'x'};
    // An option text of no length is an error, which matches the refusal of "/a/b\r:" in the table
    // above.
    EXPECT_EQ(ite::ParseListOptions(none, 0, &fl), api::ERR_INVALIDARG);
}

TEST(PathList, ListOrderDuplicatesAndBadPaths) {
    testsupport::JobBase job("ite");
    ite::PathList list;
    list.Init(&job.mm, &job.sm, &job.cap.log);
    const char text[] = "/b\0*.tmp\0/a//x\0/a\0/b\0x.log\0";
    // Parse goes on after a bad entry and reports the error at the end, so the good entries behind
    // it are still in the list. The logged position is a byte offset: "/b" and "*.tmp" take 3 + 6
    // bytes with their zeros, so /a//x starts at 9.
    EXPECT_EQ(list.Parse(api::ENC_UTF8, text, sizeof text, false), api::ERR_INVALIDVALUE);
    EXPECT_TRUE(job.HasLine("incorrect path 0x9"));
    std::vector<std::string> got;
    for (ite::PathEntry* e = list.First(); e; e = e->next) got.emplace_back(e->path, e->path + e->length);
    // Entries without a slash go to the front, the newest first, while paths from the root keep
    // their order at the back. The second /b is dropped as a duplicate.
    const std::vector<std::string> want{"X.LOG", "*.TMP", "/B", "/A"};
    EXPECT_EQ(got, want);
    // A list that ends without its terminator: the open path is refused.
    ite::PathList cut;
    cut.Init(&job.mm, &job.sm, nullptr);
    // Nine bytes are "/ok", its zero and the five characters of "/open"; the literal's own zero is
    // not counted. The complete entry is kept although the call fails.
    EXPECT_EQ(cut.Parse(api::ENC_UTF8, "/ok\0/open", 9, false), api::ERR_INVALIDVALUE);
    EXPECT_EQ(cut.Count(), 1u);
}

TEST(FileTimes, CompareAndFormat) {
    // Times count in steps of 100 ns, so S is one second and 15 * S / 10 is 1.5 seconds.
    constexpr uint64_t S = 10000000;
    const uint64_t t = 130000000000000000ull;
    // The coarser of the two file systems sets the tolerance. A gap of 1.5 s matters between two
    // HFS+ volumes but not when one side is FAT32, where 2.5 s does. Two NTFS times differ from a
    // single step on.
    struct Case { uint64_t t1, t2, type1, type2; int want; } cases[] = {
        {t, t, ite::FS_HFSPLUS, ite::FS_HFSPLUS, 0},
        {t, t + 15 * S / 10, ite::FS_HFSPLUS, ite::FS_HFSPLUS, -1},
        {t + 15 * S / 10, t, ite::FS_HFSPLUS, ite::FS_HFSPLUS, 1},
        {t, t + 15 * S / 10, ite::FS_HFSPLUS, ite::FS_FAT32, 0},
        {t, t + 25 * S / 10, ite::FS_FAT12, ite::FS_NTFS, -1},
        {t, t + S / 2, ite::FS_NTFS, ite::FS_HFSPLUS, 0},
        {t, t + S, ite::FS_NTFS, ite::FS_HFSPLUS, -1},
        {t, t + 1, ite::FS_NTFS, ite::FS_NTFS, -1},
    };
    for (const Case& c : cases) EXPECT_EQ(ite::CompareFileTimes(c.t1, c.t2, c.type1, c.type2), c.want);

    testsupport::JobBase job("ite");
    // Builds a time from days and seconds after 1 January 1980; the constant is that date counted
    // from 1601. The days are widened before the multiplication because 43889 days in seconds, the
    // largest case here, would overflow an int.
    auto at = [](int days, int secs) { return 119600064000000000ull + (uint64_t(days) * 86400 + secs) * S; };
    // The parts are day, month, year, hour and minute. Day 7364 is the 7305 days of 1980 to 1999,
    // with 5 leap days, plus 31 and 28, which lands on 29 February 2000. In 2100 the same 59 days
    // already give 1 March.
    struct Fmt { uint64_t time; uint32_t parts[5]; } fmts[] = {
        {at(0, 0), {1, 1, 1980, 0, 0}},
        {at(7364, 3600 * 13 + 60 * 7), {29, 2, 2000, 13, 7}},   // 2000-02-29
        {at(7365, 0), {1, 3, 2000, 0, 0}},
        {at(43830 + 31 + 28, 0), {1, 3, 2100, 0, 0}},          // 2100 has no 29 February
    };
    for (const Fmt& f : fmts) {
        uint32_t parts[5];
        ite::FormatFileTime(f.time, &job.cap.log, parts);
        EXPECT_EQ(std::vector<uint32_t>(parts, parts + 5), std::vector<uint32_t>(f.parts, f.parts + 5));
    }
    EXPECT_TRUE(job.HasLine("29.02.2000 13:07"));
    EXPECT_TRUE(job.HasLine("01.01.1980 00:00"));
}

TEST(FileTree, Helpers) {
    struct Cap { uint64_t type, mask; } caps[] = {{ite::FS_NTFS, 0x575}, {ite::FS_HFSPLUS, 0x89E}, {ite::FS_EXT, 0x9F},
                                                 {ite::FS_XFS, 0x9F},  {ite::FS_APFS, 0x89F},    {ite::FS_FAT32, 0}};
    for (const Cap& c : caps) EXPECT_EQ(ite::GetFsCapabilities(c.type), c.mask);
    EXPECT_TRUE(ite::IsEmptyName(1, nullptr));
    // Encoding 0 means that no name was given, so the text behind the pointer does not count.
    EXPECT_TRUE(ite::IsEmptyName(0, "x"));
    EXPECT_TRUE(ite::IsEmptyName(1, ""));
    EXPECT_FALSE(ite::IsEmptyName(1, "x"));
    EXPECT_TRUE(ite::IsEmptyName(2, u""));
    EXPECT_FALSE(ite::IsEmptyName(3, ""));
    const uint16_t ab[] = {'a', 'b'};
    // The hash starts at 5381 and, for each unit, multiplies by 33 and then applies XOR. For "ab"
    // this is 177573, then 177604 after 'a', 5860932 after the next multiplication and 5860902
    // after 'b'. Multiplication binds tighter than XOR, so the expression needs no outer brackets.
    EXPECT_EQ(ite::LinkNameHash(ab, 2), ((5381u * 33) ^ 'a') * 33 ^ 'b');
}

// A tree built by hand, as a scan would.
struct TreeJob : testsupport::JobBase {
    // The geometry must be set before objects are added: type, sector size, cluster size, 1000
    // clusters and no reserved part. At 8 sectors a cluster, the sector counts in later tests are
    // cluster counts times 8. The root gets id 2.
    TreeJob() : JobBase("ite") {
        tree = ite::CreateUFileTree(&mm, reg);
        tree->SetGeometry(ite::FS_EXT, 512, 4096, 1000, 0);
        EXPECT_EQ(tree->CreateRoot(2, &root), api::OK);
    }
    // mm and reg belong to the base class, which is destroyed after this body has run, so the tree
    // can still use them while it goes away.
    ~TreeJob() { tree->Release(); }
    // Adds one name below parent and returns its link. An id that is already in the tree makes a
    // hard link to the existing object. The fixed times 100, 200 and 300 appear in the dumps as
    // 64, c8 and 12c.
    FileLink* Add(FileLink* parent, const char* name, uint64_t id, bool dir, std::vector<ite::RunEntry> runs = {},
                  uint64_t size = 0) {
        UFileTree::ObjectInfo oi{id, size, 100, 200, 300, dir ? ite::FA_DIRECTORY : 0u};
        FileLink* l = nullptr;
        EXPECT_EQ(tree->AddObject(oi, api::ENC_UTF8, name, std::strlen(name), parent, 0, &l), api::OK) << name;
        // Runs belong to the object, not to the name. Adding them again for a second name would
        // give the file its clusters twice, so they are taken with the first name alone.
        if (!runs.empty() && l->info->nameCount == 1) {
            EXPECT_EQ(tree->AddRunList(l->info, ite::FATR_DATA_EXT, runs.data(), uint32_t(runs.size())), api::OK);
        }
        return l;
    }
    // The bitmap's used ranges as pairs of first cluster and count, with adjacent ranges joined.
    std::vector<std::pair<uint64_t, uint64_t>> Runs() { return itetest::RunsOf(tree); }
    UFileTree* tree = nullptr;
    FileLink* root = nullptr;
};

TEST(FileTree, NameAndIdIndexes) {
    TreeJob j;
    FileLink* docs = j.Add(j.root, "Docs", 10, true);
    FileLink* a = j.Add(docs, "Readme", 11, false, {}, 1234);
    FileLink* b = j.Add(docs, "README", 12, false);
    FileLink* colon = j.Add(docs, "a:b", 13, false);
    // Uses id 11 again with another size and other times. The object must keep what it got with
    // its first name, which the checks on 1234 and 200 confirm.
    UFileTree::ObjectInfo other{11, 99, 7, 8, 9, 0x1};
    FileLink* hard = nullptr;
    ASSERT_EQ(j.tree->AddObject(other, api::ENC_UTF8, "Second", 6, j.root, 0, &hard), api::OK);
    EXPECT_TRUE(j.HasLine("HardLink id=0xb 2"));
    EXPECT_EQ(a->info, hard->info);
    EXPECT_EQ(a->info->nameCount, 2);
    EXPECT_EQ(a->info->writeTime, 200u);
    EXPECT_EQ(a->info->size, 1234u);
    // Names in one directory that differ in case alone are chained in the order they were added.
    // The search without case therefore returns the first of them.
    EXPECT_EQ(a->nextSameName, b);

    // Case variants: both kept; each found with case, the first without.
    EXPECT_EQ(j.tree->FindLink(10, api::ENC_UTF8, "readme", false, true, true), a);
    EXPECT_EQ(j.tree->FindLink(10, api::ENC_UTF8, "README", true, true, true), b);
    EXPECT_EQ(j.tree->FindLink(10, api::ENC_UTF8, "Readme", true, true, true), a);
    // With case there is no entry spelled like this, and the search does not fall back to a
    // variant.
    EXPECT_EQ(j.tree->FindLink(10, api::ENC_UTF8, "readme", true, true, true), nullptr);
    // The last two arguments admit directories and files. Here files are shut out, so the existing
    // file is not returned.
    EXPECT_EQ(j.tree->FindLink(10, api::ENC_UTF8, "readme", false, true, false), nullptr);
    EXPECT_EQ(j.tree->FindLink(2, api::ENC_UTF8, "DOCS", false, true, false), docs);
    // The search text may be in another encoding than the stored name; both are compared in a
    // common form.
    EXPECT_EQ(j.tree->FindFileInfo(10, api::ENC_UTF16, u"a:B", false), colon->info);
    // Parent id 0 stands for the root, whose real id is 2, as the lookup of object 0 below shows
    // too.
    EXPECT_EQ(j.tree->FindFileInfo(0, api::ENC_UTF8, "docs", false), docs->info);

    // Invalid characters are kept and flagged.
    EXPECT_TRUE(colon->name->flags & ite::NAME_INVALID_CHARS);
    EXPECT_FALSE(a->name->flags & ite::NAME_INVALID_CHARS);
    uint8_t buf[16];
    // With the second argument true the colon is replaced by '#', and the stored name stays as it
    // is. With false the same call gives the original characters.
    EXPECT_STREQ(reinterpret_cast<const char*>(j.tree->GetSafeName(colon->name, true, buf, sizeof buf)), "a#b");
    EXPECT_STREQ(reinterpret_cast<const char*>(j.tree->GetSafeName(colon->name, false, buf, sizeof buf)), "a:b");

    EXPECT_EQ(j.tree->GetFileInfo(0)->id, 2u);
    EXPECT_EQ(j.tree->GetFileInfo(12), b->info);
    EXPECT_EQ(j.tree->GetFileInfo(77), nullptr);
    // An object with several names is represented by the one added first.
    EXPECT_EQ(j.tree->FindLinkById(11), a);

    // A name too long for the key is bounded, not overrun.
    const std::string longName(600, 'x');
    FileLink* lng = j.Add(docs, longName.c_str(), 14, false);
    // The bound applies to the search key. The record keeps the full 600 characters, and the
    // search by the long name still succeeds.
    EXPECT_EQ(lng->name->length, 600u);
    EXPECT_EQ(j.tree->FindLink(10, api::ENC_UTF8, longName.c_str(), false, true, true), lng);
    // Record layout of a LinkName.
    EXPECT_EQ(a->name->tag, ite::FATR_NAME);
    EXPECT_EQ(a->name->size, ite::LinkNameSize(6));
    // Seven bytes are compared so that the zero after the six characters is covered as well.
    EXPECT_EQ(std::memcmp(a->name->Chars(), "Readme\0", 7), 0);
}

TEST(FileTree, StatisticsByState) {
    TreeJob j;
    uint64_t w[12];
    j.tree->SetState(ite::TREE_EMPTY);
    // The call fails in this state but still fills in the geometry, which the next three checks
    // read.
    EXPECT_EQ(j.tree->GetStat(w), api::ERR_FS_NOTMOUNTED);
    // Two 32-bit values share one word: the file system type below and the sector size above.
    EXPECT_EQ(w[0], ite::FS_EXT | (512ull << 32));
    EXPECT_EQ(w[1], 4096ull << 32);
    EXPECT_EQ(w[2], 1000u);
    FileLink* d = j.Add(j.root, "d", 10, true);
    j.Add(d, "f1", 11, false, {{10, 4}, {ite::SPARSE_RUN, 2}}, 6 * 4096);
    j.Add(d, "f2", 12, false, {{20, 1}}, 100);
    j.tree->SetState(ite::TREE_OPENED);
    ASSERT_EQ(j.tree->GetStat(w), api::OK);
    // An opened but unscanned tree reports no objects, although three have already been added by
    // hand. The same word is filled once the state says scanned.
    EXPECT_EQ(w[4], 0u);
    j.tree->SetState(ite::TREE_SCANNED);
    ASSERT_EQ(j.tree->GetStat(w), api::OK);
    EXPECT_EQ(w[4], 2u | (2ull << 32)); // root and d; f1 and f2
    EXPECT_EQ(w[5], 4u);
    EXPECT_EQ(w[8], 2u | (3ull << 32));
    // Allocated clusters in sectors: 4 of f1 and 1 of f2 make 5, at 8 sectors each.
    EXPECT_EQ(w[9], 5u * 8);
    // The same with the 2 clusters of f1's hole counted in, so 7 clusters.
    EXPECT_EQ(w[10], 7u * 8);
    EXPECT_TRUE(j.HasLine("  dirs=2 files=2 links=4 exd=0 exf=0 rfile=0"));
    EXPECT_TRUE(j.HasLine("UFileTree::GetStat fs=0x40 sect=0x200 clst_size=0x1000 reserv=0x0"));
    // The output is optional; a null pointer is no error.
    EXPECT_EQ(j.tree->GetStat(nullptr), api::OK);
}

// Clusters of a device opened without a file system: all of a device of
// up to 32 MiB, else the first 31 MiB and the last 1 MiB.
class SizeOnly : public itetest::MemDisk {
public:
    // The base holds no bytes at all, and GetSize reports the wanted size instead. That lets a
    // device of over 2 TiB be tested without memory for it, as long as no data is read from it.
    SizeOnly(uint64_t size, uint32_t sector) : MemDisk(0, sector), m_size(size) {}
    uint64_t GetSize() override { return m_size; }
    uint64_t m_size;
};

TEST(FileTree, OpenVornRaw) {
    // Here a cluster is one sector. A device one sector over 32 MiB has 65537 clusters: 31 MiB are
    // 63488 of them and the last 1 MiB starts at 65537 - 2048 = 63489, so one cluster between the
    // two ranges stays out. With 4096-byte sectors the same sizes are 7936 and 256.
    struct Case { uint64_t size; uint32_t sector; std::vector<std::pair<uint64_t, uint64_t>> runs; } cases[] = {
        {32ull << 20, 512, {{0, 65536}}},
        {(32ull << 20) + 512, 512, {{0, 63488}, {65537 - 2048, 2048}}},
        {(32ull << 20) + 4096, 4096, {{0, 7936}, {8193 - 256, 256}}},
    };
    for (const Case& c : cases) {
        testsupport::JobBase job("ite");
        SizeOnly dev(c.size, c.sector);
        UFileTree* t = ite::CreateUFileTree(&job.mm, job.reg);
        ASSERT_EQ(t->Init(&dev, nullptr, false), api::OK);
        ASSERT_EQ(t->OpenVornRaw(), api::OK);
        EXPECT_EQ(t->GetState(), ite::TREE_OPENED);
        EXPECT_EQ(t->GetClusterCount(), c.size / c.sector);
        EXPECT_EQ(itetest::RunsOf(t), c.runs) << c.size;
        uint64_t start = 0;
        // A search that begins at the end returns length 0 and sets the start to the cluster
        // count, which is how a loop over the runs finds its end.
        EXPECT_EQ(t->GetNextRun(c.size / c.sector, &start), 0u);
        EXPECT_EQ(start, c.size / c.sector);
        t->Release();
    }
    testsupport::JobBase job("ite");
    // 2^32 + 10 sectors, more than a 32-bit cluster number can name. The count is cut to
    // 0xFFFFFFFF and the true size is logged.
    SizeOnly huge(0x100000000ull * 512 + 512 * 10, 512);
    UFileTree* t = ite::CreateUFileTree(&job.mm, job.reg);
    ASSERT_EQ(t->Init(&huge, nullptr, false), api::OK);
    // A tree is tied to one device for its lifetime, so a second Init is refused even with the
    // same one.
    EXPECT_EQ(t->Init(&huge, nullptr, false), api::ERR_INVALIDARG);
    ASSERT_EQ(t->OpenVornRaw(), api::OK);
    EXPECT_EQ(t->GetClusterCount(), 0xFFFFFFFFu);
    EXPECT_TRUE(job.HasLine("Volume too big!!! 0x10000000a"));
    t->Release();
    UFileTree* none = ite::CreateUFileTree(&job.mm, job.reg);
    // Without a successful Init there is no device to open.
    EXPECT_EQ(none->OpenVornRaw(), api::ERR_INVALIDARG);
    EXPECT_EQ(none->Init(nullptr, nullptr, false), api::ERR_INVALIDARG);
    // Creation already gives one reference, so this makes two, and the object has to survive the
    // first Release.
    none->AddRef();
    none->Release(); // two references: only one dropped
    none->Release();
}

// The exclude cases: names excluded and the bitmap runs of what stays.
TEST(FileTree, ExcludeCases) {
    struct Case { const char* list; size_t listSize; uint32_t excluded; std::vector<std::pair<uint64_t, uint64_t>> runs; };
    const std::vector<Case> cases = {
        {"/Users/a/Caches\0", 17, 3, {{100, 10}, {300, 10}, {400, 20}, {500, 5}, {600, 5}}},
        {"*.tmp\0", 7, 2, {{100, 10}, {200, 10}, {400, 20}, {500, 5}, {600, 5}}},
        {"/tmp/*.log\0", 12, 1, {{100, 10}, {200, 10}, {210, 10}, {300, 10}, {500, 5}, {600, 5}}},
        {"/tmp/*.log\r:R\0", 15, 2, {{100, 10}, {200, 10}, {210, 10}, {300, 10}, {600, 5}}},
        {"/Users/hard1\0", 14, 1, {{100, 10}, {200, 10}, {210, 10}, {300, 10}, {400, 20}, {500, 5}, {600, 5}}},
        {"/Users/hard1\0/Users/a/hard2\0", 28, 2, {{100, 10}, {200, 10}, {210, 10}, {300, 10}, {400, 20}, {500, 5}}},
    };
    for (const Case& c : cases) {
        TreeJob j;
        FileLink* users = j.Add(j.root, "Users", 10, true);
        FileLink* ua = j.Add(users, "a", 11, true);
        FileLink* caches = j.Add(ua, "Caches", 12, true);
        j.Add(caches, "x.bin", 13, false, {{200, 10}});
        j.Add(caches, "y.TMP", 14, false, {{210, 10}});
        j.Add(ua, "notes.txt", 15, false, {{100, 10}});
        j.Add(j.root, "big.tmp", 16, false, {{300, 10}});
        FileLink* tmp = j.Add(j.root, "tmp", 17, true);
        j.Add(tmp, "a.LOG", 18, false, {{400, 20}});
        FileLink* sub = j.Add(tmp, "sub", 19, true);
        j.Add(sub, "b.log", 20, false, {{500, 5}});
        FileLink* h1 = j.Add(users, "hard1", 21, false, {{600, 5}});
        // Shares id 21 with hard1 and thus its runs at 600. Those clusters may leave the bitmap
        // only when both names are excluded.
        FileLink* h2 = j.Add(ua, "hard2", 21, false);
        ASSERT_EQ(h1->info, h2->info);
        ASSERT_EQ(j.tree->SetExcludeList(api::ENC_UTF8, c.list), api::OK) << c.list;
        ASSERT_EQ(j.tree->ApplyExcludeList(false, 0x20), api::OK);
        EXPECT_EQ(j.tree->GetExcludeCounter(), c.excluded) << c.list;
        // The bitmap is built after the excludes were applied, because marking looks at what they
        // left in the tree.
        ASSERT_EQ(j.tree->MarkAllFiles(true), api::OK);
        const auto& want = c.runs;
        // Excluding one of two hard links keeps the object; excluding both drops it.
        if (c.listSize == 28) EXPECT_EQ(h1->info->nameCount, 0);
        else if (c.listSize == 14) EXPECT_EQ(h1->info->nameCount, 1);
        else EXPECT_EQ(h1->info->nameCount, 2);
        // Adjacent runs come back as one.
        std::vector<std::pair<uint64_t, uint64_t>> merged;
        for (const auto& r : want) {
            // Example: {200, 10} is followed by {210, 10}, and 200 + 10 = 210, so the two become
            // {200, 20}, as the bitmap reports them.
            if (!merged.empty() && merged.back().first + merged.back().second == r.first) merged.back().second += r.second;
            else merged.push_back(r);
        }
        EXPECT_EQ(j.Runs(), merged) << c.list;
    }
}

TEST(FileTree, ExcludeListText) {
    TreeJob j;
    ASSERT_EQ(j.tree->SetExcludeList(api::ENC_UTF8, "/aa\0*.b\0"), api::OK);
    uint64_t size = 0;
    uint32_t enc = 0;
    // At least one of the outputs must be asked for; the next call shows that a missing buffer
    // alone is fine and yields the needed size.
    EXPECT_EQ(j.tree->GetExcludeList(nullptr, 0, nullptr, nullptr), api::ERR_INVALIDARG);
    ASSERT_EQ(j.tree->GetExcludeList(nullptr, 0, &size, &enc), api::OK);
    // In bytes: "/AA" and "*.B" take 4 units each with their zeros, the end of the list takes 1,
    // and a unit is 2 bytes, so 18.
    EXPECT_EQ(size, 2u * (4 + 4 + 1));
    EXPECT_EQ(enc, 2u);
    char16_t buf[16] = {};
    // Twelve bytes hold 6 units. "*.B" comes first although it was given second, and takes 4;
    // "/AA" needs 4 more and is left out whole instead of being cut.
    ASSERT_EQ(j.tree->GetExcludeList(buf, 12, &size, &enc), api::OK);
    EXPECT_EQ(size, 8u); // "*.B" and its terminator only
    EXPECT_TRUE(std::u16string(buf) == u"*.B");
}

TEST(FileTree, ClusterPiecesAndSpecialFiles) {
    TreeJob j;
    FileLink* page = j.Add(j.root, "pagefile.sys", 30, false, {{10, 10}});
    j.Add(j.root, "hiberfil.sys", 31, false, {{30, 10}});
    FileLink* valid = j.Add(j.root, "v.dat", 32, false, {{50, 10}}, 10 * 4096);
    ite::AttrRecord* vs = j.tree->AddAttr(ite::FATR_VALID_SIZE, 0);
    // The valid size ends within the fourth cluster: 14336 bytes are 3.5 clusters. Rounded up, 4
    // of the file's 10 clusters stay in the bitmap, which gives {50, 4}.
    const uint64_t vsize = 3 * 4096 + 2048;
    std::memcpy(vs->Payload(), &vsize, 8);
    j.tree->AppendAttr(valid->info, vs);
    // Has to be set before the marking. It keeps the hibernation file's clusters; the page file's
    // are left out regardless.
    j.tree->SetScanFlags(ite::SCAN_KEEP_HIBERFIL);
    ASSERT_EQ(j.tree->MarkAllFiles(true), api::OK);
    EXPECT_EQ(j.Runs(), (std::vector<std::pair<uint64_t, uint64_t>>{{30, 10}, {50, 4}}));
    (void)page;

    std::vector<std::vector<uint64_t>> calls;
    // The callback is a plain function pointer, so the lambda may not capture anything and reaches
    // the vector through its context argument.
    j.tree->SetClusterChangeCallback([](uint64_t s, uint64_t n, uint32_t st, void* c) {
        static_cast<std::vector<std::vector<uint64_t>>*>(c)->push_back({s, n, st});
    }, &calls);
    // Covers clusters 25 to 64, of which 30 to 39 and 50 to 53 are already used. The callback
    // hears of the real changes alone: 25 to 29, 40 to 49 and 54 to 64.
    j.tree->MarkClustersUsed(25, 40);
    EXPECT_EQ(calls, (std::vector<std::vector<uint64_t>>{{25, 5, 1}, {40, 10, 1}, {54, 11, 1}}));
    calls.clear();
    // Clusters 0 to 24 were free already, so the report is for 25 to 34, with state 0.
    j.tree->MarkClustersFree(0, 35);
    EXPECT_EQ(calls, (std::vector<std::vector<uint64_t>>{{25, 10, 0}}));
    EXPECT_EQ(j.Runs(), (std::vector<std::pair<uint64_t, uint64_t>>{{35, 30}}));
    std::vector<uint8_t> bits(8);
    // The position counts bytes of the bitmap, so byte 4 starts at cluster 32. The lowest bit is
    // the first cluster: 35 to 39 are bits 3 to 7, hence 0xF8.
    ASSERT_EQ(j.tree->GetBitmap(4, 4, bits.data()), api::OK);
    EXPECT_EQ(bits[0], 0xF8); // clusters 35..39
}

TEST(FileTree, IsBreakAsksOnce) {
    testsupport::JobBase job("ite");
    itetest::AskSink sink;
    (void)job.reg->SetInterface(api::IID_MESSAGE, static_cast<api::IMessage*>(&sink));
    UFileTree* t = ite::CreateUFileTree(&job.mm, job.reg);
    // As long as nobody has requested a break, the user is not asked.
    EXPECT_FALSE(t->IsBreak());
    sink.requested = true;
    // A refusal is not remembered. The next call asks again while the request stands.
    EXPECT_FALSE(t->IsBreak()); // answered no
    // 6 is the answer that confirms the break.
    sink.answer = 6;
    EXPECT_TRUE(t->IsBreak());
    sink.requested = false;
    EXPECT_TRUE(t->IsBreak()); // once confirmed, always
    // Two questions for five calls: one was refused and one confirmed. The first call had no
    // request and the last used the stored answer.
    EXPECT_EQ(sink.asked, (std::vector<std::string>{"4:Do you really want to break the operation?",
                                                    "4:Do you really want to break the operation?"}));
    t->Release();
}

TEST(FileTree, SecurityListEstimatesAndTheEnd) {
    testsupport::JobBase job("ite");
    itetest::AskSink sink;
    (void)job.reg->SetInterface(api::IID_MESSAGE, static_cast<api::IMessage*>(&sink));
    UFileTree* t = ite::CreateUFileTree(&job.mm, job.reg);
    t->SetGeometry(ite::FS_NTFS, 512, 4096, 100, 0);
    ASSERT_EQ(t->CreateRoot(5), api::OK);
    ite::AttrRecord* b1 = t->AddSecurity(7, 3, "abc");
    ite::AttrRecord* a = t->AddSecurity(3, 2, "xy");
    ite::AttrRecord* b2 = t->AddSecurity(7, 3, "abd");
    // The same key with the same bytes gives back the existing record. The same key with other
    // bytes makes a new one, since a key alone does not prove that the contents are equal.
    EXPECT_EQ(t->AddSecurity(7, 3, "abc"), b1);
    EXPECT_NE(b1, b2);
    EXPECT_EQ(t->FindSecurity(3), a);
    // Of several records with one key, the first one added is found.
    EXPECT_EQ(t->FindSecurity(7), b1);
    EXPECT_EQ(t->FindSecurity(5), nullptr);

    // Both names of a hard-linked file excluded: its data counts as excluded.
    UFileTree::ObjectInfo f{40, 3 * 4096 + 1, 0, 0, 0, 0};
    FileLink *l1 = nullptr, *l2 = nullptr;
    ASSERT_EQ(t->AddObject(f, api::ENC_UTF8, "h1", 2, t->GetRootLink(), 0, &l1), api::OK);
    ASSERT_EQ(t->AddObject(f, api::ENC_UTF8, "h2", 2, t->GetRootLink(), 0, &l2), api::OK);
    const ite::RunEntry runs[] = {{10, 3}, {ite::SPARSE_RUN, 1}};
    ASSERT_EQ(t->AddRunList(l1->info, ite::FATR_DATA_EXT, runs, 2), api::OK);
    // Starts at 1 so that the later 0 shows that the call wrote the result.
    uint64_t sectors = 1;
    EXPECT_EQ(t->EstimateExcludes(nullptr), api::ERR_INVALIDARG);
    // An estimate needs a scanned tree; the objects added by hand do not count as one until the
    // state is set.
    EXPECT_EQ(t->EstimateExcludes(&sectors), api::ERR_FS_NOTMOUNTED);
    t->SetState(ite::TREE_SCANNED);
    ASSERT_EQ(t->SetExcludeList(api::ENC_UTF8, "/h1\0"), api::OK);
    ASSERT_EQ(t->ApplyExcludeList(false, 0), api::OK);
    ASSERT_EQ(t->EstimateExcludes(&sectors), api::OK);
    // One name of the object is left, so its clusters are still needed.
    EXPECT_EQ(sectors, 0u);
    ASSERT_EQ(t->SetExcludeList(api::ENC_UTF8, "/h2\0"), api::OK);
    // The second list adds to what the first one excluded: h1 stays out, h2 follows, and the
    // object has no name left.
    ASSERT_EQ(t->ApplyExcludeList(false, 0), api::OK);
    ASSERT_EQ(t->EstimateExcludes(&sectors), api::OK);
    // Only clusters that exist on the disk are counted, 3 at 8 sectors each. The hole appears in
    // the log line alone.
    EXPECT_EQ(sectors, 3u * 8);
    EXPECT_TRUE(job.HasLine("Excludes clst=0x3 sparse=0x1 clst1=0x4"));
    UFileTree::ObjectInfo k{41, 2 * 4096, 0, 0, 0, 0};
    ASSERT_EQ(t->AddObject(k, api::ENC_UTF8, "k1", 2, t->GetRootLink(), 0, &l1), api::OK);
    ASSERT_EQ(t->AddObject(k, api::ENC_UTF8, "k2", 2, t->GetRootLink(), 0, &l2), api::OK);
    uint64_t clusters = 0;
    ASSERT_EQ(t->EstimateData(ite::FS_NTFS, 4096, &clusters), api::OK);
    EXPECT_EQ(clusters, 2u); // hard links stay links
    ASSERT_EQ(t->EstimateData(ite::FS_HFSPLUS, 1024, &clusters), api::OK);
    // 8192 bytes are 8 clusters of 1024, and the target gets the file twice. The excluded object
    // adds nothing to either estimate.
    EXPECT_EQ(clusters, 16u); // one copy per name

    ite::AttrRecord* times = t->AddAttr(ite::FATR_TIMES, 0);
    // Eight times in seconds, one for each phase. The first is the scan and the seventh the first
    // copy. Phases with 0 are not logged, which the check for "Dedup Time" relies on.
    const uint32_t secs[8] = {12, 0, 0, 0, 0, 0, 3, 0};
    std::memcpy(times->Payload(), secs, sizeof secs);
    t->AppendAttr(t->GetFileInfo(0), times);
    // Sets the flag that makes the tree show its warning when it goes away.
    t->SetSecurityNotRestored();
    // Dropping the last reference writes the times and asks the question, so the log and the sink
    // must still exist here.
    t->Release();
    EXPECT_TRUE(job.HasLine("ScanFs Time: 12 sec"));
    EXPECT_TRUE(job.HasLine("Copy1 Time: 3 sec"));
    EXPECT_FALSE(job.HasLine("Dedup Time"));
    // Three records are left in the security list, because the repeated AddSecurity call added
    // none.
    EXPECT_TRUE(job.HasLine("CheckSecurityList n=3"));
    EXPECT_TRUE(job.HasLine("~UFileTree"));
    ASSERT_EQ(sink.asked.size(), 1u);
    EXPECT_EQ(sink.asked[0], "0:Some files have security attributes that cannot be restored!\nPlease restore entire "
                             "volume to avoid possible errors.");
}

TEST(VInterface, OwnRegistry) {
    testsupport::JobBase job("ite");
    ite::VInterface* v = nullptr;
    EXPECT_EQ(ite::CreateVInterface(nullptr, &v), api::ERR_INVALIDARG);
    EXPECT_EQ(ite::CreateVInterface(&job.mm, nullptr), api::ERR_INVALIDARG);
    ASSERT_EQ(ite::CreateVInterface(&job.mm, &v), api::OK);
    int a = 0, b = 0;
    // An id that was not set gives null instead of an error.
    EXPECT_EQ(v->GetInterface(api::IID_LOG), nullptr);
    ASSERT_EQ(v->SetInterface(api::IID_LOG, &a), api::OK);
    api::MemoryStats before{};
    (void)job.mm.GetStats(&before);
    ASSERT_EQ(v->SetInterface(api::IID_LOG, &b), api::OK); // replaced, no new node
    api::MemoryStats after{};
    (void)job.mm.GetStats(&after);
    // Setting an id again must reuse its entry. Equal memory use before and after shows that no
    // second entry hides behind the first.
    EXPECT_EQ(after.currentBytes, before.currentBytes);
    EXPECT_EQ(v->GetInterface(api::IID_LOG), &b);
    EXPECT_EQ(v->GetInterface(api::IID_MEMORY_MANAGER), nullptr);
    v->Destroy();
}

// The run cursor over a list split into a first record and a continuation.
TEST(FileInfoView, MapVcnAndExtents) {
    TreeJob j;
    FileLink* f = j.Add(j.root, "f", 30, false, {{100, 4}, {ite::SPARSE_RUN, 2}}, 10 * 4096);
    const ite::RunEntry more[] = {{300, 4}};
    // FATR_EXT_NEXT continues the list of the same file, so the new run starts at file cluster 6,
    // after the 4 clusters and the hole of 2.
    ASSERT_EQ(j.tree->AddRunList(f->info, ite::FATR_EXT_NEXT, more, 1), api::OK);
    ite::FileInfoView v;
    v.Load(f);
    ASSERT_NE(v.dataExt, nullptr);
    EXPECT_EQ(v.GetCopySize(), 10u * 4096);
    EXPECT_EQ(v.GetClusters(4096), 10u);
    // File clusters 0 to 3 lie at 100, 4 and 5 are a hole, and 6 to 9 lie at 300; so 7 maps to 301
    // with 3 left. Cluster 10 is past the end and gives the sparse mark in both values. The last
    // row goes back to 2, so the cursor has to start over after it has run to the end.
    struct Case { uint32_t vcn, lcn, left; } cases[] = {
        {0, 100, 4}, {3, 103, 1}, {4, ite::SPARSE_RUN, 2}, {7, 301, 3}, {9, 303, 1},
        {10, ite::SPARSE_RUN, ite::SPARSE_RUN}, {2, 102, 2},
    };
    for (const Case& c : cases) {
        uint32_t left = 0;
        EXPECT_EQ(v.MapVcn(c.vcn, &left), c.lcn) << c.vcn;
        EXPECT_EQ(left, c.left) << c.vcn;
    }
    FileLink* same = j.Add(j.root, "g", 31, false, {{100, 4}, {ite::SPARSE_RUN, 2}});
    ASSERT_EQ(j.tree->AddRunList(same->info, ite::FATR_EXT_NEXT, more, 1), api::OK);
    FileLink* other = j.Add(j.root, "h", 32, false, {{100, 4}});
    FileLink* none1 = j.Add(j.root, "e1", 33, false);
    FileLink* none2 = j.Add(j.root, "e2", 34, false);
    // The size of g is 0 and that of f is 40960, and still they count as the same. Just the runs
    // are compared, across the split into two records.
    EXPECT_TRUE(ite::SameExtents(f, same));
    EXPECT_FALSE(ite::SameExtents(f, other));
    // Two files without runs have nothing that differs.
    EXPECT_TRUE(ite::SameExtents(none1, none2));

    // The newest record grows in place and keeps its payload.
    ite::AttrRecord* r = j.tree->AddAttr(ite::FATR_DATA_EXT, 4);
    r->Payload()[0] = 9;
    // Room for the count word and 100 runs of 8 bytes. A caller must go on with the returned
    // pointer, since growing may also move a record.
    ite::AttrRecord* g = j.tree->GrowAttr(r, 4 + 8 * 100);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->size, ite::AttrRecordSize(ite::FATR_DATA_EXT, 804));
    EXPECT_EQ(g->Payload()[0], 9);

    // Data out of the bitmap: whole clusters only.
    ASSERT_EQ(j.tree->MarkAllFiles(true), api::OK);
    // The range is bytes 4196 to 16483. Its start is rounded up to cluster 2 and its end down to
    // cluster 4, so clusters 2 and 3 leave, at 102 and 103. The partly covered cluster 1 must stay
    // because its first 100 bytes are still needed.
    j.tree->ExcludeFromBmp(4096 + 100, 3 * 4096, v); // clusters 2 and 3
    EXPECT_EQ(j.Runs(), (std::vector<std::pair<uint64_t, uint64_t>>{{100, 2}, {300, 4}}));
    // The last two file clusters are mapped through the continuation record to 302 and 303.
    j.tree->ExcludeFromBmp(8 * 4096, 2 * 4096, v);  // reaches the end: 8 and 9
    EXPECT_EQ(j.Runs(), (std::vector<std::pair<uint64_t, uint64_t>>{{100, 2}, {300, 2}}));
    j.tree->ClearFilesFromBitmap(true);
    EXPECT_TRUE(j.Runs().empty());
    EXPECT_EQ(j.tree->GetBitmapMode(), 0u);
}

// Matching selects only the names that match (and their parents), never a
// matched directory's whole subtree.
TEST(FileTree, MatchPathSelectsWithParents) {
    TreeJob j;
    FileLink* tmp = j.Add(j.root, "tmp", 17, true);
    FileLink* log = j.Add(tmp, "a.log", 18, false);
    FileLink* logs = j.Add(tmp, "old.log", 19, true);
    FileLink* inner = j.Add(logs, "inner.txt", 20, false);
    FileLink* deep = j.Add(logs, "b.log", 21, false);
    ite::PathList list;
    list.Init(&j.mm, &j.sm, nullptr);
    // Option R takes the pattern below tmp as well, so b.log in old.log is found one level further
    // down.
    const char16_t path[] = u"/tmp/*.log\r:R";
    // The length 13 counts the characters up to the R, without the closing zero.
    ASSERT_EQ(list.AddPath(reinterpret_cast<const uint16_t*>(path), 13, false), api::OK);
    ASSERT_EQ(j.tree->MatchPath(list.First(), false, UFileTree::Action::SelectWithParents), api::OK);
    EXPECT_TRUE(log->name->flags & ite::NAME_MARKED);
    // This match is a directory. It is marked for its own name, which does not carry over to
    // inner.txt inside it.
    EXPECT_TRUE(logs->name->flags & ite::NAME_MARKED);
    EXPECT_TRUE(deep->name->flags & ite::NAME_MARKED);
    // Does not match the pattern itself; it is marked because the way from the root to a selected
    // name must be selected too.
    EXPECT_TRUE(tmp->name->flags & ite::NAME_MARKED);
    EXPECT_FALSE(inner->name->flags & ite::NAME_MARKED);
    EXPECT_TRUE(deep->name->flags & ite::NAME_PATTERN);
    EXPECT_EQ(j.tree->GetMarkedCounter(), 5u); // the three matches, tmp and the root
    // Returns the path and, with the given prefix, also logs it together with the object id 0x15,
    // which is 21.
    const uint16_t* p = j.tree->BuildLinkPath(deep, true, "Sel ");
    EXPECT_TRUE(std::u16string(reinterpret_cast<const char16_t*>(p)) == u"/tmp/old.log/b.log");
    EXPECT_TRUE(j.HasLine("Sel file 0x15 /tmp/old.log/b.log"));
}

// Special files, option B and data beyond the valid size leave the bitmap;
// stored flags keep the hibernation file or the data beyond the valid size.
TEST(FileTree, ExcludeSpecialFilesRules) {
    // The first row drops the three system files, b.dat with its no-data state, and the end of
    // v.dat. Each further row lifts one rule: the first flag brings back the hibernation file, the
    // second the full 10 clusters of v.dat. A compressed file also keeps all its clusters,
    // whatever the valid size says.
    struct Case { uint64_t flags; uint16_t vstate; std::vector<std::pair<uint64_t, uint64_t>> runs; } cases[] = {
        {0, 0, {{50, 4}, {90, 5}}},
        {ite::SCAN_KEEP_HIBERFIL, 0, {{30, 10}, {50, 4}, {90, 5}}},
        {ite::SCAN_KEEP_INVALID_DATA, 0, {{50, 10}, {90, 5}}},
        {0, ite::FST_COMPRESSED, {{50, 10}, {90, 5}}},
    };
    for (const Case& c : cases) {
        TreeJob j;
        // Written in mixed case, so the special names must be recognised without regard to case.
        j.Add(j.root, "PageFile.sys", 30, false, {{10, 10}});
        j.Add(j.root, "hiberfil.sys", 31, false, {{30, 10}});
        j.Add(j.root, "swapfile.sys", 32, false, {{40, 5}});
        FileLink* v = j.Add(j.root, "v.dat", 33, false, {{50, 10}}, 10 * 4096);
        FileLink* b = j.Add(j.root, "b.dat", 34, false, {{70, 10}});
        j.Add(j.root, "keep.dat", 35, false, {{90, 5}});
        ite::AttrRecord* vs = j.tree->AddAttr(ite::FATR_VALID_SIZE, 0);
        // 14336 bytes reach into the fourth cluster, which gives the {50, 4} in the table.
        const uint64_t vsize = 3 * 4096 + 2048;
        std::memcpy(vs->Payload(), &vsize, 8);
        j.tree->AppendAttr(v->info, vs);
        v->info->state |= c.vstate;
        b->info->state |= ite::FST_NODATA;
        j.tree->SetScanFlags(c.flags);
        ASSERT_EQ(j.tree->MarkAllFiles(true), api::OK);
        EXPECT_EQ(j.Runs(), c.runs) << std::hex << c.flags << " " << c.vstate;
    }
}

TEST(FileTree, LinksTailsAndCommonExtents) {
    TreeJob j;
    TreeJob other;
    FileLink* a = j.Add(j.root, "a", 30, false, {{100, 4}, {200, 2}}, 6 * 4096);
    FileLink* a2 = j.Add(j.root, "a2", 30, false);
    FileLink* b = j.Add(j.root, "b", 31, false, {{100, 4}, {300, 2}}, 6 * 4096);
    FileLink* peer = other.Add(other.root, "a", 70, false);
    // The link, not the object, carries the partner's id. The two names of object 30 can therefore
    // have different partners, and a itself has none.
    a2->comparedId = 70;
    peer->comparedId = 30;
    EXPECT_EQ(j.tree->FindPeerLink(other.tree, a2), peer);
    EXPECT_EQ(j.tree->FindPeerLink(other.tree, a), nullptr);
    // Started from a, the search goes through the names of the same object and finds the one that
    // has a partner.
    EXPECT_EQ(j.tree->FindComparedLink(a), a2);
    EXPECT_EQ(j.tree->FindComparedLink(b), nullptr);

    ite::FileInfoView va, vb;
    va.Load(a);
    vb.Load(b);
    // The runs at 100 agree in place and length and count with 4 clusters. The second runs, at 200
    // and 300, share nothing.
    EXPECT_EQ(j.tree->CommonExtentBytes(va, vb), 4u * 4096);

    // Bytes kept after the runs of a small file.
    ite::AttrRecord* r = j.tree->AddAttr(ite::FATR_DATA_EXT, 4 + 8 + 5);
    const uint32_t one = 1;
    const ite::RunEntry run{7, 1};
    std::memcpy(r->Payload(), &one, 4);
    std::memcpy(r->Payload() + 4, &run, 8);
    std::memcpy(r->Payload() + 12, "hello", 5);
    // The record already holds the text, but a tail is reported only when the scan flag says that
    // such bytes are kept.
    EXPECT_EQ(j.tree->GetRunTailData(a->info, r, 5), nullptr); // not kept by the scan
    j.tree->SetScanFlags(ite::SCAN_SMALL_DATA);
    ASSERT_NE(j.tree->GetRunTailData(a->info, r, 5), nullptr);
    EXPECT_EQ(std::memcmp(j.tree->GetRunTailData(a->info, r, 5), "hello", 5), 0);
    // 64 bytes are more than the record has behind its runs, so the call gives null instead of
    // pointing past its end.
    EXPECT_EQ(j.tree->GetRunTailData(a->info, r, 64), nullptr);
    a->info->attributes |= ite::FA_COMPRESSED;
    // For a compressed file the bytes are not handed out, even with the flag set and a length that
    // fits.
    EXPECT_EQ(j.tree->GetRunTailData(a->info, r, 5), nullptr);

    b->info->state |= ite::FST_SELECTED;
    j.tree->PrintMarkedFiles(nullptr);
    // The id 0x1f is 31 and the size 0x6000 is 6 clusters of 4096. File a is not selected and does
    // not appear.
    EXPECT_TRUE(j.HasLine("Marked file id=0x1f nfl=0x0 fl=0x100 size=0x6000 / b"));
}


TEST(FileInfoTable, FindInAscendingTableAcrossPages) {
    testsupport::JobBase job("ite");
    ite::FileInfoTable t;
    t.SetMemoryManager(&job.mm);
    EXPECT_EQ(t.Find(5), nullptr);
    const uint64_t n = 2 * ite::FILEINFOS_PER_PAGE + 7;
    // The ids rise by 3 from 10, so each lies at a known index and there are gaps between them.
    // Two full pages and 7 more entries make three pages.
    for (uint64_t i = 0; i < n; ++i) ASSERT_NE(t.Add(10 + 3 * i), nullptr);
    EXPECT_EQ(t.Count(), n);
    const uint64_t per = ite::FILEINFOS_PER_PAGE;
    // The first and last entries of the pages are where a wrong page or index calculation would
    // show.
    for (uint64_t i : std::vector<uint64_t>{0, 1, per - 1, per,
                                            2 * per, n - 1}) {
        ite::FileInfo* fi = t.Find(10 + 3 * i);
        ASSERT_NE(fi, nullptr) << i;
        EXPECT_EQ(fi, t.At(i));
        EXPECT_EQ(fi->nameCount, 1);
    }
    // Two ids below the first, one in a gap on the first page, one in a gap on the second, and one
    // just past the last. None of them may return a neighbour.
    for (uint64_t id : std::vector<uint64_t>{0, 9, 11, 10 + 3 * per + 1, 10 + 3 * n})
        EXPECT_EQ(t.Find(id), nullptr) << id;
    EXPECT_EQ(t.At(n), nullptr);
}

TEST(FileTree, CurrentPathInEveryEncoding) {
    TreeJob j;
    // Fetches the path anew on each call, so no check looks at a pointer from before a change.
    auto path = [&] { return std::u16string(reinterpret_cast<const char16_t*>(j.tree->GetCurPath())); };
    // The two escaped bytes are the UTF-8 form of U+00E4. The path is kept in UTF-16 whatever
    // encoding it came in.
    ASSERT_EQ(j.tree->SetCurPath(api::ENC_UTF8, "/docs/\xc3\xa4"), api::OK);
    EXPECT_TRUE(path() == u"/docs/\u00e4");
    ASSERT_EQ(j.tree->SetCurPath(api::ENC_UTF16, u"/x/y"), api::OK);
    EXPECT_TRUE(path() == u"/x/y");
    ASSERT_EQ(j.tree->SetCurPath(api::ENC_UTF16_ALT, u"/alt"), api::OK);
    EXPECT_TRUE(path() == u"/alt");
    j.tree->PopCurPath();
    // The result is the root and not /x/y, so setting a path replaces the earlier one and does not
    // stack it.
    EXPECT_TRUE(path() == u"/");
    const std::string huge(0x9000, 'a');
    // 0x9000 is 36864 characters, more than a path may have. The refusal leaves the current path
    // as it was.
    EXPECT_NE(j.tree->SetCurPath(api::ENC_UTF8, huge.c_str()), api::OK);
    EXPECT_TRUE(path() == u"/");
    const std::u16string huge16(0x8000, u'a');
    EXPECT_NE(j.tree->SetCurPath(api::ENC_UTF16, huge16.c_str()), api::OK);
    EXPECT_EQ(j.tree->SetCurPath(api::ENC_UTF8, nullptr), api::ERR_INVALIDARG);
}

TEST(FileTree, DumpsOfObjects) {
    TreeJob j;
    FileLink* dir = j.Add(j.root, "dir", 40, true);
    // A run of 2 clusters and a hole of 1 make the 3 clusters of the size, which the dump shows as
    // 0x3000.
    FileLink* f = j.Add(dir, "f", 41, false, {{5, 2}, {ite::SPARSE_RUN, 1}}, 3 * 4096);
    f->info->attributes |= ite::FA_COMPRESSED;
    ite::AttrRecord* ugm = j.tree->AddAttr(ite::FATR_UGM, 0);
    ugm->Payload()[0] = 0xAB;
    j.tree->AppendAttr(f->info, ugm);
    j.tree->PrintFileInfo(f);
    EXPECT_TRUE(j.HasLine("file 0x29 /dir/f"));
    EXPECT_TRUE(j.HasLine("FileInfo id=0x29 attr=0x800 hl=1 f=0 crt=64 mt=c8 size=0x3000 +Cmp  "));
    // The count word and two runs are 20 bytes of payload, and the record is 48 bytes long
    // including its header and rounding.
    EXPECT_TRUE(j.HasLine("Attr 0x7247 FATR_DATA_EXT 48"));
    // The second run is the hole, shown with its marker as cluster. It starts at file offset
    // 0x2000, behind the 2 clusters of the first run.
    EXPECT_TRUE(j.HasLine("  1 cls=0xffffffff l=0x1 foff=0x2000"));
    EXPECT_TRUE(j.HasLine("Attr 0x724e FATR_UGM 32"));
    EXPECT_TRUE(j.HasLine("0000: ab 00"));
    j.tree->PrintFInfo();
    EXPECT_TRUE(j.HasLine("PrintFInfo"));
    EXPECT_TRUE(j.HasLine("id=0x28 cid=0x0 a=0x10 hl=1 f=0 crt=64 mt=c8 cht=12c fs=0"));
    EXPECT_TRUE(j.HasLine("link me dir"));
    EXPECT_TRUE(j.HasLine("Attr 0x7247 48"));
    EXPECT_TRUE(j.HasLine("~PrintFInfo"));
}

TEST(FileTree, MarkEntriesAndMarksList) {
    TreeJob j;
    FileLink* a = j.Add(j.root, "a", 50, true);
    FileLink* b = j.Add(a, "b.dat", 51, false);
    FileLink* c = j.Add(j.root, "c.dat", 52, false);
    FileLink* gone = j.Add(j.root, "gone", 53, false);
    // Excluded by hand, so the steps below must pass this name over.
    gone->name->flags |= ite::NAME_EXCLUDED;
    // Mode 1 marks. With the last argument false it stays with the entries directly in the root,
    // so b.dat inside a is not reached.
    ASSERT_EQ(j.tree->MarkEntries(nullptr, 1, false), api::OK);
    EXPECT_TRUE(a->name->flags & ite::NAME_MARKED);
    EXPECT_FALSE(b->name->flags & ite::NAME_MARKED);
    EXPECT_FALSE(gone->name->flags & ite::NAME_MARKED);
    // Mode 5 flips each mark and here goes through the whole tree: a and c.dat lose theirs and
    // b.dat gains one.
    ASSERT_EQ(j.tree->MarkEntries(nullptr, 5, true), api::OK); // flip
    EXPECT_FALSE(a->name->flags & ite::NAME_MARKED);
    EXPECT_TRUE(b->name->flags & ite::NAME_MARKED);
    // Mode 3 carries the marks over from the names to the state of the objects. Mode 4 below works
    // on that state, so the order of the two calls matters.
    ASSERT_EQ(j.tree->MarkEntries(nullptr, 3, true), api::OK);
    EXPECT_TRUE(b->info->state & ite::FST_SELECTED);
    EXPECT_FALSE(c->info->state & ite::FST_SELECTED);
    ASSERT_EQ(j.tree->MarkEntries(nullptr, 4, true), api::OK); // exclude the unselected
    // The directory is not selected itself and is excluded, while the selected file in it keeps
    // its name.
    EXPECT_TRUE(a->name->flags & ite::NAME_EXCLUDED);
    EXPECT_EQ(c->info->nameCount, 0);
    EXPECT_FALSE(b->name->flags & ite::NAME_EXCLUDED);
    EXPECT_EQ(j.tree->MarkEntries(nullptr, 7, true), api::ERR_INVALIDARG);

    TreeJob k;
    FileLink* x = k.Add(k.root, "x", 60, true);
    FileLink* y = k.Add(x, "y.dat", 61, false);
    FileLink* z = k.Add(k.root, "z.txt", 62, false);
    uint64_t flags = 0;
    ASSERT_EQ(k.tree->ApplyMarksList(api::ENC_UTF8, "", &flags), api::OK);
    EXPECT_EQ(flags, 0u);
    // The pattern finds y.dat one directory down and without regard to case. The second path names
    // nothing in the tree; that is no error, and it still counts as an entry of the list.
    ASSERT_EQ(k.tree->ApplyMarksList(api::ENC_UTF8, "*.DAT\0/nothing\0", &flags), api::OK);
    EXPECT_EQ(flags, ite::SCAN_HASH_MARKS);
    EXPECT_TRUE(y->info->state & ite::FST_HASH_MARKED);
    EXPECT_FALSE(z->info->state & ite::FST_HASH_MARKED);
    EXPECT_EQ(k.tree->MarksList().Count(), 2u);
}

// A chain 10,000 directories deep is walked without native recursion.
TEST(FileTree, MarkEntriesDeepChain) {
    TreeJob j;
    FileLink* at = j.root;
    // Each directory becomes the parent of the next, so the last link is 10000 levels below the
    // root. One stack frame per level could exhaust the stack.
    for (uint64_t i = 0; i < 10000; ++i) at = j.Add(at, "d", 100 + i, true);
    ASSERT_EQ(j.tree->MarkEntries(nullptr, 1, true), api::OK);
    EXPECT_TRUE(at->name->flags & ite::NAME_MARKED);
    ASSERT_EQ(j.tree->MarkEntries(nullptr, 2, true), api::OK);
    // The number of directories made in the loop; the root is not among them.
    EXPECT_EQ(j.tree->GetMarkedCounter(), 10000u);
}


// Fingerprints against a previous tree: unchanged blocks leave the bitmap,
// files whose counterpart has fingerprints are hash-marked or take them over.
TEST(FileTree, IncrementalFingerprints) {
    // Gives a file one fingerprint for each value: a count word, then entries of 32 bytes. An
    // entry starts with the block number in 6 bytes and has 24 bytes of hash from byte 8 on, here
    // filled with the value so that equal values mean equal blocks.
    auto prints = [](TreeJob& j, FileLink* l, std::vector<uint8_t> values) {
        ite::AttrRecord* r = j.tree->AddAttr(ite::FATR_BLOCKID, 4 + 32 * values.size());
        const uint32_t n = uint32_t(values.size());
        std::memcpy(r->Payload(), &n, 4);
        for (uint32_t i = 0; i < n; ++i) {
            uint8_t* e = r->Payload() + 4 + 32 * i;
            const uint64_t block = i;
            // Takes the low 6 bytes of the number, which relies on little-endian order.
            std::memcpy(e, &block, 6);
            std::memset(e + 8, values[i], 24);
        }
        j.tree->AppendAttr(l->info, r);
    };
    TreeJob prev, cur;
    FileLink* p70 = prev.Add(prev.root, "same", 70, false, {{10, 4}}, 4 * 4096);
    FileLink* p71 = prev.Add(prev.root, "cold", 71, false, {{40, 1}}, 4096);
    FileLink* p72 = prev.Add(prev.root, "moved", 72, false, {{30, 2}}, 2 * 4096);
    prints(prev, p70, {1, 2, 3, 4});
    prints(prev, p71, {9});
    prints(prev, p72, {5, 6});
    FileLink* c70 = cur.Add(cur.root, "same", 70, false, {{10, 4}}, 4 * 4096);
    FileLink* c71 = cur.Add(cur.root, "cold", 71, false, {{40, 1}}, 4096);
    // Same id and same fingerprints as before, but at cluster 20 instead of 30.
    FileLink* c72 = cur.Add(cur.root, "moved", 72, false, {{20, 2}}, 2 * 4096);
    // Block 2 has another value than before, 7 instead of 3. The other three are unchanged.
    prints(cur, c70, {1, 2, 7, 4});
    prints(cur, c72, {5, 6});
    EXPECT_EQ(cur.tree->MarkHashFromTree(prev.tree), 2u);
    // The counterpart in the previous tree has fingerprints and this file has none, so it is
    // marked to get them. File 70 already has its own and is left alone.
    EXPECT_TRUE(c71->info->state & ite::FST_HASH_MARKED);
    EXPECT_FALSE(c70->info->state & ite::FST_HASH_MARKED);
    EXPECT_TRUE(cur.HasLine("mark hash 0x47"));

    ASSERT_EQ(cur.tree->MarkAllFiles(true), api::OK);
    // The block size is needed to turn block numbers into clusters, so 0 is refused.
    EXPECT_EQ(cur.tree->ExcludeUnchangedBlocks(prev.tree, 0), api::ERR_INVALIDARG);
    ASSERT_EQ(cur.tree->ExcludeUnchangedBlocks(prev.tree, 4096), api::OK);
    // With blocks of one cluster, blocks 0, 1 and 3 of file 70 are unchanged and clusters 10, 11
    // and 13 leave, so 12 stays. The moved file keeps both clusters although its hashes agree, and
    // file 71 stays because it has nothing to compare.
    const std::vector<std::pair<uint64_t, uint64_t>> want = {{12, 1}, {20, 2}, {40, 1}};
    EXPECT_EQ(cur.Runs(), want);
    EXPECT_TRUE(cur.HasLine(">>File moved id=0x48"));
    EXPECT_TRUE(cur.HasLine(">>Cmp hash id=0x46 size 0x4000 "));
    EXPECT_EQ(cur.tree->GetBitmapMode(), 3u);

    // Comes after the exclusion. Done earlier, file 71 would have had fingerprints equal to the
    // old ones when its block was compared.
    ASSERT_EQ(cur.tree->TakeOverFingerprints(prev.tree), api::OK);
    EXPECT_TRUE(c71->info->state & ite::FST_PRINTS_TAKEN);
    ite::FileInfoView v;
    // Loaded after the takeover so that the view sees the new record.
    v.Load(c71);
    ASSERT_NE(v.blockId, nullptr);
    // Byte 12 is the first hash byte of the first entry: 4 for the count word and 8 for the start
    // of the entry. The 9 is the value given to file 71 in the previous tree.
    EXPECT_EQ(v.blockId->Payload()[12], 9);
    EXPECT_FALSE(c70->info->state & ite::FST_PRINTS_TAKEN);
}

} // namespace
