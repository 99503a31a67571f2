// The in-place conversion against devices that fail: one write or one flush
// of the converted device or of the backstore fails, for every write of an
// undisturbed run (or a sample: the first and last ones, those where a phase
// begins, an even spread). Each run must answer the device's status, or OK
// with a volume that holds every source file; a failure before the first
// write to the device leaves it unwritten, and the parked copies reach their
// device before the commit. A break asked at any progress step before the
// first write must answer the break and leave the source as it was.
#include <gtest/gtest.h>
#include <algorithm>
#include <cstring>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>
#include "apfswriter/tests/apfs_checkers.h"
#include "apfswriter/tests/apfsentries.h"
#include "asksink.h"
#include "core/thread.h"
#include "core/timemgr.h"
#include "diskcontrol.h"
#include "hfsimage.h"
#include "ite/commands.h"
#include "job.h"
#include "parkfigures.h"
#include "sanitized.h"

namespace {

using apfswriter::Entry;

// Counts the progress calls; from the chosen one on the user asks to break
// and answers yes.
struct StepSink : itetest::AskSink {
    uint32_t SetTotal(uint32_t, const uint64_t*, const char*, ...) override {
        Step();
        return 0;
    }
    void SetPos(const uint64_t*) override { Step(); }
    void AddPos(const uint64_t*) override { Step(); }
    void Step() {
        if (++steps == breakAt) requested = true;
    }
    // Read by the devices, which the copy's writer thread writes too.
    std::atomic<uint64_t> steps{0};
    uint64_t breakAt = 0;
};

// A disk over a buffer in memory that fails its failWrite-th write or its
// failFlush-th flush (counted from 1) once, notes the ranges it wrote, and
// what the job had logged and shown when each write came. The disks of a
// run share one lock: the copy's reader and writer threads both use them.
class FaultDisk : public api::IDeviceRWBlock {
public:
    FaultDisk(std::string& bytes, std::vector<std::pair<uint64_t, uint64_t>>& written,
              testsupport::CaptureStream* lines, const StepSink* sink, std::mutex& lock)
        : data(bytes), m_written(written), m_lines(lines), m_sink(sink), m_lock(lock) {}
    bool IsReadOnly() override { return false; }
    uint32_t GetSectorSize() override { return 512; }
    uint64_t GetSize() override { return data.size(); }
    api::status_t Discard(const uint64_t*, const uint64_t*, uint32_t) override { return api::ERR_NOTSUPPORTED; }
    api::status_t ReadBytes(const uint64_t* offset, void* buffer, uint64_t length, uint32_t flags) override {
        if (flags & api::RW_FLAG_PREFETCH) return api::OK;
        std::lock_guard<std::mutex> guard(m_lock);
        if (!buffer || length > data.size() || *offset > data.size() - length) return api::ERR_INVALIDARG;
        std::memcpy(buffer, data.data() + *offset, length);
        return api::OK;
    }
    api::status_t WriteBytes(const uint64_t* offset, const void* buffer, uint64_t length, uint32_t) override {
        std::lock_guard<std::mutex> guard(m_lock);
        ++writes;
        if (writes == 1) {
            if (m_sink) stepsAtFirstWrite = m_sink->steps;
            if (peer) {
                peerWritesAtFirst = peer->writes;
                peerFlushesAtFirst = peer->flushes;
            }
        }
        if (m_lines) {
            std::lock_guard<std::mutex> lines(m_lines->lock);
            linesAtWrite.push_back(m_lines->lines.size());
        }
        if (writes == failWrite) return api::ERR_WRITE;
        if (!buffer || length > data.size() || *offset > data.size() - length) return api::ERR_INVALIDARG;
        std::memcpy(data.data() + *offset, buffer, length);
        m_written.emplace_back(*offset, length);
        return api::OK;
    }
    api::status_t Flush() override {
        std::lock_guard<std::mutex> guard(m_lock);
        writesAtFlush.push_back(writes);
        return ++flushes == failFlush ? api::ERR_WRITE : api::OK;
    }
    api::status_t IoControl(uint64_t code, const void*, uint64_t, void* out, uint64_t outSize,
                            uint64_t* returned) override {
        return testsupport::AnswerDiskControl(code, out, outSize, returned, data.size(), 512);
    }
    api::status_t Close() override { return api::OK; }
    void Release() override {}

