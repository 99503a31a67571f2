// Deleting and resizing files on HFS+ volumes of our formatter, when writes
// stop or reads fail half-way. A closed file's name goes in a transaction
// of its own that commits before any of its blocks is freed: a power cut or
// a failure at any write leaves the file whole under its name or gone,
// never emptied, and at worst blocks held for nothing, which the checker
// frees. Without a
// journal the cut images are read as they are; with one, after the replay.
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>
#include "filedigest.h"
#include "fslib/chkhfs.h"
#include "fslib/mkhfs.h"
#include "hfs_check_run.h"
#include "hfs_fresh_volume.h"
#include "hfs_tree_snapshot.h"
#include "sanitized.h"
#include "unix_test_doubles.h"

namespace {

using namespace VORN;
using hfstest::kMiB;
using hfstest::MemDisk;

// A device whose power goes at write cutAt: that write and every later one
// are lost, answered as done (silent) or as failed. Reads of bytes from
// readFrom to readTo fail from the readFailAt-th of them on.
class CutDisk : public MemDisk {
public:
    explicit CutDisk(std::vector<uint8_t> image) : MemDisk(0) { bytes = std::move(image); }
    api::status_t ReadBytes(const uint64_t* off, void* buf, uint64_t len, uint32_t flags) override {
        if (*off >= readFrom && *off < readTo && reads++ >= readFailAt) return api::ERR_READ;
        return MemDisk::ReadBytes(off, buf, len, flags);
    }
    api::status_t WriteBytes(const uint64_t* off, const void* buf, uint64_t len, uint32_t flags) override {
        if (writes++ >= cutAt) return silent ? api::OK : api::ERR_WRITE;
        return MemDisk::WriteBytes(off, buf, len, flags);
    }
    api::status_t Flush() override { return writes > cutAt && !silent ? api::ERR_WRITE : MemDisk::Flush(); }
    bool silent = true;
    uint64_t writes = 0, cutAt = ~0ull;
    uint64_t reads = 0, readFailAt = ~0ull, readFrom = 0, readTo = ~0ull;
};

using hfstest::Entry;
using hfstest::ReadAll;
using hfstest::Tree;
using hfstest::Walk;
using hfstest::Xattrs;

std::string Describe(const Tree& t) { return hfstest::DescribeTree(t, false); }
std::string Describe(const std::map<std::string, std::string>& md5) { return hfstest::DescribeMd5s(md5); }

std::string Pattern(size_t n, uint8_t seed) {
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; i++) {
        x = x * 1103515245u + 12345u;
        s[i] = char(x >> 24);
    }
    return s;
}

// The MD5 of the model's bytes, in md5sum's hex (in-process: an md5sum run
// per file and step was most of the cut sweeps' time).
std::string Md5(const std::string& data) { return testsupport::DigestHex(EVP_md5(), data); }

// fshfsinfo's MD5s of the user's files.
std::map<std::string, std::string> UserFiles(const MemDisk& disk) {
    return hfstest::WithoutSystemFiles(hfscheck::OutsideMd5s(disk));
}

class HfsDelete : public ::testing::Test {
protected:
    void TearDown() override { hfstest::ExpectNoLeak(mm); }

    CFileSystemHfs* Mount(api::IDeviceRWBlock* disk, uint64_t flags) {
        auto* fs = static_cast<CFileSystemHfs*>(CreateHfsFileSystem(&mm, &sm, &time, nullptr));
        api::IDeviceRWBlock* devs[1] = {disk};
        const api::status_t st = fs->Init(devs, 1, flags, nullptr);
        EXPECT_EQ(st, api::OK);
        if (st) {
            fs->Destroy();
            return nullptr;
        }
        return fs;
    }
    static uint64_t MountFlags(bool journaled) { return journaled ? HFS_MOUNT_JOURNAL : 0; }

    static CFile* NewFile(CDir* dir, const char* name) {
        CFile* f = nullptr;
        EXPECT_EQ(dir->CreateFile(api::ENC_UTF8, name, std::strlen(name), &f), api::OK) << name;
        return f;
    }
    static api::status_t Write(CFile* f, uint64_t at, const std::string& data) {
        uint64_t done = 0;
        api::status_t st = f->Write(&at, &done, data.data(), data.size());
        return st ? st : done == data.size() ? api::OK : api::ERR_WRITE;
    }
    // "/keep", "/trunc" and "/d/victim" beside "/d/spacer": written in turns,
    // so that the victim takes more than eight extents; the victim has an
    // inline attribute and one in blocks.
    void Build(bool journaled) {
        MemDisk disk(8 * kMiB);
        HfsFormatOptions o{};
        o.journaled = journaled ? 1 : 0;
        o.journalSize = 1 << 20;
        ASSERT_EQ(FormatHfs(&mm, &disk, &sm, &time, nullptr, nullptr, 0, 4096, api::ENC_UTF8, "Del", 3, nullptr, &o),
                  api::OK);
        CFileSystemHfs* fs = Mount(&disk, MountFlags(journaled));
        ASSERT_TRUE(fs);
        ASSERT_EQ(fs->JournalActive(), journaled);
        CFile* keep = NewFile(fs->GetRoot(), "keep");
        CFile* trunc = NewFile(fs->GetRoot(), "trunc");
        ASSERT_TRUE(keep && trunc);
        EXPECT_EQ(Write(keep, 0, Pattern(10000, 1)), api::OK);
        EXPECT_EQ(Write(trunc, 0, Pattern(60000, 2)), api::OK);
        CDir* d = nullptr;
        ASSERT_EQ(fs->GetRoot()->CreateDir(api::ENC_UTF8, "d", 1, &d), api::OK);
        CFile* victim = NewFile(d, "victim");
        CFile* spacer = NewFile(d, "spacer");
        ASSERT_TRUE(victim && spacer);
        const std::string data = Pattern(12 * 4096, 3);
        for (uint64_t i = 0; i < 12; i++) {
            EXPECT_EQ(Write(victim, i * 4096, data.substr(size_t(i) * 4096, 4096)), api::OK);
            EXPECT_EQ(Write(spacer, i * 4096, Pattern(4096, uint8_t(i))), api::OK);
        }
        EXPECT_EQ(victim->SetEa("user.small", 10, "0123456789", 10, 0), api::OK);
        const std::string big = Pattern(6000, 4);
        EXPECT_EQ(victim->SetEa("user.big", 8, big.data(), big.size(), 0), api::OK);
        victimId = uint32_t(victim->GetId());
        for (CFSObject* o : {static_cast<CFSObject*>(spacer), static_cast<CFSObject*>(victim),
                             static_cast<CFSObject*>(d), static_cast<CFSObject*>(trunc),
                             static_cast<CFSObject*>(keep)})
            ASSERT_EQ(o->Flush(1), api::OK);
        HfsCatalogRecord rec{};
        HfsCatalogKey key{};
        ASSERT_EQ(fs->LoadRecordById(victimId, &rec, &key), api::OK);
        EXPECT_NE(rec.file.dataFork.extents[7].blockCount, 0u) << "the victim is not fragmented";
        fs->Destroy();
        base = disk.bytes;
    }

