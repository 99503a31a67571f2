// Power cuts on a journaled HFS+ volume of our formatter. For one operation
// at a time (and the close after it, which commits the journal and writes
// the blocks home) the undisturbed run's device writes are counted; then,
// for every write k, the same operation runs on a fresh copy whose device
// takes nothing from write k on, the volume object is dropped, and the image
// is mounted again, which replays the journal.
//
// What the journal promises, and so what is asserted: every metadata block
// (catalog, extents and attributes nodes, bitmap, volume header) reaches its
// home only through a committed journal transaction, so after the replay
// the volume checks clean and every object is as it was before the
// operation or as it is after it, names, sizes, contents and attributes
// alike. File data is written in place, outside the journal, only into
// blocks that no durable metadata points at: blocks freed by a change are
// taken again only once the journal holds that change on the disk. So the
// data a committed size covers is always the data written, and a file that a
// cut brings back keeps its bytes.
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>
#include "fslib/chkhfs.h"
#include "fslib/mkhfs.h"
#include "hfs_check_run.h"
#include "hfs_fresh_volume.h"
#include "hfs_tree_snapshot.h"
#include "sanitized.h"

namespace {

using namespace VORN;
using hfstest::kMiB;
using hfstest::MemDisk;

// A device whose power goes at write cutAt: that write and every later one
// are lost, answered as done (silent) or as failed. It can also fail single
// requests: reads inside a byte range, and the n-th write-through write
// (the journal's header writes, each of which commits or retires a journal
// transaction).
class CutDisk : public MemDisk {
public:
    explicit CutDisk(std::vector<uint8_t> image) : MemDisk(0) { bytes = std::move(image); }
    api::status_t ReadBytes(const uint64_t* off, void* buf, uint64_t len, uint32_t flags) override {
        if (*off < failReadTo && *off + len > failReadFrom) return api::ERR_READ;
        return MemDisk::ReadBytes(off, buf, len, flags);
    }
    api::status_t WriteBytes(const uint64_t* off, const void* buf, uint64_t len, uint32_t flags) override {
        if (counting && (flags & api::RW_FLAG_WRITE_THROUGH)) syncAt.push_back(writes);
        if (counting && writes++ >= cutAt) return silent ? api::OK : api::ERR_WRITE;
        if (counting && (flags & api::RW_FLAG_WRITE_THROUGH) && ++syncWritesSeen == failSyncWrite)
            return api::ERR_WRITE;
        return MemDisk::WriteBytes(off, buf, len, flags);
    }
    api::status_t Flush() override {
        if (counting && writes > cutAt) return silent ? api::OK : api::ERR_WRITE;
        return MemDisk::Flush();
    }
    api::status_t Discard(const uint64_t* off, const uint64_t* len, uint32_t) override {
        if (!acceptDiscards) return api::ERR_NOTSUPPORTED;
        discards.emplace_back(*off, *len);
        return api::OK;
    }
    void Reset(const std::vector<uint8_t>& image) {
        bytes = image;
        counting = false;
        writes = syncWritesSeen = failSyncWrite = 0;
        syncAt.clear();
        discards.clear();
        cutAt = failReadFrom = failReadTo = ~0ull;
    }
    bool counting = false, silent = true, acceptDiscards = false;
    std::vector<std::pair<uint64_t, uint64_t>> discards;
    uint64_t writes = 0, cutAt = ~0ull;
    uint64_t failReadFrom = ~0ull, failReadTo = ~0ull;
    uint64_t failSyncWrite = 0, syncWritesSeen = 0;
    std::vector<uint64_t> syncAt; // indices of the write-through writes
};

using hfstest::Entry;
using hfstest::Tree;
using hfstest::Walk;

std::string Describe(const Tree& t) { return hfstest::DescribeTree(t, true); }
std::string Describe(const std::map<std::string, std::string>& md5) { return hfstest::DescribeMd5s(md5); }

// fshfsinfo's MD5s of the user's files: the journal's own files change with
// every mount.
std::map<std::string, std::string> Files(std::map<std::string, std::string> md5) {
    return hfstest::WithoutSystemFiles(std::move(md5));
}

// The names sleuthkit lists, with 'd' or 'r' ("" when fls refuses the image).
std::map<std::string, char> FlsNames(const MemDisk& disk) {
    testsupport::TempDir dir;
    std::map<std::string, std::pair<char, uint64_t>> listed;
    if (!hfstest::FlsListing(hfstest::SaveImage(dir / "v.raw", disk), &listed)) return {};
    std::map<std::string, char> out;
    for (const auto& [p, v] : listed) out["/" + p] = v.first;
    return out;
}
std::map<std::string, char> Names(const Tree& t) {
    std::map<std::string, char> out;
    for (const auto& [p, e] : t) out[p] = e.kind == 'd' ? 'd' : 'r';
    return out;
}

std::string Pattern(size_t n, uint8_t seed) {
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; i++) {
        x = x * 1103515245u + 12345u;
        s[i] = char(x >> 24);
    }
    return s;
}

