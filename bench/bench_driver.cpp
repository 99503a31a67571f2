// The whole conversion driver (registry look-up, unmount, services, GPT,
// backstore file, ITE_ConvertFs through the cached partition device, GPT
// retype, mount) on a 4 GiB container holding about 1 GiB in large and small
// files, against dd reading and writing the same number of bytes inside the
// same partition. Caches are dropped before each. Needs root and loop
// devices (the partition is a loop device over an image with a GPT; the
// backstore an XFS image, loop-mounted).
//
// The partition's loop device reads and writes its image with direct I/O, as
// a disk does: a buffered loop device keeps a second copy of every write in
// the image file's page cache, where nothing leaves for the disk before the
// final flush, whatever the writer does to start its writes early.
// BC_BENCH_DRIVER_BUFFERED_LOOP=1 measures over a buffered one instead.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>
#include "apfswriter/description.h"
#include "apfswriter/writer.h"
#include "bench_engine.h"
#include "bench_files.h"
#include "bench_scene.h"
#include "bench_util.h"
#include "helper/Driver.h"
#include "platform/paths.h"
#include "../testsupport/rawdisk.h"

namespace {

using testsupport::Quote;
using testsupport::RunCommand;

constexpr int kLargeFiles = bench::kSceneLargeFiles;
constexpr int kSmallFiles = bench::kSceneSmallFiles;
constexpr uint64_t kSmallBytes = bench::kSceneSmallBytes;
constexpr uint64_t kContainerBytes = bench::kSceneContainerBytes;
constexpr uint64_t kLead = 4ull << 20;

// The phases of a conversion, each ended by the first log line holding the
// text: the time from the previous mark to this one is the phase's. What
// comes before the data copy is told apart, so that each step's share shows.
struct PhaseMark {
    const char* phase;
    const char* line;
};
constexpr PhaseMark kPhaseMarks[] = {
    {"checks", "ITE_ConvertFs flags"},
    {"scan", "ScanFS Time"},
    {"new tree", "CreateFs Time"},
    {"copy list", "CopyList size"},
    {"parking", "SaveBList::SaveBuffers"},
    {"overlay commit", "UFileTree::CopyData"},
    {"data copy", "DirectWriteBuffers"},
    {"flush", "ConvertFS Time"},
};

// Standard output and error off while the driver's console log runs.
class Quiet {
public:
    Quiet() : out_(::dup(1)), err_(::dup(2)) {
        std::fflush(stdout);
        std::fflush(stderr);
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::close(null);
    }
    ~Quiet() {
        std::fflush(stdout);
        std::fflush(stderr);
        ::dup2(out_, 1);
        ::dup2(err_, 2);
        ::close(out_);
        ::close(err_);
    }

private:
    int out_, err_;
};

// Drops what the kernel caches of the scene: the image files' pages and the
// loop devices' buffers (the rest of the machine keeps its caches).
void DropCaches(const std::vector<std::string>& files, const std::vector<std::string>& devices) {
    ::sync();
    for (const std::string& f : files) {
        const int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        (void)::fdatasync(fd);
        (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        ::close(fd);
    }
    for (const std::string& d : devices) {
        const int fd = ::open(d.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        (void)::ioctl(fd, BLKFLSBUF, 0);
        ::close(fd);
    }
}

// CPU time of this process (all its threads) or of its waited children so far.
double CpuSeconds(int who = RUSAGE_SELF) {
    rusage u{};
    ::getrusage(who, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

struct IoCount {
    uint64_t read = 0, written = 0;
};
// Bytes read and written on a block device so far (/sys/block/<dev>/stat).
IoCount Io(const std::string& device) {
    IoCount c;
    std::ifstream in("/sys/block/" + device.substr(device.rfind('/') + 1) + "/stat");
    uint64_t f[8] = {};
    for (uint64_t& v : f) in >> v;
    c.read = f[2] * 512;
    c.written = f[6] * 512;
    return c;
}

} // namespace

int main() {
    if (::geteuid() != 0 || ::access("/dev/loop-control", F_OK) != 0 || !testsupport::HaveTool("sgdisk") ||
        !testsupport::HaveTool("mkfs.xfs")) {
        std::printf("bench_driver: skipped (needs root, loop devices, sgdisk and mkfs.xfs)\n");
        return 0;
    }
    bench::ScratchDir dir("bench_driver");
    const std::string source = dir / "container.img", image = dir / "disk.img", backstoreImage = dir / "backstore.img";
    const std::string mountPoint = dir / "backstore", root = dir / "root";
    uint64_t used = 0;
    const apfswriter::Description desc = bench::ConversionScene(&used);
    apfswriter::Layout layout;
    std::string error;
    bool written = false;
    const double writeSeconds = bench::Seconds([&] { written = apfswriter::WriteImage(desc, source, &layout, &error); });
    std::fprintf(stderr, "bench_driver: the container written in %.1f s\n", writeSeconds);
    if (!written) {
        std::fprintf(stderr, "bench_driver: %s\n", error.c_str());
        return 1;
    }
    ::mkdir(root.c_str(), 0755);
    ::mkdir(mountPoint.c_str(), 0755);
    platform::paths::SetRoot(root);
    testsupport::LoopDevice whole, backstore;
    const bool bufferedLoop = std::getenv("BC_BENCH_DRIVER_BUFFERED_LOOP") != nullptr;
    std::string partition;
    const std::string apfsType = "7C3457EF-0000-11AA-AA11-00306543ECAC";
    bool ok = testsupport::MakeImage(image, kLead + kContainerBytes + (2 << 20)) && whole.Attach(image) &&
              RunCommand("sgdisk -n 1:2048:+1M -t 1:EF00 -n 2:" + std::to_string(kLead / 512) + ":+" +
                         std::to_string(kContainerBytes >> 20) + "M -t 2:" + apfsType + " " + Quote(whole.Path())) == 0 &&
              RunCommand("losetup --show -f" + std::string(bufferedLoop ? "" : " --direct-io=on") + " --offset " +
                             std::to_string(kLead) + " --sizelimit " +
                             std::to_string(kContainerBytes) + " " + Quote(image),
                         &partition) == 0;
    partition = partition.substr(0, partition.find('\n'));
    // What the kernel really did: a backing file system without direct I/O
    // leaves the loop device buffered.
    bool directLoop = false;
    if (ok) {
        std::ifstream dio("/sys/block/" + partition.substr(partition.rfind('/') + 1) + "/loop/dio");
        int v = 0;
        directLoop = (dio >> v) && v == 1;
    }
    ok = ok && testsupport::MakeImage(backstoreImage, 4ull << 30) &&
         RunCommand("mkfs.xfs -q " + Quote(backstoreImage)) == 0 && backstore.Attach(backstoreImage) &&
         ::mount(backstore.Path().c_str(), mountPoint.c_str(), "xfs", 0, nullptr) == 0;
    const std::vector<std::string> files = {image, backstoreImage};
    const std::vector<std::string> devices = {partition, whole.Path(), backstore.Path()};
    const uint64_t usedMiB = (used + (1 << 20) - 1) >> 20;
    // BC_BENCH_VERBOSE=1: the driver's log lines go to standard error as they come.
    const bool verbose = std::getenv("BC_BENCH_VERBOSE") != nullptr;
    FILE* trace = verbose ? ::fdopen(::dup(2), "w") : nullptr;
    if (trace) std::setvbuf(trace, nullptr, _IONBF, 0);
    // The shared disk's speed wanders between runs: each round's conversion is
    // held against the dd run right after it, and the figure is the round of
    // the median ratio, printed with the load and the CPU time it took.
    const int rounds = int(bench::EnvCount("BC_BENCH_DRIVER_ROUNDS", 3));
    std::vector<double> walls, refs, cpus, refCpus;
    // What each round did; the median round's is printed.
    struct RoundDetails {
        IoCount partIo, tmpIo;
        std::vector<std::string> shown;
        // Each phase's wall and CPU seconds.
        struct Phase {
            const char* name;
            double seconds, cpu;
        };
        std::vector<Phase> phases;
    };
    std::vector<RoundDetails> details;
    for (int round = 0; ok && round < rounds; ++round) {
        // The pristine container back in place: the partition's range of the
        // image emptied, then the container's data written into it.
        ok = RunCommand("fallocate --punch-hole --offset " + std::to_string(kLead) + " --length " +
                        std::to_string(kContainerBytes) + " " + Quote(image)) == 0 &&
             RunCommand("dd if=" + Quote(source) + " of=" + Quote(image) + " bs=1M seek=" + std::to_string(kLead >> 20) +
                        " conv=sparse,notrunc status=none") == 0 &&
             RunCommand("sgdisk -t 2:" + apfsType + " " + Quote(whole.Path())) == 0;
        if (!ok) break;
        DropCaches(files, devices);
        std::fprintf(stderr, "bench_driver: round %d: the container is in place\n", round);
        std::atomic<uint8_t> cancel{0};
        helper::DriverHooks hooks;
        hooks.pauseAfterFailedMount = [] {};
        std::string failure;
        std::vector<std::string> lines;
        // Seconds since the start at which each phase's first log line came.
        std::vector<double> marks(std::size(kPhaseMarks), -1), cpuMarks(std::size(kPhaseMarks), 0);
        const IoCount p0 = Io(partition), t0 = Io(backstore.Path());
        const auto start = std::chrono::steady_clock::now();
        const double cpu0 = CpuSeconds();
        const double t = bench::Seconds([&] {
            Quiet quiet;
            try {
                helper::convertContainer(("apfs-" + partition.substr(5)).c_str(), backstore.Path().substr(5).c_str(),
                                         &cancel,
                                         [&](const mcom::Optional<double>*, const char*, const char* line) {
                                             if (!line) return;
                                             lines.emplace_back(line);
                                             const std::chrono::duration<double> since =
                                                 std::chrono::steady_clock::now() - start;
                                             for (size_t m = 0; m < marks.size(); ++m)
                                                 if (marks[m] < 0 && std::strstr(line, kPhaseMarks[m].line)) {
                                                     marks[m] = since.count();
                                                     cpuMarks[m] = CpuSeconds() - cpu0;
                                                 }
                                             if (!verbose) return;
                                             // Each line on its own, after the seconds since the start.
                                             std::string l = line;
                                             while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
                                             std::fprintf(trace, "%8.3f %s\n", since.count(), l.c_str());
                                         },
                                         hooks);
            } catch (const std::system_error& e) {
                failure = e.what();
            }
        });
        if (!failure.empty()) {
            std::fprintf(stderr, "bench_driver: the conversion failed: %s\n", failure.c_str());
            ok = false;
            break;
        }
        const double cpu = CpuSeconds() - cpu0;
        walls.push_back(t);
        cpus.push_back(cpu);
        {
            RoundDetails d;
            const IoCount p1 = Io(partition), t1 = Io(backstore.Path());
            d.partIo = {p1.read - p0.read, p1.written - p0.written};
            d.tmpIo = {t1.read - t0.read, t1.written - t0.written};
            double from = 0, cpuFrom = 0;
            for (size_t m = 0; m < marks.size(); ++m) {
                if (marks[m] < from) continue; // not logged: its time stays with the next phase
                d.phases.push_back({kPhaseMarks[m].phase, marks[m] - from, cpuMarks[m] - cpuFrom});
                from = marks[m];
                cpuFrom = cpuMarks[m];
            }
            d.phases.push_back({"retype and mount", t - from, cpu - cpuFrom});
            for (const std::string& l : lines)
                for (const char* key : {"ConvertFS Time", "CheckSwapSpace need", "CopyList parks", "Disk operations",
                                         "Cache operations"})
                    if (l.find(key) != std::string::npos) d.shown.push_back(l);
            details.push_back(std::move(d));
        }
        // The reference: the same number of bytes read from the partition's
        // start and written to its second half, flushed.
        DropCaches(files, devices);
        const double ddCpu0 = CpuSeconds(RUSAGE_CHILDREN);
        refs.push_back(bench::Seconds([&] {
            ok = RunCommand("dd if=" + Quote(partition) + " of=" + Quote(partition) + " bs=1M count=" +
                            std::to_string(usedMiB) + " seek=" + std::to_string((kContainerBytes >> 20) / 2) +
                            " conv=notrunc,fsync status=none") == 0;
        }));
        refCpus.push_back(CpuSeconds(RUSAGE_CHILDREN) - ddCpu0);
        std::fprintf(stderr,
                     "bench_driver: round %d converted in %.2f s (CPU %.2f s), dd %.2f s (CPU %.2f s), ratio %.2f, load "
                     "%.1f;",
                     round, t, cpu, refs.back(), refCpus.back(), refs.back() / t, bench::Load());
        for (const auto& p : details.back().phases)
            std::fprintf(stderr, " %s %.2f s (CPU %.2f s);", p.name, p.seconds, p.cpu);
        std::fprintf(stderr, "\n");
        // Every round's disk and cache counts, not only the median round's:
        // rounds that differ in their write counts show why.
        for (std::string l : details.back().shown) {
            if (l.find("operations") == std::string::npos) continue;
            while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
            std::fprintf(stderr, "bench_driver: round %d: %s\n", round, l.c_str());
        }
    }
    ::umount2(mountPoint.c_str(), MNT_DETACH);
    if (!partition.empty()) RunCommand("losetup -d " + Quote(partition));
    platform::paths::SetRoot("");
    if (!ok) {
        std::fprintf(stderr, "bench_driver: the loop-device scene could not be built or copied\n");
        return 1;
    }
    if (walls.empty()) {
        std::fprintf(stderr, "bench_driver: no round was run (BC_BENCH_DRIVER_ROUNDS)\n");
        return 1;
    }
    std::printf("Conversion driver on loop devices (%s): a %llu MiB container, %d files of 4-8 MiB and %d of %llu "
                "bytes (%llu MiB); caches dropped before each run\n",
                directLoop ? "direct I/O" : "buffered", static_cast<unsigned long long>(kContainerBytes >> 20),
                kLargeFiles, kSmallFiles, static_cast<unsigned long long>(kSmallBytes),
                static_cast<unsigned long long>(used >> 20));
    // The round whose ratio to its dd run is the median (of an even count,
    // the middle one less good for us).
    std::vector<size_t> order(walls.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return refs[a] / walls[a] > refs[b] / walls[b]; });
    const size_t median = order[order.size() / 2];
    const RoundDetails& mid = details[median];
    std::printf("  median round %zu: partition: read %.0f MB, written %.0f MB; backstore: read %.0f MB, written %.0f "
                "MB\n",
                median, mid.partIo.read / 1e6, mid.partIo.written / 1e6, mid.tmpIo.read / 1e6,
                mid.tmpIo.written / 1e6);
    std::printf("  phases:");
    for (const auto& p : mid.phases) std::printf(" %s %.2f s (CPU %.2f s);", p.name, p.seconds, p.cpu);
    std::printf("\n");
    for (std::string l : mid.shown) {
        while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
        std::printf("  %s\n", l.c_str());
    }
    std::printf("  rounds:");
    for (size_t i = 0; i < walls.size(); ++i)
        std::printf(" %.2f s (CPU %.2f s, dd %.2f s, CPU %.2f s);", walls[i], cpus[i], refs[i], refCpus[i]);
    // Each phase's CPU seconds, the median over the rounds: steadier than wall
    // time on a shared disk.
    std::printf("\n  medians of the rounds: %.2f s, CPU %.2f s, dd %.2f s, dd CPU %.2f s; the median round: %.2f s "
                "against dd %.2f s\n  median CPU by phase:",
                Median(walls), Median(cpus), Median(refs), Median(refCpus), walls[median], refs[median]);
    for (const auto& p : details[0].phases) {
        std::vector<double> v;
        for (const RoundDetails& d : details)
            for (const auto& q : d.phases)
                if (q.name == p.name) v.push_back(q.cpu);
        std::printf(" %s %.2f s;", p.name, Median(v));
    }
    std::printf("\n");
    bench::RowTimes("convert (helper driver, 4 GiB, 1 GiB used)", walls[median], refs[median], "dd read+write",
                    1 / 1.3);
    return 0;
}
