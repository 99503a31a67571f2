// The volume scan against a small fake volume: the flat scan's answers, the
// directory walk, bad clusters, placeholders and the failure rules.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>
#include "core/timemgr.h"
#include "fslib/emptymessage.h"
#include "fslib/volume.h"
#include "ite/filetree.h"
#include "ite/scanrecords.h"
#include "asksink.h"
#include "job.h"
#include "treefs.h"

namespace {

using ite::FileLink;
using ite::UFileTree;

// Test environment for a scan: puts a message sink and a clock into the registry that the base
// class supplies. Both are members, so they exist before the constructor body registers them and
// must not be moved out of this object.
struct ScanJob : testsupport::JobBase {
    // Null selects the silent member sink. A caller's own sink is stored by pointer only, so it
    // has to outlive this object.
    explicit ScanJob(api::IMessage* msg = nullptr) : JobBase("ite") {
        (void)reg->SetInterface(api::IID_MESSAGE, msg ? msg : static_cast<api::IMessage*>(&sink));
        (void)reg->SetInterface(api::IID_TIME, static_cast<api::ITime*>(&clock));
    }
    VORN::CEmptyMessage sink;
    core::TimeManager clock;
};

// One name record of a flat-scan answer before it is packed. The id belongs to the object and the
// name to this record, so two entries with the same id describe two names of one object.
struct Rec {
    uint64_t id, parent;
    uint32_t attributes;
    uint64_t size;
    std::string name;
};
constexpr uint32_t DIR = 0x10, LINK = 0x400;

// Packs records into the byte form the flat scan reads. The 12-byte header holds the next cursor
// at 0, a word at 8 and the record count at 10. Every record is 64 fixed bytes plus the name
// without a terminator, so "a.txt" takes 69 bytes. Records follow each other unpadded, which is
// why the fields are copied with memcpy.
std::vector<uint8_t> Answer(uint64_t next, const std::vector<Rec>& recs, uint16_t word = 0) {
    std::vector<uint8_t> a(12);
    // The count field is 16 bits wide, so one answer can describe at most 65535 records; longer
    // lists have to be split by the caller.
    const uint16_t count = uint16_t(recs.size());
    std::memcpy(a.data(), &next, 8);
    std::memcpy(a.data() + 8, &word, 2);
    std::memcpy(a.data() + 10, &count, 2);
    for (const Rec& r : recs) {
        std::vector<uint8_t> b(64 + r.name.size());
        const uint16_t len = uint16_t(b.size()), nl = uint16_t(r.name.size());
        // Four distinct values, so that a swapped field shows up: the second one, 0x200, is what a
        // test later expects as writeTime.
        const uint64_t times[4] = {0x100, 0x200, 0x300, 0x400};
        std::memcpy(b.data(), &len, 2);
        std::memcpy(b.data() + 2, &nl, 2);
        std::memcpy(b.data() + 4, &r.id, 8);
        std::memcpy(b.data() + 12, &r.parent, 8);
        std::memcpy(b.data() + 20, &r.attributes, 4);
        std::memcpy(b.data() + 24, &r.size, 8);
        std::memcpy(b.data() + 32, times, 32);
        std::memcpy(b.data() + 64, r.name.data(), r.name.size());
        a.insert(a.end(), b.begin(), b.end());
    }
    return a;
}

// A tree over the fake volume of the given type with root id 2.
struct Scan {
    // The files member is declared before dev, so the device gets a pointer to a tree that is
    // already constructed. Setting lastId to 0x100 makes the ids predictable: the first path added
    // gets 0x101, which a log line in FailureRules relies on.
    explicit Scan(uint64_t type, api::IMessage* msg = nullptr) : installed(type), job(msg), dev("TREEFS", &files) {
        files.root.id = 2;
        files.lastId = 0x100;
        tree = ite::CreateUFileTree(&job.mm, job.reg);
        EXPECT_EQ(tree->Init(&dev, nullptr, false), api::OK);
    }
    // The destructor body runs before the members go away, so the tree is released while its
    // device, registry and memory manager still exist.
    ~Scan() { tree->Release(); }
    itetest::TreeFsInstalled installed;
    ScanJob job;
    memfs::MemTree files;
    itetest::TreeDevice dev;
    UFileTree* tree = nullptr;
};

// Looks a name up by the id of its parent directory, not by path. The result is null when the tree
// has no such name, so a test has to check it before following a chain of lookups.
FileLink* Find(UFileTree* t, uint64_t parent, const char* name) {
    return t->FindLink(parent, api::ENC_UTF8, name, true, true, true);
}

TEST(ScanFlat, NamesLinkedToTheirParents) {
    Scan s(VORN::FS_TYPE_APFS);
    // Cursor 7 leads to the second answer and all ones ends the scan. Object 0x11 gets one name
    // from each answer, under different parents, so linking has to work across answers. Id 1 and
    // the id with bit 56 set are there to be left out.
    itetest::g_treeFsInodeAnswers = {
        Answer(7, {{1, 0, DIR, 0, "private"}, {0x10, 2, DIR, 0, "docs"}, {0x11, 0x10, 0, 5, "a.txt"},
                   {0x12, 2, 0, 9, "b"}}),
        Answer(~0ull, {{0x11, 2, LINK, 5, "a-link"}, {(1ull << 56) | 5, 2, DIR, 0, "reserved"},
                       {0x13, 0x10, DIR, 0, "sub"}, {0x14, 0x13, 0, 1, "deep.tmp"}}),
    };
    // The written \0 and the literal's own terminator give two zero bytes in a row, which end the
    // list after its single entry.
    ASSERT_EQ(s.tree->ScanFS(ite::SCAN_EXCLUDE, api::ENC_UTF8, "/docs/sub\0", nullptr), api::OK);
    EXPECT_EQ(s.tree->GetState(), ite::TREE_SCANNED);
    // Id 0 is accepted as another way to ask for the root, whose real id is 2.
    EXPECT_EQ(s.tree->GetFileInfo(0)->id, 2u);
    EXPECT_EQ(s.tree->GetFileInfo(1), nullptr);
    EXPECT_EQ(s.tree->GetFileInfo((1ull << 56) | 5), nullptr);
    FileLink* docs = Find(s.tree, 2, "docs");
    FileLink* a = Find(s.tree, 0x10, "a.txt");
    FileLink* alink = Find(s.tree, 2, "a-link");
    FileLink* sub = Find(s.tree, 0x10, "sub");
    ASSERT_TRUE(docs && a && alink && sub);
    // Both names point to the same info record, so size and times exist once per object while
    // nameCount counts the names.
    EXPECT_EQ(a->info, alink->info);
    EXPECT_EQ(a->info->nameCount, 2);
    EXPECT_EQ(a->info->size, 5u);
    EXPECT_EQ(a->info->writeTime, 0x200u);
    EXPECT_EQ(a->info->attributes, 0u); // the first name's word, not the link record's
    // Parent pointers: null below the root, else the parent's name.
    EXPECT_EQ(docs->name->parent, 0u);
    // The parent field is an integer holding the address of the parent's name record, hence the
    // cast.
    EXPECT_EQ(a->name->parent, reinterpret_cast<uint64_t>(docs->name));
    // The directory's list ties its own name to the first and last child. The children stand in
    // the order their records arrived: a.txt from the first answer, sub from the second.
    auto* dl = reinterpret_cast<ite::DirList*>(docs->info->DirList()->Payload());
    EXPECT_EQ(dl->own, docs->name);
    EXPECT_EQ(dl->firstChild, a->name);
    EXPECT_EQ(dl->lastChild, sub->name);
    // The exclude list took the subtree.
    EXPECT_TRUE(sub->name->flags & ite::NAME_EXCLUDED);
    // Excluding a name takes it off the object's count. This file had one name, so it drops to 0.
    // The counter of 2 below is made up of sub and deep.tmp.
    EXPECT_EQ(Find(s.tree, 0x13, "deep.tmp")->info->nameCount, 0);
    EXPECT_EQ(s.tree->GetExcludeCounter(), 2u);
    uint64_t w[12];
    ASSERT_EQ(s.tree->GetStat(w), api::OK);
    // Directories are in the low 32 bits and files in the high ones. The excluded sub and deep.tmp
    // are missing from both, and a.txt counts once despite its two names.
    EXPECT_EQ(w[4], 2u | (2ull << 32)); // root and docs; a.txt and b
    EXPECT_TRUE(s.job.HasLine("ScanUnixNames"));
    EXPECT_TRUE(s.job.HasLine("FixSubdirLinks"));
    EXPECT_TRUE(s.job.HasLine("ScanFS Time: t_scan="));
}

// Answers the scan refuses: each ends it with its status and the tree stays releasable.
TEST(ScanFlat, RefusedAnswers) {
    // A null line means that no log text is checked. The last case differs from the rest: the same
    // name repeated for the same id is accepted and the scan succeeds.
    struct Case {
        const char* what;
        std::vector<std::vector<uint8_t>> answers;
        api::status_t status;
        const char* line;
    };
    // The whole answer is 12 + 65 = 77 bytes. Cutting one byte leaves a record that still claims
    // 65 bytes with only 64 present.
    std::vector<uint8_t> truncated = Answer(~0ull, {{0x20, 2, 0, 0, "x"}});
    truncated.resize(truncated.size() - 1);
    std::vector<uint8_t> shortRecord = Answer(~0ull, {{0x20, 2, 0, 0, "x"}});
    // Byte 12 is the low byte of the first record's length. Changing it from 65 to 40 puts the
    // length below the 64 fixed bytes.
    shortRecord[12] = 40;
    // The cursor cases log the position the scan already held, not the one just returned: after 9,
    // an answer with cursor 3 is reported as stuck at 0x9.
    const std::vector<Case> cases = {
        {"lost parent", {Answer(~0ull, {{0x20, 0x999, 0, 0, "x"}})}, api::ERR_INCONSISTENT,
         "Lost meta parent pid=0x999 for id=0x20"},
        {"parent not a directory", {Answer(~0ull, {{0x20, 2, 0, 0, "f"}, {0x21, 0x20, 0, 0, "g"}})},
         api::ERR_INCONSISTENT, "is not a directory"},
        {"answer shorter than its header", {std::vector<uint8_t>(8)}, api::ERR_INVALIDARG, nullptr},
        {"record past the answer", {truncated}, api::ERR_INVALIDARG, nullptr},
        {"record shorter than its fields", {shortRecord}, api::ERR_INVALIDARG, nullptr},
        {"cursor that does not move", {Answer(0, {})}, api::ERR_INVALIDARG, "flat scan stuck at 0x0"},
        {"cursor that goes back", {Answer(9, {{0x20, 2, 0, 0, "x"}}), Answer(3, {{0x21, 2, 0, 0, "y"}})},
         api::ERR_INVALIDARG, "flat scan stuck at 0x9"},
        {"duplicate name of one id", {Answer(~0ull, {{0x20, 2, 0, 0, "x"}, {0x20, 2, 0, 0, "x"}})}, api::OK,
         nullptr},
    };
    for (const Case& c : cases) {
        Scan s(VORN::FS_TYPE_APFS);
        itetest::g_treeFsInodeAnswers = c.answers;
        EXPECT_EQ(s.tree->ScanFS(ite::SCAN_EXCLUDE, api::ENC_UTF8, nullptr, nullptr), c.status) << c.what;
        if (c.line) {
            EXPECT_TRUE(s.job.HasLine(c.line)) << c.what;
        }
    }
}

TEST(ScanFlat, DirectoryCycleAndDepth) {
    {
        Scan s(VORN::FS_TYPE_APFS);
        // Object 0x20 is the parent of 0x21 and, through its second name, also its child; 0x22 is
        // its own parent. The scan has to end with success all the same, and "f" must still hang
        // under "b".
        itetest::g_treeFsInodeAnswers = {Answer(
            ~0ull, {{0x20, 2, DIR, 0, "a"}, {0x21, 0x20, DIR, 0, "b"}, {0x20, 0x21, DIR, 0, "loop"},
                    {0x22, 0x22, DIR, 0, "self"}, {0x23, 0x21, 0, 0, "f"}})};
        // The pattern matches none of these names, so nothing is excluded from the looped tree.
        ASSERT_EQ(s.tree->ScanFS(ite::SCAN_EXCLUDE, api::ENC_UTF8, "*.x\0", nullptr), api::OK);
        EXPECT_TRUE(s.job.HasLine("Subdir hard link id=0x20 loop"));
        FileLink* f = Find(s.tree, 0x21, "f");
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->name->parent, reinterpret_cast<uint64_t>(Find(s.tree, 0x20, "b")->name));
    }
    {
        // 10,000 directories, one in the other, over several answers.
        Scan s(VORN::FS_TYPE_APFS);
        std::vector<Rec> recs;
        // Each directory has the previous id as its parent, except the first, which hangs under
        // the root. The last id is 0x280F, so 0x5000 for the leaf cannot collide.
        for (uint64_t i = 0; i < 10000; ++i) recs.push_back({0x100 + i, i ? 0x100 + i - 1 : 2, DIR, 0, "d"});
        recs.push_back({0x5000, 0x100 + 9999, 0, 3, "leaf.tmp"});
        // Batches of 900 records turn 10,001 records into 12 answers, the last with 101. A batch
        // of 65-byte records takes 58,512 bytes, below the 0x10001 bytes that AnswerLengths
        // expects to be refused. The end index serves as a cursor because it grows with every
        // batch.
        for (size_t at = 0; at < recs.size(); at += 900) {
            const size_t end = std::min(recs.size(), at + 900);
            itetest::g_treeFsInodeAnswers.push_back(
                Answer(end == recs.size() ? ~0ull : end, std::vector<Rec>(recs.begin() + at, recs.begin() + end)));
        }
        // The pattern is in upper case and the name in lower case, so this also checks that
        // matching ignores case.
        ASSERT_EQ(s.tree->ScanFS(ite::SCAN_EXCLUDE, api::ENC_UTF8, "*.TMP\0", nullptr), api::OK);
        FileLink* leaf = Find(s.tree, 0x100 + 9999, "leaf.tmp");
        ASSERT_NE(leaf, nullptr);
        EXPECT_EQ(leaf->info->nameCount, 0);
        EXPECT_EQ(s.tree->GetExcludeCounter(), 1u);
    }
}

