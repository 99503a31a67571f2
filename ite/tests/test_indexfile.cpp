// The index file: record layout and splits, a save/load round trip that
// gives the same statistics and dump, and refusal of damaged files.
#include <gtest/gtest.h>
#include <cstring>
#include <functional>
#include <string>
#include <vector>
#include "api/status_fs.h"
#include "apfswriter/tests/apfsentries.h"
#include "ite/filetree.h"
#include "ite/indexfile.h"
#include "itejob.h"
#include "rawdisk.h"
#include "treetest.h"

namespace {

using ite::UFileTree;

// Both trees of a round trip write to one captured log, so comparing their dumps needs a way to
// cut out the latest part of it.
struct IndexJob : itetest::EngineJob {
    // The log lines from the last "text" on.
    std::vector<std::string> LinesFrom(const std::string& text) const {
        // The search below does not stop at a hit, so the last match wins; with no match the
        // result starts at the first line of the log.
        std::vector<std::string> out;
        size_t start = 0;
        for (size_t i = 0; i < cap.stream.lines.size(); ++i)
            if (cap.stream.lines[i].find(text) != std::string::npos) start = i;
        // Without the time stamp in front.
        for (size_t i = start; i < cap.stream.lines.size(); ++i)
            out.push_back(cap.stream.lines[i].substr(cap.stream.lines[i].find(",ite,")));
        // Each copied line must contain ",ite,": without it find gives npos, and substr throws
        // out_of_range.
        return out;
    }
};

// Copies the bytes because p may have any alignment; the value is read in the byte order of the
// host.
uint32_t U32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// The start of the 32-byte head in front of each record of the file, plus the place where it was
// found.
struct Record {
    // The length includes the 32-byte head, the payload does not. In a pool record the payload is
    // the used part of the buffer, so it can be smaller than length less 32.
    uint32_t tag, length, number, elementSize, payload;
    size_t offset;
};

// Follows the length fields from record to record without checking tags, and ends when fewer than
// 32 bytes are left.
std::vector<Record> Records(const ite::CMemIndexStream& s) {
    std::vector<Record> out;
    for (size_t at = 0; at + 32 <= s.Size();) {
        const uint8_t* p = s.Data() + at;
        out.push_back({U32(p), U32(p + 4), U32(p + 8), U32(p + 12), U32(p + 16), at});
        // A length below 32 could not step past the head, and zero would loop forever. The bad
        // record is still in the result.
        if (U32(p + 4) < 32) break;
        at += U32(p + 4);
    }
    return out;
}

// A scanned-looking tree without a volume: count files below the root (ids
// from 0x100), every third with a run, and a bitmap of `runs` one-cluster runs.
UFileTree* MakeTree(IndexJob& job, uint32_t files, uint64_t runs, bool bitmap) {
    UFileTree* t = ite::CreateUFileTree(&job.mm, job.reg);
    // Stands in for a mount: 100000 clusters of 4096 bytes, with no device behind them.
    t->SetGeometry(ite::FS_EXT, 512, 4096, 100000, 16);
    EXPECT_EQ(t->CreateRoot(2), api::OK);
    for (uint32_t i = 0; i < files; ++i) {
        const std::string name = "f" + std::to_string(i);
        // The sizes differ from file to file, so a size that lands on the wrong object after
        // loading shows up: id 0x108 must have 5008.
        UFileTree::ObjectInfo oi{0x100 + i, 5000 + i, 1, 2, 3, i % 7 == 0 ? 0x10u : 0u};
        ite::FileLink* l = nullptr;
        EXPECT_EQ(t->AddObject(oi, api::ENC_UTF8, name.data(), name.size(), t->GetRootLink(), 0, &l), api::OK);
        if (i % 3 == 1 && !l->info->IsDir()) {
            // File 1 gets clusters 90002 and 90003, file 4 gets 90008 and 90009. With two clusters
            // per index the runs cannot overlap, and the last of 4680 files still ends below
            // 100000.
            const ite::RunEntry run{90000 + i * 2, 2};
            EXPECT_EQ(t->AddRunList(l->info, ite::FATR_DATA_EXT, &run, 1), api::OK);
        }
    }
    // Every second cluster is marked, so neighbours never merge and the bitmap has exactly `runs`
    // runs. Even 40000 of them end at cluster 79998, below the files' clusters. Without this block
    // the tree has no bitmap at all, which is a different case from an empty one.
    if (bitmap) {
        EXPECT_EQ(t->ResetClusterBitmap(), api::OK);
        for (uint64_t r = 0; r < runs; ++r) t->MarkClustersUsed(r * 2, 1);
    }
    EXPECT_EQ(t->SetExcludeList(api::ENC_UTF8, "/tmp\0/var/cache\0"), api::OK);
    t->SetState(ite::TREE_SCANNED);
    return t;
}

// A vector of all twelve words, so that one comparison covers every statistic.
std::vector<uint64_t> Stat(UFileTree* t) {
    std::vector<uint64_t> w(12);
    EXPECT_EQ(t->GetStat(w.data()), api::OK);
    return w;
}

// PrintFInfo writes to the log, and the lines are taken back from there. The space before the name
// keeps the search from matching the closing ~PrintFInfo line; what follows that line is dropped.
// If it is absent, the result is empty.
std::vector<std::string> Dump(IndexJob& job, UFileTree* t) {
    t->PrintFInfo();
    std::vector<std::string> lines = job.LinesFrom(" PrintFInfo\n");
    while (!lines.empty() && lines.back().find("~PrintFInfo") == std::string::npos) lines.pop_back();
    return lines;
}

TEST(IndexFile, RecordsSplitAndLoadBack) {
    IndexJob job;
    // With the root these are 4681 objects, one more than a record holds: 32 + 56 * 4680 is
    // 262112, and another 56 bytes would pass 0x40000 (262144).
    UFileTree* t = MakeTree(job, 4680, 40000, true);
    ite::CMemIndexStream s(&job.mm);
    ASSERT_EQ(t->SaveIndexFile(&s, 1), api::OK);
    EXPECT_TRUE(s.Closed());
    const std::vector<Record> recs = Records(s);
    ASSERT_GE(recs.size(), 6u);
    // Header records: 32700 runs behind the volume record, then 7300 and the excludes.
    EXPECT_EQ(recs[0].tag, ite::IDX_TAG_HEADER);
    EXPECT_EQ(recs[0].number, 1u);
    // 512 is the 32-byte head plus the 480-byte volume record, 24 the head of the bitmap record,
    // and each run takes 8 bytes. The sum, 262136, stays just under 0x40000.
    EXPECT_EQ(recs[0].length, 512u + 24 + 8 * 32700);
    EXPECT_EQ(U32(s.Data() + 512 + 16), 32700u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(s.Data() + 32 + 416)), ite::IDX_VERSION_TEXT);
    EXPECT_EQ(U32(s.Data() + 32 + 4), 480u);
    EXPECT_EQ(recs[1].tag, ite::IDX_TAG_HEADER);
    EXPECT_EQ(recs[1].number, 2u);
    // The rest of the 40000 runs. The volume record is not repeated in the second header, so the
    // bitmap record follows the 32-byte head directly.
    EXPECT_EQ(U32(s.Data() + recs[1].offset + 32 + 16), 7300u);
    EXPECT_EQ(recs[1].length, 32u + 24 + 8 * 7300 + 32 + 40); // two exclude records of 32 and 40 bytes
    EXPECT_EQ(recs[1].payload, recs[1].length - 32);
    // The root and 4680 files: 4680 elements, then one.
    EXPECT_EQ(recs[2].tag, ite::IDX_TAG_INFOS);
    EXPECT_EQ(recs[2].elementSize, 56u);
    EXPECT_EQ(recs[2].payload, 56u * 4680);
    EXPECT_EQ(recs[3].tag, ite::IDX_TAG_INFOS);
    EXPECT_EQ(recs[3].number, 2u);
    EXPECT_EQ(recs[3].payload, 56u);
    // Neither loop checks the bounds of recs; both rely on the end record, whose tag differs, to
    // stop them.
    size_t i = 4;
    for (; recs[i].tag == ite::IDX_TAG_NAMES; ++i) EXPECT_EQ(recs[i].length, 0x40000u);
    for (; recs[i].tag == ite::IDX_TAG_ATTRS; ++i) EXPECT_EQ(recs[i].length, 0x40000u);
    EXPECT_EQ(recs[i].tag, ite::IDX_TAG_END);
    EXPECT_EQ(recs[i].length, 32u);
    EXPECT_EQ(i + 1, recs.size());
    // Pool buffers go last to first.
    for (size_t k = 5; k < i; ++k)
        if (recs[k].tag == recs[k - 1].tag) {
            EXPECT_EQ(recs[k].number + 1, recs[k - 1].number);
        }

