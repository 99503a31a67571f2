// Volume copy and move over APFS containers from the test image writer and
// XFS/Btrfs images from their own mkfs: copies checked by the file system's
// own checker and byte-compared on the used clusters; moves interrupted at
// chosen writes and resumed from the resume record.
#include <gtest/gtest.h>
#include <unistd.h>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <fstream>
#include <string>
#include <utility>
#include <vector>
#include "apfswriter/tests/apfs_checkers.h"
#include "ite/copymove.h"
#include "job.h"
#include "asksink.h"
#include "copymovetest.h"
#include "memdisk.h"
#include "rawdisk.h"

namespace {

using apfswriter::Entry;
using itetest::CopyJob;
using itetest::ExpectSameUsed;
using itetest::FileSaveArea;
using itetest::MemSaveArea;
using itetest::ReadFile;
using itetest::ScanUsed;
using itetest::Used;

Entry Pattern(const std::string& path, uint64_t size, uint64_t seed, uint32_t fragments = 1) {
    Entry e;
    e.path = path;
    e.data.kind = apfswriter::Content::Kind::Pattern;
    e.data.size = size;
    e.data.seed = seed;
    e.fragments = fragments;
    return e;
}

apfswriter::Description Container() {
    apfswriter::Description d;
    d.containerBytes = 64ull << 20;
    apfswriter::Volume v;
    v.name = "Data";
    Entry dir;
    dir.path = "dir";
    dir.type = Entry::Type::Dir;
    v.entries.push_back(dir);
    v.entries.push_back(Pattern("dir/a.bin", 700000, 1, 3));
    v.entries.push_back(Pattern("dir/b.bin", 3 << 20, 2, 5));
    v.entries.push_back(Pattern("c.bin", 123457, 3));
    d.volumes.push_back(v);
    return d;
}

class CopyMove : public ::testing::Test {
protected:
    testsupport::TempDir dir;
};

TEST_F(CopyMove, CopyFsApfsWithAndWithoutWriterThread) {
    apfstest::Image img;
    std::string error;
    ASSERT_TRUE(apfstest::Make(Container(), dir / "src.img", &img, &error)) << error;
    ASSERT_EQ(::truncate(img.path.c_str(), 68 << 20), 0); // sectors after the container
    for (bool threads : {true, false}) {
        CopyJob job;
        if (threads) job.WithThreads();
        const std::string dst = dir / (threads ? "t.img" : "s.img");
        // A larger destination, and a smaller one that still holds every cluster.
        ASSERT_EQ(::truncate((std::ofstream(dst), dst.c_str()), threads ? (80 << 20) : (65 << 20)), 0);
        testsupport::FileDisk src(img.path), out(dst, 512, true);
        ASSERT_EQ(ite::ITE_CopyFs(job.reg, &src, &out, nullptr, threads ? 0 : ite::COPY_NO_PERFTEST, 0, nullptr,
                                  nullptr),
                  api::OK);
        EXPECT_TRUE(job.HasLine("ITE_CopyFs"));
        EXPECT_EQ(job.HasLine("CreateThread"), threads);
        EXPECT_TRUE(job.HasLine("CopyByCluster offset 0 clusters 4000"));
        const Used u = ScanUsed(job, &src);
        const std::vector<uint8_t> a = ReadFile(img.path), b = ReadFile(dst);
        ExpectSameUsed(u, a.data(), b.data(), threads ? "threads" : "single");
        apfstest::Image copy = img;
        copy.path = dst;
        const std::string fsck = apfstest::Apfsck(copy, "-cw");
        EXPECT_EQ(fsck.find("(exit"), std::string::npos) << fsck;
    }
}

TEST_F(CopyMove, CopyFsXfsAndBtrfsPassTheirCheckers) {
    struct Case { const char* mkfs; const char* check; uint64_t mib; } cases[] = {
        {"mkfs.xfs -q -f -m bigtime=0", "xfs_repair -n", 320},
        {"mkfs.btrfs -q -f", "btrfs check", 160},
    };
    for (const Case& c : cases) {
        const std::string tool = std::string(c.mkfs).substr(0, std::string(c.mkfs).find(' '));
        if (testsupport::RunCommand("command -v " + tool + " >/dev/null") != 0) {
            GTEST_SKIP() << tool << " is not installed";
        }
        const std::string src = dir / "fs.img", dst = dir / "fs.copy";
        ASSERT_EQ(::truncate((std::ofstream(src), src.c_str()), off_t(c.mib) << 20), 0);
        ASSERT_EQ(::truncate((std::ofstream(dst), dst.c_str()), off_t(c.mib) << 20), 0);
        ASSERT_EQ(testsupport::RunCommand(std::string(c.mkfs) + " " + testsupport::Quote(src) + " >/dev/null 2>&1"), 0);
        CopyJob job;
        job.WithThreads();
        {
            testsupport::FileDisk in(src), out(dst, 512, true);
            ASSERT_EQ(ite::ITE_CopyFs(job.reg, &in, &out, nullptr, 0, 0, nullptr, nullptr), api::OK) << c.mkfs;
            EXPECT_TRUE(job.HasLine("CopyByCluster offset 0")) << c.mkfs;
            const Used u = ScanUsed(job, &in);
            const std::vector<uint8_t> a = ReadFile(src), b = ReadFile(dst);
            ExpectSameUsed(u, a.data(), b.data(), c.mkfs);
        }
        std::string output;
        EXPECT_EQ(testsupport::RunCommand(std::string(c.check) + " " + testsupport::Quote(dst) + " 2>&1", &output), 0)
            << output;
    }
}

TEST_F(CopyMove, RefusedBeforeAnythingIsWritten) {
    apfstest::Image img;
    std::string error;
    ASSERT_TRUE(apfstest::Make(Container(), dir / "src.img", &img, &error)) << error;
    CopyJob job;
    testsupport::FileDisk src(img.path);
    itetest::MemDisk small(2 << 20), sectors4k(64 << 20, 4096);
    EXPECT_EQ(ite::ITE_CopyFs(job.reg, &src, &small, nullptr, 0, 0, nullptr, nullptr), api::ERR_NOSPACE);
    EXPECT_EQ(ite::ITE_CopyFs(job.reg, &src, &sectors4k, nullptr, 0, 0, nullptr, nullptr), api::ERR_NOTSUPPORTED);
    itetest::MemDisk raw(4 << 20);
    raw.data = itetest::Bytes(4 << 20, 9);
    EXPECT_EQ(ite::ITE_CopyFs(job.reg, &raw, &small, nullptr, 0, 0, nullptr, nullptr), api::ERR_NOSPACE);
    EXPECT_EQ(small.writeCalls + sectors4k.writeCalls, 0);
    EXPECT_EQ(ite::ITE_CopyFs(nullptr, &src, &small, nullptr, 0, 0, nullptr, nullptr), api::ERR_INVALIDARG);
    EXPECT_EQ(ite::ITE_CopyFs(job.reg, &src, &small, nullptr, 0x30, 0, nullptr, nullptr), api::ERR_INVALIDARG);
    EXPECT_EQ(ite::ITE_CopyFs(job.reg, &src, &small, nullptr, 0x10, 1, "x", nullptr), api::ERR_INVALIDARG);
}

TEST_F(CopyMove, RawCopyAndBreakQuestion) {
    itetest::MemDisk raw(5 << 20), out(6 << 20);
    raw.data = itetest::Bytes(5 << 20, 4);
    itetest::AskSink sink;
    sink.requested = true;
    for (uint32_t answer : {7u, 6u}) {
        CopyJob job;
        (void)job.reg->SetInterface(api::IID_MESSAGE, static_cast<api::IMessage*>(&sink));
        sink.answer = answer;
        sink.asked.clear();
        std::fill(out.data.begin(), out.data.end(), 0);
        const api::status_t st = ite::ITE_CopyFs(job.reg, &raw, &out, nullptr, ite::COPY_RAW, 0, nullptr, nullptr);
        ASSERT_FALSE(sink.asked.empty());
        EXPECT_EQ(sink.asked[0], "4:If you break the operation file system will be inconsistancy\n"
                                 "Do you really want to break the operation?");
        if (answer == 6) {
            EXPECT_EQ(st, api::ERR_USERBREAK);
        } else {
            // Any other answer goes on to the end.
            EXPECT_EQ(st, api::OK);
            EXPECT_EQ(std::memcmp(raw.data.data(), out.data.data(), raw.data.size()), 0);
        }
    }
}

// A move by shift sectors of a container on a disk with room after it (a
// move towards the end: the container at the disk's start) or before it (a
// move towards the start: the container |shift| sectors in); interrupted
// after the given number of writes when failAfter >= 0. The result's
// volume begins at Moved(shift) sectors.
int64_t Moved(int64_t shift) { return shift > 0 ? shift : 0; }

// A result holds until the next run (the disk's bytes are kept for it).
struct MoveRun {
    const std::vector<uint8_t>& Run(const std::vector<uint8_t>& image, int64_t shift, FileSaveArea* area, bool threads,
                                    int failAfter, api::status_t* moveResult, int* writes = nullptr) {
        itetest::MemDisk disk(0);
        bytes.Lay(&disk, image, shift < 0 ? uint64_t(-shift) * 512 : 0, image.size() + (4 << 20));
        CopyJob job;
        if (threads) job.WithThreads();
        disk.failWriteAfter = failAfter;
        {
            ite::CCopyMoveContext ctx(&job.mm, job.reg, nullptr);
            ctx.SetSaveArea(area);
            *moveResult = ctx.MoveVolume(&disk, shift, false);
        }
        if (writes) *writes = disk.writeCalls;
        if (*moveResult != api::OK) {
            disk.failWriteAfter = -1;
            ite::CCopyMoveContext ctx(&job.mm, job.reg, nullptr);
            ctx.SetSaveArea(area);
            const api::status_t resumed = ctx.MoveRI(&disk);
            EXPECT_EQ(resumed, api::OK) << "resume after " << failAfter;
            EXPECT_TRUE(job.HasLine("CurPos "));
        }
        return bytes.Keep(&disk);
    }