// No name-reading flag: the root and the three placeholders; bad clusters
// are kept in records of at most 128 runs and handed to the device.
TEST(ScanFS, PlaceholdersAndBadClusters) {
    struct Case {
        uint32_t runs;
        std::vector<uint32_t> perRecord;
    };
    // The expected lists are the run counts cut at 128: 300 is 2 * 128 + 44 and 1100 is 8 * 128 +
    // 76.
    for (const Case& c : {Case{300, {128, 128, 44}}, Case{1100, {128, 128, 128, 128, 128, 128, 128, 128, 76}}}) {
        Scan s(VORN::FS_TYPE_EXT);
        for (uint32_t i = 0; i < c.runs; ++i) {
            // Starts are 3 clusters apart and lengths are 1 or 2, so there is a gap after every
            // run: 10 for 1, 13 for 2, 16 for 1. No two runs touch, which keeps the run count
            // equal to c.runs.
            itetest::g_treeFsBadRuns.push_back(10 + 3 * i);
            itetest::g_treeFsBadRuns.push_back(1 + i % 2);
        }
        ASSERT_EQ(s.tree->ScanFS(0, api::ENC_UTF8, nullptr, nullptr), api::OK);
        EXPECT_EQ(s.tree->GetState(), ite::TREE_SCANNED);
        for (const char* name : {"PAGEFILE.SYS", "HIBERFIL.SYS", "SWAPFILE.SYS"}) {
            FileLink* l = Find(s.tree, 2, name);
            ASSERT_NE(l, nullptr) << name;
            // A placeholder is a name without an object behind it, so code that follows info from
            // a name has to allow for null.
            EXPECT_EQ(l->info, nullptr);
        }
        EXPECT_EQ(s.tree->GetFileInfo(0)->id, 2u);
        // The runs hang under FATR_VOLINFO.
        ite::AttrRecord* volinfo = nullptr;
        for (ite::AttrRecord* r = s.tree->GetFileInfo(0)->attrs; r; r = r->next)
            if (r->tag == ite::FATR_VOLINFO) volinfo = r;
        ASSERT_NE(volinfo, nullptr);
        ite::AttrRecord* bad = nullptr;
        // Eight bytes into the payload lies a pointer to the first record of the run chain.
        // Copying it out avoids depending on the payload's alignment.
        std::memcpy(&bad, volinfo->Payload() + 8, sizeof bad);
        std::vector<uint32_t> got;
        for (ite::AttrRecord* r = bad; r; r = r->next) {
            // While got is empty this is the head of the chain, which carries a different tag from
            // the records that continue it. Word 0 of a run list is its number of runs.
            EXPECT_EQ(r->tag, got.empty() ? ite::FATR_DATA_EXT : ite::FATR_EXT_NEXT);
            got.push_back(uint32_t{ite::RunListOf(r)[0]}); // a value: the run word may be unaligned
        }
        EXPECT_EQ(got, c.perRecord) << c.runs;
        ASSERT_EQ(s.dev.badSectors.size(), c.runs);
        // The device is given sectors, not clusters: 8 per cluster, shifted by 16. The second run,
        // cluster 13 for 2, becomes sector 120 for 16.
        EXPECT_EQ(s.dev.badSectors[1], (std::pair<uint32_t, uint32_t>{13 * 8 + 16, 2 * 8}));
        EXPECT_TRUE(s.job.HasLine("BadBlocks chains " + std::to_string(c.runs)));
    }
}