    // Taken before the load, as the expected values for the second tree.
    const std::vector<uint64_t> before = Stat(t);
    const std::vector<std::string> dump = Dump(job, t);
    const auto runs = itetest::RunsOf(t);
    UFileTree* u = ite::CreateUFileTree(&job.mm, job.reg);
    ASSERT_EQ(u->LoadIndexFile(&s, 0), api::OK) << job.Log();
    EXPECT_TRUE(job.HasLine("Loaded"));
    EXPECT_EQ(u->GetState(), ite::TREE_SCANNED);
    EXPECT_EQ(Stat(u), before);
    EXPECT_EQ(Dump(job, u), dump);
    EXPECT_EQ(itetest::RunsOf(u), runs);
    EXPECT_EQ(u->ExcludeList().Count(), 2u);
    // The last file is the single element of the second info record, so finding it shows that
    // loading joined the two pieces.
    ite::FileLink* f = u->FindLink(2, api::ENC_UTF8, "f4679", true, true, true);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->info->id, 0x100u + 4679);
    // A name directly below the root has no parent name, hence 0; deeper names hold the address of
    // their directory's name.
    EXPECT_EQ(f->name->parent, 0u);
    EXPECT_EQ(u->GetFileInfo(0x100 + 8)->size, 5008u);
    // Guards the comparison of the dumps above, which would also succeed if both were empty.
    EXPECT_GT(Dump(job, u).size(), 4680u);
    // Nothing more goes into a loaded tree.
    EXPECT_EQ(u->LoadIndexFile(&s, 0), api::ERR_NOTSUPPORTED);
    u->Release();
    t->Release();
}

