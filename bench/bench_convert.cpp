// The in-place conversion of an APFS volume to HFS+ (ITE_ConvertFs with a
// backstore file) against a raw copy of the volume's file bytes inside the
// same image, timed in the same run. Each round converts a fresh copy of
// the source image; making the copy is not timed.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>
#include "apfswriter/description.h"
#include "apfswriter/writer.h"
#include "bench_engine.h"
#include "bench_files.h"
#include "core/memmgr.h"
#include "core/strings.h"
#include "core/timemgr.h"
#include "fslib/emptymessage.h"
#include "ite/commands.h"
#include "../testsupport/rawdisk.h"

namespace {

constexpr int kFiles = 200;
constexpr uint64_t kFileBytes = 1 << 20;

std::string Description() {
    std::string json = R"({"size": "512M", "volumes": [{"name": "Bench", "entries": [)";
    for (int i = 0; i < kFiles; ++i)
        json += R"({"path": "d/f)" + std::to_string(i) + R"(", "data": {"size": )" + std::to_string(kFileBytes) +
                R"(, "seed": )" + std::to_string(i + 1) + "}},";
    json += R"({"path": "last", "data": "end"}]}]})";
    return json;
}

api::status_t Convert(const std::string& image, const std::string& backstore) {
    bench::EngineJob job;
    api::status_t st;
    {
        testsupport::FileDisk dev(image, 512, true);
        testsupport::FileDisk tmp(backstore, 512, true);
        st = ITE_ConvertFs(job.reg, &dev, 32, 0, 1, nullptr, nullptr, 0, &tmp, 0, nullptr);
        (void)dev.Flush();
    }
    return st;
}

// Copies bytes from the image's first half to its second, 1 MiB at a time.
void RawCopy(const std::string& image, uint64_t bytes) {
    testsupport::FileDisk dev(image, 512, true);
    std::vector<uint8_t> buffer(1 << 20);
    const uint64_t half = dev.GetSize() / 2;
    for (uint64_t at = 0; at < bytes; at += buffer.size()) {
        const uint64_t to = half + at;
        if (dev.ReadBytes(&at, buffer.data(), buffer.size(), 0) != api::OK ||
            dev.WriteBytes(&to, buffer.data(), buffer.size(), 0) != api::OK)
            return;
    }
    (void)dev.Flush();
}

} // namespace

int main() {
    bench::ScratchDir dir("bench_convert");
    const std::string pristine = dir / "pristine.img", image = dir / "work.img", backstore = dir / "backstore.tmp";
    apfswriter::Description desc;
    apfswriter::Layout layout;
    std::string error;
    if (!apfswriter::ParseDescription(Description(), "", &desc, &error) ||
        !apfswriter::WriteImage(desc, pristine, &layout, &error) || layout.containerOffset) {
        std::fprintf(stderr, "bench_convert: %s\n", error.empty() ? "unexpected layout" : error.c_str());
        return 1;
    }
    const uint64_t bytes = uint64_t(kFiles) * kFileBytes;
    double best = 1e30, bestRef = 1e30;
    for (int round = 0; round < 3; ++round) {
        if (testsupport::RunCommand("cp --sparse=always '" + pristine + "' '" + image + "'") != 0 ||
            !testsupport::MakeImage(backstore, 256ull << 20)) {
            std::fprintf(stderr, "bench_convert: cannot copy the image\n");
            return 1;
        }
        api::status_t st = api::OK;
        best = std::min(best, bench::Seconds([&] { st = Convert(image, backstore); }));
        if (st != api::OK) {
            std::fprintf(stderr, "bench_convert: the conversion failed with 0x%X\n", unsigned(st));
            return 1;
        }
        bestRef = std::min(bestRef, bench::Seconds([&] { RawCopy(image, bytes); }));
    }
    std::printf("In-place APFS to HFS+ conversion of %d files, %llu MiB\n", kFiles,
                static_cast<unsigned long long>(bytes >> 20));
    bench::Row("ITE_ConvertFs on an image file", bench::Figure(bytes / best / 1e6, "MB/s"),
               bench::Figure(bytes / bestRef / 1e6, "MB/s") + " raw copy", bestRef / best);
    return 0;
}