    std::string& data;
    uint64_t writes = 0, flushes = 0, failWrite = 0, failFlush = 0, stepsAtFirstWrite = 0;
    // The other device of the run, and its counts at this one's first write.
    const FaultDisk* peer = nullptr;
    uint64_t peerWritesAtFirst = 0, peerFlushesAtFirst = 0;
    std::vector<size_t> linesAtWrite;
    std::vector<uint64_t> writesAtFlush;

private:
    std::vector<std::pair<uint64_t, uint64_t>>& m_written;
    testsupport::CaptureStream* m_lines;
    const StepSink* m_sink;
    std::mutex& m_lock;
};

struct Job : testsupport::JobBase {
    Job() : JobBase("ite") {
        (void)reg->SetInterface(api::IID_MESSAGE, static_cast<api::IMessage*>(&sink));
        (void)reg->SetInterface(api::IID_TIME, static_cast<api::ITime*>(&clock));
    }
    StepSink sink;
    core::TimeManager clock;
};

// A small source with what takes its own way through the conversion:
// inline and forked compression, a resource fork, attributes, a hard link,
// a symlink, fragments, and bulk whose new places cover source data. The
// huge form adds a file that decodes to more than the overlay keeps in
// memory.
apfswriter::Description Source(bool huge) {
    apfswriter::Description d;
    d.containerBytes = (huge ? 48ull : 32ull) << 20;
    apfswriter::Volume v;
    v.name = "Faults";
    Entry docs = itetest::Typed("docs", Entry::Type::Dir);
    docs.xattrs.push_back({"user.colour", {apfswriter::Content::Kind::Text, "blue", 0, 1}});
    v.entries.push_back(docs);
    v.entries.push_back(itetest::File("empty", ""));
    Entry small = itetest::File("docs/small.txt", "hello, small file\n");
    small.xattrs.push_back({"user.note", {apfswriter::Content::Kind::Text, "a note", 0, 1}});
    v.entries.push_back(small);
    Entry fork = itetest::File("docs/fork.txt", "data fork\n");
    fork.hasResourceFork = true;
    fork.resourceFork = {apfswriter::Content::Kind::Pattern, "", 20000, 4};
    v.entries.push_back(fork);
    Entry zlib = itetest::File("docs/zlib.txt", std::string(30000, 'z'));
    zlib.compression.type = 3;
    v.entries.push_back(zlib);
    Entry forked = itetest::File("docs/forked.txt", std::string(200000, 'q') + "end");
    forked.compression.type = 4;
    forked.fragments = 1;
    v.entries.push_back(forked);
    v.entries.push_back(itetest::Pattern("docs/frag.bin", 400000, 5, 6));
    v.entries.push_back(itetest::Typed("hard", Entry::Type::HardLink, "docs/frag.bin"));
    v.entries.push_back(itetest::Typed("latest", Entry::Type::Symlink, "docs/frag.bin"));
    for (int i = 0; i < 2; ++i) v.entries.push_back(itetest::Pattern("bulk/b" + std::to_string(i), 4ull << 20, 60 + i, 2));
    for (int i = 0; i < 12; ++i) v.entries.push_back(itetest::Pattern("wide/f" + std::to_string(i), 3000 + 1777 * i, 20 + i));
    // More runs than one copy buffer holds: the copy's writer thread writes
    // one buffer while the next is read.
    v.entries.push_back(itetest::Pattern("docs/pieces.bin", 160 * 4096, 7, 160));
    if (huge) {
        Entry e = itetest::File("huge.txt", std::string(34u << 20, 'h') + "end");
        e.compression.type = 4;
        e.fragments = 1;
        v.entries.push_back(e);
    }
    d.volumes.push_back(v);
    return d;
}

enum class Route { Backstore, FreeClusters };

const char* RouteName(Route r) { return r == Route::Backstore ? "backstore" : "free clusters"; }

// One device's counts in a run.
struct Counts {
    uint64_t writes = 0, flushes = 0;
    std::vector<size_t> linesAtWrite;
    std::vector<uint64_t> writesAtFlush;
    bool FlushedAfter(uint64_t n) const {
        return std::find(writesAtFlush.begin(), writesAtFlush.end(), n) != writesAtFlush.end();
    }
};

// A run's answer and counts; the device's bytes stay in the fixture until
// the next run.
struct Outcome {
    api::status_t status = api::OK;
    Counts rawDisk, tmpDisk;
    // Backstore writes and flushes made before the first raw write.
    uint64_t tmpWritesFirst = 0, tmpFlushesFirst = 0;
    uint64_t stepsAtFirstWrite = 0, steps = 0;
    std::vector<std::string> lines;
};

// What fails in one run: the n-th write or flush of one device (0: none),
// or a break from the n-th progress step on.
struct Fault {
    bool tmp = false, flush = false;
    uint64_t at = 0, breakAt = 0;
};

class ConvertFaults : public ::testing::Test {
protected:
    void SetUp() override {
        if (!apfstest::HaveCheckers()) GTEST_SKIP() << "apfsck, fsapfsinfo or sleuthkit is missing";
    }

