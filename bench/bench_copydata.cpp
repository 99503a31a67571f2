// The data copy of a conversion: an APFS volume of large files re-created on
// a fresh HFS+ volume, then UFileTree::CopyData timed with and without the
// writer thread, against a plain sequential copy of the same number of
// bytes between the same two image files (8 MiB reads and writes; both
// through the page cache, as the test device does not flush), timed in the
// same run. Two ratios: reference time / our time.
//
// The copy is timed on a second pass over the same list with the same tree,
// whose buffers are then in place: the first call also pays for touching its
// fresh buffers (2 x 16 MiB with the writer, about 8192 page faults), a fixed
// cost per call that the reference, whose buffer exists before its timer
// starts, does not pay. The first call's time is printed beside it. Both
// sides copy between files in the page cache, so the copy is bound by memory
// bandwidth and the writer thread has no device latency to hide.
#include <fcntl.h>
#include <unistd.h>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>
#include "apfswriter/description.h"
#include "apfswriter/writer.h"
#include "bench_files.h"
#include "bench_util.h"
#include "core/memmgr.h"
#include "core/strings.h"
#include "core/thread.h"
#include "core/timemgr.h"
#include "fslib/emptymessage.h"
#include "fslib/mkhfs.h"
#include "ite/copylist.h"
#include "ite/filetree.h"
#include "../testsupport/rawdisk.h"
#include "../testsupport/slice_device.h"

namespace {

constexpr int kFiles = 12;
constexpr uint64_t kFileBytes = 24ull << 20;

std::string Description() {
    std::string json = R"({"size": "1G", "volumes": [{"name": "Copy", "entries": [)";
    for (int i = 0; i < kFiles; ++i)
        json += R"({"path": "f)" + std::to_string(i) + R"(", "data": {"size": )" + std::to_string(kFileBytes) +
                R"(, "seed": )" + std::to_string(i + 1) + R"(}, "fragments": 4},)";
    json += R"({"path": "last", "data": "end"}]}]})";
    return json;
}

double Seconds(const std::function<void()>& fn) {
    const auto t0 = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// One conversion into a fresh target; the seconds of CopyData alone, first
// call and second pass.
double Convert(const std::string& source, uint64_t offset, const std::string& target, bool writer, uint64_t* bytes,
               api::status_t* status, double* first) {
    core::TMemMgr mm{nullptr, 0};
    core::StringManager sm{&mm, nullptr};
    core::TimeManager clock;
    core::SysThread threads{&mm, nullptr};
    VORN::CEmptyMessage sink;
    api::UInterface* reg = api::CreateUInterface(&mm);
    (void)reg->SetInterface(api::IID_MEMORY_MANAGER, static_cast<api::IMemoryManager*>(&mm));
    (void)reg->SetInterface(api::IID_STRING_MANAGER, static_cast<api::IStringManager*>(&sm));
    (void)reg->SetInterface(api::IID_TIME, static_cast<api::ITime*>(&clock));
    (void)reg->SetInterface(api::IID_MESSAGE, static_cast<api::IMessage*>(&sink));
    if (writer) (void)reg->SetInterface(api::IID_THREAD_FACTORY, static_cast<api::IThreadFactory*>(&threads));
    double seconds = 0;
    {
        testsupport::FileDisk dev(target, 512, true);
        const char label[] = "Bench";
        *status = VORN::FormatHfs(&mm, &dev, &sm, &clock, nullptr, nullptr, 0, 4096, api::ENC_UTF8, label,
                                  sizeof label - 1, nullptr, nullptr);
    }
    testsupport::SliceDevice src(source, offset);
    testsupport::FileDisk dest(target, 512, true);
    ite::UFileTree* t = ite::CreateUFileTree(&mm, reg);
    if (*status == api::OK) *status = t->Init(&src, nullptr, false);
    if (*status == api::OK) *status = t->ScanFS(ite::SCAN_CONVERSION, api::ENC_UTF8, nullptr, nullptr);
    if (*status == api::OK) *status = t->BuildTargetTree(&dest, 0, api::ENC_UTF8, nullptr, nullptr, nullptr);
    if (*status == api::OK) {
        *bytes = t->GetCopyList() ? t->GetCopyList()->totalBytes : 0;
        *first = Seconds([&] { *status = t->CopyData(&dest, true); });
        if (*status == api::OK) seconds = Seconds([&] { *status = t->CopyData(&dest, false); });
    }
    t->Release();
    reg->Destroy();
    return seconds;
}

// The same bytes read and written in order between the same two files.
double Sequential(const std::string& source, const std::string& target, uint64_t bytes) {
    const int in = ::open(source.c_str(), O_RDONLY), out = ::open(target.c_str(), O_RDWR);
    std::vector<char> buffer(8 << 20);
    const double s = Seconds([&] {
        for (uint64_t at = 0; at < bytes;) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(buffer.size(), bytes - at));
            if (::pread(in, buffer.data(), n, off_t(at + (64 << 20))) != ssize_t(n)) break;
            if (::pwrite(out, buffer.data(), n, off_t(at + (64 << 20))) != ssize_t(n)) break;
            at += n;
        }
    });
    ::close(in);
    ::close(out);
    return s;
}

} // namespace

int main() {
    bench::ScratchDir dir("bench_copydata");
    const std::string image = dir / "src.img", target = dir / "dst.img";
    apfswriter::Description desc;
    apfswriter::Layout layout;
    std::string error;
    if (!apfswriter::ParseDescription(Description(), "", &desc, &error) ||
        !apfswriter::WriteImage(desc, image, &layout, &error) || !testsupport::MakeImage(target, 512ull << 20)) {
        std::fprintf(stderr, "bench_copydata: %s\n", error.c_str());
        return 1;
    }
    double best[2] = {1e30, 1e30}, bestFirst[2] = {1e30, 1e30}, bestRef = 1e30;
    uint64_t bytes = 0;
    for (int round = 0; round < 3; ++round) {
        for (int writer = 0; writer < 2; ++writer) {
            api::status_t status = api::OK;
            double first = 0;
            const double s = Convert(image, layout.containerOffset, target, writer != 0, &bytes, &status, &first);
            if (status != api::OK) {
                std::fprintf(stderr, "bench_copydata: the conversion failed with 0x%X\n", unsigned(status));
                return 1;
            }
            best[writer] = std::min(best[writer], s);
            bestFirst[writer] = std::min(bestFirst[writer], first);
        }
        bestRef = std::min(bestRef, Sequential(image, target, bytes));
    }
    const double mib = double(bytes) / (1 << 20);
    std::printf("CopyData of %.0f MiB from APFS to HFS+ against a sequential copy of as many bytes\n", mib);
    bench::Row("CopyData, one 8 MiB buffer", bench::Figure(mib / best[0], "MiB/s"),
               bench::Figure(mib / bestRef, "MiB/s") + " sequential copy", bestRef / best[0]);
    bench::Row("CopyData, writer and 2x16 MiB", bench::Figure(mib / best[1], "MiB/s"),
               bench::Figure(mib / bestRef, "MiB/s") + " sequential copy", bestRef / best[1]);
    std::printf("first call with fresh buffers: one buffer %.3f s, writer %.3f s; buffers in place: %.3f s, %.3f s\n",
                bestFirst[0], bestFirst[1], best[0], best[1]);
    return 0;
}