// Cuts per operation before the sweep samples; the sanitizer pass samples
// more thinly.
constexpr uint64_t kMaxCuts = 150;
constexpr uint64_t kSampledCuts = 12;

// The writes a sweep cuts at: every one, or for a long operation the first,
// the last and an even stride, with each journal header write and the one
// after it (where a transaction becomes durable).
std::set<uint64_t> CutsOf(uint64_t total, const std::vector<uint64_t>& syncAt) {
    std::set<uint64_t> cuts;
    const uint64_t most = testsupport::Entries(kMaxCuts, kSampledCuts);
    const uint64_t stride = total > most ? total / most + 1 : 1;
    for (uint64_t k = 0; k < total; k += stride) cuts.insert(k);
    cuts.insert(total - 1);
    for (uint64_t k : syncAt) {
        cuts.insert(k);
        if (k + 1 < total) cuts.insert(k + 1);
    }
    return cuts;
}

class HfsPowerCut : public ::testing::Test {
protected:
    void TearDown() override { hfstest::ExpectNoLeak(mm); }

    // The outside readers the replayed images are compared with; empty when all are there.
    static std::string MissingReader() {
        for (const char* tool : {"fshfsinfo", "fls", "icat"})
            if (!testsupport::HaveTool(tool)) return std::string(tool) + " is not installed (libfshfs-utils, sleuthkit)";
        return {};
    }

    CFileSystemHfs* Mount(MemDisk* disk, bool expectJournal = true) {
        auto* fs = static_cast<CFileSystemHfs*>(CreateHfsFileSystem(&mm, &sm, &time, nullptr));
        api::IDeviceRWBlock* devs[1] = {disk};
        const api::status_t st = fs->Init(devs, 1, HFS_MOUNT_JOURNAL, nullptr);
        EXPECT_EQ(st, api::OK);
        if (st) {
            fs->Destroy();
            return nullptr;
        }
        if (expectJournal) {
            EXPECT_TRUE(fs->JournalActive());
        }
        return fs;
    }

    // Opens the object of a path; its parents stay open in dirs (closed by Close).
    static CFSObject* Open(CFileSystemHfs* fs, const std::string& path, std::vector<CFSObject*>* dirs) {
        CDir* at = fs->GetRoot();
        size_t from = 1;
        for (;;) {
            const size_t slash = path.find('/', from);
            const std::string part = path.substr(from, slash == std::string::npos ? std::string::npos : slash - from);
            if (slash == std::string::npos) {
                CFSObject* o = nullptr;
                return at->Open(api::ENC_UTF8, part.data(), part.size(), &o) == api::OK ? o : nullptr;
            }
            CDir* next = nullptr;
            if (at->OpenDir(api::ENC_UTF8, part.data(), part.size(), &next) != api::OK) return nullptr;
            dirs->push_back(next);
            at = next;
            from = slash + 1;
        }
    }
    static CDir* OpenDir(CFileSystemHfs* fs, const std::string& path, std::vector<CFSObject*>* dirs) {
        if (path == "/") return fs->GetRoot();
        CFSObject* o = Open(fs, path, dirs);
        if (o) dirs->push_back(o);
        return o && o->GetKind() == FS_KIND_DIR ? static_cast<CDir*>(o) : nullptr;
    }
    static void Close(std::vector<CFSObject*>* objects) {
        for (auto it = objects->rbegin(); it != objects->rend(); ++it) (void)(*it)->Flush(1);
        objects->clear();
    }

    // The tree after a mount (with replay) of a copy of image, which stays
    // in replayed as the mount and its close left it. The disks are reused:
    // fresh images on every run would cost more than the runs.
    Tree Read(const std::vector<uint8_t>& image) {
        replayed.bytes = image;
        Tree t;
        CFileSystemHfs* fs = Mount(&replayed);
        if (!fs) return {{"?", Entry{'?', "mount failed", {}, 0}}};
        Walk(fs->GetRoot(), "", &t, true);
        fs->Destroy();
        return t;
    }

