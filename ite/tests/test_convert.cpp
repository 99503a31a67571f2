// In-place conversion: the parking devices and the free-space check on
// disks in memory, the command's argument checks, and whole conversions of
// APFS images to HFS+ read back with sleuthkit against a pristine copy.
#include <gtest/gtest.h>
#include <cstdarg>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>
#include "api/bitmap.h"
#include "apfswriter/tests/apfs_checkers.h"
#include "apfswriter/tests/apfsentries.h"
#include "core/timemgr.h"
#include "ite/commands.h"
#include "ite/copylist.h"
#include "ite/filetree.h"
#include "ite/protectedrwblock.h"
#include "ite/park.h"
#include "ite/saveblist.h"
#include "asksink.h"
#include "job.h"
#include "memdisk.h"
#include "rawdisk.h"

namespace {

using itetest::MemDisk;

// Records what the conversion shows the user.
struct ShowSink : itetest::AskSink {
    // Stores the format string itself, not the formatted title, so tests must search for the raw
    // text. titles goes up here and down in End, which leaves it at 0 when the calls are balanced.
    uint32_t Begin(const char* fmt, ...) override {
        shown.push_back(std::string("begin:") + fmt);
        ++titles;
        return 0;
    }
    uint32_t End() override {
        --titles;
        return 0;
    }
    // Formats the message and puts the level in front, as in "1:Operation can't...". Text beyond
    // 1023 characters is cut off by vsnprintf, so a search for something later in a message would
    // fail.
    uint32_t Print(uint32_t level, const char* fmt, ...) override {
        char text[1024];
        va_list ap;
        va_start(ap, fmt);
        std::vsnprintf(text, sizeof text, fmt, ap);
        va_end(ap);
        shown.push_back(std::to_string(level) + ":" + text);
        return 0;
    }
    bool IsBreak(uint8_t) override {
        ++breakPolls;
        return requested;
    }
    bool Showed(const std::string& s) const {
        for (const std::string& l : shown)
            if (l.find(s) != std::string::npos) return true;
        return false;
    }
    std::vector<std::string> shown;
    int titles = 0, breakPolls = 0;
};

// Registers the sink and clock in the constructor's body, when both members already exist. The
// registry gets pointers into this object, so the job must outlive the calls that use them.
struct Job : testsupport::JobBase {
    Job() : JobBase("ite") {
        (void)reg->SetInterface(api::IID_MESSAGE, static_cast<api::IMessage*>(&sink));
        (void)reg->SetInterface(api::IID_TIME, static_cast<api::ITime*>(&clock));
    }
    ShowSink sink;
    core::TimeManager clock;
};

// Owns an engine bitmap for one scope. The tests start from all bits clear and set ranges by hand;
// a set bit means a cluster in use.
struct Bitmap {
    Bitmap(api::IMemoryManager* mm, uint64_t bits) : b(api::CSpBitmap::New(mm)) { (void)b->Init(bits, 4096, nullptr, nullptr); }
    ~Bitmap() { b->Destroy(); }
    api::CSpBitmap* b;
};

// The walk's context over a source bitmap of 64 clusters of 8 sectors.
ite::ParkContext Context64(api::CSpBitmap* source, Job& job) {
    // The swap device and the shared map are left unset here, and a test that parks fills them in.
    // The context holds only a pointer to the bitmap, so the bitmap has to live longer.
    ite::ParkContext ctx;
    ctx.bitmap = source;
    ctx.sectorsPerCluster = 8;
    ctx.clusterCount = 64;
    ctx.log = static_cast<api::ILog*>(&job.cap.log);
    return ctx;
}

// The check of one copy list of 4 KiB clusters with a roomy backstore.
ite::SwapCheck ListCheck(ite::SCopyList* list, Job& job) {
    ite::SwapCheck check;
    // One MiB is more than the 64 source clusters could need together (256 KiB), so a check built
    // here does not fail for lack of room.
    check.tmpCapacity = 1 << 20;
    check.sourceClusterSize = 4096;
    check.list = list;
    check.mm = &job.mm;
    return check;
}

void Fill(MemDisk& d, unsigned seed) {
    const auto bytes = itetest::Bytes(d.data.size(), seed);
    d.data.assign(bytes.begin(), bytes.end());
}

// ---- swap device ----

TEST(Park, SwapParksEachSectorOnceAndReadsItBack) {
    Job job;
    MemDisk raw(64 * 512), swapTarget(64 * 512);
    Fill(raw, 3);
    const std::vector<uint8_t> pristine = raw.data;
    {
        ite::CSwapRWBlock swap(&raw, static_cast<api::ILog*>(&job.cap.log), &job.mm, &swapTarget);
        // Swap sectors are handed out in the order of parking: 10 to 13 get 0 to 3, then 8 and 9
        // get 4 and 5, and 14 and 15 get 6 and 7. That makes 8 in use, not 12.
        ASSERT_EQ(swap.Park(10, 4), api::OK);
        ASSERT_EQ(swap.Park(8, 8), api::OK); // overlaps: only 8..9 and 14..15 are new
        EXPECT_EQ(swap.GetUsed(), 8u);
        EXPECT_EQ(swap.SwapSectorOf(10), 0u);
        EXPECT_EQ(swap.SwapSectorOf(8), 4u);
        EXPECT_EQ(swap.SwapSectorOf(14), 6u);
        // All bits set is the answer for a sector that was never parked.
        EXPECT_EQ(swap.SwapSectorOf(20), ~0ull);
        // The raw device is overwritten; reads still see the source bytes.
        std::fill(raw.data.begin(), raw.data.end(), 0xEE);
        std::vector<uint8_t> got(12 * 512 + 100);
        // Start and length are both unaligned: the read runs from byte 7 of sector 6 to byte 107
        // of sector 18, with the parked sectors 8 to 15 in its middle.
        const uint64_t at = 6 * 512 + 7;
        // Parking read the raw device as well, so the record is emptied first and then holds just
        // the reads of the call below.
        raw.reads.clear();
        ASSERT_EQ(swap.ReadBytes(&at, got.data(), got.size(), 0), api::OK);
        for (size_t i = 0; i < got.size(); ++i) {
            const uint64_t sector = (at + i) / 512;
            const uint8_t want = (sector >= 8 && sector < 16) ? pristine[at + i] : 0xEE;
            ASSERT_EQ(got[i], want) << i;
        }
        // Each byte is read once: the parked sectors only from the swap target.
        const std::vector<std::pair<uint64_t, uint64_t>> rawReads = {{at, 8 * 512 - at}, {16 * 512, at + got.size() - 16 * 512}};
        EXPECT_EQ(raw.reads, rawReads);
        // A read-ahead hint goes on only for what the raw device serves.
        raw.reads.clear();
        swapTarget.reads.clear();
        // A prefetch carries no buffer, so null is passed. It must split around the parked sectors
        // just as the real read did.
        ASSERT_EQ(swap.ReadBytes(&at, nullptr, got.size(), api::RW_FLAG_PREFETCH), api::OK);
        EXPECT_EQ(raw.reads, rawReads);
        EXPECT_TRUE(swapTarget.reads.empty());
        const uint64_t zero = 0;
        // The device is a view of the source as it was, so writing through it is refused.
        EXPECT_EQ(swap.WriteBytes(&zero, got.data(), 512, 0), api::ERR_NOTSUPPORTED);
    }
    EXPECT_TRUE(job.HasLine("~CSwapRWBlock used=0x8"));
}

// The copy's hook: a buffer's end (no sectors) makes what it parked reach the
// swap target's medium, and only then.
TEST(Park, BufferEndFlushesWhatWasParked) {
    Job job;
    MemDisk raw(64 * 512), swapTarget(64 * 512);
    Bitmap src(&job.mm, 16);
    // Clusters 2 to 5 of 4 sectors each are in use, which is sectors 8 to 23. Only ranges that
    // touch them park anything.
    src.b->SetRange(2, 4);
    ite::CSwapRWBlock swap(&raw, nullptr, &job.mm, &swapTarget);
    ite::ParkContext ctx = Context64(src.b, job);
    ctx.clusterCount = 16;
    ctx.sectorsPerCluster = 4;
    ctx.swap = &swap;
    // {8, 4} parks cluster 2 and the next end flushes once; a second end has nothing new to flush.
    // {8, 8} adds only cluster 3, which is still enough for one more flush. {40, 8} covers free
    // clusters, so the end after it flushes nothing.
    struct Step {
        uint64_t first, count;
        uint32_t flushes;
    } steps[] = {{0, 0, 0}, {8, 4, 0}, {0, 0, 1}, {0, 0, 1}, {8, 8, 1}, {0, 0, 2}, {40, 8, 2}, {0, 0, 2}};
    for (const Step& s : steps) {
        ASSERT_EQ(ite::ParkForCopy(&ctx, s.first, s.count), api::OK);
        EXPECT_EQ(swapTarget.flushes, s.flushes) << s.first << "+" << s.count;
    }
    // With true the flush happens even though nothing was parked since the last one, so the count
    // goes from 2 to 3.
    ASSERT_EQ(swap.FlushParked(true), api::OK);
    EXPECT_EQ(swapTarget.flushes, 3u);
}

TEST(Park, MiddleOfAReadParked) {
    Job job;
    MemDisk raw(32 * 512), swapTarget(32 * 512);
    Fill(raw, 5);
    const std::vector<uint8_t> pristine = raw.data;
    ite::CSwapRWBlock swap(&raw, nullptr, &job.mm, &swapTarget);
    ASSERT_EQ(swap.Park(4, 2), api::OK);
    // Only the parked sectors are wiped on the raw device. The read of sectors 0 to 7 therefore
    // has to be put together from raw, swap and raw again to match the old contents.
    std::fill(raw.data.begin() + 4 * 512, raw.data.begin() + 6 * 512, 0);
    std::vector<uint8_t> got(8 * 512);
    const uint64_t at = 0;
    ASSERT_EQ(swap.ReadBytes(&at, got.data(), got.size(), 0), api::OK);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), pristine.begin()));
}