    // Files holding data, written block by block in turns so that each
    // takes many extents, on a 4 MiB volume of blockSize blocks whose
    // extents nodes are one block; base is the closed image.
    void BuildInterleaved(bool journaled, uint32_t blockSize, const std::vector<const char*>& names,
                          const std::string& data) {
        MemDisk disk(4 * kMiB);
        HfsFormatOptions o{};
        o.journaled = journaled ? 1 : 0;
        o.journalSize = 1 << 20;
        o.extentsNodeSize = blockSize;
        ASSERT_EQ(FormatHfs(&mm, &disk, &sm, &time, nullptr, nullptr, 0, blockSize, api::ENC_UTF8, "Cut", 3, nullptr,
                            &o),
                  api::OK);
        CFileSystemHfs* fs = Mount(&disk, MountFlags(journaled));
        ASSERT_TRUE(fs);
        std::vector<CFile*> files;
        for (const char* name : names) files.push_back(NewFile(fs->GetRoot(), name));
        for (CFile* f : files) ASSERT_TRUE(f);
        for (uint64_t at = 0; at < data.size(); at += blockSize)
            for (CFile* f : files) EXPECT_EQ(Write(f, at, data.substr(size_t(at), blockSize)), api::OK);
        for (CFile* f : files) EXPECT_EQ(f->Flush(1), api::OK);
        EXPECT_EQ(fs->Flush(0), api::OK);
        fs->Destroy();
        base = disk.bytes;
    }

    // "a", "victim" and "z" holding data written in turns, the volume
    // filled, then a's blocks freed: the only free space is single blocks
    // between victim's and z's.
    void BuildSingleBlockHoles(bool journaled, uint32_t blockSize, const std::string& data) {
        ASSERT_NO_FATAL_FAILURE(BuildInterleaved(journaled, blockSize, {"a", "victim", "z"}, data));
        cut.bytes = base;
        cut.cutAt = cut.readFailAt = ~0ull;
        CFileSystemHfs* fs = Mount(&cut, MountFlags(journaled));
        ASSERT_TRUE(fs);
        CFile* fill = NewFile(fs->GetRoot(), "fill");
        ASSERT_TRUE(fill);
        uint64_t at = 0;
        while (Write(fill, at, std::string(64 * blockSize, 'F')) == api::OK) at += 64 * blockSize;
        while (Write(fill, at, std::string(blockSize, 'F')) == api::OK) at += blockSize;
        EXPECT_EQ(fill->Flush(1), api::OK);
        ASSERT_EQ(fs->GetRoot()->Unlink(api::ENC_UTF8, "a", 1, nullptr), api::OK);
        EXPECT_EQ(fs->Flush(0), api::OK);
        fs->Destroy();
        base = cut.bytes;
    }

    // What a copy of image holds: without a journal read as it lies, with
    // one after the replay (replayed then keeps the image the replay left).
    Tree Read(const std::vector<uint8_t>& image, bool journaled) {
        replayed.bytes = image;
        Tree t;
        CFileSystemHfs* fs = Mount(&replayed, journaled ? HFS_MOUNT_JOURNAL : HFS_MOUNT_READ_ONLY);
        if (!fs) return {{"?", Entry{'?', "mount failed", {}, 0}}};
        Walk(fs->GetRoot(), "", &t, false);
        fs->Destroy();
        return t;
    }

    // The operation on a copy of the base image, the power going at write
    // cutAt (never: ~0); cut keeps what the device took.
    void RunCut(const std::function<void(CFileSystemHfs*)>& op, bool journaled, uint64_t cutAt, bool silent) {
        cut.bytes = base;
        cut.writes = 0;
        cut.cutAt = ~0ull;
        CFileSystemHfs* fs = Mount(&cut, MountFlags(journaled));
        if (!fs) return;
        cut.writes = 0;
        cut.cutAt = cutAt;
        cut.silent = silent;
        op(fs);
        fs->Destroy(); // the close's writes count too
        cut.cutAt = ~0ull;
    }

    // A cut image checks clean with a journal; without one the checker may
    // find blocks held for nothing (and what a half-written tree left),
    // never blocks in use marked free, and its repair leaves it clean.
    void ExpectSound(MemDisk* image, bool journaled) {
        auto run = hfscheck::Check(image, {});
        ASSERT_EQ(run->status, api::OK) << run->Lines();
        if (journaled) {
            EXPECT_EQ(run->result.status, FS_CHECK_CLEAN) << run->Lines();
            return;
        }
        EXPECT_FALSE(run->Lines().find("marked as Free") != std::string::npos) << run->Lines();
        if (run->result.status == FS_CHECK_CLEAN) return;
        auto repaired = hfscheck::Check(image, {0, 0, true});
        ASSERT_EQ(repaired->status, api::OK) << repaired->Lines();
        auto recheck = hfscheck::Check(image, {});
        EXPECT_EQ(recheck->result.status, FS_CHECK_CLEAN) << run->Lines() << recheck->Lines();
    }