    void Load(const apfswriter::Description& d) {
        std::string error;
        ASSERT_TRUE(apfstest::Make(d, dir / "src.img", &img, &error)) << error;
        source = testsupport::ReadHost(img.path);
        ASSERT_EQ(source.size(), d.containerBytes);
        // Buffers made once: fresh ones for every run cost more than the run.
        raw = source;
        tmp.assign(source.size(), '\0');
        rawWritten.clear();
        tmpWritten.clear();
        want.clear();
    }

    Outcome Run(Route route, const Fault& f) {
        Outcome out;
        Job job;
        job.sink.answer = 6;
        job.sink.breakAt = f.breakAt;
        // What the last run wrote goes back to the source's bytes and zeros.
        for (const auto& [at, length] : rawWritten) std::memcpy(raw.data() + at, source.data() + at, length);
        for (const auto& [at, length] : tmpWritten) std::memset(tmp.data() + at, 0, length);
        rawWritten.clear();
        tmpWritten.clear();
        core::SysThread threads(&job.mm, nullptr);
        if (writer) (void)job.reg->SetInterface(api::IID_THREAD_FACTORY, static_cast<api::IThreadFactory*>(&threads));
        std::mutex lock;
        FaultDisk rawDisk(raw, rawWritten, &job.cap.stream, &job.sink, lock);
        FaultDisk tmpDisk(tmp, tmpWritten, &job.cap.stream, nullptr, lock);
        rawDisk.peer = &tmpDisk;
        FaultDisk& failing = f.tmp ? tmpDisk : rawDisk;
        (f.flush ? failing.failFlush : failing.failWrite) = f.at;
        out.status = ITE_ConvertFs(job.reg, &rawDisk, 32, 0, 1, nullptr, nullptr, 0,
                                   route == Route::Backstore ? &tmpDisk : nullptr, 0, nullptr);
        out.rawDisk = {rawDisk.writes, rawDisk.flushes, rawDisk.linesAtWrite, rawDisk.writesAtFlush};
        out.tmpDisk = {tmpDisk.writes, tmpDisk.flushes, tmpDisk.linesAtWrite, tmpDisk.writesAtFlush};
        out.tmpWritesFirst = rawDisk.writes ? rawDisk.peerWritesAtFirst : tmpDisk.writes;
        out.tmpFlushesFirst = rawDisk.writes ? rawDisk.peerFlushesAtFirst : tmpDisk.flushes;
        out.stepsAtFirstWrite = rawDisk.writes ? rawDisk.stepsAtFirstWrite : job.sink.steps.load();
        out.steps = job.sink.steps;
        out.lines = job.cap.stream.lines;
        return out;
    }

    // The source as sleuthkit reads it, once.
    const std::map<std::string, std::string>& Want() {
        if (want.empty()) {
            const std::string apfs = " -f apfs -P apfs -B " + std::to_string(img.Block(0)) + " " +
                                     testsupport::Quote(img.path);
            want = apfstest::ReadTree(apfs, apfs, true);
        }
        return want;
    }