// ---- free-cluster device ----

TEST(Park, FreeDeviceTakesFreeClustersAscendingAndFailsWhenFull) {
    Job job;
    MemDisk raw(64 * 4096);
    Bitmap bits(&job.mm, 60);
    // All clusters are taken and then six are freed: 5, 6, 20 and 30 to 32. The device may place
    // data in these alone.
    bits.b->SetRange(0, 60);
    bits.b->ClearRange(5, 2);
    bits.b->ClearRange(20, 1);
    bits.b->ClearRange(30, 3);
    {
        ite::CFreeRWBlock dev(&raw, &job.mm, 8, 4096, bits.b, static_cast<api::ILog*>(&job.cap.log));
        const auto data = itetest::Bytes(3 * 4096, 9);
        const uint64_t at = 0;
        std::vector<uint8_t> back(3 * 4096);
        // A read of space that was never written has no cluster behind it and is refused instead
        // of returning stale bytes.
        EXPECT_EQ(dev.ReadBytes(&at, back.data(), 512, 0), api::ERR_INVALIDARG); // nothing allocated yet
        ASSERT_EQ(dev.WriteBytes(&at, data.data(), data.size(), 0), api::OK);
        // Clusters 5, 6 and 20, in that order, behind 8 sectors of the cluster area.
        EXPECT_EQ(dev.InnerSectorOf(0), 8u + 5 * 8);
        // Two clusters make 16 device sectors, so sector 16 opens the third cluster written, which
        // landed on cluster 20.
        EXPECT_EQ(dev.InnerSectorOf(16), 8u + 20 * 8);
        // Only the first two clusters can be compared in one piece, because 5 and 6 are neighbours
        // and the third lies apart at 20.
        EXPECT_TRUE(std::equal(data.begin(), data.begin() + 8192, raw.data.begin() + (8 + 40) * 512));
        ASSERT_EQ(dev.ReadBytes(&at, back.data(), back.size(), 0), api::OK);
        EXPECT_EQ(back, data);
        const uint64_t odd = 100;
        // Byte 100 is not on a sector boundary, so the write is refused although its length is a
        // whole sector.
        EXPECT_EQ(dev.WriteBytes(&odd, data.data(), 512, 0), api::ERR_INVALIDARG);
        // Three clusters left (30..32): a fourth does not fit.
        const uint64_t next = 3 * 4096;
        const auto more = itetest::Bytes(4 * 4096, 10);
        EXPECT_EQ(dev.WriteBytes(&next, more.data(), more.size(), 0), api::ERR_NOSPACE);
        EXPECT_TRUE(bits.b->IsRangeFree(5, 2)); // the bitmap is not changed
    }
    EXPECT_TRUE(job.HasLine("~CFreeRWBlock used="));
}