// Calls the answer parser directly, without a tree. The size is passed apart from the bytes, so a
// case can claim less than the buffer holds, such as 11 bytes, one short of the header.
TEST(ScanRecords, AnswerLengths) {
    std::vector<uint8_t> ok = Answer(~0ull, {{0x20, 2, 0, 0, "name"}});
    struct Case {
        std::vector<uint8_t> bytes;
        uint64_t size;
        api::status_t status;
        int records;
    };
    std::vector<uint8_t> nameOver = ok;
    const uint16_t big = 200;
    // Offset 14 is the name length of the first record. It now claims 200 bytes inside a record of
    // 68.
    std::memcpy(nameOver.data() + 14, &big, 2);
    std::vector<uint8_t> trailing = ok;
    trailing.push_back(0xEE);
    std::vector<uint8_t> ended = ok;
    // Bytes behind the counted records do no harm, whether a single stray byte or, as here, a zero
    // length followed by others. Both cases still yield one record.
    ended.insert(ended.end(), {0, 0, 1, 2, 3});
    std::vector<uint8_t> huge(0x10001);
    const std::vector<Case> cases = {
        {ok, ok.size(), api::OK, 1},          {ok, 11, api::ERR_INVALIDARG, 0},
        {huge, huge.size(), api::ERR_INVALIDARG, 0}, {nameOver, nameOver.size(), api::ERR_INVALIDARG, 0},
        {trailing, trailing.size(), api::OK, 1},      {ended, ended.size(), api::OK, 1},
    };
    for (const Case& c : cases) {
        int n = 0;
        auto count = [](void* ctx, const ite::InodeRecord& r) -> api::status_t {
            // Counts before checking the name, so n is the number of calls. The zero expected for
            // refused answers shows that a bad record is rejected before it reaches the callback.
            ++*static_cast<int*>(ctx);
            return r.nameLength == 4 && std::memcmp(r.name, "name", 4) == 0 ? api::OK : api::ERR_INCONSISTENT;
        };
        EXPECT_EQ(ite::ReadInodeAnswer(c.bytes.data(), c.size, nullptr, count, &n), c.status);
        EXPECT_EQ(n, c.records);
    }
}