    // A journaled volume with files, folders and attributes, closed cleanly.
    void Build() {
        MemDisk disk(4 * kMiB);
        HfsFormatOptions o{};
        o.journaled = 1;
        o.journalSize = 1 << 20;
        ASSERT_EQ(FormatHfs(&mm, &disk, &sm, &time, nullptr, nullptr, 0, 4096, api::ENC_UTF8, "Cut", 3, nullptr, &o),
                  api::OK);
        CFileSystemHfs* fs = Mount(&disk);
        ASSERT_TRUE(fs);
        CDir* root = fs->GetRoot();
        auto file = [&](CDir* dir, const char* name, size_t size, uint8_t seed,
                        std::vector<std::pair<const char*, size_t>> xattrs) {
            CFile* f = nullptr;
            ASSERT_EQ(dir->CreateFile(api::ENC_UTF8, name, std::strlen(name), &f), api::OK) << name;
            const std::string data = Pattern(size, seed);
            const uint64_t zero = 0;
            uint64_t done = 0;
            ASSERT_EQ(f->Write(&zero, &done, data.data(), data.size()), api::OK);
            for (const auto& [n, len] : xattrs) {
                const std::string v = Pattern(len, uint8_t(seed + len));
                ASSERT_EQ(f->SetEa(n, std::strlen(n), v.data(), v.size(), 0), api::OK) << n;
            }
            ASSERT_EQ(f->Flush(1), api::OK);
        };
        auto folder = [&](CDir* dir, const char* name) {
            CDir* d = nullptr;
            EXPECT_EQ(dir->CreateDir(api::ENC_UTF8, name, std::strlen(name), &d), api::OK) << name;
            return d;
        };
        file(root, "a", 20000, 1, {{"user.small", 10}});
        file(root, "e", 100, 2, {});
        CDir* d1 = folder(root, "d1");
        CDir* d2 = folder(root, "d2");
        CDir* d3 = folder(root, "d3");
        ASSERT_TRUE(d1 && d2 && d3);
        file(d1, "b", 6000, 3, {});
        file(d1, "c", 5000, 4, {{"user.x", 30}, {"user.big", 5000}});
        file(d2, "f", 70000, 5, {{"user.big", 9000}});
        for (CDir* d : {d3, d2, d1}) ASSERT_EQ(d->Flush(1), api::OK);
        fs->Destroy();
        base = disk.bytes;
    }

    struct Op {
        const char* name;
        std::function<void(CFileSystemHfs*)> run;
    };

    static void SetXattr(CFileSystemHfs* fs, const char* path, const char* name, size_t length) {
        std::vector<CFSObject*> open;
        if (CFSObject* o = Open(fs, path, &open)) {
            open.push_back(o);
            const std::string v = Pattern(length, 77);
            (void)o->SetEa(name, std::strlen(name), v.data(), v.size(), 0);
        }
        Close(&open);
    }

