// The HFS+ checker on a volume of about 1M catalog records (500 folders of
// 1000 empty files: a file record and a thread each), formatted and filled
// by our own volume code in a sparse image. Reports the time of each phase
// (from the checker's progress texts) and the ratio of the whole check to
// sleuthkit's fls -r over the same image, which walks every catalog record
// into the whole tree as the check does (its peer; the target is 1.0). A
// plain scan of the catalog file (its blocks read in order and every leaf
// record visited, nothing checked) is shown for scale only: it is the least
// any check reads, not a peer, so it has no target.
#include <fcntl.h>
#include <unistd.h>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include "bench_util.h"
#include "bench_files.h"
#include "core/memmgr.h"
#include "core/strings.h"
#include "core/timemgr.h"
#include "fslib/chkhfs.h"
#include "fslib/emptymessage.h"
#include "fslib/hfs.h"
#include "fslib/mkhfs.h"
#include "../testsupport/rawdisk.h"

namespace {

using Clock = std::chrono::steady_clock;

double Since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Notes when each phase text arrives; everything else is ignored.
class PhaseSink final : public VORN::CEmptyMessage {
public:
    struct Phase {
        std::string text;
        double at;
    };
    std::vector<Phase> phases;
    Clock::time_point start = Clock::now();

    uint32_t SetTotal(uint32_t, const uint64_t*, const char* fmt, ...) override {
        va_list ap;
        va_start(ap, fmt);
        Note(fmt, ap);
        va_end(ap);
        return 0;
    }
    uint32_t Print(uint32_t, const char* fmt, ...) override {
        if (std::strncmp(fmt, "Checking", 8) != 0) return 0;
        va_list ap;
        va_start(ap, fmt);
        Note(fmt, ap);
        va_end(ap);
        return 0;
    }

private:
    void Note(const char* fmt, va_list ap) {
        char text[160];
        std::vsnprintf(text, sizeof text, fmt, ap);
        phases.push_back({text, Since(start)});
    }
};

bool Fill(const std::string& image, uint32_t folders, uint32_t files) {
    core::TMemMgr mm{nullptr, 0};
    core::StringManager sm{&mm, nullptr};
    core::TimeManager clock;
    {
        testsupport::FileDisk dev(image, 512, true);
        if (VORN::FormatHfs(&mm, &dev, &sm, &clock, nullptr, nullptr, 0, 4096, api::ENC_UTF8, "Bench", 5, nullptr,
                            nullptr) != api::OK)
            return false;
    }
    testsupport::FileDisk dev(image, 512, true);
    VORN::CFileSystem* fs = VORN::CreateHfsFileSystem(&mm, &sm, &clock, nullptr);
    api::IDeviceRWBlock* devs[1] = {&dev};
    bool ok = fs->Init(devs, 1, 0, nullptr) == api::OK;
    for (uint32_t d = 0; d < folders && ok; d++) {
        char name[32];
        std::snprintf(name, sizeof name, "folder%04u", d);
        VORN::CDir* dir = nullptr;
        ok = fs->GetRoot()->CreateDir(api::ENC_UTF8, name, std::strlen(name), &dir) == api::OK;
        for (uint32_t f = 0; f < files && ok; f++) {
            std::snprintf(name, sizeof name, "IMG_%06u.JPG", f * 7919 % files);
            VORN::CFile* file = nullptr;
            ok = dir->CreateFile(api::ENC_UTF8, name, std::strlen(name), &file) == api::OK && file->Flush(1) == api::OK;
        }
        if (dir) ok = dir->Flush(1) == api::OK && ok;
    }
    ok = fs->Flush(0) == api::OK && ok;
    fs->Destroy();
    return ok;
}

// The catalog file read in 8 MiB pieces, every leaf node's records visited.
uint64_t ScanCatalog(const std::string& image) {
    const int fd = ::open(image.c_str(), O_RDONLY);
    uint8_t header[512];
    if (fd < 0 || ::pread(fd, header, sizeof header, 1024) != ssize_t(sizeof header)) return 0;
    VORN::HfsVolumeHeader vh{};
    VORN::SwapVolumeHeader(&vh, header);
    std::vector<uint8_t> buffer(8 << 20);
    uint32_t nodeSize = 0;
    uint64_t records = 0, carry = 0;
    std::vector<uint8_t> node;
    for (const auto& x : vh.catalogFile.extents) {
        uint64_t at = uint64_t(x.startBlock) * vh.blockSize, left = uint64_t(x.blockCount) * vh.blockSize;
        while (left) {
            const size_t n = size_t(std::min<uint64_t>(left, buffer.size()));
            if (::pread(fd, buffer.data(), n, off_t(at)) != ssize_t(n)) break;
            size_t pos = 0;
            if (!nodeSize) nodeSize = uint32_t(buffer[14 + 18]) << 8 | buffer[14 + 19];
            if (!nodeSize) break;
            for (; pos + nodeSize <= n; pos += nodeSize) {
                const uint8_t* p = buffer.data() + pos;
                if (int8_t(p[8]) != -1) continue; // leaves only
                const uint32_t count = uint32_t(p[10]) << 8 | p[11];
                for (uint32_t i = 0; i < count; i++) {
                    const uint8_t* o = p + nodeSize - 2 * (i + 1);
                    const uint32_t off = uint32_t(o[0]) << 8 | o[1];
                    if (off + 2 <= nodeSize) carry += p[off + 2]; // touch the key
                    records++;
                }
            }
            at += n;
            left -= n;
        }
    }
    ::close(fd);
    return records + (carry & 0); // carry keeps the key reads alive
}

} // namespace