// The walk: names read by enumeration, objects collected as the walk meets
// them, synthetic ids, objects without an id skipped.
TEST(ScanWalk, EnumeratesEveryDirectory) {
    Scan s(VORN::FS_TYPE_EXT);
    s.files.AddPath("docs/a.txt", true);
    s.files.AddPath("docs/x.tmp", true);
    s.files.AddPath("docs/inner/b.tmp", true);
    s.files.AddPath("docs/inner/c", true);
    // AddPath returns the new node, so its id can be overwritten. Zero makes the walk skip the
    // object, while 0xFFFFFFFF makes it assign one of its own. Two such files are needed to show
    // that the assigned ids differ.
    s.files.AddPath("noid", true)->id = 0;
    s.files.AddPath("syn1", true)->id = 0xFFFFFFFF;
    s.files.AddPath("syn2", true)->id = 0xFFFFFFFF;
    ASSERT_EQ(s.tree->ScanFS(ite::SCAN_INFO_DURING | ite::SCAN_INFO | ite::SCAN_EXCLUDE, api::ENC_UTF8, "*.TMP\0",
                             nullptr),
              api::OK);
    EXPECT_EQ(s.tree->GetState(), ite::TREE_SCANNED);
    FileLink* docs = Find(s.tree, 2, "docs");
    ASSERT_NE(docs, nullptr);
    FileLink* inner = Find(s.tree, docs->info->id, "inner");
    ASSERT_NE(inner, nullptr);
    FileLink* c = Find(s.tree, inner->info->id, "c");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->name->parent, reinterpret_cast<uint64_t>(inner->name));
    EXPECT_EQ(inner->name->parent, reinterpret_cast<uint64_t>(docs->name));
    EXPECT_TRUE(Find(s.tree, docs->info->id, "x.tmp")->name->flags & ite::NAME_EXCLUDED);
    EXPECT_TRUE(Find(s.tree, inner->info->id, "b.tmp")->name->flags & ite::NAME_EXCLUDED);
    EXPECT_EQ(Find(s.tree, 2, "noid"), nullptr);
    EXPECT_TRUE(s.job.HasLine("Skip by 0 ID: noid."));
    FileLink* syn1 = Find(s.tree, 2, "syn1");
    FileLink* syn2 = Find(s.tree, 2, "syn2");
    ASSERT_TRUE(syn1 && syn2);
    // Assigned ids count up from 0xFF000000 in the order the walk meets the objects, and the state
    // bit tells them apart from ids of the volume.
    EXPECT_EQ(syn1->info->id, 0xFF000000u);
    EXPECT_EQ(syn2->info->id, 0xFF000001u);
    EXPECT_TRUE(syn1->info->state & ite::FST_SYNTHETIC);
    // The test never passed this flag; the scan adds it to its flags itself. The running flag, by
    // contrast, has to be gone once the scan returns.
    EXPECT_NE(s.tree->GetScanFlags() & ite::SCAN_OPEN_EACH, 0u);
    EXPECT_EQ(s.tree->GetScanFlags() & ite::SCAN_RUNNING, 0u);
}

