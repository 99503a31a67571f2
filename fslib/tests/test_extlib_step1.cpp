// The ext checker's first step and its stores: inode counts, directory
// records, reference counts and byte ranges; then step 1 over clean and
// damaged volumes (genext2fs images and the dftt fixture), check-only and
// repairing, with the repaired volumes checked again and, through the
// check front end, mounted by the kernel and listed by fls.
#include <unistd.h>
#include <cstring>
#include <functional>
#include "capture_log.h"
#include "core/memmgr.h"
#include "core/strings.h"
#include "ext2fs/extfschk/extchk.h"
#include "ext2fs/extfschk/extchk_step1.h"
#include "ext2fs/extfschk/extchk_stores.h"
#include "extkernel.h"
#include "extlib_test_util.h"
#include "fslib/e2fs_attr.h"
#include "fslib/e2fs_dir.h"
#include "fslib/e2fs_dir_blocks.h"
#include "fslib/extmaint.h"
#include "fslib/maintenance.h"
#include "hfs_fresh_volume.h"
#include "maint_test_util.h"

namespace {

using namespace extlib;
using namespace VORN::E2fs;
using exttest::ImageDevice;
using VORN::ExtFS2::ExtGet;
using VORN::ExtFS2::ExtPut;

// The fixed clock of these tests. Step1Run hands it to both the run record and the volume, so a
// dtime stamped by a repair can be compared exactly, and damage can use times just before it, such
// as kNow - 10.
constexpr int64_t kNow = 1700000000;

// Joins without a separator, so the sink's lines must carry their own newlines. A finding that
// reaches the sink in several pieces can still be matched as one string.
std::string Joined(const std::vector<std::string>& lines) {
    std::string all;
    for (const std::string& l : lines) all += l;
    return all;
}

// An empty part is found in every text, at position 0. The damage table relies on this: a case
// with an empty stdoutLine puts no demand on stdout.
bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A genext2fs volume: a.txt, sub/big.bin (196 blocks of 1 KiB), a directory
// of 120 long names (more than 5 blocks), a 40-byte symlink target file.
std::string MakeVolume(const testsupport::TempDir& dir, const std::string& name) {
    // 8192 blocks of 1 KiB and 256 inodes. Tests below depend on these numbers: inode 257 is out
    // of range, block 9000000 lies past the volume, and inodes from 200 up are free for made-up
    // ones. An empty result means that genext2fs is missing, and callers skip.
    return MakeImage(dir, name, 8192, 1024, 256,
                     "mkdir many && for i in $(seq 1 120); do touch many/file-with-a-rather-long-name-$i; done && "
                     "ln -s 0123456789012345678901234567890123456789 link40");
}

// Resolves from inode 2, the root directory in ext, as both root and starting directory. A failed
// lookup is recorded without ending the test, and the caller gets whatever number was set, 0 by
// default.
uint32_t InodeOf(e2fs_volume* v, const char* path) {
    uint32_t ino = 0;
    EXPECT_EQ(e2fs_resolve_path(v, 2, 2, path, &ino), 0) << path;
    return ino;
}

// Changes an inode (and the superblock) of an image through a writable handle.
void EditImage(const std::string& image, const std::function<void(e2fs_volume*)>& edit) {
    // The device is declared before the handle because the handle points to it; destruction runs
    // in reverse order. The explicit Close at the end makes a failed write-back visible as a test
    // failure. The assertions leave just this function, not the test that called it.
    ImageDevice dev(image, true);
    Handle h(&dev, E2FS_VOL_WRITABLE);
    ASSERT_EQ(h.rc, 0);
    edit(h.v);
    ASSERT_EQ(h.Close(), 0);
}
// The edit works on the raw inode bytes in the cache entry, between handler and release. The entry
// must be marked dirty before the release, since the cache can't otherwise know that its bytes
// differ from the disk.
void EditInode(e2fs_volume* v, uint32_t ino, const std::function<void(uint8_t*)>& edit) {
    e2fs_icache_entry* e = v->icache->handler(ino);
    ASSERT_NE(e, nullptr);
    e->had_links = 0; // an edit, never a deletion
    edit(e->inode);
    e->dirty = 1;
    ASSERT_EQ(v->icache->release(ino), 0);
}
// Opens the image anew, so the value comes from what was written to the file and not from the
// memory of an earlier run. Four bytes are read: for a 16-bit field such as the link count the
// caller must mask the upper half.
uint32_t GetInode32(const std::string& image, uint32_t ino, uint32_t offset) {
    ImageDevice dev(image, false);
    Handle h(&dev, 0);
    e2fs_icache_entry* e = h.v->icache->handler(ino);
    // Copied out before the release, because the entry's bytes belong to the cache.
    const uint32_t value = ExtGet<uint32_t>(e->inode, offset);
    (void)h.v->icache->release(ino);
    return value;
}

// Step 1 alone on an image, check-only (answers no, nothing written) or repairing.
struct Step1Run {
    // The constructor runs the whole step, so a test can look at the record, the texts and the
    // still open volume for as long as the object lives. On a repair run the image file must not
    // be examined before End or the destructor has closed the volume.
    Step1Run(const std::string& image, bool repair)
        : repairing(repair), dev(image, repair), h(&dev, repair ? E2FS_VOL_WRITABLE : 0) {
        // The latch groups are reached without a run record, so they are shared by the runs in
        // this process. Resetting them keeps the answers of one run from reaching into the next.
        reset_latch_groups();
        EXPECT_EQ(h.rc, 0);
        EXPECT_EQ(create_check_context(&ctx), 0);
        // Repair answers yes to the questions. Check-only answers no and also forbids writing, in
        // line with the device and handle opened without write access above.
        ctx->options = repair ? CHK_OPT_YES : (CHK_OPT_NO | CHK_OPT_READ_ONLY);
        ctx->sink = &sink;
        ctx->volume = h.v;
        ctx->now = kNow;
        // Volume and run record point to each other, and both links must stand before the step
        // starts. The record merely borrows the volume and the sink.
        h.v->context = ctx;
        h.v->fixed_time = kNow;
        // Findings go to the sink, but some lines such as "Bad_size 3" are printed to stdout. They
        // are captured apart, and gtest allows one capture at a time, so it ends right after the
        // step.
        testing::internal::CaptureStdout();
        check_step1(ctx);
        out = testing::internal::GetCapturedStdout();
        text = Joined(sink.lines);
    }
    // Frees the run record, then writes the volume back on a repair run.
    void End() {
        // Makes a second call harmless: the destructor calls End again after a test has done so.
        // Since ctx is null from then on, anything needed from the record must be read first.
        if (!ctx) return;
        // The record goes before the volume is closed, because it holds a pointer to that volume.
        free_check_context(ctx);
        ctx = nullptr;
        if (repairing) {
            // Closing here and checking the result turns a failed write-back into a test failure.
            // A check-only run has nothing to write and leaves the handle to its own destructor.
            EXPECT_EQ(h.Close(), 0);
        }
    }
    // Runs before the members are destroyed, so the record is freed while sink, volume and device
    // still exist. It also lets a test write repairs back by simply ending the object's scope.
    ~Step1Run() { End(); }
    // The order of these members matters: they are initialised as declared, h takes the address of
    // dev, and the first two follow the constructor's initialiser list.
    bool repairing;
    ImageDevice dev;
    Handle h;
    mainttest::RecordingSink sink;
    CheckContext* ctx = nullptr;
    // out holds what the step printed to stdout, text the joined lines of the sink. Both are
    // filled once, at the end of the constructor, and stay valid after End.
    std::string out, text;
};

// The complete sink text of a step without findings. Tests compare for equality with it, so one
// extra finding, whatever its wording, makes a clean run fail.
constexpr const char* kHeading = "Step 1: Checking inodes, blocks, and sizes\n";

// Follows one inode through a counter made for increments, then tests stores, limits, growth,
// lookup order and hints on a second counter with a capacity of 4.
TEST(ExtCheckStores, InodeCountSemantics) {
    testsupport::TempDir dir;
    const std::string img = MakeVolume(dir, "c.img");
    if (img.empty()) GTEST_SKIP() << "genext2fs is missing";
    ImageDevice dev(img, false);
    Handle h(&dev, 0);
    ASSERT_EQ(h.rc, 0);
    uint32_t dirs = 0;
    ASSERT_EQ(e2fs_count_directories(h.v, &dirs), 0);

    e2fs_icnt* inc = nullptr;
    ASSERT_EQ(e2fs_create_icnt(h.v, ICOUNT_OPT_INCREMENT, 0, nullptr, &inc), 0);
    // Size 0 asks for the default capacity: the number of directories, at most the number of
    // inodes, plus a fiftieth of the inodes. With 4 directories that would be 4 + 5 = 9, as 256 /
    // 50 is 5 in integer division.
    EXPECT_EQ(inc->capacity, std::min(256u, dirs) + 256 / 50);
    uint16_t n = 0;
    ASSERT_EQ(e2fs_icnt_increment(inc, 20, &n), 0);
    EXPECT_EQ(n, 1);
    EXPECT_EQ(inc->count, 0u) << "the first increment only sets the single bit";
    ASSERT_EQ(e2fs_icnt_increment(inc, 20, &n), 0);
    EXPECT_EQ(n, 2);
    EXPECT_EQ(inc->count, 1u);
    // A count of 2 no longer fits the single bit, so the inode now has its bit in the multiple map
    // and one list entry.
    EXPECT_EQ(e2fs_test_bit(inc->multiple, 20), 1);
    ASSERT_EQ(e2fs_icnt_fetch(inc, 20, &n), 0);
    EXPECT_EQ(n, 2);
    ASSERT_EQ(e2fs_icnt_decrement(inc, 20, &n), 0);
    EXPECT_EQ(n, 1);
    ASSERT_EQ(e2fs_icnt_fetch(inc, 20, &n), 0);
    EXPECT_EQ(n, 1);
    // Inode 21 is in range but was not counted: that is a plain 0, not an error.
    EXPECT_EQ(e2fs_icnt_fetch(inc, 21, &n), 0);
    EXPECT_EQ(n, 0);
    e2fs_free_icnt(inc);

    e2fs_icnt* s = nullptr;
    ASSERT_EQ(e2fs_create_icnt(h.v, 0, 4, nullptr, &s), 0);
    EXPECT_EQ(e2fs_icnt_fetch(s, 30, &n), 0);
    EXPECT_EQ(n, 0) << "an untouched inode";
    // Counts are 16 bits wide. 70000 would wrap to 4464; the store holds it at 65500 instead, so a
    // huge count can't pass for a small one.
    ASSERT_EQ(e2fs_icnt_store(s, 30, 70000), 0);
    ASSERT_EQ(e2fs_icnt_fetch(s, 30, &n), 0);
    EXPECT_EQ(n, 65500);
    // Inode 31 has no count to take from, and going below 0 is refused with code 71. The same code
    // answers inode numbers outside 1 to 256, tested at both ends by 0 and 257.
    EXPECT_EQ(e2fs_icnt_decrement(s, 31, &n), ExtError(71));
    EXPECT_EQ(e2fs_icnt_fetch(s, 0, &n), ExtError(71));
    EXPECT_EQ(e2fs_icnt_fetch(s, 257, &n), ExtError(71));
    EXPECT_EQ(e2fs_icnt_store(s, 257, 2), ExtError(71)) << "the range before the magic";
    // Stores in inode order append; the fifth outgrows capacity 4 by 100 at least.
    for (uint32_t ino = 40; ino < 50; ++ino) ASSERT_EQ(e2fs_icnt_store(s, ino, ino), 0);
    // Inode 30 already has an entry, so 40, 41 and 42 fill the four places and 43 forces the
    // growth: 4 + 100 = 104 at the least.
    EXPECT_GE(s->capacity, 104u);
    // Inode 30 and the ten from 40 to 49.
    EXPECT_EQ(s->count, 11u);
    // Index 0 holds inode 30, so index 1 is where inode 40 lies. A hit moves the cursor one
    // further: after 40 it stands at 2, after 49 at 11, which is the expected ino - 40 + 2.
    s->cursor = 1;
    for (uint32_t ino = 40; ino < 50; ++ino) {
        ASSERT_EQ(e2fs_icnt_fetch(s, ino, &n), 0);
        EXPECT_EQ(n, ino);
        EXPECT_EQ(s->cursor, ino - 40 + 2) << "the cursor hits each next inode";
    }
    // Out of order: found by the interpolation search, inserted in order.
    ASSERT_EQ(e2fs_icnt_store(s, 35, 3), 0);
    // Inode 45 already has the count 45 from the loop, so this store replaces a value, while the
    // one for 35 before it has to open a place between 30 and 40.
    ASSERT_EQ(e2fs_icnt_store(s, 45, 9), 0);
    EXPECT_EQ(s->list[0].ino, 30u);
    EXPECT_EQ(s->list[1].ino, 35u);
    ASSERT_EQ(e2fs_icnt_fetch(s, 45, &n), 0);
    EXPECT_EQ(n, 9);
    // A zeroed structure lacks the magic number of a real store. Code 13 must come back both when
    // it is used directly and when it is passed as a hint.
    e2fs_icnt wrong{};
    EXPECT_EQ(e2fs_icnt_fetch(&wrong, 30, &n), ExtError(13));
    EXPECT_EQ(e2fs_create_icnt(h.v, 0, 0, &wrong, &inc), ExtError(13));
    // A hint copies the inode numbers with counts 0.
    e2fs_icnt* hinted = nullptr;
    // The hint saves later insertions: the entries of s exist from the start. Its counts are not
    // taken over, so inode 45 reads 0 here although s holds 9.
    ASSERT_EQ(e2fs_create_icnt(h.v, 0, 0, s, &hinted), 0);
    EXPECT_EQ(hinted->count, s->count);
    ASSERT_EQ(e2fs_icnt_fetch(hinted, 45, &n), 0);
    EXPECT_EQ(n, 0);
    e2fs_free_icnt(hinted);
    e2fs_free_icnt(s);

    // Ascending bytes make a swapped group visible: the text must show them in storage order, in
    // lower case. The buffer has room for 36 characters and the closing zero.
    const uint8_t uuid[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                              0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
    char text[37];
    e2fs_uuid_text(uuid, text);
    EXPECT_STREQ(text, "00112233-4455-6677-8899-aabbccddeeff");
}

// The same counter kept in a scratch file: its name, the same results as in memory, removal of the
// file when the store is freed, and the error for a directory that can't hold it.
TEST(ExtCheckStores, InodeCountScratchDatabase) {
    testsupport::TempDir dir;
    const std::string img = MakeVolume(dir, "c.img");
    if (img.empty()) GTEST_SKIP() << "genext2fs is missing";
    ImageDevice dev(img, false);
    Handle h(&dev, 0);
    ASSERT_EQ(h.rc, 0);
    const std::string scratch = dir / "scratch";
    ASSERT_EQ(RunCommand("mkdir -p " + Quote(scratch)), 0);
    e2fs_icnt* s = nullptr;
    ASSERT_EQ(e2fs_create_icnt_db(h.v, scratch.c_str(), ICOUNT_OPT_INCREMENT, &s), 0);
    char uuid[37];
    e2fs_uuid_text(h.v->super + VORN::ExtFS2::EXT_SB_UUID, uuid);
    // Copied into a string, because the store is gone when the absence of the file is checked
    // further down.
    const std::string path = s->dbPath;
    EXPECT_EQ(path.rfind(scratch + "/" + uuid + "-icnt-", 0), 0u) << path;
    // The parts of the length: the directory, a slash, 36 characters of UUID, 6 of "-icnt-" and 6
    // more that tell apart stores of the same volume.
    EXPECT_EQ(path.size(), scratch.size() + 1 + 36 + 6 + 6);
    EXPECT_EQ(::access(path.c_str(), F_OK), 0);
    uint16_t n = 0;
    for (int i = 0; i < 3; ++i) ASSERT_EQ(e2fs_icnt_increment(s, 100, &n), 0);
    EXPECT_EQ(n, 3);
    // The limit of 65500 holds for the database as for the list in memory. Storing 0 afterwards
    // must read back as 0 without an error.
    ASSERT_EQ(e2fs_icnt_store(s, 101, 70000), 0);
    ASSERT_EQ(e2fs_icnt_fetch(s, 101, &n), 0);
    EXPECT_EQ(n, 65500);
    ASSERT_EQ(e2fs_icnt_store(s, 101, 0), 0);
    ASSERT_EQ(e2fs_icnt_fetch(s, 101, &n), 0);
    EXPECT_EQ(n, 0);
    e2fs_free_icnt(s);
    EXPECT_NE(::access(path.c_str(), F_OK), 0) << "freed with its file";
    // A directory that cannot hold files: the system's error, no file left.
    const e2fs_code refused = e2fs_create_icnt_db(h.v, "/proc", 0, &s);
    EXPECT_GT(refused, 0);
    EXPECT_LT(refused, 4096) << "the system's error number";
    // On failure the output is null, so a caller can't mistake it for a usable store.
    EXPECT_EQ(s, nullptr);
    std::string left;
    // grep -c prints 0 but exits with status 1 when nothing matches, so the printed text is
    // compared and the command's status is left alone.
    RunCommand("ls /proc | grep -c icnt", &left);
    EXPECT_EQ(left, "0\n");
}

// Runs one sequence of adds and lookups against both forms of the directory store: the sorted
// array in memory and the scratch database.
TEST(ExtCheckStores, DirInfoOrderLookupAndFallback) {
    testsupport::TempDir dir;
    const std::string img = MakeVolume(dir, "d.img");
    if (img.empty()) GTEST_SKIP() << "genext2fs is missing";
    ImageDevice dev(img, false);
    Handle h(&dev, 0);
    ASSERT_EQ(h.rc, 0);
    uint32_t dirs = 0;
    ASSERT_EQ(e2fs_count_directories(h.v, &dirs), 0);
    // The store puts its database into the current directory, so the test steers it by changing
    // directory. That setting belongs to the whole process and has to be put back at the end.
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    for (const bool unwritable : {true, false}) {
        SCOPED_TRACE(unwritable ? "memory" : "database");
        // No file can be created in /proc, which forces the array in memory. In the temporary
        // directory the database succeeds.
        ASSERT_EQ(::chdir(unwritable ? "/proc" : dir.Path().c_str()), 0);
        CheckContext* ctx = nullptr;
        ASSERT_EQ(create_check_context(&ctx), 0);
        ctx->volume = h.v;
        // 12 and 15 leave a gap, so that 13, added later, has to be inserted between them and not
        // appended.
        add_dir_info(ctx, 12, 2);
        add_dir_info(ctx, 15, 2);
        ASSERT_NE(ctx->dirInfo, nullptr);
        if (unwritable) {
            EXPECT_EQ(ctx->dirInfo->db, nullptr);
            // Ten more places than the volume has directories.
            EXPECT_EQ(ctx->dirInfo->size, dirs + 10);
            // A number that falls between two entries must give null, not a neighbour.
            EXPECT_EQ(get_dir_info(ctx, 13), nullptr);
            ASSERT_NE(get_dir_info(ctx, 12), nullptr);
            ASSERT_NE(get_dir_info(ctx, 15), nullptr);
        } else {
            ASSERT_NE(ctx->dirInfo->db, nullptr);
            EXPECT_EQ(::access(ctx->dirInfo->dbPath, F_OK), 0);
            EXPECT_EQ(dir_info_count(ctx), 0u) << "a database keeps no count";
        }
        add_dir_info(ctx, 13, 5);
        add_dir_info(ctx, 13, 7);
        uint32_t parent = 0;
        ASSERT_EQ(dir_info_get_parent(ctx, 13, &parent), 0);
        EXPECT_EQ(parent, 7u) << "adding again overwrites";
        EXPECT_EQ(dir_info_set_dotdot(ctx, 15, 12), 0);
        // Inode 16 was not added: setting its dotdot entry reports 1 and creates no record, as the
        // three-entry lists below confirm.
        EXPECT_EQ(dir_info_set_dotdot(ctx, 16, 12), 1);
        uint32_t dotdot = 0;
        ASSERT_EQ(dir_info_get_dotdot(ctx, 15, &dotdot), 0);
        EXPECT_EQ(dotdot, 12u);
        std::vector<uint32_t> order;
        // The iteration ends with a null record. The array yields inode order by itself; the
        // database promises no such order, so its result is sorted before the comparison.
        DirInfoIter* it = dir_info_iter_begin(ctx);
        while (DirInfo* d = dir_info_iter(ctx, it)) order.push_back(d->ino);
        dir_info_iter_end(ctx, it);
        if (unwritable) {
            EXPECT_EQ(order, (std::vector<uint32_t>{12, 13, 15}));
            // Three and not four: the second add of 13 replaced the first.
            EXPECT_EQ(dir_info_count(ctx), 3u);
        } else {
            std::sort(order.begin(), order.end());
            EXPECT_EQ(order, (std::vector<uint32_t>{12, 13, 15}));
        }
        // Taken before the record is freed, since the path belongs to the store. In the memory
        // pass there is no path and the string stays empty.
        const std::string path = ctx->dirInfo->dbPath ? ctx->dirInfo->dbPath : "";
        // Frees the record and its directory store but not the volume, which belongs to h and
        // serves the second pass too.
        free_check_context(ctx);
        if (!unwritable) {
            EXPECT_NE(::access(path.c_str(), F_OK), 0) << "the scratch file goes with the store";
        }
    }
    ASSERT_EQ(::chdir(cwd), 0);
}

// Reference counts first, then byte ranges. Both structures stay sorted, and the examples choose
// values that hit the borders of their rules.
TEST(ExtCheckStores, RefCountAndRegionExamples) {
    RefCountList* l = nullptr;
    ASSERT_EQ(refcount_create(0, &l), 0);
    // A size of 0 selects the default of 500 entries.
    EXPECT_EQ(refcount_capacity(l), 500u);
    uint32_t n = 0;
    // 20 comes last but has to land between 10 and 30: the list is ordered by block, whatever the
    // order of arrival.
    for (uint32_t b : {10u, 30u, 20u}) ASSERT_EQ(refcount_increment(l, b, &n), 0);
    EXPECT_EQ(l->list[0].block, 10u);
    EXPECT_EQ(l->list[1].block, 20u);
    EXPECT_EQ(l->list[2].block, 30u);
    ASSERT_EQ(refcount_decrement(l, 20, &n), 0);
    // Block 20 falls to 0 but its entry stays in the list. That is why the count below is still 3,
    // and why the iteration has to skip it.
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(refcount_decrement(l, 20, &n), ExtError(71)) << "a count of 0";
    EXPECT_EQ(refcount_decrement(l, 99, &n), ExtError(71)) << "no entry";
    EXPECT_EQ(refcount_store(l, 77, 0), 0);
    EXPECT_EQ(l->count, 3u) << "storing 0 makes no entry";
    refcount_iterate_start(l);
    EXPECT_EQ(refcount_next(l, &n), 10u);
    EXPECT_EQ(refcount_next(l, &n), 30u) << "a zero count is skipped";
    // Block 0 marks the end of the iteration.
    EXPECT_EQ(refcount_next(l, &n), 0u);
    refcount_free(l);
    ASSERT_EQ(refcount_create(0, &l), 0);
    // Even blocks 2 to 1000 fill the 500 places exactly and leave odd numbers free for a later
    // insertion in the middle.
    for (uint32_t b = 1; b <= 500; ++b) ASSERT_EQ(refcount_store(l, b * 2, 1), 0);
    EXPECT_EQ(l->capacity, 500u);
    // Block 2002 is above the rest and finds the list full. Each entry has a count of 1, so
    // dropping zero entries gains no room and the list must grow.
    ASSERT_EQ(refcount_store(l, 1001 * 2, 1), 0);
    EXPECT_EQ(l->capacity, 600u) << "nothing to compact: grown by 100";
    ASSERT_EQ(refcount_store(l, 3, 4), 0);
    ASSERT_EQ(refcount_fetch(l, 3, &n), 0);
    EXPECT_EQ(n, 4u);
    // Block 3 goes between 2 and 4, so index 1, and the entries behind it move up.
    EXPECT_EQ(l->list[1].block, 3u);
    refcount_free(l);

    // Ranges are kept as start and end with the end exclusive: 32 bytes at 32 and 32 bytes at 64
    // become the one range 32 to 96.
    RegionList* r = region_create(0, 4096);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(region_allocate(r, 32, 32), 0);
    EXPECT_EQ(region_allocate(r, 64, 32), 0);
    ASSERT_NE(r->head, nullptr);
    EXPECT_EQ(r->head->start, 32u);
    EXPECT_EQ(r->head->end, 96u);
    EXPECT_EQ(r->head->next, nullptr) << "joined";
    // 80 to 100 overlaps 32 to 96 and returns 1. An empty range also returns 1. 4090 + 10 = 4100
    // passes the limit of 4096 and returns -1, so callers can tell a collision from a range
    // outside the area.
    EXPECT_EQ(region_allocate(r, 80, 20), 1);
    EXPECT_EQ(region_allocate(r, 0, 0), 1);
    EXPECT_EQ(region_allocate(r, 4090, 10), -1);
    EXPECT_EQ(region_allocate(r, 200, 8), 0);
    // 96 + 104 = 200 touches the range before and the one after, leaving a single range from 32 to
    // 208.
    EXPECT_EQ(region_allocate(r, 96, 104), 0) << "fills the gap and joins both";
    EXPECT_EQ(r->head->end, 208u);
    EXPECT_EQ(r->head->next, nullptr);
    region_free(r);
}

// The guard against false findings: undamaged volumes must print the heading alone, and the step's
// own records must agree with what the volume stores.
TEST(ExtCheckStep1, CleanVolumesFindNothing) {
    testsupport::TempDir dir;
    std::vector<std::string> images;
    const std::string gen = MakeVolume(dir, "clean.img");
    if (gen.empty()) GTEST_SKIP() << "genext2fs is missing";
    images.push_back(gen);
    // The fixture is optional. A host size of ~0 means that the file is absent, and the test then
    // goes on with the genext2fs image alone.
    if (testsupport::HostSize(exttest::Ext3Fixture()) != ~0ull) {
        images.push_back(dir / "dftt.dd");
        ASSERT_TRUE(exttest::CopyFile(exttest::Ext3Fixture(), images.back()));
    }
    for (const std::string& image : images) {
        SCOPED_TRACE(image);
        Step1Run run(image, false);
        EXPECT_EQ(run.text, kHeading);
        EXPECT_EQ(run.out, "");
        EXPECT_FALSE(run.ctx->runFlags & CHK_RUN_STOP);
        EXPECT_EQ(run.ctx->sharedBlocks, nullptr);
        EXPECT_GT(run.ctx->stats.directories, 1);
        EXPECT_GT(run.ctx->stats.regular, 0);
        // Every block the volume's bitmap holds in use is claimed, and no other.
        e2fs_volume* v = run.h.v;
        // Read after the step has run and used purely for comparison with the map the step built
        // from the inodes.
        ASSERT_EQ(e2fs_read_bitmaps(v), 0);
        uint64_t differ = 0;
        // Starts at the first data block, since blocks before it have no bit in the map. Comparing
        // with > 0 turns both answers into plain yes or no before they are compared.
        for (uint32_t b = sb_first_data_block(v); b < sb_blocks_count(v); ++b)
            differ += (e2fs_test_bit(v->block_map, b) > 0) != (e2fs_test_bit(run.ctx->usedBlocks, b) > 0);
        EXPECT_EQ(differ, 0u);
        uint16_t links = 0;
        ASSERT_EQ(e2fs_icnt_fetch(run.ctx->linkCounts, 2, &links), 0);
        // For the root, the step's link counter holds the number the inode itself states. The
        // cache entry is held during the comparison and released right after it.
        EXPECT_EQ(links, ExtGet<uint16_t>(v->icache->handler(2)->inode, VORN::ExtFS2::EXT_I_LINKS_COUNT));
        (void)v->icache->release(2);
        EXPECT_NE(get_dir_info(run.ctx, 2), nullptr);
        EXPECT_GT(e2fs_dir_block_count(static_cast<e2fs_dir_block_list*>(v->dir_block_list)), 2u);
    }
}

// One damage of a table: made on a fresh copy, found check-only, repaired,
// and the repaired copy checks clean.
struct Damage {
    // The finding must appear both in the check-only run and in the repair. The after function
    // runs once the repaired volume is closed, so it may open the image by itself.
    const char* name;
    const char* finding;                    // a part of the text the finding prints
    std::function<void(e2fs_volume*)> make; // on the copy
    std::function<void(const std::string&, int)> after = nullptr; // after the repair: image, hashed dirs seen
    const char* stdoutLine = "";
};

TEST(ExtCheckStep1, DamagedInodesAreFoundAndRepaired) {
    testsupport::TempDir dir;
    const std::string clean = MakeVolume(dir, "orig.img");
    if (clean.empty()) GTEST_SKIP() << "genext2fs is missing";
    // Looked up once on the undamaged image. The numbers hold for the copies, which are made byte
    // for byte.
    uint32_t aTxt = 0, big = 0, sub = 0, many = 0;
    {
        ImageDevice dev(clean, false);
        Handle h(&dev, 0);
        aTxt = InodeOf(h.v, "a.txt");
        big = InodeOf(h.v, "sub/big.bin");
        sub = InodeOf(h.v, "sub");
        many = InodeOf(h.v, "many");
    }
    // The field counts sectors of 512 bytes, so the damage of + 8 below claims four blocks of 1
    // KiB too many. The clean value is kept because the repair must arrive at exactly it.
    const uint32_t bigBlocks = GetInode32(clean, big, VORN::ExtFS2::EXT_I_BLOCKS_LO);
    const uint32_t aSlot0 = GetInode32(clean, aTxt, VORN::ExtFS2::EXT_I_BLOCK);
    // The returned function outlives this call, so it captures its values by copy. The inner one
    // runs at once inside EditInode and may refer to them.
    const auto set32 = [](uint32_t ino, uint32_t offset, uint32_t value) {
        return [=](e2fs_volume* v) { EditInode(v, ino, [&](uint8_t* i) { ExtPut<uint32_t>(i, offset, value); }); };
    };
    const Damage cases[] = {
        {"dtime on a live file", "is in use, but has dtime set", set32(aTxt, I_DTIME, kNow - 10),
         [&](const std::string& img, int) { EXPECT_EQ(GetInode32(img, aTxt, I_DTIME), 0u); }},
        {"block count", "i_blocks is", set32(big, VORN::ExtFS2::EXT_I_BLOCKS_LO, bigBlocks + 8),
         [&](const std::string& img, int) {
             EXPECT_EQ(GetInode32(img, big, VORN::ExtFS2::EXT_I_BLOCKS_LO), bigBlocks);
         }},
        {"size below the last block", "i_size is 1023, should be 200704", set32(big, VORN::ExtFS2::EXT_I_SIZE_LO, 1023),
         [&](const std::string& img, int) {
             // big.bin has 196 blocks of 1 KiB, and 196 * 1024 = 200704: the size is raised to the
             // end of the last block found.
             EXPECT_EQ(GetInode32(img, big, VORN::ExtFS2::EXT_I_SIZE_LO), 200704u);
         },
         "Bad_size 3\n"},
        {"imagic flag", "has imagic flag set", set32(sub, VORN::ExtFS2::EXT_I_FLAGS, IMAGIC_FL),
         [&](const std::string& img, int) { EXPECT_EQ(GetInode32(img, sub, VORN::ExtFS2::EXT_I_FLAGS), 0u); }},
        {"index flag without the feature", "has INDEX_FL flag set on filesystem without htree support",
         set32(many, VORN::ExtFS2::EXT_I_FLAGS, VORN::ExtFS2::EXT_INDEX_FL),
         [&](const std::string& img, int hashed) {
             EXPECT_EQ(GetInode32(img, many, VORN::ExtFS2::EXT_I_FLAGS), 0u);
             EXPECT_EQ(hashed, 0) << "not recorded as hashed";
         }},
        {"block past the volume", "Illegal block #0 (9000000) in inode",
         set32(big, VORN::ExtFS2::EXT_I_BLOCK, 9000000),
         [&](const std::string& img, int) { EXPECT_EQ(GetInode32(img, big, VORN::ExtFS2::EXT_I_BLOCK), 0u); }},
        {"a deleted inode without dtime", "eleted inode",
         [&](e2fs_volume* v) {
             // Links go to 0 while the dtime stays unset and the blocks stay assigned. EditInode
             // clears had_links, so the cache doesn't carry out a deletion when the entry is
             // released.
             EditInode(v, aTxt, [](uint8_t* i) { ExtPut<uint16_t>(i, VORN::ExtFS2::EXT_I_LINKS_COUNT, 0); });
         },
         [&](const std::string& img, int) {
             EXPECT_EQ(GetInode32(img, aTxt, I_DTIME), uint32_t(kNow)) << "stamped with the check's time";
             // Read through the inode cache without links: its blocks stay allocated.
             ImageDevice dev(img, false);
             Handle h(&dev, 0);
             ASSERT_EQ(e2fs_read_bitmaps(h.v), 0);
             EXPECT_EQ(e2fs_test_bit(h.v->block_map, aSlot0), 1);
         }},
    };
    for (const Damage& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string img = dir / "damaged.img";
        // Each case starts from a new copy under the same name, so no damage or repair carries
        // over to the next.
        ASSERT_TRUE(exttest::CopyFile(clean, img));
        EditImage(img, c.make);
        std::string before, afterCheck;
        // Taken after the damage was written, so the comparison covers the check-only run alone.
        RunCommand("md5sum < " + Quote(img), &before);
        {
            Step1Run check(img, false);
            EXPECT_TRUE(Contains(check.text, c.finding)) << check.text;
            EXPECT_TRUE(Contains(check.out, c.stdoutLine)) << check.out;
        }
        RunCommand("md5sum < " + Quote(img), &afterCheck);
        EXPECT_EQ(before, afterCheck) << "a check-only run writes nothing";
        {
            Step1Run repair(img, true);
            EXPECT_TRUE(Contains(repair.text, c.finding)) << repair.text;
            // Must be read before End, which frees the record.
            const int hashed = repair.ctx->dxDirCount;
            // Writes the repairs back now, so that the after function reads the repaired file and
            // not the old one.
            repair.End();
            if (c.after) c.after(img, hashed);
        }
        // A third run, without writing, shows that the repair was complete and left no new finding
        // of its own.
        Step1Run again(img, false);
        EXPECT_EQ(again.text, kHeading) << "the repaired copy checks clean";
    }
}

// Fills an unused inode (numbers above the genext2fs tree are unused) with links 1.
void MakeInode(e2fs_volume* v, uint32_t ino, uint16_t mode, const std::function<void(uint8_t*)>& more) {
    // Clears the 128 bytes of the basic inode first, so fields a caller doesn't set, among them
    // dtime and the block slots, are 0. The caller's function runs last and may override mode and
    // links. The inode bitmap is not touched.
    EditInode(v, ino, [&](uint8_t* i) {
        std::memset(i, 0, 128);
        ExtPut<uint16_t>(i, VORN::ExtFS2::EXT_I_MODE, mode);
        ExtPut<uint16_t>(i, VORN::ExtFS2::EXT_I_LINKS_COUNT, 1);
        more(i);
    });
}

// The map is absent until the step meets its first bad inode, so a missing map means that none is
// bad.
bool IsBad(const Step1Run& r, uint32_t ino) { return r.ctx->badInodes && e2fs_test_bit(r.ctx->badInodes, ino) > 0; }

TEST(ExtCheckStep1, SymlinksDevicesAndTheExtentsFeature) {
    testsupport::TempDir dir;
    const std::string clean = MakeVolume(dir, "orig.img");
    if (clean.empty()) GTEST_SKIP() << "genext2fs is missing";
    const std::string img = dir / "s.img";
    ASSERT_TRUE(exttest::CopyFile(clean, img));
    const char* target = "0123456789012345678901234567890123456789";
    EditImage(img, [&](e2fs_volume* v) {
        // Two symlinks with the same 40 characters, in inode 200 with size 40 and inode 201 with
        // size 41. Just the first size equals the length of the text.
        for (uint32_t size : {40u, 41u}) {
            MakeInode(v, 200 + size - 40, 0xA1FF, [&](uint8_t* i) {
                ExtPut<uint32_t>(i, VORN::ExtFS2::EXT_I_SIZE_LO, size);
                // Copies the 40 characters without an end mark; the zero byte behind them comes
                // from the clearing in MakeInode.
                std::memcpy(i + VORN::ExtFS2::EXT_I_BLOCK, target, 40);
            });
        }
        // A character device with the immutable flag and a block slot past the device number.
        MakeInode(v, 210, 0x21A4, [](uint8_t* i) {
            ExtPut<uint32_t>(i, VORN::ExtFS2::EXT_I_FLAGS, IMMUTABLE_FL);
            ExtPut<uint32_t>(i, VORN::ExtFS2::EXT_I_BLOCK + 4 * 5, 1);
        });
        // The same without the slot: a valid device whose flag is offered for clearing.
        MakeInode(v, 211, 0x21A4, [](uint8_t* i) { ExtPut<uint32_t>(i, VORN::ExtFS2::EXT_I_FLAGS, IMMUTABLE_FL); });
        // An empty extent root on a volume without the extents feature.
        MakeInode(v, 212, 0x81A4, [](uint8_t* i) {
            // The root has the extent magic at 0 and room for 4 entries at offset 4, which is what
            // fits: 12 bytes of header and 4 * 12 make the 60 bytes of the block field. The entry
            // count and depth stay 0 from the clearing.
            ExtPut<uint32_t>(i, VORN::ExtFS2::EXT_I_FLAGS, VORN::ExtFS2::EXT_EXTENTS_FL);
            ExtPut<uint16_t>(i, VORN::ExtFS2::EXT_I_BLOCK, 0xF30A);
            ExtPut<uint16_t>(i, VORN::ExtFS2::EXT_I_BLOCK + 4, 4);
        });
    });
    {
        Step1Run check(img, false);
        EXPECT_FALSE(IsBad(check, 200)) << "40 characters, a zero byte, size 40";
        EXPECT_TRUE(IsBad(check, 201)) << "size 41";
        EXPECT_TRUE(IsBad(check, 210));
        // Inode 211 gets a question about its flag but is still a valid device, so it isn't among
        // the bad ones. 210 differs from it by one used block slot.
        EXPECT_FALSE(IsBad(check, 211));
        EXPECT_TRUE(Contains(check.text, "(inode 211) has immutable\nor append-only flag set.")) << check.text;
        EXPECT_TRUE(Contains(check.text, "Inode 212 is in extent format, but superblock is missing EXTENTS feature"))
            << check.text;
        // Answered no, the feature question is followed by the offer to clear the inode.
        const size_t feature = check.text.find("Inode 212 is in extent format");
        const size_t clear = check.text.find("Inode 212 has EXTENTS_FL flag set on filesystem without extents support");
        ASSERT_NE(clear, std::string::npos) << check.text;
        // Also fails if the first text is absent, because its position would then be the largest
        // possible value.
        EXPECT_LT(feature, clear);
        EXPECT_GE(check.ctx->stats.fastSymlinks, 1);
    }
    {
        // Asked while the volume is still open; the end of this block writes it back for the reads
        // from the file below.
        Step1Run repair(img, true);
        EXPECT_TRUE(ExtentsVolume(repair.h.v)) << "a yes gives the volume the feature";
    }
    // The superblock starts at byte 1024, and its incompatible features lie at 0x60. The mask
    // leaves other feature bits out of the comparison.
    EXPECT_EQ(exttest::ReadLe(img, 1024 + 0x60, 4) & VORN::ExtFS2::EXT_INCOMPAT_EXTENTS,
              VORN::ExtFS2::EXT_INCOMPAT_EXTENTS);
    // Once the feature is granted the inode is legitimate, so the offer to clear it, seen after a
    // no, has no more ground.
    EXPECT_EQ(GetInode32(img, 212, VORN::ExtFS2::EXT_I_FLAGS), VORN::ExtFS2::EXT_EXTENTS_FL) << "and keeps its flag";
    EXPECT_EQ(GetInode32(img, 211, VORN::ExtFS2::EXT_I_FLAGS), 0u);
}

TEST(ExtCheckStep1, BadSizeCodesAndTheTwelfthIllegalBlock) {
    testsupport::TempDir dir;
    const std::string clean = MakeVolume(dir, "orig.img");
    if (clean.empty()) GTEST_SKIP() << "genext2fs is missing";
    uint32_t many = 0, aTxt = 0;
    {
        ImageDevice dev(clean, false);
        Handle h(&dev, 0);
        many = InodeOf(h.v, "many");
        aTxt = InodeOf(h.v, "a.txt");
    }
    const uint32_t dirBlocks = GetInode32(clean, many, VORN::ExtFS2::EXT_I_SIZE_LO) / 1024;
    // The damage below sets a size of 2 blocks and a preallocation of 2. With at least 5 real
    // blocks the gap is 3 or more, so preallocation can't explain it.
    ASSERT_GE(dirBlocks, 5u);
    const std::string img = dir / "b.img";
    ASSERT_TRUE(exttest::CopyFile(clean, img));
    EditImage(img, [&](e2fs_volume* v) {
        EditInode(v, many, [](uint8_t* i) { ExtPut<uint32_t>(i, VORN::ExtFS2::EXT_I_SIZE_LO, 2048); });
        sb_put<uint8_t>(v, VORN::ExtFS2::EXT_SB_PREALLOC_DIR_BLOCKS, 2);
        // The superblock is not part of the inode cache. Without this mark the changed
        // preallocation count might not be written on Close.
        e2fs_set_super_dirty(v);
        // Twelve direct slots past the volume.
        EditInode(v, aTxt, [](uint8_t* i) {
            // Each slot gets its own number, so a finding can be tied to its slot: number 11,
            // counted from 0, must report 9000011.
            for (uint32_t s = 0; s < 12; ++s) ExtPut<uint32_t>(i, VORN::ExtFS2::EXT_I_BLOCK + 4 * s, 9000000 + s);
            ExtPut<uint32_t>(i, VORN::ExtFS2::EXT_I_SIZE_LO, 12 * 1024);
        });
    });
    {
        Step1Run check(img, false);
        EXPECT_TRUE(Contains(check.out, "Bad_size 2\n")) << check.out;
        EXPECT_TRUE(Contains(check.text, "i_size is 2048, should be " + std::to_string(dirBlocks * 1024)))
            << check.text;
        const size_t tooMany = check.text.find("Too many illegal blocks in inode " + std::to_string(aTxt));
        const size_t twelfth = check.text.find("Illegal block #11 (9000011)");
        ASSERT_NE(tooMany, std::string::npos) << check.text;
        ASSERT_NE(twelfth, std::string::npos) << check.text;
        EXPECT_LT(tooMany, twelfth) << "asked before the twelfth block's own finding";
        // Fixes the order: number 10, the question about too many, then number 11. A missing text
        // for number 10 would fail here too.
        EXPECT_LT(check.text.find("Illegal block #10 (9000010)"), tooMany);
    }
    {
        Step1Run repair(img, true);
        // Clearing an inode invalidates what the step has gathered so far, so the run asks to be
        // started again.
        EXPECT_TRUE(repair.ctx->runFlags & CHK_RUN_RESTART) << "the cleared inode restarts the check";
        EXPECT_FALSE(Contains(repair.text, "Illegal block #11")) << "cleared at the twelfth";
    }
    EXPECT_EQ(GetInode32(img, many, VORN::ExtFS2::EXT_I_SIZE_LO), dirBlocks * 1024);
    EXPECT_EQ(GetInode32(img, aTxt, I_DTIME), uint32_t(kNow));
    // The read covers four bytes and the link count is the lower two, hence the mask.
    EXPECT_EQ(GetInode32(img, aTxt, VORN::ExtFS2::EXT_I_LINKS_COUNT) & 0xFFFF, 0u);
    // Clearing writes the inode only: the cache frees neither it nor its blocks.
    ImageDevice dev(img, false);
    Handle h(&dev, 0);
    ASSERT_EQ(e2fs_read_bitmaps(h.v), 0);
    // The bit is still set although the inode now has no links and a dtime.
    EXPECT_EQ(e2fs_test_bit(h.v->inode_map, aTxt), 1);
}

// An attribute block with one entry ("user.test" = "hello") named by some inodes.
void WriteAttrBlock(e2fs_volume* v, uint32_t block, uint32_t magic, uint32_t refs) {
    // Builds the block by hand: a header of 32 bytes with magic, reference count and block count,
    // then one entry whose name follows its 16 fixed bytes. refs is written as given, right or
    // wrong.
    std::vector<uint8_t> b(v->block_size, 0);
    ExtPut<uint32_t>(b.data(), 0, magic);
    ExtPut<uint32_t>(b.data(), 4, refs);
    ExtPut<uint32_t>(b.data(), 8, 1);
    uint8_t* e = b.data() + 32;
    e[0] = 4;
    e[1] = 1;
    // Values lie at the end of the block. The 5 bytes of "hello" take 8 there, so in a 1 KiB block
    // the value starts at 1016.
    const uint32_t offset = v->block_size - 8;
    ExtPut<uint16_t>(e, 2, uint16_t(offset));
    ExtPut<uint32_t>(e, 8, 5);
    std::memcpy(e + 16, "test", 4);
    std::memcpy(b.data() + offset, "hello", 5);
    // Computed last, because the hash covers the name and the value, which must both be in place.
    ExtPut<uint32_t>(e, 12, e2fs_attr_entry_hash(e, b.data() + offset));
    ASSERT_EQ(io_write(v->channel, block, 1, b.data()), 0);
}

TEST(ExtCheckStep1, AttributeBlockReferenceCounts) {
    testsupport::TempDir dir;
    const std::string clean = MakeVolume(dir, "orig.img");
    if (clean.empty()) GTEST_SKIP() << "genext2fs is missing";
    // Set on the clean image, so the copies made for the cases inherit the feature.
    exttest::SetSuperBits(clean, VORN::ExtFS2::EXT_SB_FEATURE_COMPAT, COMPAT_EXT_ATTR);
    std::vector<uint32_t> files;
    uint32_t block = 0;
    {
        ImageDevice dev(clean, false);
        Handle h(&dev, 0);
        // The order matters: a case with namedBy of 2 uses the first two of these files.
        for (const char* p : {"a.txt", "sub/big.bin", "sub"}) files.push_back(InodeOf(h.v, p));
        ASSERT_EQ(e2fs_read_bitmaps(h.v), 0);
        // Finds a free block near 4000 without marking it. The device is read-only here; the
        // number is valid for the copies, since they have the same blocks free.
        ASSERT_EQ(e2fs_new_block(h.v, 4000, nullptr, &block), 0);
    }
    const struct {
        // stored is the count written into the block, namedBy the number of inodes that really
        // point to it. Storing 5 with 3 users must become 3, storing 1 with 2 must become 2; the
        // old magic is refused as a whole.
        uint32_t magic, stored, namedBy;
        const char* finding; // empty: none
        uint32_t storedAfter;
    } cases[] = {
        {EA_MAGIC_V2, 3, 3, "", 3},
        {EA_MAGIC_V2, 5, 3, "has reference count", 3},
        {EA_MAGIC_V2, 1, 2, "has reference count", 2},
        {EA_MAGIC_V1, 1, 1, "has a bad extended attribute block", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        const std::string img = dir / "ea.img";
        ASSERT_TRUE(exttest::CopyFile(clean, img));
        EditImage(img, [&](e2fs_volume* v) {
            WriteAttrBlock(v, block, c.magic, c.stored);
            for (uint32_t n = 0; n < c.namedBy; ++n)
                EditInode(v, files[n], [&](uint8_t* i) {
                    ExtPut<uint32_t>(i, VORN::ExtFS2::EXT_I_FILE_ACL_LO, block);
                    // The attribute block counts towards the inode's sectors: one block of 1 KiB
                    // adds 2. Without this the step would also report a wrong block count.
                    ExtPut<uint32_t>(i, VORN::ExtFS2::EXT_I_BLOCKS_LO,
                                     ExtGet<uint32_t>(i, VORN::ExtFS2::EXT_I_BLOCKS_LO) + 2);
                });
        });
        {
            Step1Run check(img, false);
            if (*c.finding) {
                EXPECT_TRUE(Contains(check.text, c.finding)) << check.text;
                if (c.magic == EA_MAGIC_V2) {
                    EXPECT_TRUE(Contains(check.text, "should be " + std::to_string(c.storedAfter))) << check.text;
                }
            } else {
                EXPECT_EQ(check.text, kHeading);
            }
            EXPECT_EQ(check.ctx->attrRefs, nullptr) << "settled and freed at the end";
        }
        {
            Step1Run repair(img, true);
        }
        // The reference count lies 4 bytes into the block. For the old magic it stays 1, because
        // the inode lets go of the block and the block isn't rewritten.
        EXPECT_EQ(exttest::ReadLe(img, uint64_t(block) * 1024 + 4, 4), c.storedAfter);
        if (c.magic == EA_MAGIC_V1) {
            EXPECT_EQ(GetInode32(img, files[0], VORN::ExtFS2::EXT_I_FILE_ACL_LO), 0u) << "the block is dropped";
            continue; // the inode's block count still names the dropped block: a later finding
        }
        Step1Run again(img, false);
        EXPECT_EQ(again.text, kHeading);
    }
}

TEST(ExtCheckStep1, CollidingTablesAreRelocated) {
    testsupport::TempDir dir;
    // 20000 blocks of 1 KiB need more than one group of 8192, so group 1 exists and can be made to
    // collide with group 0.
    const std::string clean = MakeImage(dir, "two.img", 20000, 1024, 512);
    if (clean.empty()) GTEST_SKIP() << "genext2fs is missing";
    uint32_t table0 = 0;
    {
        ImageDevice dev(clean, false);
        Handle h(&dev, 0);
        ASSERT_GE(h.v->group_count, 2u);
        // The place both cases aim at: group 0's inode table has the older claim to it.
        table0 = group_desc(h.v, 0)->bg_inode_table;
    }
    const struct {
        const char* name;
        uint32_t field; // descriptor field offset of group 1
        const char* finding;
        const char* moved;
        bool restart;
    } cases[] = {
        {"inode bitmap", VORN::ExtFS2::EXT_GD_INODE_BITMAP, "Group 1's inode bitmap at ", "Relocating group 1's inode bitmap from ",
         false},
        {"inode table", VORN::ExtFS2::EXT_GD_INODE_TABLE, "Group 1's inode table at ", "Relocating group 1's inode table from ",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string img = dir / "t.img";
        ASSERT_TRUE(exttest::CopyFile(clean, img));
        EditImage(img, [&](e2fs_volume* v) {
            // Descriptors are 32 bytes long here, so + 32 reaches the one of group 1, and field is
            // the offset inside it.
            ExtPut<uint32_t>(v->group_desc + 32 + c.field, 0, table0);
            e2fs_set_super_dirty(v);
            v->flags &= ~E2FS_VOL_PRIMARY_ONLY;
        });
        {
            Step1Run check(img, false);
            EXPECT_TRUE(Contains(check.text, c.finding)) << check.text;
            // With a no, the collision is reported but nothing is moved.
            EXPECT_FALSE(Contains(check.text, "Relocating"));
        }
        Step1Run repair(img, true);
        EXPECT_TRUE(Contains(repair.text, c.moved)) << repair.text;
        // Both tables are moved, but just a moved inode table asks for the check to start over.
        EXPECT_EQ(bool(repair.ctx->runFlags & CHK_RUN_RESTART), c.restart);
        const uint32_t now = ExtGet<uint32_t>(repair.h.v->group_desc + 32 + c.field, 0);
        EXPECT_NE(now, table0);
        // The new place must already be claimed in the step's own map, so that nothing found later
        // can take it.
        EXPECT_EQ(e2fs_test_bit(repair.ctx->usedBlocks, now), 1);
    }
}

TEST(ExtCheckStep1, ExtentPastTheVolumeIsDeleted) {
    testsupport::TempDir dir;
    const std::string img = MakeVolume(dir, "x.img");
    if (img.empty()) GTEST_SKIP() << "genext2fs is missing";
    // Set beforehand, so the question about the missing extents feature doesn't mix with the
    // finding tested here.
    exttest::SetSuperBits(img, VORN::ExtFS2::EXT_SB_FEATURE_INCOMPAT, VORN::ExtFS2::EXT_INCOMPAT_EXTENTS);
    uint32_t good = 0, blocks = 0;
    EditImage(img, [&](e2fs_volume* v) {
        // The search for a free block works on the bitmaps, so they have to be loaded first.
        ASSERT_EQ(e2fs_read_bitmaps(v), 0);
        ASSERT_EQ(e2fs_new_block(v, 5000, nullptr, &good), 0);
        blocks = sb_blocks_count(v);
        MakeInode(v, 220, 0x81A4, [&](uint8_t* i) {
            ExtPut<uint32_t>(i, VORN::ExtFS2::EXT_I_FLAGS, VORN::ExtFS2::EXT_EXTENTS_FL);
            // Size and sector count describe two blocks of 1 KiB, 2048 bytes and 4 sectors, so
            // before the repair the bad extent is what stands out.
            ExtPut<uint32_t>(i, VORN::ExtFS2::EXT_I_SIZE_LO, 2048);
            ExtPut<uint32_t>(i, VORN::ExtFS2::EXT_I_BLOCKS_LO, 4);
            uint8_t* root = i + VORN::ExtFS2::EXT_I_BLOCK;
            // Header with magic, 2 entries in use and room for 4; the depth stays 0, which makes
            // the entries leaves.
            ExtPut<uint16_t>(root, 0, 0xF30A);
            ExtPut<uint16_t>(root, 2, 2);
            ExtPut<uint16_t>(root, 4, 4);
            // First a leaf past the volume, then a good one.
            ExtPut<uint32_t>(root, 12, 0);
            // Leaves are 12 bytes long, at 12 and 24. In each the logical block comes first, the
            // length at + 4 and the lower half of the physical block at + 8. Both here have a
            // length of 1.
            ExtPut<uint16_t>(root, 16, 1);
            ExtPut<uint32_t>(root, 20, blocks + 10);
            ExtPut<uint32_t>(root, 24, 1);
            ExtPut<uint16_t>(root, 28, 1);
            ExtPut<uint32_t>(root, 32, good);
        });
    });
    const std::string finding = "Inode 220 has an invalid extent\n\t(logical block 0, invalid physical block " +
                                std::to_string(blocks + 10) + ", len 1)";
    {
        Step1Run check(img, false);
        EXPECT_TRUE(Contains(check.text, finding)) << check.text;
        // The bad extent before it doesn't end the walk: the good block is still claimed.
        EXPECT_EQ(e2fs_test_bit(check.ctx->usedBlocks, good), 1);
        EXPECT_EQ(check.ctx->stats.extentDepth[0], 1);
    }
    {
        Step1Run repair(img, true);
        EXPECT_TRUE(Contains(repair.text, finding)) << repair.text;
        // Deleting the first leaf moves the second into its place. A walk that simply stepped on
        // would miss it.
        EXPECT_EQ(e2fs_test_bit(repair.ctx->usedBlocks, good), 1) << "the next extent is examined in its place";
        // One block of 1 KiB is left, which is 2 sectors.
        EXPECT_TRUE(Contains(repair.text, "i_blocks is 4, should be 2")) << repair.text;
    }
    Step1Run again(img, false);
    // The size of 2048 stays correct: logical block 1 remains, and block 0 is now a hole.
    EXPECT_EQ(again.text, kHeading);
}

TEST(ExtCheckStep1, BadInodeTableBlockMarksItsInodes) {
    testsupport::TempDir dir;
    const std::string img = MakeVolume(dir, "bb.img");
    if (img.empty()) GTEST_SKIP() << "genext2fs is missing";
    ImageDevice dev(img, false);
    Handle h(&dev, 0);
    ASSERT_EQ(h.rc, 0);
    // A block of 1 KiB holds 8 inodes of 128 bytes. 20 blocks into the table come 160 inodes, so
    // this one holds 161 to 168.
    const uint32_t bad = group_desc(h.v, 0)->bg_inode_table + 20; // inodes 161..168
    // The list is put into the open volume's memory and not into the image. The step is therefore
    // started by hand here, since Step1Run opens a volume of its own.
    ASSERT_EQ(e2fs_block_list_create(4, &h.v->badblocks), 0);
    ASSERT_EQ(e2fs_block_list_add(h.v->badblocks, bad), 0);
    reset_latch_groups();
    CheckContext* ctx = nullptr;
    ASSERT_EQ(create_check_context(&ctx), 0);
    mainttest::RecordingSink sink;
    ctx->options = CHK_OPT_NO | CHK_OPT_READ_ONLY;
    ctx->sink = &sink;
    ctx->volume = h.v;
    h.v->context = ctx;
    check_step1(ctx);
    EXPECT_EQ(Joined(sink.lines), kHeading);
    ASSERT_NE(ctx->badBlockInodes, nullptr);
    // Goes one inode beyond the block on either side, so a range shifted by one is caught. The
    // inodes are marked as used too, though no file lives in them.
    for (uint32_t ino = 160; ino <= 169; ++ino) {
        const int expected = ino >= 161 && ino <= 168;
        EXPECT_EQ(e2fs_test_bit(ctx->badBlockInodes, ino), expected) << ino;
        EXPECT_EQ(e2fs_test_bit(ctx->usedInodes, ino), expected) << ino;
    }
    free_check_context(ctx);
}

// Whole checks: findings in a check-only run, a repair, a second check that
// finds nothing, and the kernel and fls see every file as before.
TEST(ExtCheckStep1, RepairedVolumesMountAndListTheSame) {
    testsupport::TempDir dir;
    const std::string clean = MakeVolume(dir, "orig.img");
    if (clean.empty()) GTEST_SKIP() << "genext2fs is missing";
    std::string listing;
    // Taken from the undamaged image, as the measure for the repaired one.
    ASSERT_EQ(RunCommand("fls -r -p " + Quote(clean), &listing), 0);
    const std::string img = dir / "damaged.img";
    ASSERT_TRUE(exttest::CopyFile(clean, img));
    EditImage(img, [&](e2fs_volume* v) {
        EditInode(v, InodeOf(v, "a.txt"), [](uint8_t* i) { ExtPut<uint32_t>(i, I_DTIME, kNow - 5); });
        EditInode(v, InodeOf(v, "sub/big.bin"), [](uint8_t* i) {
            ExtPut<uint32_t>(i, VORN::ExtFS2::EXT_I_BLOCKS_LO, ExtGet<uint32_t>(i, VORN::ExtFS2::EXT_I_BLOCKS_LO) + 2);
        });
        EditInode(v, InodeOf(v, "sub"), [](uint8_t* i) { ExtPut<uint32_t>(i, VORN::ExtFS2::EXT_I_FLAGS, IMAGIC_FL); });
    });
    core::TMemMgr mm{nullptr, 0};
    core::StringManager sm{&mm, nullptr};
    hfstest::FixedTime time;
    testsupport::CapturedLog clog{"ext", 0xFF};
    // Runs the whole check through the front end. Device and sink are new for every call, so a
    // later run sees what an earlier one left in the file.
    const auto check = [&](bool repair, std::string* printed) {
        mainttest::RecordingSink sink;
        mainttest::FileDevice dev(img);
        VORN::FsCheckOptions o{};
        o.repair = repair;
        VORN::FsCheckResult result{};
        // Captured to keep the test's output quiet; the text is thrown away and the sink's lines
        // are what counts.
        testing::internal::CaptureStdout();
        const api::status_t st = VORN::CheckVolume(64, &mm, &sm, &dev, &time, &sink, &clog.log, &o, "vol", &result);
        (void)testing::internal::GetCapturedStdout();
        *printed = Joined(sink.lines);
        return st;
    };
    std::string text;
    (void)check(false, &text);
    for (const char* finding : {"is in use, but has dtime set", "i_blocks is", "has imagic flag set"})
        EXPECT_TRUE(Contains(text, finding)) << finding << "\n" << text;
    ASSERT_EQ(check(true, &text), api::OK) << text;
    EXPECT_TRUE(Contains(text, "FILE SYSTEM WAS MODIFIED")) << text;
    // A repair run again, on the volume just repaired: none of the three kinds of damage may turn
    // up a second time.
    ASSERT_EQ(check(true, &text), api::OK) << text;
    EXPECT_FALSE(Contains(text, "dtime")) << text;
    EXPECT_FALSE(Contains(text, "i_blocks")) << text;
    EXPECT_FALSE(Contains(text, "imagic")) << text;
    std::string after;
    ASSERT_EQ(RunCommand("fls -r -p " + Quote(img), &after), 0);
    EXPECT_EQ(after, listing);
    // Comes after the checks that need no mount, so those have run even where the kernel part is
    // skipped.
    if (std::string why = testsupport::KernelMountMissing(); !why.empty()) GTEST_SKIP() << why;
    // Noted before mounting, so that older kernel messages aren't counted against these volumes.
    const uint64_t from = testsupport::KernelLogLines();
    testsupport::KernelMount original(clean, dir / "m1", "ro");
    testsupport::KernelMount mount(img, dir / "m2", "ro");
    ASSERT_TRUE(original.Ok());
    ASSERT_TRUE(mount.Ok()) << "the kernel refuses the repaired volume";
    std::string a, b;
    // Changing into the mount point makes the paths relative and so comparable between the two
    // mounts. The sort removes differences in the order find returns.
    EXPECT_EQ(RunCommand("cd " + Quote(dir / "m1") + " && find . -type f -exec md5sum {} + | sort", &a), 0);
    EXPECT_EQ(RunCommand("cd " + Quote(dir / "m2") + " && find . -type f -exec md5sum {} + | sort", &b), 0);
    EXPECT_EQ(a, b);
    // Two empty lists would be equal as well; this shows that files were really read.
    EXPECT_TRUE(Contains(b, "./sub/big.bin"));
    // Unmounted before the log is read, so that errors reported during the unmount are included.
    mount.Unmount();
    original.Unmount();
    EXPECT_TRUE(testsupport::KernelErrors(mount.Name(), from).empty());
}

} // namespace