    itetest::RerunBytes bytes;
};

TEST_F(CopyMove, MoveInterruptedAndResumedEqualsUninterrupted) {
    apfstest::Image img;
    std::string error;
    ASSERT_TRUE(apfstest::Make(Container(), dir / "src.img", &img, &error)) << error;
    const std::vector<uint8_t> image = ReadFile(img.path);
    CopyJob scanJob;
    itetest::MemDisk original(image.size());
    original.data = image;
    const Used u = ScanUsed(scanJob, &original);
    struct Case { int64_t shift; uint64_t capacity; bool threads; } cases[] = {
        {8, 1 << 20, false},     // a shift below 16 KiB: each chunk saved before it is written
        {4096, 1 << 20, true},   // a larger shift: every step at most the shift
        {2048, 512, false},      // a record of one sector
        {-8, 1 << 20, false},    // towards the start: copied from the start
        {-4096, 1 << 20, true},
    };
    MoveRun run;
    for (const Case& c : cases) {
        api::status_t st;
        const std::string areaPath = dir / "area";
        FileSaveArea area(areaPath, c.capacity);
        int writes = 0;
        const std::vector<uint8_t>& whole = run.Run(image, c.shift, &area, c.threads, -1, &st, &writes);
        ASSERT_EQ(st, api::OK) << c.shift;
        uint64_t left = 1;
        ASSERT_EQ(area.GetSize(&left), api::OK);
        EXPECT_EQ(left, 0u); // a finished move drops its record
        ExpectSameUsed(u, image.data(), whole.data() + Moved(c.shift) * 512, "uninterrupted");
        // Interrupted at the first write, half way and at the last one.
        for (int failAfter : {0, writes / 2, writes - 1}) {
            const std::vector<uint8_t>& resumed = run.Run(image, c.shift, &area, c.threads, failAfter, &st);
            EXPECT_NE(st, api::OK) << "not interrupted at " << failAfter << " of " << writes;
            ExpectSameUsed(u, image.data(), resumed.data() + Moved(c.shift) * 512,
                           ("resumed " + std::to_string(c.shift) + "/" + std::to_string(failAfter)).c_str());
        }
    }
    // The moved container passes apfsck where it now lies.
    api::status_t st;
    const std::vector<uint8_t>& moved = run.Run(image, 4096, nullptr, false, -1, &st);
    ASSERT_EQ(st, api::OK);
    const std::string out = dir / "moved.img";
    {
        std::ofstream f(out, std::ios::binary);
        f.write(reinterpret_cast<const char*>(moved.data()) + 4096 * 512, std::streamsize(image.size()));
    }
    apfstest::Image m = img;
    m.path = out;
    const std::string fsck = apfstest::Apfsck(m, "-cw");
    EXPECT_EQ(fsck.find("(exit"), std::string::npos) << fsck;
}

// Threads of the system's factory that tell when their procedures have
// returned. Each thread counts on its own: a thread that starts and returns
// early does not stand for one still running.
class WatchedThreads : public api::IThreadFactory {
public:
    explicit WatchedThreads(api::IThreadFactory* inner) : m_inner(inner) {}
    void Release() override {}
    api::IChildThread* CreateThread() override {
        api::IChildThread* t = m_inner->CreateThread();
        return t ? new Thread(this, t) : nullptr;
    }
    api::IMutex* CreateMutex() override { return m_inner->CreateMutex(); }
    api::IEvent* CreateEvent() override { return m_inner->CreateEvent(); }
    int Sleep(uint32_t ms) override { return m_inner->Sleep(ms); }
    // True once a thread has started.
    bool Started() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_started != 0;
    }
    // Waits until every thread that started has returned.
    void WaitReturned() {
        std::unique_lock<std::mutex> g(m_lock);
        m_changed.wait(g, [&] { return m_returned == m_started; });
    }
    int StartedCount() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_started;
    }

