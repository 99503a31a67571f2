// The file copy command between devices and mounted file systems: an APFS
// volume of our test image writer copied onto HFS+ volumes of our formatter,
// then both read independently with sleuthkit (fls, icat) and compared file
// by file; the HFS+ checker must find the copy clean.
#include <gtest/gtest.h>
#include <unistd.h>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <vector>
#include <string>
#include "apfswriter/tests/apfsentries.h"
#include "asksink.h"
#include "extkernel.h"
#include "core/memmgr.h"
#include "core/thread.h"
#include "core/timemgr.h"
#include "fslib/chkhfs.h"
#include "fslib/emptymessage.h"
#include "fslib/fsobject.h"
#include "fslib/lznt1.h"
#include "fslib/mkhfs.h"
#include "fslib/volume.h"
#include "ite/commands.h"
#include "ite/copylist.h"
#include "ite/filetree.h"
#include "ite/views.h"
#include "hfsimage.h"
#include "itejob.h"
#include "job.h"
#include "mountone.h"
#include "rawdisk.h"
#include "slice_device.h"
#include "tskread.h"

namespace {

using apfswriter::Entry;

using Job = itetest::EngineJob;

// Builds the description of the source volume, and with second set a later state of the same
// volume for the synchronising test. The order of the entries matters, because the second state is
// made by replacing and dropping entries by position. An entry inserted among the first four, or
// appended after the wide folder, would silently change which file is altered or lost.
apfswriter::Description Source(bool second = false) {
    apfswriter::Description d;
    d.containerBytes = 64ull << 20;
    apfswriter::Volume v;
    v.name = "Src";
    v.entries.push_back(itetest::File("empty", ""));
    Entry small = itetest::File("docs/small.txt", "hello, small file\n");
    small.xattrs.push_back({"user.note", {apfswriter::Content::Kind::Text, "a note", 0, 1}});
    v.entries.push_back(small);
    v.entries.push_back(itetest::Pattern("docs/big.bin", 3000000, 7, 3));
    v.entries.push_back(itetest::Pattern("docs/odd.bin", 4097, 8));
    Entry zlib = itetest::File("docs/zlib.txt", std::string(30000, 'z'));
    zlib.compression.type = 3;
    v.entries.push_back(zlib);
    v.entries.push_back(itetest::Pattern("docs/caf\xC3\xA9.bin", 20000, 11));
    v.entries.push_back(itetest::Typed("hard", Entry::Type::HardLink, "docs/big.bin"));
    v.entries.push_back(itetest::Typed("latest", Entry::Type::Symlink, "docs/big.bin"));
    // Twelve files from 3000 bytes (f0) up to 3000 + 977 * 11 = 13747 bytes (f11), each with its
    // own pattern number, so that content landing under a neighbour's name shows in the
    // comparison.
    for (int i = 0; i < 12; ++i) v.entries.push_back(itetest::Pattern("wide/f" + std::to_string(i), 3000 + 977 * i, 20 + i));
    if (second) {
        // Changed, new and lost against the first version.
        Entry changed = itetest::Pattern("docs/odd.bin", 4097, 9);
        // The changed file keeps its length of 4097 bytes, so its size cannot give the change
        // away; the pattern number and this modification time are what differ from the first
        // state.
        changed.modTime = 1900000000ull * 1000000000ull;
        // Index 3 is docs/odd.bin, after empty (0), docs/small.txt (1) and docs/big.bin (2).
        v.entries[3] = changed;
        // The last entry at this point is wide/f11, which the synchronising test later expects to
        // be gone from the target.
        v.entries.pop_back();
        v.entries.push_back(itetest::Pattern("new/n.bin", 70000, 12));
    }
    d.volumes.push_back(v);
    return d;
}

using itetest::ExpectSame;

// Fixture for the copy tests. MakeSource writes an APFS image, Format prepares an empty HFS+
// image, the test runs the copy, and Compare reads both images back. They all work in one
// temporary folder, so images made within one test need different names unless one is meant to be
// replaced.
class CopyFiles : public ::testing::Test {
protected:
    // A skip raised in SetUp also keeps the test body from running, so the tests themselves need
    // not ask for the checkers again.
    void SetUp() override {
        if (!apfstest::HaveCheckers()) GTEST_SKIP() << "apfsck, fsapfsinfo or sleuthkit is missing";
    }
    // Uses EXPECT and not ASSERT, since googletest's ASSERT macros return without a value and so
    // cannot stand in a function that returns one. After a failure the test goes on with whatever
    // image description was filled in.
    apfstest::Image MakeSource(const std::string& name, bool second = false) {
        apfstest::Image img;
        std::string error;
        EXPECT_TRUE(apfstest::Make(Source(second), dir / name, &img, &error)) << error;
        return img;
    }
    // Creates a 64 MiB image and formats it with 4096-byte clusters, returning its path. The
    // device object ends with this function, so callers open the image anew with the sector size
    // they need.
    std::string Format(Job& job, const std::string& name) {
        const std::string target = dir / name;
        EXPECT_TRUE(testsupport::MakeImage(target, 64ull << 20));
        testsupport::FileDisk dev(target, 512, true);
        const char label[] = "Copy";
        EXPECT_EQ(VORN::FormatHfs(&job.mm, &dev, &job.sm, &job.clock, nullptr, nullptr, 0, 4096, api::ENC_UTF8, label,
                                  sizeof label - 1, nullptr, nullptr),
                  api::OK);
        return target;
    }
    // The source as sleuthkit reads it against the HFS+ copy, and our checker on the copy.
    void Compare(const apfstest::Image& img, const std::string& target) {
        const std::string tsk = " -f apfs" + apfstest::Tsk(img, 0);
        ExpectSame(itetest::Read(tsk, tsk, true),
                   itetest::Read("-f hfsp " + testsupport::Quote(target), "-f hfsp " + testsupport::Quote(target), false));
        testsupport::FileDisk dev(target, 512, false);
        core::TMemMgr mm{nullptr, 0};
        VORN::CEmptyMessage sink;
        VORN::FsCheckOptions options{};
        VORN::FsCheckResult result{};
        EXPECT_EQ(VORN::CheckHfs(&mm, &dev, nullptr, nullptr, &sink, nullptr, &options, &result), api::OK);
        // The return value tells that the check ran through, while the status holds its finding,
        // so both have to be looked at.
        EXPECT_EQ(result.status, VORN::FS_CHECK_CLEAN);
    }
    testsupport::TempDir dir;
};

// The command takes exactly one source and one target, each given either as a device or as a
// mounted file system. Giving both forms or neither is an invalid argument, and so is a missing
// registry.
TEST(CopyFilesArguments, OneSourceAndOneTargetOnly) {
    Job job;
    testsupport::TempDir dir;
    ASSERT_TRUE(testsupport::MakeImage(dir / "d.img", 1 << 20));
    testsupport::FileDisk disk(dir / "d.img", 512, true);
    // Never looked at: the arguments are refused before anything is used.
    auto* fs = reinterpret_cast<VORN::CFileSystem*>(&disk);
    // The members stand in the order of the command's first five parameters: registry, source
    // device, source file system, target device, target file system.
    struct Case {
        api::IInterface* reg;
        api::IDeviceRWBlock* sd;
        VORN::CFileSystem* sf;
        api::IDeviceRWBlock* td;
        VORN::CFileSystem* tf;
    };
    // In turn: no registry, two sources, no source, two targets, no target. Each case breaks a
    // single rule and is otherwise complete, so a refusal can be put down to that rule.
    for (const Case& c : {Case{nullptr, &disk, nullptr, &disk, nullptr}, Case{job.reg, &disk, fs, &disk, nullptr},
                          Case{job.reg, nullptr, nullptr, &disk, nullptr}, Case{job.reg, &disk, nullptr, &disk, fs},
                          Case{job.reg, &disk, nullptr, nullptr, nullptr}})
        EXPECT_EQ(ITE_CopyFiles(c.reg, c.sd, c.sf, c.td, c.tf, nullptr, 0, 1, nullptr, nullptr, nullptr, nullptr),
                  api::ERR_INVALIDARG);
    // The log has no line from the command, which shows that the refusal comes before the command
    // announces itself there.
    EXPECT_FALSE(job.HasLine("ITE_CopyFiles"));
    // A registry without a memory manager.
    api::UInterface* bare = api::CreateUInterface(&job.mm);
    EXPECT_EQ(ITE_CopyFiles(bare, &disk, nullptr, &disk, nullptr, nullptr, 0, 1, nullptr, nullptr, nullptr, nullptr),
              api::ERR_INVALIDARG);
    bare->Destroy();
}

TEST_F(CopyFiles, DeviceToDeviceWithAndWithoutTheWriter) {
    const apfstest::Image img = MakeSource("src.img");
    // Each pass gets its own job and its own target image, so that neither log lines nor data left
    // by the first pass can satisfy the checks of the second.
    for (bool writer : {false, true}) {
        SCOPED_TRACE(writer ? "writer" : "one buffer");
        Job job;
        if (writer) job.UseWriter();
        const std::string target = Format(job, writer ? "w.img" : "o.img");
        {
            // The slice starts at the byte offset of the container, the sector number from the
            // image times 512. The enclosing block ends both devices before Compare opens the
            // images again.
            testsupport::SliceDevice src(img.path, img.Sector() * 512);
            testsupport::FileDisk dest(target, 512, true);
            ASSERT_EQ(ITE_CopyFiles(job.reg, &src, nullptr, &dest, nullptr, nullptr, 0, api::ENC_UTF8, nullptr, nullptr,
                                    nullptr, nullptr),
                      api::OK)
                << job.Log();
        }
        EXPECT_TRUE(job.HasLine("ITE_CopyFiles f=0x0"));
        EXPECT_TRUE(job.HasLine("Time: scan_src="));
        // The writer's closing line has to appear in the pass that asked for the writer and must
        // be absent from the other, which proves that the two passes really took different paths.
        EXPECT_EQ(job.HasLine("~WriteProc"), writer);
        Compare(img, target);
    }
}

TEST_F(CopyFiles, FromAMountedSourceAndIntoAMountedTargetThenSynchronised) {
    // The two images differ in three places: docs/odd.bin has other content and a new time,
    // new/n.bin is added, and wide/f11 is missing. The second copy has to carry over all three.
    const apfstest::Image first = MakeSource("s1.img"), second = MakeSource("s2.img", true);
    Job job;
    const std::string target = Format(job, "t.img");
    // The source as a file system the caller mounted; the target a device.
    {
        testsupport::SliceDevice src(first.path, first.Sector() * 512);
        testsupport::FileDisk dest(target, 512, true);
        VORN::CVolume vol;
        ASSERT_EQ(itetest::MountOne(job, vol, &src, VORN::FS_TYPE_APFS), api::OK);
        ASSERT_EQ(ITE_CopyFiles(job.reg, nullptr, vol.GetFileSystem(), &dest, nullptr, nullptr, 0, api::ENC_UTF8,
                                nullptr, nullptr, nullptr, nullptr),
                  api::OK)
            << job.Log();
        EXPECT_TRUE(job.HasLine("FromFs"));
        // Still mounted and usable by its owner.
        VORN::FSObjectInfo info{};
        EXPECT_EQ(vol.GetObjectInfo(api::ENC_UTF8, "/docs/small.txt", &info), api::OK);
        // Unmounted while its device still exists, and before Compare reads the image file through
        // other handles.
        vol.Unmount();
    }
    // Checked here as well as at the end, so that a fault in the first full copy is not mistaken
    // for one of the synchronisation, which starts from this same target.
    Compare(first, target);
    // The target as a mounted file system: synchronised with the changed source.
    {
        testsupport::SliceDevice src(second.path, second.Sector() * 512);
        testsupport::FileDisk dest(target, 512, true);
        VORN::CVolume vol;
        ASSERT_EQ(itetest::MountOne(job, vol, &dest, VORN::FS_TYPE_HFS), api::OK);
        // The source is a device this time and the target a file system already holding the first
        // copy. The flags are 0x300 where the other copies pass 0, and the log must show the pass
        // over the subfolders.
        ASSERT_EQ(ITE_CopyFiles(job.reg, &src, nullptr, nullptr, vol.GetFileSystem(), nullptr, 0x300, api::ENC_UTF8,
                                nullptr, nullptr, nullptr, nullptr),
                  api::OK)
            << job.Log();
        EXPECT_TRUE(job.HasLine("ToFs"));
        EXPECT_TRUE(job.HasLine("UFileTree::SyncSubdirs"));
        VORN::FSObjectInfo info{};
        EXPECT_EQ(vol.GetObjectInfo(api::ENC_UTF8, "/new/n.bin", &info), api::OK);
        // Synchronising also removes: a file the source no longer has must not be left on the
        // target. Without this the copy would only ever grow.
        EXPECT_NE(vol.GetObjectInfo(api::ENC_UTF8, "/wide/f11", &info), api::OK);
        vol.Unmount();
    }
    Compare(second, target);
}

TEST_F(CopyFiles, IntoAFreshMountedTarget) {
    const apfstest::Image img = MakeSource("src.img");
    Job job;
    const std::string target = Format(job, "t.img");
    {
        testsupport::SliceDevice src(img.path, img.Sector() * 512);
        testsupport::FileDisk dest(target, 512, true);
        VORN::CVolume vol;
        ASSERT_EQ(itetest::MountOne(job, vol, &dest, VORN::FS_TYPE_HFS), api::OK);
        ASSERT_EQ(ITE_CopyFiles(job.reg, &src, nullptr, nullptr, vol.GetFileSystem(), nullptr, 0, api::ENC_UTF8,
                                nullptr, nullptr, nullptr, nullptr),
                  api::OK)
            << job.Log();
        VORN::FSObjectInfo info{};
        // Asked through the caller's own mount before it is unmounted, so the copied file must be
        // visible there without mounting again.
        EXPECT_EQ(vol.GetObjectInfo(api::ENC_UTF8, "/docs/small.txt", &info), api::OK);
        vol.Unmount();
    }
    Compare(img, target);
}

// A small file queued for writing after the copy whose target object holds
// no clusters (its first run a hole) stops the drain with an invalid
// argument.
TEST_F(CopyFiles, QueuedSmallWriteWithoutTargetClustersIsRefused) {
    const apfstest::Image img = MakeSource("src.img");
    Job job;
    const std::string target = Format(job, "t.img");
    testsupport::SliceDevice src(img.path, img.Sector() * 512);
    testsupport::FileDisk dest(target, 512, true);
    ite::UFileTree* t = ite::CreateUFileTree(&job.mm, job.reg);
    // The steps build on each other: Init takes the source, ScanFS reads its tree, BuildTargetTree
    // lays out the target and fills the copy list and the deferred writes, and CopyData moves the
    // bytes. The tests below that drive the tree directly follow the same order.
    ASSERT_EQ(t->Init(&src, nullptr, false), api::OK);
    ASSERT_EQ(t->ScanFS(ite::SCAN_CONVERSION, api::ENC_UTF8, nullptr, nullptr), api::OK);
    ASSERT_EQ(t->BuildTargetTree(&dest, 0, api::ENC_UTF8, nullptr, nullptr, nullptr), api::OK) << job.Log();
    // Guards the subtraction below: with a count of 0 the unsigned index would wrap round to a
    // huge value.
    ASSERT_GE(t->GetDeferredCount(), 1u);
    const uint32_t last = t->GetDeferredCount() - 1;
    ite::FileInfo* fi = t->GetTargetTree()->FindFileInfoById(t->GetDeferred()[last].id);
    ASSERT_NE(fi, nullptr);
    bool holed = false;
    // Turns the first run of the first data record into a hole. A run list starts with a word
    // holding the number of runs, and the run entries follow from the next word on, hence the
    // check of rl[0] and the access at rl + 1.
    for (ite::AttrRecord* r = fi->attrs; r && !holed; r = r->next) {
        if (r->tag != ite::FATR_DATA_EXT) continue;
        auto* rl = const_cast<ite::RunWord*>(ite::RunListOf(r));
        ASSERT_NE(rl, nullptr);
        ASSERT_GT(rl[0], 0u);
        ite::RunEntry hole{};
        // The entry is copied out, changed and copied back, because a list of plain words need not
        // be aligned for a run entry. Its length stays as it was; just the start becomes the mark
        // for a hole.
        std::memcpy(&hole, rl + 1, sizeof hole);
        hole.first = ite::SPARSE_RUN;
        std::memcpy(rl + 1, &hole, sizeof hole);
        holed = true;
    }
    // Without a changed run the drain would have nothing to refuse, and the failure expected below
    // would be blamed on the wrong place.
    ASSERT_TRUE(holed);
    EXPECT_EQ(t->CopyData(&dest, true), api::ERR_INVALIDARG);
    char line[64];
    std::snprintf(line, sizeof line, "ERROR DirectWrite1 %u id 0x", last);
    // The logged number is the index in the deferred list, so the line proves that it was the
    // altered entry that stopped the drain.
    EXPECT_TRUE(job.HasLine(line)) << job.Log();
    EXPECT_TRUE(job.HasLine("DirectWriteBuffers"));
    t->Release();
}

// An HFS+ source of 512-byte blocks whose two files grew in turns, so that
// their runs break inside 4096-byte clusters, copied onto an HFS+ volume of
// 4096-byte clusters on a device of 4096-byte sectors: copy runs whose target
// offset lies inside a target sector are written into the previous range's
// last sector, and the copy reads back equal through sleuthkit.
TEST_F(CopyFiles, RunsStartingInsideATargetSector) {
    Job job;
    const std::string source = dir / "s.img", target = dir / "t.img";
    ASSERT_TRUE(testsupport::MakeImage(source, 16ull << 20));
    ASSERT_TRUE(testsupport::MakeImage(target, 16ull << 20));
    const char label[] = "Copy";
    std::map<std::string, std::string> content;
    {
        testsupport::FileDisk dev(source, 512, true);
        ASSERT_EQ(VORN::FormatHfs(&job.mm, &dev, &job.sm, &job.clock, nullptr, nullptr, 0, 512, api::ENC_UTF8, label,
                                  sizeof label - 1, nullptr, nullptr),
                  api::OK);
        VORN::CVolume vol;
        ASSERT_EQ(itetest::MountOne(job, vol, &dev, VORN::FS_TYPE_HFS), api::OK);
        VORN::CDir* root = vol.GetFileSystem()->GetRoot();
        VORN::CFile* files[2] = {};
        ASSERT_EQ(root->CreateFile(api::ENC_UTF8, "a.bin", 5, &files[0]), api::OK);
        ASSERT_EQ(root->CreateFile(api::ENC_UTF8, "b.bin", 5, &files[1]), api::OK);
        // Each file grows by 1536 bytes, three 512-byte blocks, before the other takes its turn,
        // up to 6 * 1536 = 9216 bytes. Breaks at 1536, 3072 or 4608 bytes are not multiples of
        // 4096, so the runs end inside the target's clusters.
        for (int round = 0; round < 6; ++round) {
            for (int f = 0; f < 2; ++f) {
                // The pattern number differs for every piece, from 1 and 2 in the first round to
                // 51 and 52 in the last, so pieces that are swapped or shifted change the
                // checksum.
                const std::string piece = testsupport::Pattern(1536, 10 * round + f + 1);
                std::string& all = content[f ? "b.bin" : "a.bin"];
                // The text gathered so far is as long as the file, so its size is the offset of
                // the next append. It is taken before the piece is added.
                const uint64_t at = all.size();
                uint64_t done = 0;
                ASSERT_EQ(files[f]->Write(&at, &done, piece.data(), piece.size()), api::OK);
                all += piece;
            }
        }
        for (VORN::CFile* f : files) (void)root->CloseFile(f);
        vol.Unmount();
    }
    {
        testsupport::FileDisk dev(target, 4096, true);
        ASSERT_EQ(VORN::FormatHfs(&job.mm, &dev, &job.sm, &job.clock, nullptr, nullptr, 0, 4096, api::ENC_UTF8, label,
                                  sizeof label - 1, nullptr, nullptr),
                  api::OK);
    }
    {
        testsupport::FileDisk src(source, 512, false);
        testsupport::FileDisk dest(target, 4096, true);
        ite::UFileTree* t = ite::CreateUFileTree(&job.mm, job.reg);
        ASSERT_EQ(t->Init(&src, nullptr, false), api::OK);
        ASSERT_EQ(t->ScanFS(ite::SCAN_CONVERSION, api::ENC_UTF8, nullptr, nullptr), api::OK);
        // Set before BuildTargetTree, since that is the step that fills the copy list examined
        // below.
        t->SetResidentLimit(0);
        ASSERT_EQ(t->BuildTargetTree(&dest, 0, api::ENC_UTF8, nullptr, nullptr, nullptr), api::OK) << job.Log();
        uint32_t inside = 0;
        // Counts the runs whose target offset is no multiple of 8, the number of 512-byte units in
        // a 4096-byte sector. An offset of 3, for instance, lies 1536 bytes into the first sector.
        for (ite::CopyRun* r = t->GetCopyList()->First(); r; r = t->GetCopyList()->Next(r)) inside += r->targetOffset % 8 != 0;
        // Keeps the test from passing emptily: if every run started on a sector border, the case
        // it is written for would never be reached.
        EXPECT_GT(inside, 0u);
        EXPECT_EQ(t->CopyData(&dest, false), api::OK) << job.Log();
        t->Release();
    }
    const auto got = itetest::Read("-f hfsp " + testsupport::Quote(target), "-f hfsp " + testsupport::Quote(target), false);
    for (const auto& [name, bytes] : content) {
        ASSERT_TRUE(got.count(name)) << name;
        // The reader gives for each path a letter for the kind, r for a regular file, followed by
        // the SHA-256 of its content.
        EXPECT_EQ(got.at(name), "r" + itetest::Sha256(bytes)) << name;
    }
}

// Changed ranges of a file copied between the mounted source and target:
// the target's bytes there come back from the source, the rest and the
// target's write time stay; a file without partner is passed over.
TEST_F(CopyFiles, ChangedRangesCopiedThroughBothVolumes) {
    const apfstest::Image img = MakeSource("src.img");
    Job job;
    const std::string target = Format(job, "t.img");
    testsupport::SliceDevice src(img.path, img.Sector() * 512);
    testsupport::FileDisk dest(target, 512, true);
    ite::UFileTree* t = ite::CreateUFileTree(&job.mm, job.reg);
    ASSERT_EQ(t->Init(&src, nullptr, false), api::OK);
    ASSERT_EQ(t->ScanFS(ite::SCAN_CONVERSION, api::ENC_UTF8, nullptr, nullptr), api::OK);
    ASSERT_EQ(t->BuildTargetTree(&dest, 0, api::ENC_UTF8, nullptr, nullptr, nullptr), api::OK) << job.Log();
    // The second argument keeps the target tree after the copy; CopyCdpData further down still
    // needs it to find the partner of each file.
    ASSERT_EQ(t->CopyData(&dest, true), api::OK) << job.Log();
    ASSERT_NE(t->GetFileSystem(), nullptr);
    // The target's copy loses two ranges.
    uint64_t writeTime = 0;
    {
        VORN::CVolume vol;
        ASSERT_EQ(itetest::MountOne(job, vol, &dest, VORN::FS_TYPE_HFS), api::OK);
        VORN::FileHandle* h = nullptr;
        ASSERT_EQ(vol.OpenFile(&h, api::ENC_UTF8, "/docs/big.bin", 0), api::OK);
        const std::string zeros(10000, '\0');
        // Zeroes bytes 5000 to 14999 and 2000000 to 2009999. Both lie wholly inside the ranges
        // handed out by Next, 4096 to 24095 and 1996000 to 2015999, so a correct copy repairs them
        // completely.
        for (uint64_t at : {uint64_t(5000), uint64_t(2000000)}) {
            uint64_t put = 0;
            ASSERT_EQ(vol.Seek(h, &at, VORN::FS_SEEK_SET), api::OK);
            ASSERT_EQ(vol.Write(&put, zeros.data(), zeros.size(), h), api::OK);
        }
        VORN::FSObjectInfo info{};
        ASSERT_EQ(h->file->GetInfo(&info), api::OK);
        // Read after the zeros were written, so it is the time that the range copy has to leave
        // alone.
        writeTime = info.writeTime;
        ASSERT_EQ(vol.CloseFile(h), api::OK);
        vol.Unmount();
    }
    // The lookup goes one level at a time: the first slot holds the docs folder for a moment and
    // is then replaced by the file found in it.
    ite::FileLink* files[2] = {t->FindChild(t->GetRootLink(), api::ENC_UTF8, "docs", false, true, false), nullptr};
    ASSERT_NE(files[0], nullptr);
    files[0] = t->FindChild(files[0], api::ENC_UTF8, "big.bin", false, false, true);
    files[1] = t->FindChild(t->GetRootLink(), api::ENC_UTF8, "empty", false, false, true);
    ASSERT_NE(files[0], nullptr);
    ASSERT_NE(files[1], nullptr);
    files[1]->comparedId = 0; // no partner
    struct Ranges {
        // Hands out the first range starting at or after from, and a size of 0 when there is none.
        // For file 0, from 0 gives 4096, from 24096 gives 1996000 and from 2016000 gives nothing;
        // file 1 has no ranges. The offset is left untouched when the size is 0.
        static void Next(void*, uint64_t i, uint64_t from, uint64_t* offset, uint64_t* size) {
            const uint64_t starts[2] = {4096, 1996000};
            *size = 0;
            for (uint64_t s : starts)
                if (i == 0 && s >= from) {
                    *offset = s;
                    *size = 20000;
                    return;
                }
        }
    };
    // A file without a partner does not fail the call: it returns OK, and the log names the file
    // by its index in the array.
    EXPECT_EQ(t->CopyCdpData(2, files, nullptr, &Ranges::Next), api::OK) << job.Log();
    EXPECT_TRUE(job.HasLine("!!! Cft file 1 not found"));
    // In hexadecimal the second range: 0x1e74e0 is 1996000 and 0x4e20 is 20000. Seeing it proves
    // that the copy went on past the first range.
    EXPECT_TRUE(job.HasLine("range o=0x1e74e0 s=0x4e20"));
    t->Release();
    const std::string tsk = " -f apfs" + apfstest::Tsk(img, 0), hfs = "-f hfsp " + testsupport::Quote(target);
    EXPECT_EQ(itetest::Read(hfs, hfs, false).at("docs/big.bin"), itetest::Read(tsk, tsk, true).at("docs/big.bin"));
    VORN::CVolume vol;
    ASSERT_EQ(itetest::MountOne(job, vol, &dest, VORN::FS_TYPE_HFS), api::OK);
    VORN::FSObjectInfo info{};
    EXPECT_EQ(vol.GetObjectInfo(api::ENC_UTF8, "/docs/big.bin", &info), api::OK);
    // Compared in whole seconds, as HFS+ stores no finer times, while the value noted earlier came
    // from a file that was still open and may carry a fraction.
    EXPECT_EQ(info.writeTime / 10000000, writeTime / 10000000);
    vol.Unmount();
}

// A manager that refuses the data copy's large buffers once armed.
struct NoBigBuffers : core::TMemMgr {
    NoBigBuffers() : TMemMgr(nullptr, 0) {}
    // Requests of 8388608 bytes and more fail once armed is set; smaller ones still succeed, so it
    // is the copy buffer that is missing and not some small structure before it.
    void* Alloc(uint64_t size, uint32_t flags) override {
        return armed && size >= (8u << 20) ? nullptr : TMemMgr::Alloc(size, flags);
    }
    bool armed = false;
};

// A target that counts what is written to it.
struct CountingDisk : api::CRWBlockA {
    explicit CountingDisk(api::IDeviceRWBlock* inner) : CRWBlockA(inner) {}
    // Counts calls, not bytes, and before passing them on, so a write that the inner device
    // refuses is counted as well.
    api::status_t WriteBytes(const uint64_t* offset, const void* buffer, uint64_t length, uint32_t flags) override {
        ++writes;
        return CRWBlockA::WriteBytes(offset, buffer, length, flags);
    }
    // Does nothing, because the object lives on the test's stack and must not be deleted by a
    // holder letting go of it.
    void Release() override {}
    int writes = 0;
};

// Without its buffer (8 MiB, or 16 MiB with the writer) the copy fails for
// lack of memory before anything reaches the target.
TEST_F(CopyFiles, MissingCopyBufferFailsBeforeAnyWrite) {
    const apfstest::Image img = MakeSource("src.img");
    for (bool writer : {false, true}) {
        SCOPED_TRACE(writer ? "writer" : "one buffer");
        Job job;
        if (writer) job.UseWriter();
        const std::string target = Format(job, writer ? "w.img" : "o.img");
        testsupport::SliceDevice src(img.path, img.Sector() * 512);
        testsupport::FileDisk file(target, 512, true);
        CountingDisk dest(&file);
        NoBigBuffers mm;
        ite::UFileTree* t = ite::CreateUFileTree(&mm, job.reg);
        ASSERT_EQ(t->Init(&src, nullptr, false), api::OK);
        ASSERT_EQ(t->ScanFS(ite::SCAN_CONVERSION, api::ENC_UTF8, nullptr, nullptr), api::OK);
        ASSERT_EQ(t->BuildTargetTree(&dest, 0, api::ENC_UTF8, nullptr, nullptr, nullptr), api::OK) << job.Log();
        // With an empty copy list there would be no ranges to read through the buffer, and the
        // missing memory might go unnoticed.
        ASSERT_GT(t->GetCopyList()->count, 0u);
        // Reset after the target tree is built, so that the count covers CopyData alone. The
        // manager is armed equally late, to let the scan and the layout have their memory.
        dest.writes = 0;
        mm.armed = true;
        EXPECT_EQ(t->CopyData(&dest, false), api::ERR_NOMEMORY);
        EXPECT_EQ(dest.writes, 0);
        // The failure must also come before a thread is created, so no worker is left behind to be
        // stopped.
        EXPECT_FALSE(job.HasLine("CreateCThread"));
        t->Release();
    }
}

// A volume of small files only: the copy list is empty, the queued small
// writes are still drained, and without keep the target tree goes.
TEST_F(CopyFiles, EmptyListStillDrainsTheQueuedWrites) {
    apfswriter::Description d;
    d.containerBytes = 32ull << 20;
    apfswriter::Volume v;
    v.name = "Small";
    // Sizes run from 100 to 300 bytes, so each of the five files fits into one 512-byte sector and
    // one cluster. That is where the 5 clusters and 5 sectors expected in the log come from.
    for (int i = 0; i < 5; ++i) v.entries.push_back(itetest::Pattern("s" + std::to_string(i), 100 + 50 * i, 30 + i));
    d.volumes.push_back(v);
    apfstest::Image img;
    std::string error;
    ASSERT_TRUE(apfstest::Make(d, dir / "small.img", &img, &error)) << error;
    Job job;
    const std::string target = Format(job, "t.img");
    {
        testsupport::SliceDevice src(img.path, img.Sector() * 512);
        testsupport::FileDisk dest(target, 512, true);
        ite::UFileTree* t = ite::CreateUFileTree(&job.mm, job.reg);
        ASSERT_EQ(t->Init(&src, nullptr, false), api::OK);
        ASSERT_EQ(t->ScanFS(ite::SCAN_CONVERSION, api::ENC_UTF8, nullptr, nullptr), api::OK);
        ASSERT_EQ(t->BuildTargetTree(&dest, 0, api::ENC_UTF8, nullptr, nullptr, nullptr), api::OK) << job.Log();
        EXPECT_EQ(t->GetCopyList()->count, 0u);
        EXPECT_EQ(t->GetDeferredCount(), 5u);
        EXPECT_EQ(t->CopyData(&dest, false), api::OK) << job.Log();
        EXPECT_EQ(t->GetTargetTree(), nullptr);
        EXPECT_TRUE(job.HasLine("~DirectWriteBuffers clusters 5 sectors 5"));
        t->Release();
    }
    Compare(img, target);
}

// Compressed units (a source file made one by cutting its runs to the first
// fragment): a sound stream is uncompressed in place on the target; a broken
// one (a back reference before any output) is logged and left as copied.
TEST_F(CopyFiles, CompressedUnitsUncompressedOrLeftAsCopied) {
    std::string plain(65536, '\0');
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = "compressible text "[i % 18];
    std::string sound(plain.size() + 4096, '\0');
    {
        uint32_t len = 0, work = 0;
        (void)VORN::Lznt1GetWorkspaceSize(2, &work);
        // One byte more than asked for, so that the vector is never empty and its data pointer
        // stays valid even for a workspace of size 0.
        std::vector<uint8_t> ws(work + 1);
        ASSERT_GE(VORN::Lznt1Compress(nullptr, 2, reinterpret_cast<const uint8_t*>(plain.data()),
                                      static_cast<uint32_t>(plain.size()), reinterpret_cast<uint8_t*>(sound.data()),
                                      static_cast<uint32_t>(sound.size()), &len, ws.data()),
                  0);
        // The stream and a two-byte zero header that ends it must fit into two clusters of 4096
        // bytes. The first fragment is later required to hold at least that much, so cutting the
        // file there loses nothing of the stream.
        ASSERT_LT(len + 2, 8192u);
        // Brings the file to exactly 65536 bytes, 16 clusters of 4096 bytes and the length of the
        // plain text, since the size of the file does not change when it is uncompressed on the
        // target.
        sound.resize(65536);
    }
    std::string broken = "\xFF\xBF\xFF\xFF\xFF";
    broken += testsupport::Pattern(65536 - broken.size(), 5);
    for (bool good : {true, false}) {
        SCOPED_TRACE(good ? "sound" : "broken");
        const std::string& text = good ? sound : broken;
        apfswriter::Description d;
        d.containerBytes = 32ull << 20;
        apfswriter::Volume v;
        v.name = "C";
        Entry packed = itetest::File("c.bin", text);
        packed.fragments = 2;
        v.entries.push_back(packed);
        d.volumes.push_back(v);
        apfstest::Image img;
        std::string error;
        ASSERT_TRUE(apfstest::Make(d, dir / "c.img", &img, &error)) << error;
        Job job;
        const std::string target = Format(job, "t.img");
        uint64_t stored = 0;
        {
            testsupport::SliceDevice src(img.path, img.Sector() * 512);
            testsupport::FileDisk dest(target, 512, true);
            ite::UFileTree* t = ite::CreateUFileTree(&job.mm, job.reg);
            ASSERT_EQ(t->Init(&src, nullptr, false), api::OK);
            ASSERT_EQ(t->ScanFS(ite::SCAN_CONVERSION, api::ENC_UTF8, nullptr, nullptr), api::OK);
            ite::FileInfo* fi = t->FindFileInfo(0, api::ENC_UTF8, "c.bin", false);
            ASSERT_NE(fi, nullptr);
            // The source is APFS, so the mark and the shortened run list are put into the scanned
            // tree by hand. It has to happen between the scan and BuildTargetTree, which works
            // from these records.
            fi->state |= ite::FST_COMPRESSED;
            for (ite::AttrRecord* r = fi->attrs; r; r = r->next) {
                if (r->tag != ite::FATR_DATA_EXT) continue;
                auto* rl = const_cast<ite::RunWord*>(ite::RunListOf(r));
                ASSERT_EQ(rl[0], 2u);
                ite::RunEntry runs[2];
                std::memcpy(runs, rl + 1, sizeof runs);
                // The length of the first run is counted in clusters of 4096 bytes; the product is
                // the number of bytes that remain stored once the second run has become a hole.
                stored = uint64_t(runs[0].length) * 4096;
                runs[1].first = ite::SPARSE_RUN;
                std::memcpy(rl + 1, runs, sizeof runs);
                break;
            }
            // The lower limit makes sure that the whole sound stream is kept, the upper one that a
            // hole remains behind it. Data followed by a hole within one unit is also how NTFS
            // lays out a compressed unit.
            ASSERT_GE(stored, 8192u);
            ASSERT_LT(stored, 65536u);
            ASSERT_EQ(t->BuildTargetTree(&dest, 0, api::ENC_UTF8, nullptr, nullptr, nullptr), api::OK) << job.Log();
            EXPECT_EQ(t->CopyData(&dest, false), api::OK) << job.Log();
            t->Release();
        }
        char line[80];
        std::snprintf(line, sizeof line, "Error uncompress data offset=0x0 size=0x%llx",
                      static_cast<unsigned long long>(stored));
        EXPECT_TRUE(job.HasLine("Uncompress 1 files"));
        EXPECT_EQ(job.HasLine(line), !good) << job.Log();
        const std::string hfs = "-f hfsp " + testsupport::Quote(target);
        const auto got = itetest::Read(hfs, hfs, false);
        ASSERT_TRUE(got.count("c.bin"));
        // A sound unit must read as the plain text. A broken one keeps the stored bytes as they
        // were copied, followed by zeros where the hole was, up to the full 65536 bytes.
        const std::string want = good ? plain : text.substr(0, stored) + std::string(65536 - stored, '\0');
        EXPECT_EQ(got.at("c.bin"), "r" + itetest::Sha256(want));
    }
}

// Debian's ext4 sample (a disk image whose volume starts at sector 2048)
// copied onto HFS+, both read by sleuthkit.
TEST_F(CopyFiles, Ext4SampleToHfs) {
    const char* sample = "/usr/share/forensics-samples/fs.ext4.xz";
    if (testsupport::HostSize(sample) == ~0ull) GTEST_SKIP() << "forensics-samples-ext4 is not installed";
    if (!testsupport::HaveTool("xz")) GTEST_SKIP() << "xz is missing";
    const std::string img = dir / "ext4.img";
    ASSERT_EQ(testsupport::RunCommand("xz -dc " + std::string(sample) + " > " + testsupport::Quote(img)), 0);
    Job job;
    testsupport::FileDisk disk(img, 512, false);
    // Moves the start of the device by 2048 sectors, 1 MiB at 512 bytes each, so that the volume
    // begins at offset 0 for the library. Sleuthkit gets the same shift below through its -o
    // option.
    ite::CShiftRWBlock volume(&disk, 2048);
    {
        // The library mounts the sample and lists its extent-mapped root.
        VORN::CVolume probe;
        const api::status_t mounted = itetest::MountOne(job, probe, &volume, VORN::FS_TYPE_EXT);
        // Starts with the result of mounting, so that after a failed mount no listing is tried and
        // the error is carried on.
        api::status_t listed = mounted;
        if (mounted == api::OK) {
            VORN::FSObjectInfo info{};
            VORN::FindHandle* find = nullptr;
            listed = probe.FindFirst(api::ENC_UTF8, "/*", &info, &find, 0);
            if (find) (void)probe.FindClose(&find);
        }
        // The volume is unmounted before the results are asserted, because a failing ASSERT leaves
        // the test at once and would skip the clean-up.
        probe.Unmount();
        ASSERT_EQ(mounted, api::OK) << job.Log();
        ASSERT_EQ(listed, api::OK) << job.Log();
    }
    const std::string target = Format(job, "t.img");
    {
        testsupport::FileDisk dest(target, 512, true);
        ASSERT_EQ(ITE_CopyFiles(job.reg, &volume, nullptr, &dest, nullptr, nullptr, 0, api::ENC_UTF8, nullptr, nullptr,
                                nullptr, nullptr),
                  api::OK)
            << job.Log();
    }
    const std::string ext = "-f ext4 -o 2048 " + testsupport::Quote(img), hfs = "-f hfsp " + testsupport::Quote(target);
    ExpectSame(itetest::Read(ext, ext, false), itetest::Read(hfs, hfs, false));
}

// An ext4 volume the kernel filled (extent-mapped files, a sparse one, a
// preallocated one written only at its start, links, a file cut short)
// copied onto HFS+: sleuthkit reads the same names and bytes from both, and
// our checker finds the copy clean.
TEST_F(CopyFiles, KernelFilledExt4ToHfs) {
    if (!testsupport::HaveTool("fallocate")) GTEST_SKIP() << "fallocate is missing";
    const std::string img = dir / "ext4.img";
    // With set -e the first failing command ends the script. conv=notrunc keeps dd from cutting
    // the sparse and the preallocated file to the few bytes it writes; the rest of both must read
    // as zeros on the copy. The doubled backslashes leave the escapes for the shell's printf.
    const std::string fill =
        "set -e; mkdir -p d/sub; : > empty; truncate -s 2M hole; printf x > one; head -c 7 /dev/urandom > d/seven;"
        "head -c 3000000 /dev/urandom > d/big; truncate -s 5M sparse;"
        "printf hello | dd of=sparse bs=1 seek=2000000 conv=notrunc status=none;"
        "fallocate -l 1M pre; printf abc | dd of=pre conv=notrunc status=none;"
        "head -c 100000 /dev/urandom > d/sub/cut; truncate -s 30000 d/sub/cut;"
        "for i in $(seq 1 40); do head -c $((i * 997)) /dev/urandom > d/sub/f$i; done;"
        "ln d/big hard; ln -s d/big link; printf 'caf\\xc3\\xa9' > \"$(printf 'caf\\xc3\\xa9')\"";
    bool skip = false;
    // An empty string means success. Otherwise it holds the reason, and the skip flag separates a
    // machine that cannot run this from a real failure.
    if (std::string why = testsupport::MakeKernelFilledExt(img, 8192, 4096, 256, true, fill, &skip); !why.empty()) {
        if (skip) GTEST_SKIP() << why;
        FAIL() << why;
    }

    Job job;
    const std::string target = Format(job, "t.img");
    {
        testsupport::FileDisk source(img, 512, false), dest(target, 512, true);
        ASSERT_EQ(ITE_CopyFiles(job.reg, &source, nullptr, &dest, nullptr, nullptr, 0, api::ENC_UTF8, nullptr, nullptr,
                                nullptr, nullptr),
                  api::OK)
            << job.Log();
    }
    const std::string ext = "-f ext4 " + testsupport::Quote(img), hfs = "-f hfsp " + testsupport::Quote(target);
    const auto want = itetest::Read(ext, ext, false);
    // The script makes 40 numbered files and 11 other files and links. The lower bound keeps two
    // empty listings from passing as equal.
    ASSERT_GE(want.size(), 50u);
    ExpectSame(want, itetest::Read(hfs, hfs, false));
    std::string shown;
    // The size given is that of the image made by Format, and the two must be changed together.
    EXPECT_TRUE(itetest::HfsClean(target, 64ull << 20, &shown)) << shown;
}

} // namespace
