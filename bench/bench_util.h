// Shared pieces of the benchmark programs: test data and paired timing.
#pragma once
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace bench {

using Bytes = std::vector<uint8_t>;

// A page-aligned I/O buffer, as dd's and qemu-img's are: the kernel copies
// into or out of a buffer 16 bytes off a page (where a plain large
// allocation lands) several times slower, which would measure the buffer.
class PageBuffer {
public:
    explicit PageBuffer(size_t n)
        : m_p(static_cast<uint8_t*>(std::aligned_alloc(4096, (n + 4095) & ~size_t(4095)))), m_n(m_p ? n : 0) {}
    ~PageBuffer() { std::free(m_p); }
    PageBuffer(const PageBuffer&) = delete;
    PageBuffer& operator=(const PageBuffer&) = delete;
    uint8_t* data() { return m_p; }
    const uint8_t* data() const { return m_p; }
    size_t size() const { return m_n; }
    uint8_t& operator[](size_t i) { return m_p[i]; }

private:
    uint8_t* m_p;
    size_t m_n;
};

// File-like data: words, numbers, short noise and runs.
inline Bytes FileLike(size_t n) {
    std::mt19937 rng(12345);
    static const char* words[] = {"volume ", "cluster ", "extent ", "record\n", "inode ", "0x1F2E ", "the "};
    Bytes b;
    b.reserve(n + 512);
    while (b.size() < n) {
        const uint32_t k = rng() % 12;
        if (k == 0) {
            b.insert(b.end(), 4 + rng() % 200, uint8_t(rng()));
        } else if (k == 1) {
            for (int i = 0; i < 8; ++i) b.push_back(uint8_t(rng()));
        } else {
            const char* w = words[rng() % 7];
            b.insert(b.end(), w, w + std::strlen(w));
        }
    }
    b.resize(n);
    return b;
}

// Best of several runs of each, taken in turns so that both see the same
// machine state; in seconds.
struct Pair {
    double ours, ref;
};
// Wall time of one run of fn.
inline double Seconds(const std::function<void()>& fn) {
    const auto t0 = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

inline Pair Time2(const std::function<void()>& ours, const std::function<void()>& ref, int reps = 7) {
    Pair best{1e30, 1e30};
    auto once = [](const std::function<void()>& fn) { return Seconds(fn); };
    for (int i = 0; i < reps; ++i) {
        best.ours = std::min(best.ours, once(ours));
        best.ref = std::min(best.ref, once(ref));
    }
    return best;
}

// The machine's load over the last minute (/proc/loadavg), -1 when unknown.
inline double Load() {
    std::ifstream in("/proc/loadavg");
    double load = -1;
    in >> load;
    return load;
}

// One line of the summary table `make bench` prints at its end: our figure
// and the reference's as shown (with their units), the ratio with "higher is
// better" meaning (reference time / our time), and the least ratio that
// meets the target. Printed here, and appended to the file named by
// BC_BENCH_TABLE with the machine's load.
inline void Row(const std::string& name, const std::string& ours, const std::string& ref, double ratio,
                double target = 1.0) {
    const double load = Load();
    std::printf("%-36s ours %-18s reference %-26s ratio %.2f (target %.2f)%s  load %.1f\n", name.c_str(), ours.c_str(),
                ref.c_str(), ratio, target, ratio < target ? "  BELOW TARGET" : "", load);
    if (const char* table = std::getenv("BC_BENCH_TABLE")) {
        std::ofstream out(table, std::ios::app);
        const char* program = std::getenv("BC_BENCH_PROGRAM");
        out << (program ? program : "") << '\t' << name << '\t' << ours << '\t' << ref << '\t' << ratio << '\t'
            << target << '\t' << load << '\n';
    }
}

// A row whose reference could not be measured here (a tool missing): the
// table marks it.
inline void NoReference(const std::string& name, const std::string& ours, const std::string& why) {
    std::printf("%-36s ours %-18s no reference: %s\n", name.c_str(), ours.c_str(), why.c_str());
    if (const char* table = std::getenv("BC_BENCH_TABLE")) {
        std::ofstream out(table, std::ios::app);
        const char* program = std::getenv("BC_BENCH_PROGRAM");
        out << (program ? program : "") << '\t' << name << '\t' << ours << '\t' << "none: " << why << '\t' << -1
            << '\t' << 1 << '\t' << Load() << '\n';
    }
}

// A figure with its unit, e.g. Figure(412.3, "MB/s") gives "412.3 MB/s".
inline std::string Figure(double value, const char* unit, int decimals = 1) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f %s", decimals, value, unit);
    return text;
}

// Two wall times of the same work: the row shows seconds, the ratio is
// reference / ours.
inline void RowTimes(const std::string& name, double ours, double ref, const std::string& refName,
                     double target = 1.0) {
    Row(name, Figure(ours, "s", 3), Figure(ref, "s", 3) + " " + refName, ref / ours, target);
}

// Two rates of the same work (bytes / seconds): shown in MB/s.
inline void RowRate(const std::string& name, double bytes, Pair t, const std::string& refName, double target = 1.0) {
    Row(name, Figure(bytes / t.ours / 1e6, "MB/s"), Figure(bytes / t.ref / 1e6, "MB/s") + " " + refName,
        t.ref / t.ours, target);
}

// One row: throughput of both and the ratio ours / reference.
inline void Report(const char* name, size_t bytes, Pair t) { RowRate(name, double(bytes), t, ""); }

inline bool Check(const char* program, bool ok, const char* what) {
    if (!ok) std::fprintf(stderr, "%s: %s failed\n", program, what);
    return ok;
}

// A count from the environment variable, else fallback.
inline uint64_t EnvCount(const char* name, uint64_t fallback) {
    const char* v = std::getenv(name);
    return v && std::atoll(v) > 0 ? uint64_t(std::atoll(v)) : fallback;
}

// Megabytes from the environment variable, else fallback; in bytes.
inline uint64_t EnvMiB(const char* name, uint64_t fallback) {
    const char* v = std::getenv(name);
    return (v && std::atoll(v) > 0 ? uint64_t(std::atoll(v)) : fallback) << 20;
}

} // namespace bench