// An empty bitmap still writes its 24-byte record with a run count of 0, while a tree without one
// writes nothing. The first record is therefore 584 bytes long without a bitmap and 608 with an
// empty one.
TEST(IndexFile, HeaderWithoutBitmapAndWithAnEmptyOne) {
    IndexJob job;
    for (bool bitmap : {false, true}) {
        UFileTree* t = MakeTree(job, 3, 0, bitmap);
        ite::CMemIndexStream s(&job.mm);
        ASSERT_EQ(t->SaveIndexFile(&s, 1), api::OK);
        const std::vector<Record> recs = Records(s);
        EXPECT_EQ(recs[0].length, 512u + (bitmap ? 24 : 0) + 32 + 40) << bitmap;
        if (bitmap) {
            EXPECT_EQ(U32(s.Data() + 512) & 0xFFFF, 0x7244u);
            EXPECT_EQ(U32(s.Data() + 512 + 4), 24u);
            EXPECT_EQ(U32(s.Data() + 512 + 16), 0u);
        }
        // The exclude records move up when there is no bitmap record, so their start is 512 or
        // 536.
        EXPECT_EQ(U32(s.Data() + 512 + (bitmap ? 24 : 0)) & 0xFFFF, 0x7242u);
        t->Release();
    }
}

// With bitmap mode 1 a bt-0 save keeps only the clusters no file owns and
// leaves the tree's bitmap as it was.
TEST(IndexFile, FilesLeaveTheSavedBitmapOnly) {
    IndexJob job;
    UFileTree* t = MakeTree(job, 9, 0, true);
    // Clusters 10 to 14 belong to no file, since the files' runs start at 90002.
    t->MarkClustersUsed(10, 5);
    (void)t->MarkAllFiles(true); // mode 1: the files' clusters are in
    const auto before = itetest::RunsOf(t);
    ASSERT_EQ(t->GetBitmapMode(), 1u);
    ite::CMemIndexStream s(&job.mm);
    ASSERT_EQ(t->SaveIndexFile(&s, 0), api::OK);
    EXPECT_EQ(itetest::RunsOf(t), before);
    EXPECT_EQ(t->GetBitmapMode(), 1u);
    UFileTree* u = ite::CreateUFileTree(&job.mm, job.reg);
    ASSERT_EQ(u->LoadIndexFile(&s, 0), api::OK);
    // Only the unowned run was saved, and bt 0 on loading adds nothing to it.
    EXPECT_EQ(itetest::RunsOf(u), (std::vector<std::pair<uint64_t, uint64_t>>{{10, 5}}));
    u->Release();
    UFileTree* v = ite::CreateUFileTree(&job.mm, job.reg);
    ASSERT_EQ(v->LoadIndexFile(&s, 1), api::OK); // bt 1: the files' clusters come back
    EXPECT_EQ(itetest::RunsOf(v), before);
    v->Release();
    t->Release();
}