// ---- the walk and the check ----

TEST(Park, WalkParksOnlySetClustersInsideTheRange) {
    Job job;
    MemDisk raw(128 * 512), swapTarget(128 * 512);
    Fill(raw, 7);
    Bitmap src(&job.mm, 30); // 4 sectors per cluster from sector 2
    // With cluster 0 at sector 2, clusters 3 to 6 cover sectors 14 to 29, and cluster 10 covers
    // sectors 42 to 45.
    src.b->SetRange(3, 4);
    src.b->SetRange(10, 1);
    ite::CSwapRWBlock swap(&raw, nullptr, &job.mm, &swapTarget);
    ite::ParkContext ctx;
    ctx.bitmap = src.b;
    ctx.cluster0Sector = 2;
    ctx.sectorsPerCluster = 4;
    ctx.clusterCount = 30;
    ctx.swap = &swap;
    // The counter is in clusters, and a touched cluster counts whole. Sectors 17 and 18 straddle
    // clusters 3 and 4 and give 2, while 15 and 16 both lie in cluster 3 and give 1. Sector 200 is
    // past the last cluster, which ends at 121.
    struct Case {
        uint64_t first, count, counted;
    } cases[] = {{0, 2, 0}, {0, 3, 0}, {2 + 15, 2, 2}, {2 + 13, 2, 1}, {2 + 12, 40, 5}, {2 + 4 * 10 + 3, 1, 1}, {200, 8, 0}};
    for (const Case& c : cases) {
        // The walk adds to the counter and does not reset it, so each case has to start from zero.
        ctx.counter = 0;
        ASSERT_EQ(ite::ParkSourceData(ctx, c.first, c.count, true), api::OK);
        EXPECT_EQ(ctx.counter, c.counted) << c.first << "+" << c.count;
    }
    // The calls above passed true, which counts without parking; the swap device must still be
    // empty.
    EXPECT_EQ(swap.GetUsed(), 0u);
    ASSERT_EQ(ite::ParkSourceData(ctx, 0, 128, false), api::OK);
    ASSERT_EQ(ite::ParkSourceData(ctx, 2 + 12, 8, false), api::OK); // again: nothing new
    EXPECT_EQ(swap.GetUsed(), 5u * 4);
    EXPECT_EQ(swap.SwapSectorOf(2 + 12), 0u);
    // Clusters 3 to 6 took swap sectors 0 to 15, so cluster 10, which begins at sector 42, starts
    // at 16.
    EXPECT_EQ(swap.SwapSectorOf(2 + 40), 16u);
}