TEST(ScanWalk, DeepTreeAndBreak) {
    {
        Scan s(VORN::FS_TYPE_EXT);
        std::string path = "d";
        for (int i = 1; i < 10000; ++i) path += "/d";
        s.files.AddPath(path + "/leaf", true);
        // An entry without a leading slash is matched against names at any depth, here below
        // 10,000 nested directories.
        ASSERT_EQ(s.tree->ScanFS(ite::SCAN_EXCLUDE, api::ENC_UTF8, "leaf\0", nullptr), api::OK);
        EXPECT_EQ(s.tree->GetExcludeCounter(), 1u);
    }
    {
        // Declared before the Scan so that it is destroyed after it; the registry keeps a pointer
        // to this sink.
        itetest::AskSink ask;
        ask.requested = true;
        ask.answer = 6;
        Scan s(VORN::FS_TYPE_EXT, &ask);
        s.files.AddPath("a/b", true);
        EXPECT_EQ(s.tree->ScanFS(ite::SCAN_EXCLUDE, api::ENC_UTF8, nullptr, nullptr), api::ERR_USERBREAK);
        // One question is enough: after this answer the scan stops with the break status and does
        // not ask again.
        EXPECT_EQ(ask.asked.size(), 1u);
    }
}


// "Scan excludes only": the root and the listed paths are read; a list with
// a name pattern needs the whole tree. With the keep flag the list names
// what stays.
TEST(ScanWalk, ExcludesOnly) {
    auto build = [](memfs::MemTree& f) {
        f.AddPath("docs/other.txt", true);
        f.AddPath("docs/otherdir/x.txt", true);
        f.AddPath("docs/sub/inner/y.txt", true);
        f.AddPath("top.tmp", true);
        f.AddPath("z/deep.tmp", true);
    };
    {
        Scan s(VORN::FS_TYPE_EXT);
        build(s.files);
        ASSERT_EQ(s.tree->ScanFS(ite::SCAN_EXCLUDES_ONLY | ite::SCAN_EXCLUDE, api::ENC_UTF8, "/docs/sub\0", nullptr),
                  api::OK);
        // The partial scan ends in a state of its own, so callers can tell that directories may be
        // unread.
        EXPECT_EQ(s.tree->GetState(), ite::TREE_SCANNED_FLAT);
        EXPECT_TRUE(s.job.HasLine("Scan excludes only"));
        FileLink* docs = Find(s.tree, 2, "docs");
        ASSERT_NE(docs, nullptr);
        FileLink* otherdir = Find(s.tree, docs->info->id, "otherdir");
        ASSERT_NE(otherdir, nullptr);
        EXPECT_EQ(otherdir->info->DirList(), nullptr); // not read
        FileLink* sub = Find(s.tree, docs->info->id, "sub");
        ASSERT_NE(sub, nullptr);
        EXPECT_TRUE(sub->name->flags & ite::NAME_EXCLUDED);
        FileLink* inner = Find(s.tree, sub->info->id, "inner");
        ASSERT_NE(inner, nullptr);
        // The listed directory is read with everything below it, not just its own entries.
        EXPECT_NE(Find(s.tree, inner->info->id, "y.txt"), nullptr);
        // The name z is known from reading the root, but z itself was not read, so its child
        // cannot be found.
        EXPECT_EQ(Find(s.tree, Find(s.tree, 2, "z")->info->id, "deep.tmp"), nullptr);
    }
    {
        Scan s(VORN::FS_TYPE_EXT);
        build(s.files);
        ASSERT_EQ(s.tree->ScanFS(ite::SCAN_EXCLUDES_ONLY | ite::SCAN_EXCLUDE, api::ENC_UTF8, "*.tmp\0", nullptr), api::OK);
        EXPECT_FALSE(s.job.HasLine("Scan excludes only"));
        FileLink* deep = Find(s.tree, Find(s.tree, 2, "z")->info->id, "deep.tmp");
        ASSERT_NE(deep, nullptr);
        EXPECT_TRUE(deep->name->flags & ite::NAME_EXCLUDED);
    }
    {
        Scan s(VORN::FS_TYPE_EXT);
        build(s.files);
        ASSERT_EQ(s.tree->ScanFS(ite::SCAN_EXCLUDES_ONLY | ite::SCAN_KEEP_LIST, api::ENC_UTF8, "/docs/sub\0", nullptr),
                  api::OK);
        FileLink* docs = Find(s.tree, 2, "docs");
        FileLink* sub = Find(s.tree, docs->info->id, "sub");
        EXPECT_FALSE(sub->name->flags & ite::NAME_EXCLUDED);
        EXPECT_FALSE(docs->name->flags & ite::NAME_EXCLUDED); // a parent of what is kept
        // Keeping turns the list around: a sibling of the kept directory is excluded, and so is a
        // file in the root, although neither is listed.
        EXPECT_TRUE(Find(s.tree, docs->info->id, "other.txt")->name->flags & ite::NAME_EXCLUDED);
        EXPECT_TRUE(Find(s.tree, 2, "top.tmp")->name->flags & ite::NAME_EXCLUDED);
    }
}