    // An answer of OK: the last run left a clean volume with every source file.
    void ExpectComplete() {
        const std::string path = dir / "result.img";
        testsupport::WriteHost(path, raw);
        std::string shown;
        EXPECT_TRUE(itetest::HfsClean(path, raw.size(), &shown)) << shown;
        const std::string hfs = "-f hfsp " + testsupport::Quote(path);
        const auto& w = Want();
        EXPECT_GT(w.size(), 20u);
        apfstest::ExpectFacts(w, apfstest::ReadTree(hfs, hfs, false), false);
    }

    // Numbers (from 1) to fail out of count: all when few, else the first
    // and last few, those where a phase begins (with their neighbours) and
    // an even spread.
    static std::vector<uint64_t> Sample(uint64_t count, const std::vector<uint64_t>& starts, size_t spread) {
        std::set<uint64_t> pick;
        if (count <= spread + 8) {
            for (uint64_t k = 1; k <= count; ++k) pick.insert(k);
        } else {
            for (uint64_t k = 1; k <= 4; ++k) pick.insert(k);
            for (uint64_t k = count - 3; k <= count; ++k) pick.insert(k);
            for (uint64_t s : starts)
                for (uint64_t k = s > 1 ? s - 1 : 1; k <= std::min(count, s + 1); ++k) pick.insert(k);
            for (size_t i = 0; i < spread; ++i) pick.insert(1 + i * (count - 1) / spread);
        }
        return {pick.begin(), pick.end()};
    }

    // The device's first write after the first log line holding text (0 when none).
    static uint64_t FirstWriteAfter(const Outcome& o, const Counts& c, const std::string& text) {
        size_t line = o.lines.size();
        for (size_t i = 0; i < o.lines.size(); ++i)
            if (o.lines[i].find(text) != std::string::npos) {
                line = i;
                break;
            }
        for (size_t k = 0; k < c.linesAtWrite.size(); ++k)
            if (c.linesAtWrite[k] > line) return k + 1;
        return 0;
    }

    // An undisturbed run, then one run per sampled write or flush of either
    // device that fails: each answers the device's status, or OK with the
    // whole volume. A failure on the backstore before the first write to the
    // device leaves the device unwritten.
    void Sweep(Route route, size_t spread, bool backstoreOnly = false) {
        SCOPED_TRACE(RouteName(route));
        const Outcome clean = Run(route, {});
        ASSERT_EQ(clean.status, api::OK);
        ASSERT_GT(clean.rawDisk.writes, 0u);
        std::string check;
        for (const std::string& l : clean.lines)
            if (l.find("CheckSwapSpace need=0x") != std::string::npos) check = l.substr(l.find("CheckSwapSpace"));
        // Something is parked: the sweep passes through parking, never
        // more than the check counted.
        EXPECT_EQ(check.find("need=0x0 "), std::string::npos) << check;
        const itetest::ParkFigures park = itetest::ReadParkFigures(clean.lines);
        EXPECT_TRUE(park.counted && park.parked);
        EXPECT_LE(park.parkedBytes, park.needBytes);
        std::printf("%s: %s%zu log lines\n", RouteName(route), check.c_str(), clean.lines.size());
        ExpectComplete();
        // The copy's writer thread writes while the next buffer is read.
        writer = true;
        const Outcome threaded = Run(route, {});
        writer = false;
        ASSERT_EQ(threaded.status, api::OK);
        {
            SCOPED_TRACE("writer thread");
            ExpectComplete();
        }
        // Where the phases begin: the overlay's spill, parking, the commit,
        // the data copy and the small data written after it.
        const std::vector<uint64_t> rawStarts = {FirstWriteAfter(clean, clean.rawDisk, "SaveBList::SaveBuffers"),
                                                 FirstWriteAfter(clean, clean.rawDisk, "UFileTree::CopyData"),
                                                 FirstWriteAfter(clean, clean.rawDisk, "DirectWriteBuffers")};
        const std::vector<uint64_t> tmpStarts = {FirstWriteAfter(clean, clean.tmpDisk, "CheckSwapSpace")};
        // The parked copies reach their device before the commit overwrites
        // the clusters they came from.
        ASSERT_GT(rawStarts[0], 0u);
        if (route == Route::Backstore) {
            EXPECT_TRUE(clean.tmpDisk.FlushedAfter(clean.tmpWritesFirst));
        } else {
            EXPECT_TRUE(clean.rawDisk.FlushedAfter(rawStarts[0] - 1));
        }
        struct Device {
            const char* what;
            bool tmp, flush;
            uint64_t count;
            std::vector<uint64_t> starts;
            uint64_t beforeRaw;
        } devices[] = {{"raw write", false, false, clean.rawDisk.writes, rawStarts, 0},
                       {"raw flush", false, true, clean.rawDisk.flushes, {}, 0},
                       {"backstore write", true, false, clean.tmpDisk.writes, tmpStarts, clean.tmpWritesFirst},
                       {"backstore flush", true, true, clean.tmpDisk.flushes, {}, clean.tmpFlushesFirst}};
        for (const Device& d : devices) {
            if (backstoreOnly && !d.tmp) continue;
            size_t runs = 0, ok = 0;
            for (uint64_t k : Sample(d.count, d.starts, spread)) {
                Fault f;
                f.tmp = d.tmp;
                f.flush = d.flush;
                f.at = k;
                // Every other failure with the writer thread: both ways
                // across the phases, with the sample's size.
                writer = runs % 2 == 1;
                const Outcome o = Run(route, f);
                writer = false;
                ++runs;
                if (o.status == api::OK) {
                    ++ok;
                    SCOPED_TRACE(std::string(d.what) + " " + std::to_string(k) + " failed, answer OK" +
                                 (runs % 2 == 0 ? " (writer thread)" : ""));
                    ExpectComplete();
                    continue;
                }
                // The device's own status, unchanged.
                EXPECT_EQ(o.status, api::ERR_WRITE) << d.what << " " << k << (runs % 2 == 0 ? " (writer thread)" : "");
                if (k <= d.beforeRaw) {
                    EXPECT_EQ(o.rawDisk.writes, 0u) << d.what << " " << k;
                }
            }
            std::printf("  %s: %llu in all, %llu before the first raw write; %zu runs, %zu answered OK\n", d.what,
                        static_cast<unsigned long long>(d.count), static_cast<unsigned long long>(d.beforeRaw), runs, ok);
        }
    }

