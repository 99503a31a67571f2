// NTFS folder pass: an mkntfs volume of BENCH_NTFS_FOLDERS_MB (1024) MiB
// holding BENCH_NTFS_FOLDERS_FILES (200,000) files in directories of
// BENCH_NTFS_FOLDERS_PER_DIR (100), written through an ntfs-3g mount, is
// checked without fix; the time from the start of the folder pass to the
// start of the next phase (every index checked against the records it
// names, link counts, lost files, missing data) is set against `fls -r`,
// which walks the same directory tree, on the same image in the same run.
#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include "../fslib/tests/ntfs_check_run.h"
#include "bench_ntfs_image.h"
#include "core/memmgr.h"
#include "core/strings.h"
#include "fslib/maintenance.h"
#include "fslib/ntfscheck.h"

namespace {

using namespace VORN;
using testsupport::Quote;
using testsupport::RunCommand;
using Clock = std::chrono::steady_clock;

// Takes the time of the folder pass from the progress totals the checker
// sets at the start of each phase.
class PhaseClock final : public api::IMessage {
public:
    double folders = -1;
    uint32_t Begin(const char*, ...) override { return 0; }
    uint32_t End() override { return 0; }
    uint32_t SetTotal(uint32_t, const uint64_t* t, const char* fmt, ...) override {
        const auto now = Clock::now();
        if (m_inFolders) {
            folders = std::chrono::duration<double>(now - m_start).count();
            m_inFolders = false;
        }
        if (fmt && std::strncmp(fmt, "Verifying %u folders", 20) == 0) {
            m_inFolders = true;
            m_start = now;
        }
        m_total = t ? *t : 0;
        return 0;
    }
    uint64_t GetTotal() override { return m_total; }
    void SetPos(const uint64_t* p) override { m_pos = *p; }
    uint64_t GetPos() override { return m_pos; }
    void AddPos(const uint64_t* a) override { m_pos += *a; }
    uint32_t GetPercent() override { return m_total ? static_cast<uint32_t>(m_pos * 100 / m_total) : 0; }
    uint32_t Reserved8() override { return 0; }
    uint32_t Print(uint32_t, const char*, ...) override { return 0; }
    uint32_t Ask(uint32_t, const char*, ...) override { return 0; }
    uint32_t Reserved11() override { return 0; }
    bool IsBreak(uint8_t) override { return false; }
    void Release() override {}

private:
    bool m_inFolders = false;
    Clock::time_point m_start;
    uint64_t m_total = 0, m_pos = 0;
};

// Seconds of the folder pass of a check-only run; negative when the run
// failed, wrote, or found the volume damaged.
double FolderPass(const std::string& image) {
    ntfstest::ImageDevice dev(image);
    dev.readOnly = true;
    core::TMemMgr mm{nullptr, 0};
    core::StringManager sm{&mm, nullptr};
    ntfstest::FixedTime time;
    PhaseClock sink;
    FsCheckOptions options{};
    auto* checker = CFileSystem::New<CCheckNtfs>(&mm, &sm, &time, nullptr);
    if (!checker) return -1;
    const api::status_t st = checker->CheckFs(&sink, &dev, &options);
    const uint32_t state = checker->GetResult().status;
    checker->Destroy();
    const bool clean = state == FS_CHECK_CLEAN || state == FS_CHECK_JOURNAL_PENDING;
    return st == api::OK && clean && dev.writes.empty() ? sink.folders : -1;
}

} // namespace

int main() {
    if (!bench::HaveNtfsTools("bench_ntfs_folders", "fls")) return 0;
    testsupport::TempDir dir;
    const uint64_t files = bench::EnvCount("BENCH_NTFS_FOLDERS_FILES", 200000),
                   perDir = bench::EnvCount("BENCH_NTFS_FOLDERS_PER_DIR", 100),
                   megabytes = bench::EnvCount("BENCH_NTFS_FOLDERS_MB", 1024);
    const std::string image = dir / "folders.img", mnt = dir / "mnt";
    const uint64_t made = bench::MakeNtfsTreeImage("bench_ntfs_folders", image, mnt, files, megabytes, perDir);
    if (!made) return 1;
    const std::string reference = "fls -r " + Quote(image) + " >/dev/null";
    double ours = 1e30, ref = 1e30;
    for (int i = 0; i < 3; ++i) {
        const double t = FolderPass(image);
        if (!bench::Check("bench_ntfs_folders", t >= 0, "check")) return 1;
        ours = std::min(ours, t);
        int theirs = 0;
        ref = std::min(ref, bench::Seconds([&] { theirs = RunCommand(reference); }));
        if (!bench::Check("bench_ntfs_folders", theirs == 0, "fls -r")) return 1;
    }
    bench::Row("NTFS folder pass", bench::Figure(double(made) / ours, "entries/s", 0),
               bench::Figure(double(made) / ref, "entries/s", 0) + " fls -r", ref / ours);
    return 0;
}