private:
    class Thread : public api::IChildThread {
    public:
        Thread(WatchedThreads* owner, api::IChildThread* inner) : m_owner(owner), m_inner(inner) {}
        void Release() override {
            m_inner->Release();
            delete this;
        }
        api::status_t Start(api::ThreadProc proc, void* arg) override {
            m_proc = proc;
            m_arg = arg;
            // Counted before it can run, so no read sees it started but not counted.
            {
                std::lock_guard<std::mutex> g(m_owner->m_lock);
                ++m_owner->m_started;
            }
            const api::status_t st = m_inner->Start(&Thread::Run, this);
            if (st != api::OK) {
                std::lock_guard<std::mutex> g(m_owner->m_lock);
                --m_owner->m_started;
                m_owner->m_changed.notify_all();
            }
            return st;
        }
        void Cancel() override { m_inner->Cancel(); }

    private:
        static void* Run(void* self) {
            auto* t = static_cast<Thread*>(self);
            t->m_proc(t->m_arg);
            std::lock_guard<std::mutex> g(t->m_owner->m_lock);
            ++t->m_owner->m_returned;
            t->m_owner->m_changed.notify_all();
            return nullptr;
        }
        WatchedThreads* m_owner;
        api::IChildThread* m_inner;
        api::ThreadProc m_proc = nullptr;
        void* m_arg = nullptr;
    };
    api::IThreadFactory* m_inner;
    std::mutex m_lock;
    std::condition_variable m_changed;
    int m_started = 0, m_returned = 0;
};