    testsupport::TempDir dir;
    apfstest::Image img;
    // The copy's writer thread (the helper registers a thread factory).
    bool writer = false;
    std::string source, raw, tmp;
    std::vector<std::pair<uint64_t, uint64_t>> rawWritten, tmpWritten;
    std::map<std::string, std::string> want;
};

TEST_F(ConvertFaults, EveryFailedWriteOrFlushIsAnErrorOrAWholeVolume) {
    Load(Source(false));
    for (Route route : {Route::Backstore, Route::FreeClusters}) Sweep(route, testsupport::Entries(12, 4));
}

// A large file compressed into its resource fork is decoded into the overlay
// while the tree is created: past its memory limit the overlay spills to the
// backstore, long before the device is written.
TEST_F(ConvertFaults, FailuresWhileTheOverlaySpillsLeaveTheDeviceUnwritten) {
    Load(Source(true));
    Sweep(Route::Backstore, testsupport::Entries(6, 2), true);
}

// Both routes show the same steps before their first write; parking onto the
// backstore writes the device last.
TEST_F(ConvertFaults, ABreakBeforeTheFirstWriteLeavesTheSource) {
    Load(Source(false));
    const Outcome clean = Run(Route::Backstore, {});
    ASSERT_EQ(clean.status, api::OK);
    ASSERT_GT(clean.stepsAtFirstWrite, 0u);
    std::printf("%llu progress steps before the first write, %llu in all\n",
                static_cast<unsigned long long>(clean.stepsAtFirstWrite), static_cast<unsigned long long>(clean.steps));
    for (uint64_t step : Sample(clean.stepsAtFirstWrite, {}, testsupport::Entries(64, 8))) {
        Fault f;
        f.breakAt = step;
        const Outcome o = Run(Route::Backstore, f);
        EXPECT_EQ(o.status, api::ERR_USERBREAK) << "break at step " << step;
        EXPECT_EQ(o.rawDisk.writes, 0u) << "break at step " << step;
        EXPECT_TRUE(raw == source) << "break at step " << step;
    }
}

} // namespace