    core::TMemMgr mm{nullptr, 0};
    core::StringManager sm{&mm, nullptr};
    hfstest::FixedTime time;
    std::vector<uint8_t> base;
    uint32_t victimId = 0;
    CutDisk cut{{}};
    MemDisk replayed{0};
};

void DeleteVictim(CFileSystemHfs* fs) {
    CDir* d = nullptr;
    if (fs->GetRoot()->OpenDir(api::ENC_UTF8, "d", 1, &d) != api::OK) return;
    (void)d->Unlink(api::ENC_UTF8, "victim", 6, nullptr);
    (void)d->Flush(1);
}

// For a cut at every write of the operation and its close, silent or
// failing: the tree reads as before or after it (names, data, attributes)
// through us, the checker finds nothing it cannot repair, and fshfsinfo
// then reads the tree as before or after too.
TEST_F(HfsDelete, PowerCutAtEveryWrite) {
    if (!testsupport::HaveTool("fshfsinfo")) GTEST_SKIP() << "fshfsinfo (libfshfs-utils) is not installed";
    const struct Case {
        const char* name;
        bool journaled;
        std::function<void(CFileSystemHfs*)> op;
    } cases[] = {
        {"delete, no journal", false, DeleteVictim},
        {"delete, journaled", true, DeleteVictim},
        {"delete while open, no journal", false,
         [](CFileSystemHfs* fs) {
             CDir* d = nullptr;
             if (fs->GetRoot()->OpenDir(api::ENC_UTF8, "d", 1, &d) != api::OK) return;
             CFile* f = nullptr;
             if (d->OpenFile(api::ENC_UTF8, "victim", 6, &f) == api::OK) {
                 (void)d->Unlink(api::ENC_UTF8, "victim", 6, f);
                 (void)f->Flush(1);
             }
             (void)d->Flush(1);
         }},
        {"truncate, no journal", false,
         [](CFileSystemHfs* fs) {
             CFile* f = nullptr;
             if (fs->GetRoot()->OpenFile(api::ENC_UTF8, "trunc", 5, &f) != api::OK) return;
             const uint64_t size = 3000;
             (void)f->SetSize(&size, nullptr, nullptr);
             (void)f->Flush(1);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Build(c.journaled);
        ASSERT_FALSE(HasFatalFailure());
        const Tree before = Read(base, c.journaled);
        MemDisk b(0);
        b.bytes = base;
        const auto md5Before = UserFiles(b);
        RunCut(c.op, c.journaled, ~0ull, true);
        const uint64_t total = cut.writes;
        const Tree after = Read(cut.bytes, c.journaled);
        ASSERT_NE(before, after) << Describe(after);
        ASSERT_GT(total, 0u);
        const auto md5After = UserFiles(c.journaled ? replayed : static_cast<MemDisk&>(cut));
        ASSERT_FALSE(md5After.empty());
        uint32_t sawBefore = 0, sawAfter = 0;
        const uint64_t most = testsupport::Entries(200, 12);
        const uint64_t stride = total > most ? total / most + 1 : 1;
        for (uint64_t k = 0; k < total; k += stride) {
            for (bool silent : {true, false}) {
                SCOPED_TRACE("power cut at write " + std::to_string(k) + " of " + std::to_string(total) +
                             (silent ? " (lost silently)" : " (failing)"));
                RunCut(c.op, c.journaled, k, silent);
                const Tree now = Read(cut.bytes, c.journaled);
                if (now == before) sawBefore++;
                else if (now == after) sawAfter++;
                else ADD_FAILURE() << "neither before nor after; now:\n" << Describe(now) << "before:\n"
                                   << Describe(before) << "after:\n" << Describe(after);
                // fshfsinfo reads a half-written tree once it is repaired.
                MemDisk* image = c.journaled ? &replayed : &cut;
                ExpectSound(image, c.journaled);
                const auto md5 = UserFiles(*image);
                EXPECT_TRUE(md5 == md5Before || md5 == md5After) << "fshfsinfo reads another tree:\n"
                                                                 << Describe(md5) << "before:\n"
                                                                 << Describe(md5Before) << "after:\n"
                                                                 << Describe(md5After);
                if (HasFailure()) return;
            }
        }
        EXPECT_GT(sawBefore, 0u);
        EXPECT_GT(sawAfter, 0u);
    }
}

// Every write failing while the name goes: the delete answers the failure
// and the file stays whole under its name in the session, data and
// attributes; once the device works again the volume is as before.
TEST_F(HfsDelete, FailedCommitPutsTheNameBack) {
    Build(false);
    ASSERT_FALSE(HasFatalFailure());
    const Tree before = Read(base, false);
    cut.bytes = base;
    CFileSystemHfs* fs = Mount(&cut, 0);
    ASSERT_TRUE(fs);
    const uint32_t files = fs->Header()->fileCount;
    const uint64_t freeBefore = fs->FreeBlocks();
    CDir* d = nullptr;
    ASSERT_EQ(fs->GetRoot()->OpenDir(api::ENC_UTF8, "d", 1, &d), api::OK);
    cut.failFrom = 0;
    EXPECT_NE(d->Unlink(api::ENC_UTF8, "victim", 6, nullptr), api::OK);
    EXPECT_EQ(fs->TransactionDepth(), 0);
    EXPECT_EQ(fs->Header()->fileCount, files);
    EXPECT_EQ(fs->FreeBlocks(), freeBefore);
    CFile* f = nullptr;
    ASSERT_EQ(d->OpenFile(api::ENC_UTF8, "victim", 6, &f), api::OK);
    EXPECT_EQ(ReadAll(f), before.at("/d/victim").data);
    EXPECT_EQ(Xattrs(f), before.at("/d/victim").xattrs);
    cut.failFrom = ~0ull;
    EXPECT_EQ(f->Flush(1), api::OK);
    EXPECT_EQ(d->Flush(1), api::OK);
    EXPECT_EQ(fs->Flush(0), api::OK);
    fs->Destroy();
    EXPECT_TRUE(Read(cut.bytes, false) == before) << Describe(Read(cut.bytes, false));
    auto run = hfscheck::Check(&cut, {});
    EXPECT_EQ(run->result.status, FS_CHECK_CLEAN) << run->Lines();
    if (!testsupport::HaveTool("fshfsinfo")) GTEST_SKIP() << "fshfsinfo (libfshfs-utils) is not installed";
    MemDisk b(0);
    b.bytes = base;
    EXPECT_EQ(UserFiles(cut), UserFiles(b));
}

// Without a journal, every write failing while the name of an empty folder
// or the last link of a file goes: the removal cannot commit but stays in
// memory for the next commit, so what the object holds (attributes, blocks)
// must go with it rather than be left to a checker.
TEST_F(HfsDelete, FailedCommitOfAFolderOrLastLinkStillFreesWhatItHeld) {
    const struct Case {
        const char* name;
        bool link;
    } cases[] = {{"empty folder", false}, {"last link of a file", true}};
    const std::string big = Pattern(6000, 7);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemDisk disk(8 * kMiB);
        HfsFormatOptions o{};
        ASSERT_EQ(FormatHfs(&mm, &disk, &sm, &time, nullptr, nullptr, 0, 4096, api::ENC_UTF8, "Del", 3, nullptr, &o),
                  api::OK);
        cut.bytes = disk.bytes;
        CFileSystemHfs* fs = Mount(&cut, 0);
        ASSERT_TRUE(fs);
        CDir* root = fs->GetRoot();
        CFSObject* object = nullptr;
        if (c.link) {
            CFile* f = NewFile(root, "f");
            ASSERT_TRUE(f);
            EXPECT_EQ(Write(f, 0, Pattern(64 * 1024, 8)), api::OK);
            EXPECT_EQ(root->CreateLink(f, api::ENC_UTF8, "g", 1), api::OK);
            object = f;
        } else {
            CDir* g = nullptr;
            ASSERT_EQ(root->CreateDir(api::ENC_UTF8, "g", 1, &g), api::OK);
            object = g;
        }
        EXPECT_EQ(object->SetEa("user.small", 10, "0123456789", 10, 0), api::OK);
        EXPECT_EQ(object->SetEa("user.big", 8, big.data(), big.size(), 0), api::OK);
        EXPECT_EQ(object->Flush(1), api::OK);
        if (c.link) {
            EXPECT_EQ(root->Unlink(api::ENC_UTF8, "f", 1, nullptr), api::OK);
        }
        EXPECT_EQ(fs->Flush(0), api::OK);
        cut.failFrom = 0;
        EXPECT_NE(root->Unlink(api::ENC_UTF8, "g", 1, nullptr), api::OK);
        EXPECT_EQ(fs->TransactionDepth(), 0);
        cut.failFrom = ~0ull;
        EXPECT_EQ(fs->Flush(0), api::OK);
        fs->Destroy();
        auto run = hfscheck::Check(&cut, {});
        EXPECT_EQ(run->result.status, FS_CHECK_CLEAN) << run->Lines();
        EXPECT_TRUE(Read(cut.bytes, false).empty()) << Describe(Read(cut.bytes, false));
    }
}

// The blocks cannot be freed once the name is gone (the bitmap cannot be
// written, to the end): the delete answers the failure, the name, thread
// and attributes are gone, and what stays is blocks held for nothing, which
// the checker frees.
TEST_F(HfsDelete, FailureAfterTheNameGoesLeavesOnlyHeldBlocks) {
    Build(false);
    ASSERT_FALSE(HasFatalFailure());
    cut.bytes = base;
    HfsVolumeHeader vh{};
    SwapVolumeHeader(&vh, base.data() + 1024);
    CFileSystemHfs* fs = Mount(&cut, 0);
    ASSERT_TRUE(fs);
    const uint32_t files = fs->Header()->fileCount;
    ASSERT_TRUE(fs->AttributesTree());
    const uint32_t attributes = fs->AttributesTree()->leafRecords();
    CDir* d = nullptr;
    ASSERT_EQ(fs->GetRoot()->OpenDir(api::ENC_UTF8, "d", 1, &d), api::OK);
    cut.failFrom = uint64_t(vh.allocationFile.extents[0].startBlock) * vh.blockSize;
    cut.failTo = cut.failFrom + uint64_t(vh.allocationFile.extents[0].blockCount) * vh.blockSize;
    EXPECT_NE(d->Unlink(api::ENC_UTF8, "victim", 6, nullptr), api::OK);
    EXPECT_EQ(fs->TransactionDepth(), 0);
    HfsCatalogRecord rec{};
    HfsCatalogKey key{};
    EXPECT_EQ(fs->LookupName(uint32_t(d->GetId()), api::ENC_UTF8, "victim", 6, &rec, &key), api::ERR_NOFILEEXISTS);
    EXPECT_EQ(fs->LoadRecordById(victimId, &rec, &key), api::ERR_NOFILEEXISTS);
    EXPECT_EQ(fs->Header()->fileCount, files - 1);
    EXPECT_EQ(fs->AttributesTree()->leafRecords(), attributes - 2);
    (void)d->Flush(1);
    fs->Destroy();
    cut.failFrom = cut.failTo = ~0ull;
    Tree after = Read(base, false);
    after.erase("/d/victim");
    EXPECT_TRUE(Read(cut.bytes, false) == after);
    auto run = hfscheck::Check(&cut, {});
    EXPECT_EQ(run->result.status, FS_CHECK_ERRORS) << run->Lines();
    EXPECT_TRUE(run->Has("Checking volume information.")) << run->Lines();
    for (const char* never : {"marked as Free", "attributes", "xtent"})
        EXPECT_EQ(run->Lines().find(never), std::string::npos) << never << "\n" << run->Lines();
    EXPECT_NE(run->Lines().find("marked as used"), std::string::npos) << run->Lines();
    ExpectSound(&cut, false);
    if (!testsupport::HaveTool("fshfsinfo")) GTEST_SKIP() << "fshfsinfo (libfshfs-utils) is not installed";
    auto md5 = UserFiles(cut);
    EXPECT_FALSE(md5.count("/d/victim"));
    EXPECT_TRUE(md5.count("/d/spacer") && md5.count("/keep"));
}

// Two 500 MiB files on a sparse journaled volume: grown, truncated and
// deleted in 100 MiB steps, each committing the record's size with its
// blocks. After every remount the sizes are the ones set and the free count
// is exact.
TEST_F(HfsDelete, LargeFilesOnAJournaledVolumeKeepExactCounts) {
    testsupport::TempDir dir;
    const std::string path = dir / "large.raw";
    ASSERT_TRUE(testsupport::MakeImage(path, 2048 * kMiB));
    {
        mainttest::FileDevice dev(path);
        HfsFormatOptions o{};
        o.journaled = 1;
        o.journalSize = 8 << 20;
        ASSERT_EQ(FormatHfs(&mm, &dev, &sm, &time, nullptr, nullptr, 0, 4096, api::ENC_UTF8, "Big", 3, nullptr, &o),
                  api::OK);
    }
    constexpr uint64_t kBig = 500 * kMiB, kSmall = 30 * kMiB, kBlock = 4096;
    uint64_t free0 = 0;
    // fn on the volume mounted afresh, with the journal.
    auto mounted = [&](const std::function<void(CFileSystemHfs*)>& fn) {
        testsupport::FileDisk disk(path, 512, true);
        CFileSystemHfs* fs = Mount(&disk, HFS_MOUNT_JOURNAL);
        ASSERT_TRUE(fs);
        EXPECT_TRUE(fs->JournalActive());
        fn(fs);
        fs->Destroy();
    };
    auto sizeOf = [](CFileSystemHfs* fs, const char* name, uint64_t* allocated) {
        CFile* f = nullptr;
        uint64_t size = ~0ull;
        if (fs->GetRoot()->OpenFile(api::ENC_UTF8, name, std::strlen(name), &f) != api::OK) return size;
        EXPECT_EQ(f->GetSize(&size, nullptr, allocated), api::OK);
        EXPECT_EQ(f->Flush(1), api::OK);
        return size;
    };
    auto setSize = [](CFileSystemHfs* fs, const char* name, uint64_t size, bool create) {
        CFile* f = nullptr;
        if (create) ASSERT_EQ(fs->GetRoot()->CreateFile(api::ENC_UTF8, name, std::strlen(name), &f), api::OK);
        else ASSERT_EQ(fs->GetRoot()->OpenFile(api::ENC_UTF8, name, std::strlen(name), &f), api::OK);
        const uint64_t valid = 0;
        EXPECT_EQ(f->SetSize(&size, nullptr, &valid), api::OK) << name;
        EXPECT_EQ(f->Flush(1), api::OK);
    };
    mounted([&](CFileSystemHfs* fs) {
        free0 = fs->FreeBlocks();
        setSize(fs, "big", kBig, true);
        setSize(fs, "gone", kBig, true);
    });
    mounted([&](CFileSystemHfs* fs) {
        for (const char* name : {"big", "gone"}) {
            uint64_t allocated = 0;
            EXPECT_EQ(sizeOf(fs, name, &allocated), kBig) << name;
            EXPECT_EQ(allocated, kBig) << name;
        }
        EXPECT_EQ(fs->FreeBlocks(), free0 - 2 * kBig / kBlock);
        setSize(fs, "big", kSmall, false);
        EXPECT_EQ(fs->GetRoot()->Unlink(api::ENC_UTF8, "gone", 4, nullptr), api::OK);
    });
    mounted([&](CFileSystemHfs* fs) {
        uint64_t allocated = 0;
        EXPECT_EQ(sizeOf(fs, "big", &allocated), kSmall);
        EXPECT_EQ(allocated, kSmall);
        EXPECT_EQ(sizeOf(fs, "gone", nullptr), ~0ull);
        EXPECT_EQ(fs->FreeBlocks(), free0 - kSmall / kBlock);
        EXPECT_EQ(fs->GetRoot()->Unlink(api::ENC_UTF8, "big", 3, nullptr), api::OK);
    });
    mounted([&](CFileSystemHfs* fs) { EXPECT_EQ(fs->FreeBlocks(), free0); });
    {
        testsupport::FileDisk disk(path, 512, false);
        mainttest::RecordingSink sink;
        FsCheckOptions options{};
        FsCheckResult result{};
        EXPECT_EQ(CheckHfs(&mm, &disk, nullptr, nullptr, &sink, nullptr, &options, &result), api::OK);
        EXPECT_EQ(result.status, FS_CHECK_CLEAN);
    }
    if (!testsupport::HaveTool("fshfsinfo")) GTEST_SKIP() << "fshfsinfo (libfshfs-utils) is not installed";
    std::string listing;
    EXPECT_EQ(testsupport::RunCommand("fshfsinfo -H " + testsupport::Quote(path), &listing), 0) << listing;
    EXPECT_EQ(listing.find("/big"), std::string::npos) << listing;
    EXPECT_EQ(listing.find("/gone"), std::string::npos) << listing;
}

// A file unlinked while open is resized, another file takes what it gave
// up, and the power goes with the file still open. The next mount frees
// what the file's "temp" entry names: that must be what the file held at
// the cut, or the blocks of the other file would be freed (and a later
// file written over it), or grown blocks leak.
TEST_F(HfsDelete, ResizedWhileUnlinkedAndOpenThenCut) {
    const struct Case {
        const char* name;
        bool journaled;
        bool grow;
    } cases[] = {
        {"shrink, no journal", false, false},
        {"grow, no journal", false, true},
        {"shrink, journaled", true, false},
        {"grow, journaled", true, true},
    };
    constexpr uint32_t kBlock = 4096;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemDisk disk(8 * kMiB);
        HfsFormatOptions o{};
        o.journaled = c.journaled ? 1 : 0;
        o.journalSize = 1 << 20;
        ASSERT_EQ(FormatHfs(&mm, &disk, &sm, &time, nullptr, nullptr, 0, kBlock, api::ENC_UTF8, "Cut", 3, nullptr, &o),
                  api::OK);
        CFileSystemHfs* fs = Mount(&disk, MountFlags(c.journaled));
        ASSERT_TRUE(fs);
        CFile* victim = NewFile(fs->GetRoot(), "victim");
        ASSERT_TRUE(victim);
        EXPECT_EQ(Write(victim, 0, Pattern(kMiB, 5)), api::OK);
        // The volume full but for 32 blocks: what the victim gives up is
        // all there is.
        CFile* ballast = NewFile(fs->GetRoot(), "ballast");
        ASSERT_TRUE(ballast);
        const uint64_t none = 0;
        uint64_t ballastSize = 0;
        for (const uint64_t step : {uint64_t(64) * kBlock, uint64_t(kBlock)}) {
            for (;;) {
                uint64_t next = ballastSize + step;
                if (ballast->SetSize(&next, nullptr, &none) != api::OK) break;
                ballastSize = next;
            }
        }
        ballastSize -= 32 * kBlock;
        EXPECT_EQ(ballast->SetSize(&ballastSize, nullptr, &none), api::OK);
        EXPECT_EQ(ballast->Flush(1), api::OK);
        ASSERT_EQ(fs->GetRoot()->Unlink(api::ENC_UTF8, "victim", 6, victim), api::OK);
        const uint64_t size = c.grow ? kMiB + 16 * kBlock : kBlock;
        EXPECT_EQ(victim->SetSize(&size, nullptr, &none), api::OK);
        // Another file takes every block left.
        CFile* other = NewFile(fs->GetRoot(), "other");
        ASSERT_TRUE(other);
        std::string otherData;
        while (Write(other, otherData.size(), Pattern(kBlock, uint8_t(otherData.size() / kBlock))) == api::OK)
            otherData += Pattern(kBlock, uint8_t(otherData.size() / kBlock));
        EXPECT_GT(otherData.size(), c.grow ? 8u * kBlock : 200u * kBlock);
        EXPECT_EQ(other->Flush(1), api::OK);
        EXPECT_EQ(fs->Flush(0), api::OK);
        MemDisk atCut(0);
        atCut.bytes = disk.bytes; // the power goes here
        EXPECT_EQ(victim->Flush(1), api::OK);
        fs->Destroy();

        // The orphan goes at the mount; then a file takes every free block.
        fs = Mount(&atCut, MountFlags(c.journaled));
        ASSERT_TRUE(fs);
        CFile* later = NewFile(fs->GetRoot(), "later");
        ASSERT_TRUE(later);
        const std::string chunk(64 * 1024, 'L');
        uint64_t at = 0;
        for (api::status_t st = api::OK; st == api::OK;) {
            uint64_t done = 0;
            st = later->Write(&at, &done, chunk.data(), chunk.size());
            at += done;
        }
        EXPECT_EQ(later->Flush(1), api::OK);
        CFile* again = nullptr;
        ASSERT_EQ(fs->GetRoot()->OpenFile(api::ENC_UTF8, "other", 5, &again), api::OK);
        EXPECT_TRUE(ReadAll(again) == otherData) << "the other file was written over";
        EXPECT_EQ(again->Flush(1), api::OK);
        fs->Destroy();
        auto run = hfscheck::Check(&atCut, {});
        EXPECT_EQ(run->result.status, FS_CHECK_CLEAN) << run->Lines();
    }
}

