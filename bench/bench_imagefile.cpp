// Split image files: sequential 1 MiB writes and reads through the split file
// (256 MiB parts) against dd over a plain file of the same size, in the same
// run; and Crc32Compute against zlib's crc32 on one buffer.
// BC_BENCH_IMAGEFILE_BYTES sets the file size (default 2 GiB); BC_BENCH_DIR
// the folder (default the temporary folder).
#include <zlib.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>
#include "bench_files.h"
#include "bench_util.h"
#include "diraduru/imcrc.h"
#include "diraduru/imfile.h"

namespace {

constexpr uint64_t kMiB = 1ull << 20;

uint32_t PartName(const char* first, uint32_t index, char* out) {
    char suffix[16];
    std::snprintf(suffix, sizeof(suffix), ".%03u", index);
    const std::string name = std::string(first) + suffix;
    if (out) std::memcpy(out, name.c_str(), name.size() + 1);
    return static_cast<uint32_t>(name.size());
}

double Seconds(const std::chrono::steady_clock::time_point& t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double Shell(const std::string& cmd) {
    const auto t0 = std::chrono::steady_clock::now();
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "failed: %s\n", cmd.c_str());
    return Seconds(t0);
}

void Line(const char* what, const char* reference, uint64_t bytes, double ours, double ref, double target = 1.0) {
    bench::Row(what, bench::Figure(bytes / ours / 1e6, "MB/s"), bench::Figure(bytes / ref / 1e6, "MB/s") + " " + reference,
               ref / ours, target);
}

} // namespace

int main() {
    uint64_t size = 2048 * kMiB;
    if (const char* v = std::getenv("BC_BENCH_IMAGEFILE_BYTES")) size = std::strtoull(v, nullptr, 0);
    size = std::max<uint64_t>(kMiB, size / kMiB * kMiB);
    const uint64_t part = std::min<uint64_t>(256 * kMiB, size);
    const bench::ScratchDir dir("bench-imagefile");
    const std::string split = dir / "split.img", plain = dir / "plain.img";
    bench::FileServices job;
    if (!job.io) return 1;
    api::IMemoryManager& mm = job.mm;
    api::IFileIo* io = job.io;

    bench::PageBuffer buf(kMiB);
    if (!buf.data()) return 1;
    for (size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<uint8_t>(i * 7 + 1);

    // Writes.
    diraduru::IMultiPartFile* f = nullptr;
    if (diraduru::CreateImageFile(&mm, nullptr, io, split.c_str(), 0, &f) != api::OK) return 1;
    f->SetMaxPartSize(part);
    f->SetPartNameCallback(&PartName);
    auto t0 = std::chrono::steady_clock::now();
    for (uint64_t at = 0; at < size; at += kMiB)
        if (f->Write(&at, buf.data(), kMiB) != api::OK) return 1;
    (void)f->Flush();
    const double ourWrite = Seconds(t0);
    (void)f->Close();
    const std::string count = std::to_string(size / kMiB);
    const double refWrite = Shell("dd if=/dev/zero of=" + plain + " bs=1M count=" + count + " conv=fsync status=none");

    // Reads.
    if (diraduru::OpenImageFile(&mm, nullptr, io, split.c_str(), diraduru::IM_MODE_READ_ONLY, &f) != api::OK) return 1;
    uint32_t parts = 0;
    if (f->OpenAllParts(&PartName, &parts) != api::OK) return 1;
    t0 = std::chrono::steady_clock::now();
    for (uint64_t at = 0; at < size; at += kMiB)
        if (f->Read(&at, buf.data(), kMiB) != api::OK) return 1;
    const double ourRead = Seconds(t0);
    (void)f->Close();
    const double refRead = Shell("dd if=" + plain + " of=/dev/null bs=1M status=none");
    std::printf("split file of %llu MiB in %u parts\n", static_cast<unsigned long long>(size / kMiB), parts);
    Line("split image file: sequential write", "dd", size, ourWrite, refWrite);
    Line("split image file: sequential read", "dd", size, ourRead, refRead);

    // CRC-32 on a 1 MiB buffer: best of seven turns, ours and zlib's taken
    // alternately so that both see the same machine state.
    const int rounds = 400;
    volatile uint32_t sink = 0;
    double ourCrc = 1e30, refCrc = 1e30;
    for (int turn = 0; turn < 7; ++turn) {
        t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < rounds; ++i) sink = sink + diraduru::Crc32Compute(buf.data(), buf.size(), 0);
        ourCrc = std::min(ourCrc, Seconds(t0));
        t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < rounds; ++i)
            sink = sink + static_cast<uint32_t>(crc32(0, buf.data(), static_cast<uInt>(buf.size())));
        refCrc = std::min(refCrc, Seconds(t0));
    }
    // Ours is zlib's crc32 itself: it can only tie, within the run-to-run
    // spread of about 5 %.
    Line("split image file: CRC-32", "zlib crc32", buf.size() * rounds, ourCrc, refCrc, 0.95);

    return 0;
}