// The overlay saves a metadata area block by block: its neighbouring runs are
// counted and parked as one range, read and copied in one piece.
TEST(Park, NeighbouringSavedRunsAreParkedAsOneRange) {
    Job job;
    MemDisk raw(128 * 512), swapTarget(128 * 512);
    Fill(raw, 5);
    Bitmap src(&job.mm, 128);
    src.b->SetRange(0, 128);
    ite::SaveBListNew saved;
    ASSERT_EQ(saved.Init(&job.mm, nullptr, 512, nullptr), api::OK);
    const std::vector<uint8_t> block(512, 0x5A);
    // Ten separate writes build the run 10 to 19. The gap up to 40 keeps the second run apart, so
    // two ranges are expected and not twelve or one.
    for (uint64_t b = 10; b < 20; ++b) ASSERT_EQ(saved.WriteBuffers(b, block.data(), 1, true), api::OK);
    ASSERT_EQ(saved.WriteBuffers(40, block.data(), 1, true), api::OK);
    ASSERT_EQ(saved.WriteBuffers(41, block.data(), 1, true), api::OK);
    ite::CSwapRWBlock swap(&raw, nullptr, &job.mm, &swapTarget);
    ite::ParkContext ctx;
    ctx.bitmap = src.b;
    ctx.sectorsPerCluster = 1;
    ctx.clusterCount = 128;
    ctx.swap = &swap;
    ASSERT_EQ(ite::ParkSavedRuns(ctx, &saved, 512, 512, true), api::OK);
    // With one sector per cluster the count is 10 + 2 = 12, and the real pass below must use
    // exactly that many swap sectors.
    EXPECT_EQ(ctx.counter, 12u);
    ASSERT_EQ(ite::ParkSavedRuns(ctx, &saved, 512, 512, false), api::OK);
    const std::vector<std::pair<uint64_t, uint64_t>> pieces = {{10 * 512, 10 * 512}, {40 * 512, 2 * 512}};
    EXPECT_EQ(raw.reads, pieces);
    EXPECT_EQ(swapTarget.writes.size(), 2u);
    EXPECT_EQ(swap.GetUsed(), 12u);
    EXPECT_EQ(swap.SwapSectorOf(19), 9u);
    // Sector 40 follows straight after the ten sectors of the first run: the swap area has no gap
    // where the source has one.
    EXPECT_EQ(swap.SwapSectorOf(40), 10u);
}