// A truncate of a file with many overflow records, the device refusing
// every read of the extents tree from some point on, so that the records
// cannot all go: the blocks that go are freed only once no record names
// them, and the file ends where its remaining records end. A
// file that takes every free block afterwards shares none with the
// truncated one; both read back whole through us and fshfsinfo, and the
// checker finds the volume clean.
TEST_F(HfsDelete, FailedTruncateFreesNoBlockARecordStillNames) {
    if (!testsupport::HaveTool("fshfsinfo")) GTEST_SKIP() << "fshfsinfo (libfshfs-utils) is not installed";
    constexpr uint32_t kBlock = 512, kPieces = 120;
    const std::string data = Pattern(kPieces * kBlock, 9);
    for (bool journaled : {false, true}) {
        SCOPED_TRACE(journaled ? "journaled" : "no journal");
        // Small extents nodes: the overflow records of three files written
        // in turns spread over many leaves.
        ASSERT_NO_FATAL_FAILURE(BuildInterleaved(journaled, kBlock, {"a", "victim", "z"}, data));
        // The extents tree's nodes are what cannot be read.
        HfsVolumeHeader vh{};
        SwapVolumeHeader(&vh, base.data() + 1024);
        ASSERT_EQ(vh.extentsFile.extents[1].blockCount, 0u);
        cut.readFrom = uint64_t(vh.extentsFile.extents[0].startBlock) * kBlock;
        cut.readTo = cut.readFrom + uint64_t(vh.extentsFile.extents[0].blockCount) * kBlock;
        const uint64_t kept = 3 * kBlock + 100;
        // One truncate, the extents tree's reads failing from the failAt-th
        // on; false when it failed.
        auto truncate = [&](uint64_t failAt) {
            cut.bytes = base;
            cut.cutAt = cut.readFailAt = ~0ull;
            CFileSystemHfs* fs = Mount(&cut, MountFlags(journaled));
            if (!fs) return false;
            CFile* victim = nullptr;
            EXPECT_EQ(fs->GetRoot()->OpenFile(api::ENC_UTF8, "victim", 6, &victim), api::OK);
            if (!victim) {
                fs->Destroy();
                return false;
            }
            uint64_t size = kept;
            cut.reads = 0;
            cut.readFailAt = failAt;
            const bool ok = victim->SetSize(&size, nullptr, nullptr) == api::OK;
            cut.readFailAt = ~0ull;
            // Another file takes every block that is free now.
            CFile* other = NewFile(fs->GetRoot(), "other");
            std::string otherData;
            while (other && Write(other, otherData.size(), Pattern(kBlock, uint8_t(otherData.size() / kBlock))) ==
                                api::OK)
                otherData += Pattern(kBlock, uint8_t(otherData.size() / kBlock));
            EXPECT_GT(otherData.size(), 0u);
            EXPECT_EQ(victim->Flush(1), api::OK);
            if (other) {
                EXPECT_EQ(other->Flush(1), api::OK);
            }
            EXPECT_EQ(fs->Flush(0), api::OK);
            fs->Destroy();
            const Tree now = Read(cut.bytes, journaled);
            auto content = [&](const char* path) {
                return now.count(path) ? now.at(path).data : std::string("missing");
            };
            EXPECT_EQ(content("/a"), data);
            EXPECT_EQ(content("/z"), data);
            EXPECT_TRUE(content("/other") == otherData) << "the other file was written over";
            const std::string v = content("/victim");
            EXPECT_TRUE(v.size() >= kept && v == data.substr(0, v.size())) << v.size() << " bytes";
            if (ok) {
                EXPECT_EQ(v.size(), kept);
            }
            MemDisk* image = journaled ? &replayed : &cut;
            auto run = hfscheck::Check(image, {});
            EXPECT_EQ(run->result.status, FS_CHECK_CLEAN) << run->Lines();
            std::map<std::string, std::string> ours{{"/", std::string(32, '0')}};
            for (const auto& [p, e] : now) ours[p] = Md5(e.data);
            EXPECT_EQ(UserFiles(*image), ours) << "fshfsinfo reads another tree";
            return ok;
        };
        ASSERT_TRUE(truncate(~0ull));
        const uint64_t total = cut.reads;
        ASSERT_GT(total, 0u);
        uint32_t failed = 0;
        for (uint64_t k = 0; k < total; k++) {
            if (!testsupport::Picked(k, total, 6)) continue;
            SCOPED_TRACE("reads failing from read " + std::to_string(k) + " of " + std::to_string(total));
            if (!truncate(k)) failed++;
            if (HasFailure()) return;
        }
        EXPECT_GT(failed, 0u);
    }
}