    static std::vector<Op> Ops() {
        return {
            {"create", [](CFileSystemHfs* fs) {
                 std::vector<CFSObject*> open;
                 CFile* f = nullptr;
                 if (CDir* d = OpenDir(fs, "/d2", &open); d && d->CreateFile(api::ENC_UTF8, "new", 3, &f) == api::OK)
                     open.push_back(f);
                 Close(&open);
             }},
            {"append", [](CFileSystemHfs* fs) {
                 std::vector<CFSObject*> open;
                 if (CFSObject* o = Open(fs, "/d1/b", &open)) {
                     open.push_back(o);
                     const std::string more = Pattern(9000, 9);
                     const uint64_t at = 6000;
                     uint64_t done = 0;
                     (void)static_cast<CFile*>(o)->Write(&at, &done, more.data(), more.size());
                 }
                 Close(&open);
             }},
            {"truncate", [](CFileSystemHfs* fs) {
                 std::vector<CFSObject*> open;
                 if (CFSObject* o = Open(fs, "/a", &open)) {
                     open.push_back(o);
                     const uint64_t size = 3000;
                     (void)static_cast<CFile*>(o)->SetSize(&size, nullptr, nullptr);
                 }
                 Close(&open);
             }},
            {"delete with xattrs", [](CFileSystemHfs* fs) {
                 std::vector<CFSObject*> open;
                 if (CDir* d = OpenDir(fs, "/d1", &open)) (void)d->Unlink(api::ENC_UTF8, "c", 1, nullptr);
                 Close(&open);
             }},
            {"delete while open", [](CFileSystemHfs* fs) {
                 std::vector<CFSObject*> open;
                 CDir* d = OpenDir(fs, "/d2", &open);
                 CFSObject* f = d ? Open(fs, "/d2/f", &open) : nullptr;
                 if (f) {
                     (void)d->Unlink(api::ENC_UTF8, "f", 1, f);
                     (void)f->Flush(1);
                 }
                 Close(&open);
             }},
            {"rename across folders", [](CFileSystemHfs* fs) {
                 std::vector<CFSObject*> open;
                 CDir* from = OpenDir(fs, "/d1", &open);
                 CDir* to = OpenDir(fs, "/d2", &open);
                 if (from && to) (void)from->Rename(api::ENC_UTF8, "b", 1, nullptr, to, "b2", 2);
                 Close(&open);
             }},
            {"mkdir", [](CFileSystemHfs* fs) {
                 std::vector<CFSObject*> open;
                 CDir* sub = nullptr;
                 if (CDir* d = OpenDir(fs, "/d2", &open); d && d->CreateDir(api::ENC_UTF8, "sub", 3, &sub) == api::OK)
                     open.push_back(sub);
                 Close(&open);
             }},
            {"rmdir", [](CFileSystemHfs* fs) { (void)fs->GetRoot()->Unlink(api::ENC_UTF8, "d3", 2, nullptr); }},
            {"set xattr", [](CFileSystemHfs* fs) { SetXattr(fs, "/e", "user.new", 50); }},
            {"replace xattr inline by blocks", [](CFileSystemHfs* fs) { SetXattr(fs, "/a", "user.small", 3000); }},
            {"replace xattr in blocks", [](CFileSystemHfs* fs) { SetXattr(fs, "/d1/c", "user.big", 200); }},
            {"replace xattr in blocks, same size", [](CFileSystemHfs* fs) { SetXattr(fs, "/d2/f", "user.big", 9000); }},
            {"remove xattr", [](CFileSystemHfs* fs) { SetXattr(fs, "/d1/c", "user.x", 0); }},
            {"hard link", [](CFileSystemHfs* fs) {
                 std::vector<CFSObject*> open;
                 CFSObject* f = Open(fs, "/e", &open);
                 CDir* d = f ? OpenDir(fs, "/d2", &open) : nullptr;
                 if (d) (void)d->CreateLink(static_cast<CFile*>(f), api::ENC_UTF8, "elink", 5);
                 if (f) (void)f->Flush(1);
                 Close(&open);
             }},
        };
    }

    // The operation on a copy of the base image with the power cut at write
    // cutAt (never: ~0); cut.bytes is the image as the device kept it.
    void RunCut(const Op& op, uint64_t cutAt, bool silent, uint64_t* writes) {
        cut.Reset(base);
        CFileSystemHfs* fs = Mount(&cut);
        if (!fs) return;
        cut.silent = silent;
        cut.cutAt = cutAt;
        cut.counting = true;
        op.run(fs);
        fs->Destroy(); // the close's own writes count, and are lost after the cut
        if (writes) *writes = cut.writes;
    }

    void Sweep(const Op& op) {
        SCOPED_TRACE(op.name);
        const Tree before = Read(base);
        uint64_t total = 0;
        RunCut(op, ~0ull, true, &total);
        const std::vector<uint64_t> syncAt = cut.syncAt;
        EXPECT_FALSE(syncAt.empty()) << "nothing went through the journal";
        const Tree after = Read(cut.bytes);
        ASSERT_NE(before, after) << "the operation changed nothing\n" << Describe(after);
        ASSERT_GT(total, 0u);
        const std::map<std::string, std::string> md5After = Files(hfscheck::OutsideMd5s(replayed));
        MemDisk b(0);
        b.bytes = base;
        const std::map<std::string, std::string> md5Before = Files(hfscheck::OutsideMd5s(b));
        const std::set<uint64_t> cuts = CutsOf(total, syncAt);
        uint32_t sawBefore = 0, sawAfter = 0;
        for (uint64_t k : cuts) {
            for (bool silent : {true, false}) {
                SCOPED_TRACE("power cut at write " + std::to_string(k) + " of " + std::to_string(total) +
                             (silent ? " (lost silently)" : " (failing)"));
                RunCut(op, k, silent, nullptr);
                const Tree now = Read(cut.bytes);
                if (now == before) sawBefore++;
                else if (now == after) sawAfter++;
                else ADD_FAILURE() << "neither before nor after; now:\n" << Describe(now) << "before:\n"
                                   << Describe(before) << "after:\n" << Describe(after);
                auto run = hfscheck::Check(&replayed, {});
                ASSERT_EQ(run->status, api::OK) << run->Lines();
                EXPECT_EQ(run->result.status, FS_CHECK_CLEAN) << run->Lines();
                // fshfsinfo and sleuthkit read a sample of the replayed
                // images the same: the first and last cuts and every fifth.
                const bool sample = silent && (k == 0 || k + 1 == total || k % 5 == 2);
                if (sample) {
                    const auto names = FlsNames(replayed);
                    EXPECT_TRUE(names == Names(before) || names == Names(after)) << "fls lists another tree";
                }
                if (sample) {
                    const auto md5 = Files(hfscheck::OutsideMd5s(replayed));
                    EXPECT_TRUE(md5 == md5Before || md5 == md5After) << "fshfsinfo reads another tree:\n"
                                                                     << Describe(md5) << "before:\n"
                                                                     << Describe(md5Before) << "after:\n"
                                                                     << Describe(md5After);
                }
                if (HasFailure()) return;
            }
        }
        EXPECT_GT(sawBefore, 0u);
        EXPECT_GT(sawAfter, 0u);
    }