TEST(IndexFile, TimeBiasOfTheSavingMachineIsKept) {
    IndexJob job;
    UFileTree* t = MakeTree(job, 2, 0, false);
    ite::CMemIndexStream s(&job.mm);
    ASSERT_EQ(t->SaveIndexFile(&s, 1), api::OK);
    // The stream's data is read-only here, so the change is made in a copy and fed in through a
    // second stream.
    std::vector<uint8_t> bytes(s.Data(), s.Data() + s.Size());
    const int32_t other = -300;
    // The bias lies 228 bytes into the volume record, behind the 32-byte record head. A value that
    // differs from the current one is reported in the log and does not stop the load.
    std::memcpy(bytes.data() + 32 + 228, &other, 4);
    ite::CMemIndexStream in(&job.mm);
    ASSERT_EQ(in.Assign(bytes.data(), bytes.size()), api::OK);
    UFileTree* u = ite::CreateUFileTree(&job.mm, job.reg);
    ASSERT_EQ(u->LoadIndexFile(&in, 0), api::OK);
    EXPECT_TRUE(job.HasLine("TimeBias in file -300"));
    EXPECT_TRUE(job.HasLine("TimeBias current"));
    u->Release();
    t->Release();
}

TEST(IndexFile, RefusesWhatIsNotAnIndexFile) {
    IndexJob job;
    UFileTree* t = MakeTree(job, 20, 3, true);
    ite::CMemIndexStream s(&job.mm);
    EXPECT_EQ(t->SaveIndexFile(nullptr, 0), api::ERR_INVALIDARG);
    EXPECT_EQ(t->LoadIndexFile(nullptr, 0), api::ERR_INVALIDARG);
    EXPECT_EQ(t->LoadIndexFile(&s, 0), api::ERR_NOTSUPPORTED); // scanned already
    UFileTree* empty = ite::CreateUFileTree(&job.mm, job.reg);
    EXPECT_EQ(empty->SaveIndexFile(&s, 0), api::ERR_FS_NOTMOUNTED);
    empty->Release();
    ASSERT_EQ(t->SaveIndexFile(&s, 1), api::OK);
    // A separate copy, so that each case can start from undamaged bytes.
    const std::vector<uint8_t> good(s.Data(), s.Data() + s.Size());
    const std::vector<Record> recs = Records(s);
    // Three runs fit into one header record, so the infos come second and the names third. The
    // tags are asserted below, because all damage offsets build on this.
    const Record& infos = recs[1];
    const Record& names = recs[2];
    size_t attrsAt = 0;
    for (const Record& r : recs)
        if (r.tag == ite::IDX_TAG_ATTRS) attrsAt = r.offset;
    ASSERT_EQ(infos.tag, ite::IDX_TAG_INFOS);
    ASSERT_EQ(names.tag, ite::IDX_TAG_NAMES);
    // The run-list record of f1 (element 2): its handle and its place in the file.
    uint64_t runHandle = 0;
    // Behind the record head come elements of 56 bytes: 0 is the root, 1 is f0, 2 is f1. The
    // handle is at byte 16 of the element.
    std::memcpy(&runHandle, good.data() + infos.offset + 32 + 56 * 2 + 16, 8);
    size_t runRecord = 0;
    // A handle has the buffer number in its upper 32 bits and the offset within the buffer's
    // payload in the lower 32. The payload starts 32 bytes into the record.
    for (const Record& r : recs)
        if (r.tag == ite::IDX_TAG_ATTRS && r.number == runHandle >> 32) runRecord = r.offset + 32 + (runHandle & 0xFFFFFFFF);
    ASSERT_NE(runRecord, 0u);
    auto put32 = [](std::vector<uint8_t>& b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); };
    auto put64 = [](std::vector<uint8_t>& b, size_t at, uint64_t v) { std::memcpy(b.data() + at, &v, 8); };
    // Each case breaks one rule of the format. For instance, giving element 2 the id 0x7FFFFFFF
    // puts it above element 3 with 0x102, and 0x40000 used bytes cannot fit in a record of that
    // length that also has a 32-byte head. The functions capture the offsets by reference and run
    // within the same scope.
    struct Case {
        const char* what;
        std::function<void(std::vector<uint8_t>&)> damage;
    } cases[] = {
        {"first record not a header", [&](auto& b) { put32(b, 0, ite::IDX_TAG_INFOS); }},
        {"first header not number 1", [&](auto& b) { put32(b, 8, 2); }},
        {"short file", [&](auto& b) { b.resize(20); }},
        {"record length below 32", [&](auto& b) { put32(b, infos.offset + 4, 31); }},
        {"record length above 8 MiB", [&](auto& b) { put32(b, infos.offset + 4, 0x800001); }},
        {"element size not 56", [&](auto& b) { put32(b, infos.offset + 12, 48); }},
        {"element size 0", [&](auto& b) { put32(b, infos.offset + 12, 0); }},
        {"ids out of order", [&](auto& b) { put64(b, infos.offset + 32 + 56 * 2, 0x7FFFFFFF); }},
        {"pool buffer number 0", [&](auto& b) { put32(b, names.offset + 8, 0); }},
        {"pool buffer number beyond the slots", [&](auto& b) { put32(b, names.offset + 8, 0x10001); }},
        {"used bytes beyond the buffer", [&](auto& b) { put32(b, names.offset + 16, 0x40000); }},
        {"name record leaving its buffer", [&](auto& b) { put32(b, names.offset + 32 + 4, 0x3FFF8); }},
        {"name next naming nothing", [&](auto& b) { put64(b, names.offset + 32 + 8, (1ull << 32) | 0x30000); }},
        {"name next into a record", [&](auto& b) { put64(b, names.offset + 32 + 8, (1ull << 32) | 8); }},
        {"attribute next naming nothing", [&](auto& b) { put64(b, attrsAt + 32 + 8, 7ull << 32); }},
        {"attribute chain looping", [&](auto& b) { put64(b, runRecord + 8, runHandle); }},
        {"two objects sharing a chain", [&](auto& b) { put64(b, infos.offset + 32 + 56 * 5 + 16, runHandle); }},
        {"object handle naming nothing", [&](auto& b) { put64(b, infos.offset + 32 + 56 + 16, 9ull << 32); }},
        {"volume geometry", [&](auto& b) { put32(b, 32 + 24, 0); }},
        {"no end record", [&](auto& b) { b.resize(b.size() - 32); }},
    };
    for (const Case& c : cases) {
        // Starting afresh keeps the cases independent; some of them shorten the file.
        std::vector<uint8_t> bytes = good;
        c.damage(bytes);
        ite::CMemIndexStream in(&job.mm);
        ASSERT_EQ(in.Assign(bytes.data(), bytes.size()), api::OK);
        UFileTree* u = ite::CreateUFileTree(&job.mm, job.reg);
        // A refused load may have filled part of the tree, and Release has to cope with that in
        // every case.
        EXPECT_EQ(u->LoadIndexFile(&in, 1), api::ERR_MALFORMED) << c.what;
        u->Release();
    }
    t->Release();
}