// A grow into free space of single blocks (many overflow records, the
// extents tree splitting), memory failing from each of its allocations on:
// the trees stay sound (a node taken for a split that got no node object
// goes back to the map); a failed grow leaves the file at its old size, or,
// when its transaction could not end and the journal carries it on, at the
// new size with the new part zeros on the disk; a file that takes every
// free block afterwards shares none with it, every file reads back and the
// checker finds the volume clean.
TEST_F(HfsDelete, GrowShortOfMemoryLeavesTheVolumeSound) {
    constexpr uint32_t kBlock = 512, kPieces = 120;
    const std::string data = Pattern(kPieces * kBlock, 9);
    for (bool journaled : {false, true}) {
        SCOPED_TRACE(journaled ? "journaled" : "no journal");
        ASSERT_NO_FATAL_FAILURE(BuildSingleBlockHoles(journaled, kBlock, data));
        const uint64_t grown = data.size() + 100 * kBlock;
        // One grow, memory failing from the failFrom-th allocation of it on;
        // false when it failed. *count: the allocations the grow made.
        auto grow = [&](uint64_t failFrom, uint64_t* count) {
            cut.bytes = base;
            cut.cutAt = cut.readFailAt = ~0ull;
            unixtest::FailingMemory fm;
            core::StringManager fsm{&fm, nullptr};
            auto* fs = static_cast<CFileSystemHfs*>(CreateHfsFileSystem(&fm, &fsm, &time, nullptr));
            api::IDeviceRWBlock* devs[1] = {&cut};
            EXPECT_EQ(fs->Init(devs, 1, MountFlags(journaled), nullptr), api::OK);
            CFile* victim = nullptr;
            EXPECT_EQ(fs->GetRoot()->OpenFile(api::ENC_UTF8, "victim", 6, &victim), api::OK);
            uint64_t size = grown;
            const uint64_t before = fm.allocations;
            fm.failFrom = failFrom ? before + failFrom : 0;
            const bool ok = victim && victim->SetSize(&size, nullptr, nullptr) == api::OK;
            fm.failFrom = 0;
            *count = fm.allocations - before;
            CFile* other = NewFile(fs->GetRoot(), "other");
            std::string otherData;
            while (other && Write(other, otherData.size(), Pattern(kBlock, uint8_t(otherData.size() / kBlock))) ==
                                api::OK)
                otherData += Pattern(kBlock, uint8_t(otherData.size() / kBlock));
            if (victim) {
                EXPECT_EQ(victim->Flush(1), api::OK);
            }
            if (other) {
                EXPECT_EQ(other->Flush(1), api::OK);
            }
            EXPECT_EQ(fs->Flush(0), api::OK);
            fs->Destroy();
            const Tree now = Read(cut.bytes, journaled);
            auto content = [&](const char* path) {
                return now.count(path) ? now.at(path).data : std::string("missing");
            };
            EXPECT_EQ(content("/z"), data);
            EXPECT_TRUE(content("/other") == otherData) << "the other file was written over";
            const std::string v = content("/victim");
            EXPECT_TRUE(v.size() >= data.size() && v.substr(0, data.size()) == data) << v.size() << " bytes";
            // A failed grow may stand once its transaction went on (the
            // journal carries it); the grown part then reads as zeros.
            EXPECT_TRUE(v.size() == grown || (!ok && v.size() == data.size())) << v.size() << " bytes";
            EXPECT_TRUE(v.size() < grown || v.substr(data.size()) == std::string(size_t(grown - data.size()), '\0'))
                << "the grown part reads other bytes";
            MemDisk* image = journaled ? &replayed : &cut;
            auto run = hfscheck::Check(image, {});
            EXPECT_EQ(run->result.status, FS_CHECK_CLEAN) << run->Lines();
            return ok;
        };
        uint64_t total = 0;
        ASSERT_TRUE(grow(0, &total));
        ASSERT_GT(total, 0u);
        uint32_t failed = 0;
        for (uint64_t k = 1; k <= total; k++) {
            if (!testsupport::Picked(k - 1, total, 6)) continue;
            SCOPED_TRACE("memory failing from allocation " + std::to_string(k) + " of " + std::to_string(total));
            uint64_t count = 0;
            if (!grow(k, &count)) failed++;
            if (HasFailure()) return;
        }
        EXPECT_GT(failed, 0u);
    }
}