int main(int argc, char** argv) {
    const uint32_t folders = argc > 1 ? uint32_t(std::atoi(argv[1])) : 500, files = 1000;
    bench::ScratchDir dir("bench_hfscheck");
    const std::string image = dir / "check.img";
    if (!testsupport::MakeImage(image, 2ull << 30)) return 1;
    const auto t0 = Clock::now();
    if (!Fill(image, folders, files)) {
        std::fprintf(stderr, "bench_hfscheck: filling the volume failed\n");
        return 1;
    }
    std::printf("volume of %u folders x %u files written in %.1f s\n", folders, files, Since(t0));

    double best = 1e30, bestScan = 1e30;
    uint64_t records = 0;
    PhaseSink bestPhases;
    for (int round = 0; round < 3; round++) {
        PhaseSink sink;
        core::TMemMgr mm{nullptr, 0};
        testsupport::FileDisk dev(image, 512, false);
        VORN::FsCheckResult result{};
        sink.start = Clock::now();
        const api::status_t st = VORN::CheckHfs(&mm, &dev, nullptr, nullptr, &sink, nullptr, nullptr, &result);
        const double s = Since(sink.start);
        if (st != api::OK || result.status != VORN::FS_CHECK_CLEAN) {
            std::fprintf(stderr, "bench_hfscheck: check failed (%x, state %u)\n", unsigned(st), result.status);
            return 1;
        }
        if (s < best) {
            best = s;
            bestPhases = sink;
        }
        const auto t1 = Clock::now();
        records = ScanCatalog(image);
        bestScan = std::min(bestScan, Since(t1));
    }
    std::printf("catalog leaf records: %llu\n", static_cast<unsigned long long>(records));
    for (size_t i = 0; i < bestPhases.phases.size(); i++) {
        const double end = i + 1 < bestPhases.phases.size() ? bestPhases.phases[i + 1].at : best;
        std::printf("  %-60s %8.3f s\n", bestPhases.phases[i].text.c_str(), end - bestPhases.phases[i].at);
    }
    bench::RowTimes("HFS+ check, 1M records", best, bestScan, "catalog scan, for scale", 0);
    std::string fls = "fls -r -f hfs " + image + " > /dev/null 2>&1";
    bool peer = false;
    if (std::system("command -v fls > /dev/null 2>&1") == 0) {
        const auto t2 = Clock::now();
        peer = std::system(fls.c_str()) == 0;
        if (peer) bench::RowTimes("HFS+ check, 1M records", best, Since(t2), "fls -r");
    }
    if (!peer)
        bench::NoReference("HFS+ check, 1M records", bench::Figure(best, "s", 3),
                           "fls -r (sleuthkit) failed or missing");
    return 0;
}
