// The conversion's volume scan (flags 0x403F: names through the flat scan,
// every object collected, small-file bytes kept) of an APFS volume of
// 100,000 files, against sleuthkit listing the same volume recursively
// (fls -r), timed in the same run. Both must name every file.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include "apfswriter/description.h"
#include "apfswriter/writer.h"
#include "bench_engine.h"
#include "bench_files.h"
#include "core/memmgr.h"
#include "core/strings.h"
#include "core/timemgr.h"
#include "fslib/emptymessage.h"
#include "ite/filetree.h"
#include "../testsupport/slice_device.h"

namespace {

constexpr int kDirs = 20, kPerDir = 5000;

std::string Description() {
    std::string json = R"({"size": "2G", "volumes": [{"name": "Scan", "entries": [)";
    for (int d = 0; d < kDirs; ++d)
        json += R"({"path": "d)" + std::to_string(d) + R"(", "type": "dir", "generate": {"count": )" +
                std::to_string(kPerDir) + R"(, "prefix": "f", "size": )" + std::to_string(64 + d * 20) + "}},";
    json += R"({"path": "last", "data": "end"}]}]})";
    return json;
}

// The names of our tree: the scan's own statistics.
uint64_t ScanNames(api::IDeviceRWBlock* device, api::status_t* status) {
    bench::EngineJob job;
    ite::UFileTree* t = ite::CreateUFileTree(&job.mm, job.reg);
    uint64_t stat[12] = {};
    *status = t->Init(device, nullptr, false);
    if (*status == api::OK) *status = t->ScanFS(ite::SCAN_CONVERSION, api::ENC_UTF8, nullptr, nullptr);
    if (*status == api::OK) (void)t->GetStat(stat);
    t->Release();
    return stat[5] & 0xFFFFFFFF;
}

uint64_t Fls(const std::string& image, uint64_t block) {
    const std::string cmd = "fls -r -p -P apfs -B " + std::to_string(block) + " '" + image + "' | wc -l";
    FILE* p = ::popen(cmd.c_str(), "r");
    unsigned long long n = 0;
    if (p) {
        if (std::fscanf(p, "%llu", &n) != 1) n = 0;
        ::pclose(p);
    }
    return n;
}

} // namespace

int main() {
    if (std::system("command -v fls >/dev/null 2>&1") != 0) {
        std::printf("bench_scan: fls (sleuthkit) missing, skipped\n");
        return 0;
    }
    bench::ScratchDir dir("bench_scan");
    const std::string image = dir / "scan.img";
    apfswriter::Description desc;
    apfswriter::Layout layout;
    std::string error;
    if (!apfswriter::ParseDescription(Description(), "", &desc, &error) ||
        !apfswriter::WriteImage(desc, image, &layout, &error)) {
        std::fprintf(stderr, "bench_scan: %s\n", error.c_str());
        return 1;
    }
    testsupport::SliceDevice device(image, layout.containerOffset);
    uint64_t ours = 0, theirs = 0;
    api::status_t status = api::OK;
    double best = 1e30, bestRef = 1e30;
    for (int round = 0; round < 3; ++round) {
        best = std::min(best, bench::Seconds([&] { ours = ScanNames(&device, &status); }));
        bestRef = std::min(bestRef, bench::Seconds([&] { theirs = Fls(image, layout.volumes.at(0).superblockBlock); }));
    }
    if (status != api::OK) {
        std::fprintf(stderr, "bench_scan: the scan failed with 0x%X\n", unsigned(status));
        return 1;
    }
    // Our names include the root (a one-volume container has no volumes
    // folder); fls lists every name below the volume's root.
    if (ours != theirs + 1) {
        std::fprintf(stderr, "bench_scan: %llu names of ours, %llu of fls\n", static_cast<unsigned long long>(ours),
                     static_cast<unsigned long long>(theirs));
        return 1;
    }
    std::printf("APFS volume scan of %llu names (flags 0x403F: flat scan, every object collected)\n",
                static_cast<unsigned long long>(theirs));
    bench::Row("APFS volume scan", bench::Figure(theirs / best, "names/s", 0),
               bench::Figure(theirs / bestRef, "names/s", 0) + " fls -r", bestRef / best);
    return 0;
}