// Counts the extents tree's insertions and deletions and fails one of each.
struct TreeFaults {
    static api::status_t Hook(void* context, bool insert) {
        auto* f = static_cast<TreeFaults*>(context);
        return ++(insert ? f->inserts : f->deletes) == (insert ? f->failInsert : f->failDelete) ? api::ERR_WRITE
                                                                                                 : api::OK;
    }
    uint32_t inserts = 0, deletes = 0, failInsert = 0, failDelete = 0;
};

// A grow into single free blocks whose n-th overflow record cannot be
// inserted, and whose undo cannot delete one of the records it inserted:
// the record left keeps its blocks, which no other file takes, and the
// fork ends where it names. The undo freed every new block first, so a
// file written next took blocks the record left behind still named.
TEST_F(HfsDelete, GrowWhoseUndoCannotDeleteARecordKeepsItsBlocks) {
    constexpr uint32_t kBlock = 512, kPieces = 120;
    const std::string data = Pattern(kPieces * kBlock, 9);
    struct Case {
        uint32_t failInsert, failDelete;
    };
    for (bool journaled : {false, true}) {
        ASSERT_NO_FATAL_FAILURE(BuildSingleBlockHoles(journaled, kBlock, data));
        for (const Case c : {Case{2, 1}, Case{4, 1}, Case{4, 2}, Case{4, 3}}) {
            SCOPED_TRACE(std::string(journaled ? "journaled" : "no journal") + ", insertion " +
                         std::to_string(c.failInsert) + " and deletion " + std::to_string(c.failDelete) + " failing");
            cut.bytes = base;
            cut.cutAt = cut.readFailAt = ~0ull;
            CFileSystemHfs* fs = Mount(&cut, MountFlags(journaled));
            ASSERT_TRUE(fs);
            CFile* victim = nullptr;
            ASSERT_EQ(fs->GetRoot()->OpenFile(api::ENC_UTF8, "victim", 6, &victim), api::OK);
            TreeFaults faults{0, 0, c.failInsert, c.failDelete};
            fs->ExtentsTree()->SetFaultHook(&TreeFaults::Hook, &faults);
            uint64_t size = data.size() + 100 * kBlock;
            EXPECT_EQ(victim->SetSize(&size, nullptr, nullptr), api::ERR_WRITE);
            fs->ExtentsTree()->SetFaultHook(nullptr, nullptr);
            EXPECT_EQ(faults.deletes, c.failDelete) << "the undo must reach the failing deletion";
            // Another file takes every block that is free now.
            CFile* other = NewFile(fs->GetRoot(), "other");
            ASSERT_TRUE(other);
            std::string otherData;
            while (Write(other, otherData.size(), Pattern(kBlock, uint8_t(otherData.size() / kBlock))) == api::OK)
                otherData += Pattern(kBlock, uint8_t(otherData.size() / kBlock));
            EXPECT_EQ(victim->Flush(1), api::OK);
            EXPECT_EQ(other->Flush(1), api::OK);
            EXPECT_EQ(fs->Flush(0), api::OK);
            fs->Destroy();
            const Tree now = Read(cut.bytes, journaled);
            auto content = [&](const char* path) {
                return now.count(path) ? now.at(path).data : std::string("missing");
            };
            EXPECT_TRUE(content("/victim") == data) << "the victim reads other bytes";
            EXPECT_TRUE(content("/z") == data);
            EXPECT_TRUE(content("/other") == otherData) << "the other file was written over";
            auto run = hfscheck::Check(journaled ? &replayed : &cut, {});
            ASSERT_EQ(run->status, api::OK) << run->Lines();
            EXPECT_EQ(run->result.status, FS_CHECK_CLEAN) << run->Lines();
            if (HasFailure()) return;
        }
    }
}