TEST(Park, CheckPrefersTheBackstoreAndRefusesWhenNeitherFits) {
    // Eight set clusters need 32768 bytes. In the last row neither the 4096 bytes of the temporary
    // device nor the single free target cluster can hold that.
    struct Case {
        uint64_t tmp, targetFree, setClusters;
        api::status_t want;
        bool useTmp;
    } cases[] = {
        {0, 0, 0, api::OK, true},                    // need 0 passes without a temporary device
        {1 << 20, 100, 8, api::OK, true},            // both could: the backstore
        {0, 100, 8, api::OK, false},                 // free clusters only
        {4096, 1, 8, api::ERR_NOSPACE, false},       // neither
    };
    for (const Case& c : cases) {
        Job job;
        Bitmap src(&job.mm, 64), target(&job.mm, 200);
        target.b->SetRange(0, 200);
        if (c.targetFree) target.b->ClearRange(0, c.targetFree);
        src.b->SetRange(0, c.setClusters);
        ite::SaveBListNew saved;
        ASSERT_EQ(saved.Init(&job.mm, nullptr, 4096, nullptr), api::OK);
        // Sixteen blocks are marked as saved, but only those over set source clusters count, so
        // the need follows setClusters and not 16.
        ASSERT_EQ(saved.WriteBuffers(0, nullptr, 16, true), api::OK); // metadata over clusters 0..15
        ite::ParkContext ctx = Context64(src.b, job);
        ite::SwapCheck check;
        check.tmpCapacity = c.tmp;
        check.targetBitmap = target.b;
        check.targetClusterSize = 4096;
        check.sourceClusterSize = 4096;
        check.saved = &saved;
        check.savedBlockSize = 4096;
        check.mm = &job.mm;
        check.msg = &job.sink;
        // Starts as the opposite of the expected answer, so a check that succeeds without setting
        // it is caught.
        bool useTmp = !c.useTmp;
        EXPECT_EQ(ite::CheckSwapSpace(ctx, check, &useTmp), c.want);
        EXPECT_EQ(check.need, c.setClusters * 4096);
        if (c.want == api::OK) {
            EXPECT_EQ(useTmp, c.useTmp) << c.tmp;
        } else {
            EXPECT_TRUE(job.sink.Showed("1:Operation can't be continued. Current amount of free space isn't enough.\n"
                                        "Free up to 0MB on any volume in your system\nand start operation once again."));
        }
        EXPECT_TRUE(job.HasLine("CheckSwapSpace need=0x"));
    }
}