    // Byte range of nodes [first, last) of a tree in the base image (its first extent).
    std::pair<uint64_t, uint64_t> Nodes(uint32_t fileId, uint32_t first, uint32_t last) {
        MemDisk b(0);
        b.bytes = base;
        return {hfscheck::NodeOffset(b, fileId, first), hfscheck::NodeOffset(b, fileId, last)};
    }
    const Op& Find(const char* name) {
        static const std::vector<Op> ops = Ops();
        for (const Op& op : ops)
            if (std::strcmp(op.name, name) == 0) return op;
        return ops.front();
    }
    // The tree the undisturbed operation gives.
    Tree After(const char* name) {
        RunCut(Find(name), ~0ull, true, nullptr);
        return Read(cut.bytes);
    }
    // The replayed image checks clean.
    void ExpectClean() {
        auto run = hfscheck::Check(&replayed, {});
        ASSERT_EQ(run->status, api::OK) << run->Lines();
        EXPECT_EQ(run->result.status, FS_CHECK_CLEAN) << run->Lines();
    }

    core::TMemMgr mm{nullptr, 0};
    core::StringManager sm{&mm, nullptr};
    hfstest::FixedTime time;
    std::vector<uint8_t> base;
    CutDisk cut{{}};
    MemDisk replayed{0};
};

TEST_F(HfsPowerCut, EveryWriteOfEachOperation) {
    if (const std::string why = MissingReader(); !why.empty()) GTEST_SKIP() << why;
    Build();
    ASSERT_FALSE(HasFatalFailure());
    for (const Op& op : Ops()) {
        Sweep(op);
        if (HasFailure()) break;
    }
}

// An attribute that makes the attributes tree grow: new blocks for the
// tree, its map and header, and both volume headers change in one
// transaction (the new nodes are zeroed outside the journal).
TEST_F(HfsPowerCut, AttributeThatGrowsTheAttributesTree) {
    if (const std::string why = MissingReader(); !why.empty()) GTEST_SKIP() << why;
    Build();
    ASSERT_FALSE(HasFatalFailure());
    auto attributesBytes = [](const std::vector<uint8_t>& image) {
        HfsVolumeHeader vh{};
        SwapVolumeHeader(&vh, image.data() + 1024);
        return vh.attributesFile.logicalSize;
    };
    for (int i = 0; i < 1000; i++) {
        const std::string name = "user.fill" + std::to_string(i);
        const Op op{"attribute growing the tree", [name](CFileSystemHfs* fs) { SetXattr(fs, "/e", name.c_str(), 72); }};
        RunCut(op, ~0ull, true, nullptr);
        if (attributesBytes(cut.bytes) > attributesBytes(base)) return Sweep(op);
        base = cut.bytes;
    }
    FAIL() << "the attributes tree never grew";
}