// A truncate that fails part of the way leaves the file ending where its
// remaining records end; the bytes past that end are gone, so growing the
// file again must read them as zeros, not as what the blocks it gets hold.
TEST_F(HfsDelete, FailedTruncateThenGrowReadsZerosPastTheKeptEnd) {
    constexpr uint32_t kBlock = 512, kPieces = 120;
    const std::string data = Pattern(kPieces * kBlock, 9);
    ASSERT_NO_FATAL_FAILURE(BuildInterleaved(false, kBlock, {"victim", "z"}, data));
    HfsVolumeHeader vh{};
    SwapVolumeHeader(&vh, base.data() + 1024);
    cut.readFrom = uint64_t(vh.extentsFile.extents[0].startBlock) * kBlock;
    cut.readTo = cut.readFrom + uint64_t(vh.extentsFile.extents[0].blockCount) * kBlock;
    const uint64_t full = data.size(), kept = 3 * kBlock;
    bool partial = false;
    for (uint64_t failAt = 0; failAt < 1000 && !partial; failAt++) {
        cut.bytes = base;
        cut.readFailAt = ~0ull;
        CFileSystemHfs* fs = Mount(&cut, 0);
        ASSERT_TRUE(fs);
        CFile* victim = nullptr;
        ASSERT_EQ(fs->GetRoot()->OpenFile(api::ENC_UTF8, "victim", 6, &victim), api::OK);
        cut.reads = 0;
        cut.readFailAt = failAt;
        uint64_t size = kept;
        const api::status_t st = victim->SetSize(&size, nullptr, nullptr);
        cut.readFailAt = ~0ull;
        uint64_t now = 0, valid = 0;
        EXPECT_EQ(victim->GetSize(&now, nullptr, &valid), api::OK);
        if (st == api::OK) {
            EXPECT_EQ(now, kept);
            EXPECT_EQ(victim->Flush(1), api::OK);
            fs->Destroy();
            break;
        }
        partial = now < full;
        SCOPED_TRACE("reads failing from read " + std::to_string(failAt) + ", size left " + std::to_string(now));
        EXPECT_LE(valid, now);
        EXPECT_EQ(victim->SetSize(&full, nullptr, nullptr), api::OK);
        const std::string back = ReadAll(victim);
        EXPECT_EQ(back.substr(0, size_t(now)), data.substr(0, size_t(now)));
        EXPECT_EQ(back.substr(size_t(now)), std::string(size_t(full - now), '\0'));
        EXPECT_EQ(victim->Flush(1), api::OK);
        fs->Destroy();
    }
    EXPECT_TRUE(partial) << "no failing read left the truncate half-way";
}

} // namespace