// A scanned APFS volume saved and loaded: the same statistics and dump.
TEST(IndexFile, ScannedVolumeRoundTrip) {
    if (!apfstest::HaveCheckers()) GTEST_SKIP() << "apfsck, fsapfsinfo or sleuthkit is missing";
    // Declared before the disk, so the directory is removed only after the disk object is gone.
    testsupport::TempDir dir;
    std::vector<apfswriter::Entry> v;
    v.push_back(itetest::Typed("docs", apfswriter::Entry::Type::Dir));
    v.push_back(itetest::Pattern("docs/a.bin", 300000, 1, 3));
    v.push_back(itetest::File("docs/small.txt", "small\n"));
    v.push_back(itetest::Typed("docs/hard", apfswriter::Entry::Type::HardLink, "docs/a.bin"));
    v.push_back(itetest::Typed("latest", apfswriter::Entry::Type::Symlink, "docs/a.bin"));
    for (int i = 0; i < 30; ++i) v.push_back(itetest::File("many/f" + std::to_string(i), "x"));
    apfstest::Image img;
    std::string error;
    ASSERT_TRUE(itetest::MakeDataVolume(v, dir / "c.img", &img, &error)) << error;
    IndexJob job;
    testsupport::FileDisk disk(img.path);
    UFileTree* t = ite::CreateUFileTree(&job.mm, job.reg);
    ASSERT_EQ(t->Init(&disk, nullptr, false), api::OK);
    // The volume is scanned straight after Init, with no OpenVorn call by the test. The list names
    // one file of the thirty, so the saved tree carries an exclude entry.
    ASSERT_EQ(t->ScanFS(ite::SCAN_CONVERSION | ite::SCAN_BITMAP, api::ENC_UTF8, "/many/f3\0", nullptr), api::OK);
    ite::CMemIndexStream s(&job.mm);
    ASSERT_EQ(t->SaveIndexFile(&s, 1), api::OK);
    const std::vector<uint64_t> before = Stat(t);
    const std::vector<std::string> dump = Dump(job, t);
    UFileTree* u = ite::CreateUFileTree(&job.mm, job.reg);
    ASSERT_EQ(u->LoadIndexFile(&s, 1), api::OK) << job.Log();
    EXPECT_EQ(Stat(u), before);
    EXPECT_EQ(Dump(job, u), dump);
    EXPECT_EQ(itetest::RunsOf(u), itetest::RunsOf(t));
    ite::FileLink* docs = u->FindLink(u->GetFileInfo(0)->id, api::ENC_UTF8, "docs", true, true, true);
    ASSERT_NE(docs, nullptr);
    ite::FileLink* a = u->FindLink(docs->info->id, api::ENC_UTF8, "a.bin", true, true, true);
    ite::FileLink* hard = u->FindLink(docs->info->id, api::ENC_UTF8, "hard", true, true, true);
    ASSERT_TRUE(a && hard);
    // Two names of one hard-linked file must share a single info object after loading, and not get
    // a copy each.
    EXPECT_EQ(a->info, hard->info);
    // The parent is an address in memory, so loading has to set it anew to the name inside this
    // tree.
    EXPECT_EQ(a->name->parent, reinterpret_cast<uint64_t>(docs->name));
    u->Release();
    t->Release();

    // The command scans through an overlay: the image stays as it was, the file loads.
    const std::string image = testsupport::ReadHost(img.path);
    ite::CMemIndexStream c(&job.mm);
    EXPECT_EQ(ite::ITE_SaveIndexFile(nullptr, &disk, &c, 0, 0, nullptr, nullptr), api::ERR_INVALIDARG);
    EXPECT_EQ(ite::ITE_SaveIndexFile(job.reg, nullptr, &c, 0, 0, nullptr, nullptr), api::ERR_INVALIDARG);
    // Without deleting the excluded objects (0x40): the volume is read-only to us.
    ASSERT_EQ(ite::ITE_SaveIndexFile(job.reg, &disk, &c, 0x4BB, api::ENC_UTF8, "/many\0", nullptr), api::OK)
        << job.Log();
    EXPECT_TRUE(job.HasLine("ITE_SaveIndexFile flags=4bb"));
    // Compared as a bool, so that a failure does not print two whole images.
    EXPECT_TRUE(testsupport::ReadHost(img.path) == image);
    UFileTree* w = ite::CreateUFileTree(&job.mm, job.reg);
    ASSERT_EQ(w->LoadIndexFile(&c, 1), api::OK);
    // The single entry is the list passed to the command; the one from the scan above belonged to
    // another tree.
    EXPECT_EQ(w->ExcludeList().Count(), 1u);
    EXPECT_NE(w->FindLink(w->GetFileInfo(0)->id, api::ENC_UTF8, "docs", true, true, false), nullptr);
    w->Release();
}

} // namespace