// Reads from `gate` on, once a thread runs, wait until every started thread
// has stopped.
class GatedDisk : public itetest::MemDisk {
public:
    GatedDisk(uint64_t size, WatchedThreads* threads, uint64_t gate) : MemDisk(size), m_threads(threads), m_gate(gate) {}
    api::status_t ReadBytes(const uint64_t* offset, void* buffer, uint64_t length, uint32_t flags) override {
        if (buffer && *offset >= m_gate && m_threads->Started()) m_threads->WaitReturned();
        return MemDisk::ReadBytes(offset, buffer, length, flags);
    }

private:
    WatchedThreads* m_threads;
    uint64_t m_gate;
};

// The writer thread fails its first write and stops while the next buffer is
// read: nothing more is written, and the resume record still names the
// unwritten start, so the resumed move equals the source.
TEST(CopyMoveInMemory, AStoppedWriterEndsTheMoveWithItsError) {
    constexpr int64_t kShift = -8;
    constexpr uint64_t kVolume = ite::COPY_BUFFER_BYTES * 2 + (3 << 20);
    const uint64_t base = uint64_t(-kShift) * 512;
    const std::vector<uint8_t> raw = itetest::Bytes(kVolume, 9);
    CopyJob job;
    WatchedThreads threads(&job.threads);
    GatedDisk disk(kVolume + base, &threads, base + ite::COPY_BUFFER_BYTES);
    std::memcpy(disk.data.data() + base, raw.data(), raw.size());
    // In memory: a failure of the temporary folder must not pass for the disk's.
    MemSaveArea area(1 << 20);
    disk.failWrites = true;
    {
        ite::CCopyMoveContext ctx(&job.mm, job.reg, nullptr);
        ctx.SetThreadFactory(&threads);
        ctx.SetSaveArea(&area);
        EXPECT_EQ(ctx.MoveVolume(&disk, kShift, false), api::ERR_WRITE) << job.Log();
    }
    // The writer alone ran, and it stopped at its first write.
    EXPECT_EQ(threads.StartedCount(), 1) << job.Log();
    EXPECT_EQ(disk.writeCalls, 1) << job.Log();
    uint64_t saved = 0;
    ASSERT_EQ(area.GetSize(&saved), api::OK);
    ASSERT_GE(saved, ite::MOVE_RECORD_BYTES) << "no resume record was kept\n" << job.Log();
    disk.failWrites = false;
    ite::CCopyMoveContext ctx(&job.mm, job.reg, nullptr);
    ctx.SetSaveArea(&area);
    ASSERT_EQ(ctx.MoveRI(&disk), api::OK) << job.Log();
    EXPECT_EQ(std::memcmp(disk.data.data(), raw.data(), raw.size()), 0);
}

