// Online grow of ext volumes through control code 30: the sparse grow
// bitmap on its own; the size checks and the sizes that change nothing; and
// genext2fs ext2 images and Debian's ext4 sample (flex_bg, metadata_csum,
// resize_inode, 64-bit) grown by groups, then read by sleuthkit, mounted by
// the kernel read-only and read-write, and read back by the library.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <cstring>
#include <memory>
#include "core/memmgr.h"
#include "ext_test_util.h"
#include "fslib/crc.h"
#include "fslib/extinode.h"
#include "unix_test_doubles.h"

namespace {

using namespace exttest;
using namespace VORN::ExtFS2;
using VORN::BITMAP_FIND_MARK;
using VORN::BITMAP_FIND_WHOLE;

api::status_t Grow(VORN::CFileSystem* fs, uint64_t bytes, uint64_t inputSize = 24) {
    std::vector<uint8_t> input(inputSize < 8 ? 8 : inputSize, 0);
    std::memcpy(input.data(), &bytes, 8);
    uint64_t returned = 0;
    return fs->IoControl(30, input.data(), inputSize, nullptr, 0, &returned);
}

uint64_t GrowLimit(VORN::CFileSystem* fs) {
    uint64_t out = 0, returned = 0;
    EXPECT_EQ(fs->IoControl(29, nullptr, 0, &out, 8, &returned), api::OK);
    EXPECT_EQ(returned, 8u);
    return out;
}

// Lengthens an image file; with garbage the new bytes hold a pattern, so
// that metadata the grow should have zeroed would show.
void Extend(const std::string& path, uint64_t size, bool garbage) {
    const uint64_t old = testsupport::HostSize(path);
    ASSERT_EQ(::truncate(path.c_str(), off_t(size)), 0);
    if (!garbage) return;
    int fd = ::open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    std::vector<uint8_t> chunk(1 << 20, 0xA5);
    for (uint64_t at = old; at < size; at += chunk.size()) {
        const uint64_t n = size - at < chunk.size() ? size - at : chunk.size();
        ASSERT_EQ(::pwrite(fd, chunk.data(), n, off_t(at)), ssize_t(n));
    }
    ::close(fd);
}

std::string FileHashes(const std::string& mnt) {
    std::string out;
    RunCommand("cd " + Quote(mnt) + " && find . -type f ! -path './lost+found/*' -print0 | sort -z | xargs -0 -r sha256sum",
               &out);
    return out;
}

std::vector<uint8_t> ReadImage(const std::string& path, uint64_t offset, uint64_t length) {
    std::vector<uint8_t> bytes(length);
    int fd = ::open(path.c_str(), O_RDONLY);
    EXPECT_EQ(::pread(fd, bytes.data(), length, off_t(offset)), ssize_t(length));
    ::close(fd);
    return bytes;
}

bool AllBytes(const std::vector<uint8_t>& bytes, uint8_t value) {
    for (uint8_t b : bytes)
        if (b != value) return false;
    return true;
}

// --- the grow bitmap ----------------------------------------------------------------------------

struct Fragments {
    core::TMemMgr mm{nullptr, 0};
    CExtSpBitmap* bits = nullptr;
    std::vector<uint8_t> disk = std::vector<uint8_t>(4 * 8, 0);
    static api::status_t Read(void* context, uint64_t* offset, uint32_t count, void* buffer) {
        std::memcpy(buffer, static_cast<Fragments*>(context)->disk.data() + *offset, count);
        return api::OK;
    }
    static api::status_t Write(void* context, uint64_t* offset, uint32_t count, void* buffer) {
        std::memcpy(static_cast<Fragments*>(context)->disk.data() + *offset, buffer, count);
        return api::OK;
    }
    VORN::BitmapIo io{&Read, &Write};
};

TEST(ExtGrow, SparseBitmapHoldsOnlyMixedFragments) {
    Fragments f;
    // Four 64-bit fragments on "disk": all used, mixed, all free, and a last
    // one of 40 bits whose bits past the end are set.
    std::memset(f.disk.data(), 0xFF, 8);
    f.disk[8] = 0x0F;
    f.disk[24 + 5] = 0xFF, f.disk[24 + 6] = 0xFF, f.disk[24 + 7] = 0xFF;
    f.bits = CExtSpBitmap::New<CExtSpBitmap>(&f.mm);
    ASSERT_NE(f.bits, nullptr);
    ASSERT_EQ(f.bits->Init(3 * 64 + 40, 8, &f.io, &f), api::OK);
    EXPECT_EQ(f.bits->FragmentCount(), 4u);
    EXPECT_EQ(f.bits->FragmentsInMemory(), 1u); // only the mixed one
    EXPECT_FALSE(f.bits->FragmentHasMemory(0));
    EXPECT_EQ(f.bits->GetFreeCount(), 60u + 64 + 40);
    EXPECT_FALSE(f.bits->IsDirty());
    // A run of 70 starts where the mixed fragment's free bits begin and
    // crosses into the free fragment without touching its bits.
    uint64_t first = 0;
    EXPECT_EQ(f.bits->FindFree(70, 0, nullptr, nullptr, 0, &first), 70u);
    EXPECT_EQ(first, 68u);
    // Marking frees and uses only what changes: the used fragment gets
    // memory, the free fragment filled up loses it.
    f.bits->MarkFree(0, 4);
    f.bits->MarkFree(2, 4); // two of these were free already
    EXPECT_EQ(f.bits->FragmentFreeCount(0), 6);
    EXPECT_TRUE(f.bits->FragmentHasMemory(0));
    f.bits->MarkUsed(128, 64);
    EXPECT_EQ(f.bits->FragmentFreeCount(2), 0);
    EXPECT_FALSE(f.bits->FragmentHasMemory(2));
    EXPECT_TRUE(f.bits->IsUsed(128, 64));
    EXPECT_FALSE(f.bits->IsFree(232, 1)); // past the end
    // The whole count or nothing; marked at once.
    EXPECT_EQ(f.bits->FindFree(41, 192, nullptr, nullptr, BITMAP_FIND_WHOLE, &first), 41u);
    EXPECT_EQ(first, 68u); // nothing after the hint: from the start again
    EXPECT_EQ(f.bits->FindFree(40, 192, nullptr, nullptr, BITMAP_FIND_WHOLE | BITMAP_FIND_MARK, &first), 40u);
    EXPECT_EQ(first, 192u);
    EXPECT_EQ(f.bits->FragmentFreeCount(3), 0);
    EXPECT_EQ(f.bits->GetFreeCount(), 6u + 60);
    // Flush writes the changed fragments whole, the last with its tail set.
    std::fill(f.disk.begin(), f.disk.end(), 0x11);
    ASSERT_EQ(f.bits->Flush(&f.io, &f), api::OK);
    EXPECT_FALSE(f.bits->IsDirty());
    EXPECT_EQ(f.disk[0], 0xC0);
    EXPECT_EQ(f.disk[8], 0x11); // fragment 1 did not change
    EXPECT_TRUE(AllBytes(std::vector<uint8_t>(f.disk.begin() + 16, f.disk.end()), 0xFF));
    uint8_t bytes[8] = {};
    ASSERT_EQ(f.bits->GetBits(bytes, 8, 8), api::OK);
    EXPECT_EQ(bytes[0], 0x0F);
    VORN::FreeRunStats stats{};
    f.bits->GetFreeRunStats(&stats);
    EXPECT_EQ(stats.runCount, 2u);
    EXPECT_EQ(stats.longestLength, 60u);
    EXPECT_EQ(stats.longestStart, 68u);
    EXPECT_EQ(stats.usedCount, 166u);
    uint64_t used = 0;
    ASSERT_EQ(f.bits->GetUsedCountFrom(64, &used), api::OK);
    EXPECT_EQ(used, 108u);
    // Growing adds free fragments.
    ASSERT_EQ(f.bits->Resize(5 * 64), api::OK);
    EXPECT_EQ(f.bits->GetFreeCount(), 66u + 24 + 64);
    EXPECT_TRUE(f.bits->IsFree(232, 88));
    // Shrinking keeps the counts of what is left.
    ASSERT_EQ(f.bits->Resize(100), api::OK);
    EXPECT_EQ(f.bits->GetFreeCount(), 6u + 32);
    EXPECT_EQ(f.bits->FragmentCount(), 2u);
    EXPECT_FALSE(f.bits->IsFree(100, 1));
    f.bits->Destroy();
}

// A mark that finds no memory for a fragment cannot be applied. A lost
// allocation must not let the grow's next search hand the same blocks out
// again (metadata of two groups in one place); any lost mark makes Flush
// fail, and keep failing, instead of answering success.
TEST(ExtGrow, SparseBitmapMarkThatFindsNoMemoryIsNotLostSilently) {
    // Four 64-bit fragments: all used, then all free.
    const struct {
        const char* name;
        bool used;
        uint64_t first, count;
        uint64_t failing;            // the allocation of the mark that fails, from 1
        uint64_t lostFirst, lostEnd; // the bits left as they were
    } cases[] = {
        {"an allocation", true, 130, 10, 1, 130, 140},
        {"an allocation failing at its last piece", true, 100, 60, 2, 128, 160},
        {"a free", false, 10, 4, 1, 10, 14},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        unixtest::FailingMemory mem;
        {
            Fragments f;
            std::memset(f.disk.data(), 0xFF, 8);
            f.bits = CExtSpBitmap::New<CExtSpBitmap>(&mem);
            ASSERT_NE(f.bits, nullptr);
            ASSERT_EQ(f.bits->Init(4 * 64, 8, &f.io, &f), api::OK);
            const uint64_t freeBefore = f.bits->GetFreeCount();
            mem.failAt = mem.allocations + c.failing;
            if (c.used) f.bits->MarkUsed(c.first, c.count);
            else f.bits->MarkFree(c.first, c.count);
            mem.failAt = 0;
            EXPECT_TRUE(f.bits->OutOfMemory());
            // Counts and free-run statistics take a lost allocation as used.
            const uint64_t applied = c.count - (c.lostEnd - c.lostFirst);
            EXPECT_EQ(f.bits->GetFreeCount(), c.used ? freeBefore - c.count : freeBefore + applied);
            EXPECT_EQ(f.bits->GetUsedCount() + f.bits->GetFreeCount(), f.bits->GetBitCount());
            VORN::FreeRunStats stats{};
            f.bits->GetFreeRunStats(&stats);
            EXPECT_EQ(stats.usedCount, f.bits->GetUsedCount());
            if (c.used) {
                EXPECT_EQ(stats.longestLength, 256 - c.first - c.count);
            }
            uint64_t first = ~0ull;
            if (c.used) {
                // Nothing a file may own reads free, and nothing is handed out.
                EXPECT_FALSE(f.bits->IsFree(c.lostFirst, 1));
                EXPECT_FALSE(f.bits->IsFree(c.lostEnd - 1, 1));
                EXPECT_TRUE(f.bits->IsFree(c.lostEnd, 1));
                EXPECT_EQ(f.bits->FindFree(c.count, c.first, nullptr, nullptr, BITMAP_FIND_MARK, &first), 0u);
                EXPECT_EQ(f.bits->FindFree(1, 0, nullptr, nullptr, 0, &first), 0u);
                EXPECT_EQ(f.bits->FindFirstFree(), f.bits->GetBitCount());
                // A shrink counting what it must move sees the lost allocation.
                uint64_t usedFrom = 0;
                ASSERT_EQ(f.bits->GetUsedCountFrom(c.first, &usedFrom), api::OK);
                EXPECT_EQ(usedFrom, c.count);
                uint8_t image[32];
                ASSERT_EQ(f.bits->GetBits(image, 0, sizeof image), api::OK);
                for (uint64_t b = c.first; b < c.first + c.count; ++b)
                    ASSERT_TRUE(image[b / 8] & (1u << (b % 8))) << "bit " << b;
                EXPECT_FALSE(image[c.lostEnd / 8] & (1u << (c.lostEnd % 8)));
            } else {
                // The bits not freed stay used (they leak); searches go on.
                EXPECT_TRUE(f.bits->IsUsed(c.lostFirst, c.lostEnd - c.lostFirst));
                EXPECT_EQ(f.bits->FindFree(4, 0, nullptr, nullptr, BITMAP_FIND_MARK, &first), 4u);
                EXPECT_EQ(first, 64u);
            }
            // What was applied is written; the loss is reported at every flush.
            EXPECT_TRUE(f.bits->IsDirty());
            EXPECT_EQ(f.bits->Flush(&f.io, &f), api::ERR_NOMEMORY);
            const bool firstOnDisk = f.disk[c.first / 8] & (1u << (c.first % 8));
            EXPECT_EQ(firstOnDisk, !c.used || c.lostFirst > c.first);
            EXPECT_TRUE(f.bits->IsDirty());
            EXPECT_EQ(f.bits->Flush(&f.io, &f), api::ERR_NOMEMORY);
            // Init starts afresh.
            ASSERT_EQ(f.bits->Init(4 * 64, 8, &f.io, &f), api::OK);
            EXPECT_FALSE(f.bits->OutOfMemory());
            EXPECT_FALSE(f.bits->IsDirty());
            f.bits->Destroy();
        }
        EXPECT_EQ(mem.live, 0);
    }
    // A marking search whose run cannot be marked hands nothing out.
    unixtest::FailingMemory mem;
    {
        Fragments f;
        f.bits = CExtSpBitmap::New<CExtSpBitmap>(&mem);
        ASSERT_NE(f.bits, nullptr);
        ASSERT_EQ(f.bits->Init(4 * 64, 8, &f.io, &f), api::OK);
        uint64_t first = ~0ull;
        mem.failAt = mem.allocations + 1;
        EXPECT_EQ(f.bits->FindFree(10, 100, nullptr, nullptr, BITMAP_FIND_MARK, &first), 0u);
        EXPECT_TRUE(f.bits->OutOfMemory());
        EXPECT_FALSE(f.bits->IsFree(100, 10));
        f.bits->Destroy();
    }
    EXPECT_EQ(mem.live, 0);
}

// --- sizes and checks ---------------------------------------------------------------------------

TEST(ExtGrow, SizesThatChangeNothingAndRefusals) {
    testsupport::TempDir dir;
    // 8193 blocks of 1 KiB: one full group from block 1.
    const std::string img = MakeGenext2fs(dir, "full.img", 8193, 1024, 256);
    if (img.empty()) GTEST_SKIP() << "genext2fs is missing";
    Extend(img, 8193 * 1024 + 4 * 1024, false);
    {
        ImageDevice dev(img, true);
        Mounted m(&dev);
        ASSERT_EQ(m.status, api::OK);
        const uint64_t limit = GrowLimit(m.fs);
        EXPECT_EQ(limit, (1 + 8192ull * (1024 / 32) * m.Sb()->DescriptorBlocks()) * 1024);
        EXPECT_EQ(Grow(m.fs, 8193 * 1024, 32), api::ERR_INVALIDARG);
        EXPECT_EQ(Grow(m.fs, 8193 * 1024, 16), api::ERR_INVALIDARG);
        EXPECT_EQ(Grow(m.fs, limit + 1024), api::ERR_INVALIDARG);
        EXPECT_TRUE(m.Logged("is over than available space"));
        EXPECT_EQ(Grow(m.fs, 8000 * 1024), api::ERR_INVALIDARG);
        EXPECT_TRUE(m.Logged("new size cannot be less than current"));
        EXPECT_EQ(Grow(m.fs, 8200 * 1024), api::ERR_INVALIDARG); // past the device's end
        const uint64_t writes = dev.writes;
        EXPECT_EQ(Grow(m.fs, 8193 * 1024 + 1000), api::OK);
        EXPECT_TRUE(m.Logged("fs is already 8193 blocks long"));
        EXPECT_EQ(dev.writes, writes);
        // One block more would be a group of one block: it is dropped.
        EXPECT_EQ(Grow(m.fs, 8194 * 1024), api::OK);
        EXPECT_TRUE(m.Logged("resize fs to 8194 blocks completed"));
        EXPECT_EQ(m.Sb()->GetTotalBlocks(), 8193u);
        EXPECT_EQ(m.Sb()->GroupCount(), 1u);
        ASSERT_EQ(m.fs->Flush(0), api::OK);
    }
    EXPECT_EQ(ReadLe(img, 1024 + EXT_SB_BLOCKS_COUNT_LO, 4), 8193u);
    {
        ImageDevice dev(img, false);
        Mounted m(&dev);
        ASSERT_EQ(m.status, api::OK);
        EXPECT_EQ(Grow(m.fs, 8196 * 1024), api::ERR_WRITEPROTECTED);
    }
}

// Growth inside the last group: no group is added, the group's blocks past
// the old end become free on disk and in every count.
TEST(ExtGrow, GrowthInsideTheLastGroup) {
    if (!testsupport::HaveTool("fsstat") || !testsupport::HaveTool("blkls")) GTEST_SKIP() << "sleuthkit is missing";
    if (const std::string why = KernelMountMissing(); !why.empty()) GTEST_SKIP() << why;
    testsupport::TempDir dir;
    const std::string img = ExtractExt4Sample(dir); // its last group holds 1023 of 8192 blocks
    if (img.empty()) GTEST_SKIP() << "the ext4 sample is missing";
    const FsStat before = ReadFsStat(img);
    ASSERT_TRUE(before.ok);
    const uint64_t total = before.lastBlock + 1 + 2000;
    Extend(img, total * 1024, false);
    uint64_t freeBlocks = 0;
    {
        ImageDevice dev(img, true);
        Mounted m(&dev);
        ASSERT_EQ(m.status, api::OK);
        ASSERT_EQ(Grow(m.fs, total * 1024), api::OK);
        EXPECT_EQ(m.Sb()->GetTotalBlocks(), total);
        EXPECT_EQ(m.Sb()->GroupCount(), before.groupCount);
        freeBlocks = m.Sb()->GetFreeBlocks();
        EXPECT_EQ(freeBlocks, before.freeBlocks + 2000);
        ASSERT_EQ(m.fs->Flush(0), api::OK);
        std::vector<uint8_t> bits;
        ASSERT_EQ(VolumeBitmap(m.fs, 0, &bits), api::OK);
        const std::set<uint64_t> used = AllocatedBlocks(img);
        // The last group's blocks as blkls reads its bitmap.
        const uint64_t lastStart = 1 + (before.groupCount - 1) * 8192;
        uint64_t differ = 0, usedInLast = 0;
        for (uint64_t n = lastStart; n < total; ++n) {
            differ += ((bits[8 + n / 8] >> (n % 8)) & 1) != (used.count(n) ? 1 : 0);
            usedInLast += used.count(n);
        }
        EXPECT_EQ(differ, 0u);
        EXPECT_EQ(total - lastStart - usedInLast, m.Sb()->GetGroupCounter(m.Sb()->GetDescriptor(before.groupCount - 1),
                                                                       EXT_COUNTER_FREE_BLOCKS));
    }
    const FsStat after = ReadFsStat(img);
    ASSERT_TRUE(after.ok);
    EXPECT_EQ(after.lastBlock + 1, total);
    EXPECT_EQ(after.freeBlocks, freeBlocks);
    EXPECT_EQ(after.groups.back().freeBlocks, before.groups.back().freeBlocks + 2000);
    const uint64_t from = KernelLogLines();
    {
        KernelMount ro(img, dir / "mnt", "ro,minixdf");
        ASSERT_TRUE(ro.Ok());
        std::string out;
        ASSERT_EQ(RunCommand("stat -f -c '%b %f' " + Quote(dir / "mnt"), &out), 0);
        EXPECT_EQ(out.substr(0, out.find('\n')), std::to_string(total) + " " + std::to_string(freeBlocks));
        EXPECT_EQ(KernelErrors(ro.Name(), from), std::vector<std::string>{});
    }
    KernelMount rw(img, dir / "mnt", "rw");
    ASSERT_TRUE(rw.Ok());
    EXPECT_EQ(RunCommand("head -c " + std::to_string((before.freeBlocks + 500) * 1024) + " /dev/urandom > " +
                         Quote(dir / "mnt/fill.bin") + " && sync -f " + Quote(dir / "mnt")),
              0);
    EXPECT_EQ(KernelErrors(rw.Name(), from), std::vector<std::string>{});
}

void FailedGrowLeavesTheVolumeAsItWas(const testsupport::TempDir& dir, const std::string& img, uint64_t newBlocks,
                                      uint64_t minFailures) {
    Extend(img, newBlocks * 1024, false);
    const std::string pristine = dir / "pristine.vol";
    ASSERT_TRUE(CopyFile(img, pristine));
    uint64_t freeBlocks = 0, failures = 0, absorbed = 0;
    for (uint64_t k = 1; k < 10000; ++k) {
        auto dev = std::make_unique<ImageDevice>(img, true);
        auto m = std::make_unique<Mounted>(dev.get());
        ASSERT_EQ(m->status, api::OK);
        CExtSuperBlock* sb = m->Sb();
        const uint64_t total = sb->GetTotalBlocks(), free = sb->GetFreeBlocks(), inodes = sb->GetTotalInodes();
        const std::vector<uint8_t> table(sb->DescriptorTable(), sb->DescriptorTable() + sb->DescriptorTableBytes());
        api::status_t st = api::ERR_NOMEMORY;
        bool injected = false;
        for (; k < 10000; ++k) {
            m->mm.failAt = m->mm.allocations + k;
            st = Grow(m->fs, newBlocks * 1024);
            injected = m->mm.allocations >= m->mm.failAt;
            m->mm.failAt = 0;
            if (st == api::OK) {
                absorbed += injected ? 1 : 0;
                break;
            }
            ++failures;
            ASSERT_EQ(sb->GetTotalBlocks(), total) << k;
            ASSERT_EQ(sb->GetFreeBlocks(), free) << k;
            ASSERT_EQ(sb->GetTotalInodes(), inodes) << k;
            ASSERT_TRUE(std::vector<uint8_t>(sb->DescriptorTable(), sb->DescriptorTable() + sb->DescriptorTableBytes()) ==
                        table)
                << k;
        }
        ASSERT_EQ(st, api::OK);
        EXPECT_EQ(sb->GetTotalBlocks(), newBlocks);
        // A grow answered done has handed its whole block bitmap over.
        EXPECT_FALSE(sb->BlockManager()->Window()->IsDirty()) << k;
        ASSERT_EQ(m->fs->Flush(0), api::OK);
        freeBlocks = sb->GetFreeBlocks();
        m.reset();
        dev.reset();
        const FsStat grown = ReadFsStat(img);
        ASSERT_TRUE(grown.ok) << k;
        EXPECT_EQ(grown.lastBlock + 1, newBlocks) << k;
        EXPECT_EQ(grown.freeBlocks, freeBlocks) << k;
        if (!injected || absorbed > 20) break;
        // The grow did without the allocation that failed: it is tried
        // again on the old volume, failing at the next allocation.
        ASSERT_TRUE(CopyFile(pristine, img));
    }
    EXPECT_GT(failures, minFailures);
    const FsStat after = ReadFsStat(img);
    ASSERT_TRUE(after.ok);
    EXPECT_EQ(after.lastBlock + 1, newBlocks);
    EXPECT_EQ(after.freeBlocks, freeBlocks);
    const uint64_t from = KernelLogLines();
    KernelMount rw(img, dir / "mnt", "rw");
    ASSERT_TRUE(rw.Ok());
    RunCommand("dd if=/dev/zero of=" + Quote(dir / "mnt/fill.bin") + " bs=1M 2>/dev/null; sync -f " + Quote(dir / "mnt"));
    EXPECT_EQ(KernelErrors(rw.Name(), from), std::vector<std::string>{});
}

// A grow that runs out of memory at any point leaves the volume as it was,
// and a grow that succeeds (a failure it could do without included) has
// handed its whole block bitmap over and leaves one sleuthkit and the kernel
// read. By groups, and inside the last group (no later step touches the
// bitmap there, so a bitmap write that failed stays unwritten).
TEST(ExtGrow, FailedGrowLeavesTheVolumeAsItWas) {
    if (!testsupport::HaveTool("fsstat") || !testsupport::HaveTool("blkls")) GTEST_SKIP() << "sleuthkit is missing";
    if (const std::string why = KernelMountMissing(); !why.empty()) GTEST_SKIP() << why;
    for (const bool byGroups : {true, false}) {
        SCOPED_TRACE(byGroups ? "by groups" : "inside the last group");
        testsupport::TempDir dir;
        const std::string img = ExtractExt4Sample(dir);
        if (img.empty()) GTEST_SKIP() << "the ext4 sample is missing";
        const FsStat before = ReadFsStat(img);
        ASSERT_TRUE(before.ok);
        const uint64_t newBlocks = byGroups ? 1 + 8192 * 17 + 5000 : before.lastBlock + 1 + 2000;
        FailedGrowLeavesTheVolumeAsItWas(dir, img, newBlocks, byGroups ? 100 : 30);
        if (HasFatalFailure()) return;
    }
}

// A reserve of descriptor blocks larger than the resize inode can list is
// damage: the grow is refused and undone before anything is overwritten.
TEST(ExtGrow, DamagedReserveRefusesTheGrow) {
    testsupport::TempDir dir;
    const std::string img = ExtractExt4Sample(dir);
    if (img.empty()) GTEST_SKIP() << "the ext4 sample is missing";
    PatchLe(img, 1024 + EXT_SB_RESERVED_GDT, 300, 2);
    std::vector<uint8_t> super = ReadImage(img, 1024, 1024);
    PatchLe(img, 1024 + EXT_SB_CHECKSUM, VORN::Crc32c(0xFFFFFFFFu, super.data(), EXT_SB_CHECKSUM), 4);
    const uint64_t newBlocks = 1 + 8192 * 8 + 3000;
    Extend(img, newBlocks * 1024, false);
    std::vector<uint8_t> before = ReadImage(img, 0, 1 << 20);
    ImageDevice dev(img, true);
    Mounted m(&dev);
    ASSERT_EQ(m.status, api::OK);
    ASSERT_FALSE(m.Volume()->IsReadOnly());
    const uint64_t total = m.Sb()->GetTotalBlocks(), free = m.Sb()->GetFreeBlocks();
    EXPECT_EQ(Grow(m.fs, newBlocks * 1024), api::ERR_INCONSISTENT);
    EXPECT_TRUE(m.Logged("reserved descriptor blocks are damaged"));
    EXPECT_EQ(m.Sb()->GetTotalBlocks(), total);
    EXPECT_EQ(m.Sb()->GetFreeBlocks(), free);
    ASSERT_EQ(m.fs->Flush(0), api::OK);
    m.Close();
    // Nothing changed but the superblock's write time and checksum.
    std::vector<uint8_t> after = ReadImage(img, 0, 1 << 20);
    for (uint32_t at : {EXT_SB_WTIME, EXT_SB_CHECKSUM}) {
        ExtPut<uint32_t>(after.data(), 1024 + at, 0);
        ExtPut<uint32_t>(before.data(), 1024 + at, 0);
    }
    EXPECT_TRUE(after == before);
}

// --- grown by groups and cross-checked ----------------------------------------------------------

struct GrowCase {
    std::string name;
    bool sample;         // Debian's ext4 sample, else a genext2fs ext2 image
    bool gdtCsum;        // the sample with CRC-16 descriptor checksums instead of metadata_csum
    uint32_t blockSize;  // of the genext2fs image (of blocks blocks)
    uint64_t blocks;
    uint64_t fullGroups; // the new size: this many full groups
    uint64_t partial;    // and a last group of this many blocks
};

// The ext4 sample (1 KiB blocks, 64-byte descriptors in block 2) turned
// into a gdt_csum volume: metadata_csum off, gdt_csum on, every
// descriptor's CRC-16 recomputed.
void ToGdtCsum(const std::string& img) {
    const uint64_t ro = ReadLe(img, 1024 + EXT_SB_FEATURE_RO_COMPAT, 4);
    PatchLe(img, 1024 + EXT_SB_FEATURE_RO_COMPAT, (ro & ~uint64_t(EXT_RO_COMPAT_METADATA_CSUM)) | EXT_RO_COMPAT_GDT_CSUM, 4);
    const std::vector<uint8_t> uuid = ReadImage(img, 1024 + EXT_SB_UUID, 16);
    const uint64_t groups = ReadLe(img, 1024 + EXT_SB_INODES_COUNT, 4) / ReadLe(img, 1024 + EXT_SB_INODES_PER_GROUP, 4);
    ASSERT_EQ(ReadLe(img, 1024 + EXT_SB_DESC_SIZE, 2), 64u);
    std::vector<uint8_t> table = ReadImage(img, 2048, 1024);
    for (uint32_t g = 0; g < groups; ++g) {
        uint8_t* d = table.data() + 64 * g;
        uint16_t crc = VORN::Crc16(0xFFFF, uuid.data(), 16);
        crc = VORN::Crc16(crc, &g, 4);
        crc = VORN::Crc16(crc, d, EXT_GD_CHECKSUM);
        crc = VORN::Crc16(crc, d + 32, 32);
        ExtPut<uint16_t>(d, EXT_GD_CHECKSUM, crc);
    }
    int fd = ::open(img.c_str(), O_RDWR);
    ASSERT_EQ(::pwrite(fd, table.data(), table.size(), 2048), ssize_t(table.size()));
    ::close(fd);
}

// Where the flex group's next metadata go: the first free blocks after the
// previous group's, in the volume as it was (blocks in used).
uint64_t NextFree(const std::set<uint64_t>& used, uint64_t from, uint64_t count) {
    for (uint64_t b = from;; ++b) {
        uint64_t n = 0;
        while (n < count && !used.count(b + n)) ++n;
        if (n == count) return b;
        b += n;
    }
}

TEST(ExtGrow, GrownVolumesReadBackBySleuthkitAndTheKernel) {
    if (!testsupport::HaveTool("fsstat") || !testsupport::HaveTool("blkls")) GTEST_SKIP() << "sleuthkit is missing";
    if (!testsupport::HaveTool("genext2fs")) GTEST_SKIP() << "genext2fs is missing";
    if (const std::string why = KernelMountMissing(); !why.empty()) GTEST_SKIP() << why;
    if (testsupport::HostSize(kExt4Sample) == ~0ull) GTEST_SKIP() << "forensics-samples-ext4 is not installed";
    const std::vector<GrowCase> cases = {
        {"ext2, three groups more", false, false, 1024, 5000, 3, 3000},
        {"ext2 of 4 KiB blocks, groups shorter than a bitmap block", false, false, 4096, 20000, 5, 3000},
        {"ext4 sample, two groups more", true, false, 1024, 0, 8, 3000},
        {"ext4 sample with gdt_csum, two groups more", true, true, 1024, 0, 8, 3000},
        {"ext4 sample, past a flex group and a descriptor block", true, false, 1024, 0, 17, 5000},
    };
    for (const GrowCase& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir dir;
        std::string img;
        if (c.sample) {
            img = ExtractExt4Sample(dir);
            ASSERT_FALSE(img.empty()) << c.name;
            if (c.gdtCsum) ToGdtCsum(img);
        } else {
            img = MakeGenext2fs(dir, "ext2.img", c.blocks, c.blockSize, 2048);
            ASSERT_FALSE(img.empty());
        }
        const std::string mnt = dir / "mnt";
        std::string hashes;
        {
            KernelMount ro(img, mnt, "ro");
            ASSERT_TRUE(ro.Ok());
            hashes = FileHashes(mnt);
            EXPECT_NE(hashes, "");
        }
        const FsStat before = ReadFsStat(img);
        ASSERT_TRUE(before.ok);
        const std::set<uint64_t> usedBefore = AllocatedBlocks(img);
        const uint64_t oldTotal = before.lastBlock + 1;
        const uint32_t reservedGdt = uint32_t(ReadLe(img, 1024 + EXT_SB_RESERVED_GDT, 2));
        const bool csum =
            ReadLe(img, 1024 + EXT_SB_FEATURE_RO_COMPAT, 4) & (EXT_RO_COMPAT_METADATA_CSUM | EXT_RO_COMPAT_GDT_CSUM);
        const uint64_t bpg = ReadLe(img, 1024 + EXT_SB_BLOCKS_PER_GROUP, 4);
        const uint64_t first = ReadLe(img, 1024 + EXT_SB_FIRST_DATA_BLOCK, 4);
        const uint64_t bs = 1024ull << ReadLe(img, 1024 + EXT_SB_LOG_BLOCK_SIZE, 4);
        const uint64_t newBlocks = first + bpg * c.fullGroups + c.partial;
        // Without group checksums the new space holds garbage the grow must zero.
        Extend(img, newBlocks * bs, !csum);

        uint64_t freeBlocks = 0, freeInodes = 0, groups = 0, descBlocks = 0, itb = 0, ipg = 0;
        std::vector<uint16_t> flags;
        std::vector<uint64_t> blockBitmap, inodeBitmap, inodeTable;
        uint64_t dind = 0;
        {
            ImageDevice dev(img, true);
            Mounted m(&dev);
            ASSERT_EQ(m.status, api::OK);
            ASSERT_GE(GrowLimit(m.fs), newBlocks * bs);
            ASSERT_EQ(Grow(m.fs, newBlocks * bs), api::OK);
            EXPECT_TRUE(m.Logged("resize fs to " + std::to_string(newBlocks) + " blocks completed"));
            CExtSuperBlock* sb = m.Sb();
            EXPECT_EQ(sb->GetTotalBlocks(), newBlocks);
            groups = sb->GroupCount();
            EXPECT_EQ(groups, c.fullGroups + 1);
            EXPECT_EQ(sb->GetTotalInodes(), groups * sb->InodesPerGroup());
            descBlocks = sb->DescriptorBlocks();
            itb = sb->InodeTableBlocks();
            ipg = sb->InodesPerGroup();
            ASSERT_EQ(m.fs->Flush(0), api::OK);
            freeBlocks = sb->GetFreeBlocks();
            freeInodes = sb->GetFreeInodes();
            for (uint64_t g = 0; g < groups; ++g) {
                flags.push_back(ExtGet<uint16_t>(sb->GetDescriptor(g), EXT_GD_FLAGS));
                blockBitmap.push_back(sb->GetBitmapLocation(g, EXT_BITMAP_BLOCKS));
                inodeBitmap.push_back(sb->GetBitmapLocation(g, EXT_BITMAP_INODES));
                inodeTable.push_back(sb->GetInodeTableLocation(g));
                if (g >= before.groupCount && csum) {
                    EXPECT_EQ(sb->GetGroupCounter(sb->GetDescriptor(g), EXT_COUNTER_ITABLE_UNUSED), ipg);
                }
            }
            // Our bitmap is the one blkls reads from the disk, and each
            // group's free count its free blocks; blkls does not know
            // uninitialised block bitmaps, so those groups are left out.
            std::vector<uint8_t> bits;
            ASSERT_EQ(VolumeBitmap(m.fs, 0, &bits), api::OK);
            const std::set<uint64_t> used = AllocatedBlocks(img);
            uint64_t differ = 0;
            std::string which;
            for (uint64_t g = 0; g < groups; ++g) {
                if (flags[g] & EXT_BG_BLOCK_UNINIT) continue;
                const uint64_t start = first + g * bpg;
                const uint64_t end = start + bpg < newBlocks ? start + bpg : newBlocks;
                uint64_t freeInGroup = 0;
                for (uint64_t n = start; n < end; ++n) {
                    freeInGroup += used.count(n) ? 0 : 1;
                    if (((bits[8 + n / 8] >> (n % 8)) & 1) != (used.count(n) ? 1 : 0) && ++differ < 20)
                        which += " " + std::to_string(n) + (used.count(n) ? "u" : "f");
                }
                EXPECT_EQ(freeInGroup, sb->GetGroupCounter(sb->GetDescriptor(g), EXT_COUNTER_FREE_BLOCKS)) << g;
            }
            EXPECT_EQ(differ, 0u) << which;
            if (sb->Compat() & EXT_COMPAT_RESIZE_INODE) {
                VORN::CUnixInode* inode = nullptr;
                ASSERT_EQ(sb->GetInode(7, false, &inode), api::OK);
                dind = ExtGet<uint32_t>(static_cast<CExtFsInode*>(inode)->Raw(), EXT_I_BLOCK + 13 * 4);
                inode->Release();
            }
        }
        // sleuthkit reads the new geometry and our counts.
        const FsStat after = ReadFsStat(img);
        ASSERT_TRUE(after.ok);
        EXPECT_EQ(after.lastBlock + 1, newBlocks);
        EXPECT_EQ(after.groupCount, groups);
        EXPECT_EQ(after.freeBlocks, freeBlocks);
        EXPECT_EQ(after.freeInodes, freeInodes);
        uint64_t groupBlocks = 0, groupInodes = 0;
        for (const auto& g : after.groups) groupBlocks += g.freeBlocks, groupInodes += g.freeInodes;
        EXPECT_EQ(groupBlocks, freeBlocks);
        EXPECT_EQ(groupInodes, freeInodes);
        ASSERT_EQ(after.groups.size(), groups);
        for (uint64_t g = 0; g < groups; ++g) {
            EXPECT_EQ(after.groups[g].blockBitmap, blockBitmap[g]) << g;
            EXPECT_EQ(after.groups[g].inodeTable, inodeTable[g]) << g;
        }
        const uint64_t g0 = before.groupCount;
        if (csum) {
            // Every new group has uninitialised inodes; its blocks too, but
            // the last group and a flex leader carrying other groups' tables.
            for (uint64_t g = g0; g < groups; ++g) {
                EXPECT_TRUE(flags[g] & EXT_BG_INODE_UNINIT) << g;
                const bool leader = g % 16 == 0 && g + 1 < groups;
                if (g + 1 == groups || leader) {
                    EXPECT_FALSE(flags[g] & EXT_BG_BLOCK_UNINIT) << g;
                }
            }
            EXPECT_TRUE(flags[g0] & EXT_BG_BLOCK_UNINIT);
            // The first new group's metadata follow the previous group's in the flex area.
            std::set<uint64_t> used = usedBefore;
            const uint64_t bb = NextFree(used, blockBitmap[g0 - 1] + 1, 1);
            used.insert(bb);
            const uint64_t ib = NextFree(used, inodeBitmap[g0 - 1] + 1, 1);
            used.insert(ib);
            EXPECT_EQ(blockBitmap[g0], bb);
            EXPECT_EQ(inodeBitmap[g0], ib);
            EXPECT_EQ(inodeTable[g0], NextFree(used, inodeTable[g0 - 1] + itb, itb));
            if (groups > 16) {
                // Group 16 leads its flex group: its own metadata after its
                // copies, with room for group 17's right after each.
                EXPECT_EQ(inodeBitmap[16], blockBitmap[16] + 2);
                EXPECT_EQ(blockBitmap[17], blockBitmap[16] + 1);
                EXPECT_EQ(inodeBitmap[17], inodeBitmap[16] + 1);
                EXPECT_EQ(inodeTable[17], inodeTable[16] + itb);
            }
        } else {
            // The new groups' bitmaps and inode tables were zeroed over the garbage.
            for (uint64_t g = g0; g < groups; ++g) {
                EXPECT_EQ(flags[g], 0) << g;
                EXPECT_TRUE(AllBytes(ReadImage(img, inodeTable[g] * bs, itb * bs), 0)) << g;
                const std::vector<uint8_t> inodes = ReadImage(img, inodeBitmap[g] * bs, bs);
                // The block bitmap's bits past the group's blocks are set.
                const std::vector<uint8_t> blocks = ReadImage(img, blockBitmap[g] * bs, bs);
                EXPECT_TRUE(AllBytes(std::vector<uint8_t>(blocks.begin() + bpg / 8, blocks.end()), 0xFF)) << g;
                EXPECT_TRUE(AllBytes(std::vector<uint8_t>(inodes.begin(), inodes.begin() + ipg / 8), 0)) << g;
                EXPECT_TRUE(AllBytes(std::vector<uint8_t>(inodes.begin() + ipg / 8, inodes.end()), 0xFF)) << g;
            }
        }
        if (dind) {
            // The resize inode lists the reserved descriptor blocks left, each
            // with its copies in the backup groups.
            const uint64_t reservedNow = ReadLe(img, 1024 + EXT_SB_RESERVED_GDT, 2);
            const uint64_t descBefore = (before.groupCount + 15) / 16;
            EXPECT_EQ(reservedNow, reservedGdt + descBefore - descBlocks);
            const std::vector<uint8_t> d = ReadImage(img, dind * 1024, 1024);
            for (uint64_t k = 0; k < reservedNow; ++k)
                EXPECT_EQ(ExtGet<uint32_t>(d.data(), uint32_t((descBlocks + k) % 256 * 4)), 1 + descBlocks + 1 + k) << k;
            // A new backup group carries the superblock and the descriptor table.
            const std::vector<uint8_t> copy = ReadImage(img, (1 + 7 * bpg) * 1024, 1024);
            EXPECT_EQ(ExtGet<uint16_t>(copy.data(), EXT_SB_MAGIC_OFF), EXT_SB_MAGIC);
            EXPECT_EQ(ExtGet<uint16_t>(copy.data(), EXT_SB_BLOCK_GROUP_NR), 7);
            EXPECT_EQ(ReadImage(img, (2 + 7 * bpg) * 1024, descBlocks * 1024), ReadImage(img, 2 * 1024, descBlocks * 1024));
            if (descBlocks > descBefore) {
                EXPECT_EQ(ExtGet<uint32_t>(d.data(), 4), 0u);
            }
            const uint64_t firstReserved = 1 + descBlocks + 1;
            const std::vector<uint8_t> r = ReadImage(img, firstReserved * 1024, 1024);
            std::vector<uint32_t> copies;
            for (uint64_t g : {1, 3, 5, 7, 9, 25})
                if (g < groups) copies.push_back(uint32_t(firstReserved + g * 8192));
            for (size_t i = 0; i < copies.size(); ++i) EXPECT_EQ(ExtGet<uint32_t>(r.data(), uint32_t(4 * i)), copies[i]);
            EXPECT_EQ(ExtGet<uint32_t>(r.data(), uint32_t(4 * copies.size())), 0u);
        }
        // The kernel mounts it read-only: full size (minixdf), our free
        // count, every file as it was.
        uint64_t from = KernelLogLines();
        {
            KernelMount ro(img, mnt, "ro,minixdf");
            ASSERT_TRUE(ro.Ok());
            std::string out;
            ASSERT_EQ(RunCommand("stat -f -c '%b %f' " + Quote(mnt), &out), 0);
            std::istringstream in(out);
            uint64_t blocks = 0, free = 0;
            in >> blocks >> free;
            EXPECT_EQ(blocks, newBlocks);
            EXPECT_EQ(free, freeBlocks);
            EXPECT_EQ(FileHashes(mnt), hashes);
            EXPECT_EQ(KernelErrors(ro.Name(), from), std::vector<std::string>{});
        }
        // Read-write: a file larger than the old free space must go into the new groups.
        const uint64_t size = (before.freeBlocks + 1000) * bs;
        const std::string copy = dir / "written.bin";
        uint64_t inodeNumber = 0;
        from = KernelLogLines();
        {
            KernelMount rw(img, mnt, "rw");
            ASSERT_TRUE(rw.Ok());
            ASSERT_EQ(RunCommand("head -c " + std::to_string(size) + " /dev/urandom > " + Quote(mnt + "/grown.bin") +
                                 " && sync -f " + Quote(mnt) + " && cp " + Quote(mnt + "/grown.bin") + " " + Quote(copy)),
                      0);
            struct stat st {};
            ASSERT_EQ(::stat((mnt + "/grown.bin").c_str(), &st), 0);
            inodeNumber = st.st_ino;
            // Filling the rest makes the kernel allocate from every group,
            // checking each bitmap it loads against its descriptor.
            RunCommand("dd if=/dev/zero of=" + Quote(mnt + "/fill.bin") + " bs=1M 2>/dev/null; sync -f " + Quote(mnt));
            std::string out;
            ASSERT_EQ(RunCommand("stat -f -c %a " + Quote(mnt), &out), 0);
            EXPECT_LT(FirstNumber(out), newBlocks / 50); // what the kernel keeps back
            EXPECT_EQ(KernelErrors(rw.Name(), from), std::vector<std::string>{});
        }
        // The library reads what the kernel wrote into the new space.
        ImageDevice dev(img, false);
        Mounted m(&dev);
        ASSERT_EQ(m.status, api::OK);
        VORN::CUnixInode* inode = nullptr;
        ASSERT_EQ(m.Sb()->GetInode(inodeNumber, false, &inode), api::OK);
        std::string data(size, '\0');
        uint64_t done = 0;
        EXPECT_EQ(inode->ReadWrite(0, &done, data.data(), size, false, 0), api::OK);
        EXPECT_EQ(done, size);
        EXPECT_TRUE(data == testsupport::ReadHost(copy));
        uint64_t highest = 0;
        for (uint64_t index = 0; index < size / bs;) {
            uint64_t block = 0, run = 0;
            ASSERT_EQ(inode->MapBlocks(index, 65535, &block, &run, false), api::OK);
            ASSERT_GT(run, 0u);
            if (block != ~0ull && block + run > highest) highest = block + run;
            index += run;
        }
        EXPECT_GT(highest, oldTotal);
        inode->Release();
    }
}

} // namespace