// A power cut during the replay itself: the journal stays until its
// transaction is home, so the next mount replays it again.
TEST_F(HfsPowerCut, CutDuringTheReplay) {
    Build();
    ASSERT_FALSE(HasFatalFailure());
    const Op& op = Find("rename across folders");
    const Tree after = After(op.name);
    // Every cut that keeps the change with the journal not yet emptied; the
    // replaying mount and its close are cut at each of their writes.
    uint32_t replays = 0;
    for (uint64_t k = 0; k < 200; k++) {
        RunCut(op, k, true, nullptr);
        if (cut.writes <= k) break;
        const std::vector<uint8_t> committed = cut.bytes;
        cut.Reset(committed);
        cut.counting = true;
        CFileSystemHfs* fs = Mount(&cut);
        ASSERT_TRUE(fs);
        fs->Destroy();
        const uint64_t total = cut.writes; // none when there is nothing to replay
        if (!total || Read(committed) != after) continue;
        replays++;
        for (uint64_t j = 0; j < total; j++) {
            if (!testsupport::Picked(j, total, 4)) continue;
            SCOPED_TRACE("cut at write " + std::to_string(k) + ", then at write " + std::to_string(j) + " of " +
                         std::to_string(total) + " of the replay");
            cut.Reset(committed);
            cut.counting = true;
            cut.cutAt = j;
            if ((fs = Mount(&cut, false))) fs->Destroy();
            EXPECT_TRUE(Read(cut.bytes) == after);
            ExpectClean();
            if (HasFailure()) return;
        }
    }
    EXPECT_GT(replays, 0u);
}

// The journal's commit write fails: the flush says so, nothing after it is
// taken as done, and the volume stays whole, as before the change or after it.
TEST_F(HfsPowerCut, FailedCommitWriteIsReportedAndLeavesTheVolumeWhole) {
    Build();
    ASSERT_FALSE(HasFatalFailure());
    const Tree before = Read(base), created = After("create");
    cut.Reset(base);
    CFileSystemHfs* fs = Mount(&cut);
    ASSERT_TRUE(fs);
    cut.counting = true;
    cut.failSyncWrite = 1;
    Find("create").run(fs);
    EXPECT_NE(fs->Flush(0), api::OK);
    EXPECT_EQ(cut.syncWritesSeen, 1u);
    // The device works again; a later change must not pass for done.
    CDir* sub = nullptr;
    const api::status_t made = fs->GetRoot()->CreateDir(api::ENC_UTF8, "later", 5, &sub);
    if (sub) (void)sub->Flush(1);
    const api::status_t flushed = fs->Flush(0);
    fs->Destroy();
    const Tree now = Read(cut.bytes);
    if (made == api::OK && flushed == api::OK) {
        EXPECT_TRUE(now.count("/later")) << Describe(now);
    } else {
        Tree without = now;
        without.erase("/later");
        EXPECT_TRUE(without == before || without == created) << Describe(now);
    }
    ExpectClean();
}

// Writing the metadata back fails half-way, with the journal still sound
// (here a read of the attributes tree's header node). The blocks already in
// the journal count as written: the next transaction commits them, where
// dropping them would leave the catalog record without the attribute flag
// that the attributes tree's record needs.
TEST_F(HfsPowerCut, MetadataHalfInTheJournalGoesWithTheNextCommit) {
    Build();
    ASSERT_FALSE(HasFatalFailure());
    const Tree before = Read(base), after = After("set xattr");
    cut.Reset(base);
    CFileSystemHfs* fs = Mount(&cut);
    ASSERT_TRUE(fs);
    std::tie(cut.failReadFrom, cut.failReadTo) = Nodes(HFS_ID_ATTRIBUTES, 0, 1);
    std::vector<CFSObject*> open;
    CFSObject* e = Open(fs, "/e", &open);
    ASSERT_TRUE(e);
    open.push_back(e);
    const std::string value = Pattern(50, 77);
    EXPECT_NE(e->SetEa("user.new", 8, value.data(), value.size(), 0), api::OK);
    EXPECT_EQ(fs->TransactionDepth(), 0);
    cut.failReadFrom = cut.failReadTo = ~0ull;
    Close(&open);
    EXPECT_EQ(fs->Flush(0), api::OK);
    fs->Destroy();
    const Tree now = Read(cut.bytes);
    EXPECT_TRUE(now == before || now == after) << Describe(now);
    ExpectClean();
}

// A file unlinked while open whose attributes cannot be removed at its last
// close: the close says so, and the private entry stays until then, so that
// the next mount removes the rest; nothing leaks and nothing is orphaned.
TEST_F(HfsPowerCut, FailedLastCloseOfAnUnlinkedFileLeavesItForTheNextMount) {
    Build();
    ASSERT_FALSE(HasFatalFailure());
    const Tree after = After("delete while open");
    cut.Reset(base);
    CFileSystemHfs* fs = Mount(&cut);
    ASSERT_TRUE(fs);
    std::vector<CFSObject*> open;
    CDir* d2 = OpenDir(fs, "/d2", &open);
    ASSERT_TRUE(d2);
    CFSObject* f = Open(fs, "/d2/f", &open);
    ASSERT_TRUE(f);
    ASSERT_EQ(d2->Unlink(api::ENC_UTF8, "f", 1, f), api::OK);
    MemDisk b(0);
    b.bytes = base;
    HfsVolumeHeader vh{};
    SwapVolumeHeader(&vh, base.data() + 1024);
    std::tie(cut.failReadFrom, cut.failReadTo) =
        Nodes(HFS_ID_ATTRIBUTES, 0, uint32_t(vh.attributesFile.logicalSize / (Nodes(HFS_ID_ATTRIBUTES, 0, 1).second -
                                                                             Nodes(HFS_ID_ATTRIBUTES, 0, 1).first)));
    EXPECT_NE(f->Flush(1), api::OK);
    cut.failReadFrom = cut.failReadTo = ~0ull;
    Close(&open);
    fs->Destroy();
    const Tree now = Read(cut.bytes);
    EXPECT_TRUE(now == after) << Describe(now);
    ExpectClean();
}