// A save area that cannot take the resume record ends the move with its
// error before any thread starts or anything is written.
TEST(CopyMoveInMemory, ASaveAreaThatCannotBeSizedEndsTheMoveBeforeAnyWrite) {
    constexpr int64_t kShift = -8;
    constexpr uint64_t kVolume = 4 << 20;
    const uint64_t base = uint64_t(-kShift) * 512;
    const std::vector<uint8_t> raw = itetest::Bytes(kVolume, 10);
    CopyJob job;
    WatchedThreads threads(&job.threads);
    itetest::MemDisk disk(kVolume + base);
    std::memcpy(disk.data.data() + base, raw.data(), raw.size());
    MemSaveArea area(1 << 20);
    area.setSizeResult = api::ERR_NOSPACE;
    ite::CCopyMoveContext ctx(&job.mm, job.reg, nullptr);
    ctx.SetThreadFactory(&threads);
    ctx.SetSaveArea(&area);
    EXPECT_EQ(ctx.MoveVolume(&disk, kShift, false), api::ERR_NOSPACE) << job.Log();
    EXPECT_EQ(threads.StartedCount(), 0);
    EXPECT_EQ(disk.writeCalls, 0);
    uint64_t saved = 1;
    ASSERT_EQ(area.GetSize(&saved), api::OK);
    EXPECT_EQ(saved, 0u);
    EXPECT_EQ(std::memcmp(disk.data.data() + base, raw.data(), raw.size()), 0);
}

TEST_F(CopyMove, ResumeRecordRules) {
    CopyJob job;
    itetest::MemDisk disk(8 << 20);
    const std::string areaPath = dir / "rec";
    FileSaveArea area(areaPath, 4096);
    auto resume = [&] {
        ite::CCopyMoveContext ctx(&job.mm, job.reg, nullptr);
        ctx.SetSaveArea(&area);
        return ctx.MoveRI(&disk);
    };
    ASSERT_EQ(area.SetSize(0), api::OK);
    EXPECT_EQ(resume(), ite::ERR_NOTHINGSAVED);
    ASSERT_EQ(area.SetSize(20), api::OK);
    EXPECT_EQ(resume(), api::ERR_FILENODATA);
    ite::MoveRecord r{};
    std::memcpy(r.magic, "MoveRX", 6);
    r.headerLength = 40;
    ASSERT_EQ(area.SetSize(40), api::OK);
    ASSERT_EQ(area.Write(0, 40, &r), api::OK);
    EXPECT_EQ(resume(), api::ERR_MALFORMED);
    std::memcpy(r.magic, "MoveRI", 6);
    r.headerLength = 39;
    ASSERT_EQ(area.Write(0, 40, &r), api::OK);
    EXPECT_EQ(resume(), api::ERR_MALFORMED);
    struct Pos { int64_t position, shift; api::status_t want; } positions[] = {
        {0, 16, api::OK},                        // nothing left to move towards the end
        {16384 - 16, -16, api::OK},              // nor towards the start (the volume begins 16 sectors in)
        {-1, 16, api::ERR_MALFORMED},
        {16384 - 15, -16, api::ERR_MALFORMED},
        {0, -16384, api::ERR_MALFORMED},         // no room before a volume as large as the device
    };
    for (const Pos& p : positions) {
        r.headerLength = 40;
        r.position = p.position;
        r.shift = p.shift;
        ASSERT_EQ(area.Write(0, 40, &r), api::OK);
        const int writes = disk.writeCalls;
        EXPECT_EQ(resume(), p.want) << p.position;
        EXPECT_EQ(disk.writeCalls, writes);
    }
}

} // namespace