TEST(Park, CopyListClaimsFirstReaders) {
    Job job;
    Bitmap src(&job.mm, 64);
    ite::SCopyList list;
    list.Setup(&job.mm, nullptr);
    list.Reset(0, 4096, 4096, 0, 0, 0, 64 * 8);
    // Bit 0 of length is the claim flag read back below, and the sector count sits above it: 32
    // stands for 16 sectors, the two clusters 4 and 5.
    ASSERT_EQ(list.Add({nullptr, nullptr, 4, 40, 32, 0, 0}), api::OK); // source 4..5
    ASSERT_EQ(list.Add({nullptr, nullptr, 5, 42, 8, 0, 0}), api::OK);   // source 5 again
    ASSERT_EQ(list.Add({nullptr, nullptr, 9, 43, 8, 0, 0}), api::OK);
    // The targets 40 to 43 hold source data here, so the copy would overwrite four clusters; the
    // counter has to reach at least 4.
    src.b->SetRange(40, 4);
    ite::ParkContext ctx = Context64(src.b, job);
    ite::SwapCheck check = ListCheck(&list, job);
    bool useTmp = false;
    ASSERT_EQ(ite::CheckSwapSpace(ctx, check, &useTmp), api::OK);
    std::map<uint32_t, bool> first;
    for (ite::CopyRun* r = list.First(); r; r = list.Next(r)) first[r->sourceCluster] = r->length & 1;
    EXPECT_TRUE(first[4]);
    // The first run already reads cluster 5, so the run that starts there does not carry the
    // claim. Nothing else reads cluster 9, and its run does.
    EXPECT_FALSE(first[5]);
    EXPECT_TRUE(first[9]);
    EXPECT_GE(ctx.counter, 4u);
    list.Clear();
}

TEST(Park, ReleaseClearsWholeClustersThatNoOtherRunReads) {
    Job job;
    struct Case {
        uint64_t first, count;
        std::vector<uint64_t> cleared;
    } cases[] = {
        {2 + 4 * 3, 8, {3, 4}},           // two whole clusters
        {2 + 4 * 3 + 1, 8, {4}},          // cut at both ends: only the whole one
        {2 + 4 * 3, 3, {}},               // less than a cluster
        {2 + 4 * 6, 12, {6, 8}},          // 7 is read by another run too
        {0, 2 + 4 * 2, {0, 1}},           // from before the cluster area
        {2 + 4 * 28, 40, {28, 29}},       // past the last cluster
    };
    for (const Case& c : cases) {
        Bitmap src(&job.mm, 30), shared(&job.mm, 30); // 4 sectors per cluster from sector 2
        src.b->SetRange(0, 30);
        // Marks cluster 7 as read by more than one run. Releasing it after the first read would
        // let a write overwrite it before the other run has read it.
        shared.b->SetRange(7, 1);
        ite::ParkContext ctx;
        ctx.bitmap = src.b;
        ctx.cluster0Sector = 2;
        ctx.sectorsPerCluster = 4;
        ctx.clusterCount = 30;
        ctx.shared = shared.b;
        // Twice: a range released again changes nothing more.
        for (int i = 0; i < 2; ++i) ite::ReleaseSourceData(ctx, c.first, c.count);
        std::vector<uint64_t> cleared;
        for (uint64_t k = 0; k < 30; ++k)
            if (src.b->IsRangeFree(k, 1)) cleared.push_back(k);
        EXPECT_EQ(cleared, c.cleared) << c.first << "+" << c.count;
        EXPECT_EQ(src.b->GetFreeCount(), c.cleared.size()) << c.first << "+" << c.count;
        // Without the shared map nothing is released.
        ctx.shared = nullptr;
        // The range spans all 30 clusters, so a release that ignored the missing map would show up
        // in the free count.
        ite::ReleaseSourceData(ctx, 2, 4 * 30);
        EXPECT_EQ(src.b->GetFreeCount(), c.cleared.size());
    }
}