// A full volume, a delete or a truncate, then new data that can only go to
// the blocks it freed: the data goes straight to the disk, the freeing change
// only with the journal. For a cut at every write, the file the replay
// brings back (or leaves longer) must read as it was, through us, sleuthkit
// and fshfsinfo; the new data, where its size is committed, is whole. The
// undisturbed run shows that the just-freed blocks are taken (the journal
// flushed first) rather than refused, and that none was discarded.
TEST_F(HfsPowerCut, FreedBlocksKeepTheirDataUntilTheJournalHoldsTheChange) {
    if (const std::string why = MissingReader(); !why.empty()) GTEST_SKIP() << why;
    Build();
    ASSERT_FALSE(HasFatalFailure());
    {
        // Every block outside the metadata zone taken, and that committed.
        cut.Reset(base);
        CFileSystemHfs* fs = Mount(&cut);
        ASSERT_TRUE(fs);
        CFile* f = nullptr;
        ASSERT_EQ(fs->GetRoot()->CreateFile(api::ENC_UTF8, "ballast", 7, &f), api::OK);
        uint64_t at = 0;
        api::status_t st = api::OK;
        for (const size_t chunk : {size_t(65536), size_t(4096)}) {
            const std::string data(chunk, 'B');
            for (st = api::OK; st == api::OK;) {
                uint64_t done = 0;
                st = f->Write(&at, &done, data.data(), chunk);
                at += done;
            }
        }
        EXPECT_EQ(st, api::ERR_FS_NOCLUSTERS);
        ASSERT_EQ(f->Flush(1), api::OK);
        fs->Destroy();
        base = cut.bytes;
    }
    // Writes data at a path, creating the file when asked to.
    auto write = [](CFileSystemHfs* fs, const char* path, bool create, uint64_t at, const std::string& data) {
        std::vector<CFSObject*> open;
        CFSObject* o = nullptr;
        api::status_t st = api::ERR_NOFILEEXISTS;
        if (create) {
            CFile* f = nullptr;
            st = fs->GetRoot()->CreateFile(api::ENC_UTF8, path + 1, std::strlen(path + 1), &f);
            o = f;
        } else if ((o = Open(fs, path, &open))) {
            st = api::OK;
        }
        if (o) {
            open.push_back(o);
            uint64_t done = 0;
            if (!st) st = static_cast<CFile*>(o)->Write(&at, &done, data.data(), data.size());
            if (!st && done != data.size()) st = api::ERR_WRITE;
        }
        Close(&open);
        return st;
    };
    struct Case {
        const char* name;
        std::function<void(CFileSystemHfs*)> free;
        const char* target; // what takes the freed blocks
        bool create;
        uint64_t at;
        size_t size;
    };
    const Case cases[] = {
        {"delete", [](CFileSystemHfs* fs) { (void)fs->GetRoot()->Unlink(api::ENC_UTF8, "a", 1, nullptr); },
         "/reuse", true, 0, 20000},
        {"truncate", [](CFileSystemHfs* fs) {
             std::vector<CFSObject*> open;
             if (CFSObject* o = Open(fs, "/a", &open)) {
                 open.push_back(o);
                 const uint64_t size = 3000;
                 (void)static_cast<CFile*>(o)->SetSize(&size, nullptr, nullptr);
             }
             Close(&open);
         },
         "/e", false, 100, 16000},
    };
    const char* victim = "/a";
    const std::string data = Pattern(20000, 41);
    const std::string empty = "d41d8cd98f00b204e9800998ecf8427e";
    const Tree before = Read(base);
    ASSERT_TRUE(before.count(victim));
    const std::map<std::string, std::string> md5Before = Files(hfscheck::OutsideMd5s(replayed));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string written = data.substr(0, c.size);
        api::status_t wrote = api::OK;
        const Op op{c.name, [&](CFileSystemHfs* fs) {
                        c.free(fs);
                        wrote = write(fs, c.target, c.create, c.at, written);
                    }};
        cut.Reset(base);
        cut.acceptDiscards = true;
        CFileSystemHfs* fs = Mount(&cut);
        ASSERT_TRUE(fs);
        cut.counting = true;
        op.run(fs);
        fs->Destroy();
        const uint64_t total = cut.writes;
        EXPECT_EQ(wrote, api::OK) << "the freed blocks were not taken";
        EXPECT_TRUE(cut.discards.empty()) << "blocks discarded before the journal held their freeing";
        const Tree after = Read(cut.bytes);
        ExpectClean();
        ASSERT_TRUE(after.count(c.target));
        const std::string targetBefore = before.count(c.target) ? before.at(c.target).data : "";
        ASSERT_EQ(after.at(c.target).data, targetBefore + written);
        const std::map<std::string, std::string> md5After = Files(hfscheck::OutsideMd5s(replayed));

        const std::set<uint64_t> cuts = CutsOf(total, {});
        uint32_t victimBack = 0;
        for (uint64_t k : cuts) {
            for (bool silent : {true, false}) {
                SCOPED_TRACE("power cut at write " + std::to_string(k) + " of " + std::to_string(total) +
                             (silent ? " (lost silently)" : " (failing)"));
                RunCut(op, k, silent, nullptr);
                const Tree now = Read(cut.bytes);
                ExpectClean();
                for (const auto& [p, e] : now)
                    EXPECT_TRUE(before.count(p) || p == c.target) << "unexpected " << p;
                for (const auto& [p, e] : before) {
                    if (p == victim || p == c.target) continue;
                    EXPECT_TRUE(now.count(p) && now.at(p) == e) << p << " changed";
                }
                if (now.count(victim)) {
                    const std::string& v = now.at(victim).data;
                    EXPECT_TRUE(v == before.at(victim).data || (after.count(victim) && v == after.at(victim).data))
                        << victim << " came back with other data";
                    if (v == before.at(victim).data) victimBack++;
                }
                if (now.count(c.target)) {
                    const std::string& t = now.at(c.target).data;
                    const std::string whole = targetBefore + written;
                    EXPECT_TRUE(t.size() >= targetBefore.size() && whole.compare(0, t.size(), t) == 0)
                        << c.target << " holds data never written there";
                }
                if (!silent || !(k == 0 || k + 1 == total || k % 5 == 2)) {
                    if (HasFailure()) return;
                    continue;
                }
                // The outside readers on a sample of the replayed images.
                testsupport::TempDir dir;
                const std::string image = hfstest::SaveImage(dir / "v.raw", replayed);
                std::map<std::string, std::pair<char, uint64_t>> listed;
                EXPECT_TRUE(hfstest::FlsListing(image, &listed)) << "fls refuses the replayed image";
                std::map<std::string, char> names;
                for (const auto& [p, v] : listed) names["/" + p] = v.first;
                EXPECT_EQ(names, Names(now)) << "fls lists another tree";
                if (now.count(victim) && listed.count(victim + 1)) {
                    std::string bytes;
                    EXPECT_EQ(testsupport::RunCommand("icat -f hfsp " + testsupport::Quote(image) + " " +
                                                          std::to_string(listed.at(victim + 1).second),
                                                      &bytes),
                              0);
                    EXPECT_TRUE(bytes == now.at(victim).data) << "icat reads other bytes in " << victim;
                }
                const auto md5 = Files(hfscheck::OutsideMd5s(replayed));
                std::string want;
                if (now.count(victim))
                    want = now.at(victim).data == before.at(victim).data ? md5Before.at(victim)
                           : md5After.count(victim)                     ? md5After.at(victim)
                                                                        : "?";
                EXPECT_EQ(md5.count(victim) ? md5.at(victim) : "", want) << "fshfsinfo reads " << victim;
                const std::string t = md5.count(c.target) ? md5.at(c.target) : "";
                const std::string tb = md5Before.count(c.target) ? md5Before.at(c.target) : "";
                EXPECT_TRUE(t == "" || t == empty || t == tb || t == md5After.at(c.target))
                    << "fshfsinfo reads " << c.target << " as " << t;
                if (HasFailure()) return;
            }
        }
        // Cuts before the freeing change is durable bring the victim back.
        EXPECT_GT(victimBack, 0u);
    }
}

} // namespace