// Failure rules: a failure after the name scan still logs the timing line
// and ends the running state; objects that cannot be opened by id are
// dropped; NTFS has no flat scan yet and says so.
TEST(ScanFS, FailureRules) {
    {
        Scan s(VORN::FS_TYPE_EXT);
        s.files.AddPath("a", true);
        // One bad run, cluster 5 with length 1.
        itetest::g_treeFsBadRuns = {5, 1};
        EXPECT_EQ(s.tree->ScanFS(ite::SCAN_EXCLUDE | ite::SCAN_CLEAR_BAD, api::ENC_UTF8, nullptr, nullptr),
                  api::ERR_NOTSUPPORTED); // the volume cannot set its bad-cluster list
        EXPECT_TRUE(s.job.HasLine("ScanFS Time: t_scan="));
        // The names were already read when the later step failed, so the tree counts as scanned
        // even though ScanFS returned an error.
        EXPECT_EQ(s.tree->GetState(), ite::TREE_SCANNED);
        EXPECT_EQ(s.tree->GetScanFlags() & ite::SCAN_RUNNING, 0u);
    }
    {
        Scan s(VORN::FS_TYPE_EXT);
        s.files.AddPath("a", true);
        // Without the during flag, objects are opened by id after the names are read. This volume
        // fails that call, so the file loses its only name while the scan itself still succeeds.
        ASSERT_EQ(s.tree->ScanFS(ite::SCAN_INFO | ite::SCAN_EXCLUDE, api::ENC_UTF8, nullptr, nullptr), api::OK);
        EXPECT_TRUE(s.job.HasLine("CollectInfo flags=0x21"));
        EXPECT_TRUE(s.job.HasLine("ERROR OpenById id=0x101 rc=0xa0001024"));
        EXPECT_EQ(Find(s.tree, 2, "a")->info->nameCount, 0);
    }
    {
        Scan s(VORN::FS_TYPE_NTFS);
        s.files.AddPath("a", true);
        EXPECT_EQ(s.tree->ScanFS(ite::SCAN_EXCLUDE, api::ENC_UTF8, nullptr, nullptr), api::ERR_NOTSUPPORTED);
        EXPECT_TRUE(s.job.HasLine("NTFS flat scan is not available"));
    }
    {
        // The during flag is what makes the difference from the block above: it selects the walk
        // over directories, which NTFS supports here.
        Scan s(VORN::FS_TYPE_NTFS);
        s.files.AddPath("a", true);
        ASSERT_EQ(s.tree->ScanFS(ite::SCAN_INFO_DURING | ite::SCAN_EXCLUDE, api::ENC_UTF8, nullptr, nullptr), api::OK);
        EXPECT_NE(Find(s.tree, 2, "a"), nullptr); // the walk
    }
}


// With flag 0x400 the bitmap comes from the volume, less the special files.
TEST(ScanFS, BitmapFromTheVolume) {
    Scan s(VORN::FS_TYPE_EXT);
    s.files.AddPath("a", true);
    // Set bits per byte are 8, 4, 4 and 1, together 17 or 0x11. The used count is the same as the
    // loaded one, so the special files take nothing away in this volume.
    itetest::g_treeFsBitmap = {0xFF, 0x0F, 0, 0, 0xF0, 0, 0, 0x80};
    ASSERT_EQ(s.tree->ScanFS(ite::SCAN_BITMAP | ite::SCAN_EXCLUDE, api::ENC_UTF8, nullptr, nullptr), api::OK);
    EXPECT_TRUE(s.job.HasLine("Bitmap loaded 0x11"));
    EXPECT_TRUE(s.job.HasLine("Bitmap used   0x11"));
    EXPECT_TRUE(s.job.HasLine("ExcludeSpecialFiles"));
    // The bitmap is a global of the fake volume; emptying it keeps these bytes from reaching a
    // later test in the same process.
    itetest::g_treeFsBitmap.clear();
}

} // namespace