// Ten one-cluster files whose new places lie three clusters above (or below)
// their old ones: copied from the top (or the bottom) nothing read later is
// overwritten, while the other direction parks most of them.
TEST(Park, CheckCountsBothDirectionsAndTakesTheOneThatParksLess) {
    for (int delta : {3, -3}) {
        SCOPED_TRACE(delta);
        Job job;
        Bitmap src(&job.mm, 64);
        ite::SCopyList list;
        list.Setup(&job.mm, nullptr);
        list.Reset(0, 4096, 4096, 0, 0, 0, 64 * 8);
        // With delta 3, clusters 20 to 29 go to 23 to 32. From the bottom, the first write hits
        // cluster 23 before it was read; from the top, 29 goes to 32 first and each later write
        // lands on data already copied.
        for (uint32_t c = 20; c < 30; ++c) ASSERT_EQ(list.Add({nullptr, nullptr, c, c + delta, 16, 0, 0}), api::OK);
        src.b->SetRange(20, 10);
        ite::ParkContext ctx = Context64(src.b, job);
        ite::SwapCheck check = ListCheck(&list, job);
        // Lets the count treat clusters as free once they were read. Without it, the write to 29
        // in the descending pass would still count as overwriting source data, and the need would
        // not be 0.
        check.releaseReads = true;
        bool useTmp = false;
        ASSERT_EQ(ite::CheckSwapSpace(ctx, check, &useTmp), api::OK);
        EXPECT_EQ(check.descending, delta > 0);
        EXPECT_EQ(check.need, 0u);
        EXPECT_TRUE(job.HasLine(delta > 0 ? ", 0x0 descending" : "parks 0x0 ascending")) << job.Log();
        EXPECT_FALSE(job.HasLine(delta > 0 ? "parks 0x0 ascending" : ", 0x0 descending")) << job.Log();
        // The source bitmap itself is left for the copy.
        EXPECT_TRUE(src.b->IsRangeUsed(20, 10));
        ASSERT_TRUE(ctx.shared);
        // No cluster is read by two runs, so the shared map is empty. The check created it and
        // left it in the context, where the caller has to destroy it.
        EXPECT_EQ(ctx.shared->GetUsedCount(), 0u);
        ctx.shared->Destroy();
        list.Clear();
    }
}

TEST(Park, BackstoreBeginsPastTheSpillAreaInBytes) {
    // The spill size is rounded up to the view's sector: 4097 becomes 9 * 512 = 4608, and 4608
    // with sectors of 4096 becomes 8192. A sector size of 0 counts as 512, so 100 gives 512.
    struct Case {
        uint64_t spill;
        uint32_t viewSector;
        uint64_t want;
    } cases[] = {{0, 512, 0}, {4096, 512, 4096}, {4097, 512, 4608}, {4608, 4096, 8192}, {100, 0, 512}};
    for (const Case& c : cases) EXPECT_EQ(ite::BackstoreOffset(c.spill, c.viewSector), c.want) << c.spill;
}

// ---- the command ----

TEST(ConvertCommand, RefusesMissingServicesBeforeAnyTitle) {
    Job job;
    MemDisk disk(1 << 20);
    EXPECT_EQ(ITE_ConvertFs(nullptr, &disk, 32, 0, 1, nullptr, nullptr, 0, nullptr, 0, nullptr), api::ERR_INVALIDARG);
    EXPECT_EQ(ITE_ConvertFs(job.reg, nullptr, 32, 0, 1, nullptr, nullptr, 0, nullptr, 0, nullptr), api::ERR_INVALIDARG);
    (void)job.reg->SetInterface(api::IID_MEMORY_MANAGER, nullptr);
    // Registry and device are both present now, but the memory manager was taken out of the
    // registry, and this gets the same refusal.
    EXPECT_EQ(ITE_ConvertFs(job.reg, &disk, 32, 0, 1, nullptr, nullptr, 0, nullptr, 0, nullptr), api::ERR_INVALIDARG);
    EXPECT_TRUE(job.sink.shown.empty());
    EXPECT_EQ(disk.writeCalls, 0);
}

TEST(ConvertCommand, ReservedArgumentAndWrongSectorCountBeforeTheScan) {
    Job job;
    MemDisk disk(4 << 20);
    Fill(disk, 2);
    // Each pass breaks one rule: first a non-zero reserved argument, then a sector count of 12345
    // for a disk that holds 8192 sectors of 512 bytes.
    for (uint64_t reserved : {1ull, 0ull}) {
        ite::UFileTree* t = ite::CreateUFileTree(&job.mm, job.reg);
        ASSERT_EQ(t->Init(&disk, nullptr, true), api::OK);
        ite::CProtectedRWBlock* overlay = nullptr;
        EXPECT_EQ(ite::ConvertFS(t, &disk, reserved, reserved ? 0 : 12345, 32, 0, 1, nullptr, nullptr, nullptr, 0, 0,
                                 nullptr, &overlay),
                  api::ERR_NOTSUPPORTED);
        // A refused call leaves the output pointer null, so there is no overlay for the caller to
        // clean up.
        EXPECT_EQ(overlay, nullptr);
        t->Release();
    }
    EXPECT_FALSE(job.sink.Showed("Scan volume"));
    EXPECT_EQ(disk.writeCalls, 0);
}

TEST(ConvertCommand, TargetLimits) {
    Job job;
    ite::UFileTree* t = ite::CreateUFileTree(&job.mm, job.reg);
    ASSERT_EQ(t->CreateRoot(2), api::OK);
    // The size of 5 GiB is past the 4 GiB limit of target type 8, while type 32 accepts the same
    // tree. The tree's own type passes as well.
    ite::UFileTree::ObjectInfo big{100, 5ull << 30, 0, 0, 0, 0};
    ite::FileLink* link = nullptr;
    ASSERT_EQ(t->AddObject(big, api::ENC_UTF8, "big", 3, t->GetRootLink(), 2, &link), api::OK);
    EXPECT_EQ(ite::CheckTargetLimits(t, 8, false), api::status_t(0xA0001031));
    EXPECT_EQ(ite::CheckTargetLimits(t, 32, false), api::OK);
    EXPECT_EQ(ite::CheckTargetLimits(t, t->GetFsType(), false), api::OK);
    EXPECT_TRUE(job.HasLine("ERROR 1 files >4G"));
    t->Release();
    EXPECT_TRUE(ite::IsWindowsFsType(2));
    EXPECT_FALSE(ite::IsWindowsFsType(32));
    // With both pointers given the mask comes back whole; a null third argument cuts 0xFFFF down
    // to 0x437.
    EXPECT_EQ(ite::ReduceCapabilities(0xFFFF, &job, &job), 0xFFFFu);
    EXPECT_EQ(ite::ReduceCapabilities(0xFFFF, &job, nullptr), 0x437u);
}

} // namespace
