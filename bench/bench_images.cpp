// Image formats read to a raw file: through our library against
// `qemu-img convert -O raw` of the same image in the same run (best of three
// turns each, taken in turn).
// HDD, VDI and dynamic VHD: images with every other MiB written (half the
// data); VMDK: monolithicSparse and streamOptimized images holding the same data.
// Dynamic VHDX: the whole disk of random data written into a new image
// against `qemu-img convert -O vhdx` of the same data, and read back.
// BC_BENCH_IMAGES_BYTES sets the disk size (default 1 GiB); BC_BENCH_DIR the folder.
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>
#include "bench_util.h"
#include "bench_files.h"
#include "arc/compress.h"
#include "diraduru/im.h"

namespace {

constexpr uint64_t kMiB = 1ull << 20;

double Seconds(const std::chrono::steady_clock::time_point& t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Reads the whole disk into a raw file; false on any failure.
bool ToRaw(const diraduru::ImInterfaces* s, const std::string& image, const std::string& raw) {
    diraduru::ImageDisk* disk = nullptr;
    if (diraduru::OpenVirtualDisk(s, diraduru::IM_VENDOR_ALL, image.c_str(), diraduru::IM_OPEN_READONLY, nullptr, 0,
                                  &disk) != api::OK)
        return false;
    // As qemu-img does: unallocated runs become holes of the output.
    FILE* out = std::fopen(raw.c_str(), "wb");
    bench::PageBuffer buf(kMiB);
    const uint64_t sectors = disk->GetTotalSectors();
    bool ok = out != nullptr && buf.data();
    for (uint64_t s = 0; ok && s < sectors;) {
        uint64_t run = 0;
        uint32_t allocated = 0;
        ok = disk->GetAllocation(s, std::min<uint64_t>(kMiB / 512, sectors - s), 0, &run, &allocated) == api::OK &&
             run > 0;
        if (!ok) break;
        if (allocated) {
            uint64_t got = 0;
            ok = disk->Read(s * 512, buf.data(), run * 512, &got, 0) == api::OK &&
                 std::fseek(out, static_cast<long>(s * 512), SEEK_SET) == 0 &&
                 std::fwrite(buf.data(), 1, run * 512, out) == run * 512;
        }
        s += run;
    }
    if (out) {
        ok = ok && ::ftruncate(::fileno(out), static_cast<off_t>(sectors * 512)) == 0;
        std::fclose(out);
    }
    (void)disk->Close();
    return ok;
}

// Times our read against qemu-img's of the same image (its input given as
// qemuInput with %s for the path): best of three turns, taken in turn and
// each into a new output file, so that both see the same page cache and
// machine state; false on a failure or different outputs.
bool Measure(const diraduru::ImInterfaces* s, const char* label, const std::string& image,
             const std::string& qemuInput, const bench::ScratchDir& dir) {
    const std::string ours = dir / "ours.raw", theirs = dir / "qemu.raw";
    const bool qemu = std::system("command -v qemu-img >/dev/null 2>&1") == 0;
    std::string input = qemuInput;
    input.replace(input.find("%s"), 2, image);
    double ourTime = 1e30, qemuTime = 1e30;
    for (int turn = 0; turn < 3; ++turn) {
        std::remove(ours.c_str());
        auto t0 = std::chrono::steady_clock::now();
        if (!ToRaw(s, image, ours)) return false;
        ourTime = std::min(ourTime, Seconds(t0));
        if (!qemu) continue;
        std::remove(theirs.c_str());
        t0 = std::chrono::steady_clock::now();
        const int rc = std::system(("qemu-img convert " + input + " -O raw " + theirs).c_str());
        qemuTime = std::min(qemuTime, Seconds(t0));
        if (rc != 0) return false;
    }
    if (!qemu) {
        bench::NoReference(label, bench::Figure(ourTime, "s", 3), "qemu-img not installed");
        return true;
    }
    if (std::system(("cmp -s " + ours + " " + theirs).c_str()) != 0) {
        std::fprintf(stderr, "%s: the two outputs differ\n", label);
        return false;
    }
    bench::RowTimes(label, ourTime, qemuTime, "qemu-img convert");
    return true;
}

// One format: an image of size bytes with every other MiB written, read to
// raw by us and by qemu-img (its input given as qemuInput with %s for the
// path); false on any failure.
bool BenchFormat(const diraduru::ImInterfaces* services, const bench::ScratchDir& dir, uint64_t size, uint32_t id,
                 const uint8_t* format, const char* name, const char* file, const std::string& qemuInput) {
    const std::string image = dir / file;
    diraduru::ImCreateParams params;
    std::memset(&params, 0, sizeof(params));
    params.sizeInSectors = size / 512;
    std::memcpy(params.format, format, 16);
    diraduru::ImageDisk* disk = nullptr;
    if (diraduru::CreateVirtualDisk(services, image.c_str(), nullptr, 0, id, 0, &params, nullptr, &disk) != api::OK)
        return false;
    std::vector<uint8_t> buf(kMiB);
    for (size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<uint8_t>(i * 13 + 5);
    for (uint64_t at = 0; at < size; at += 2 * kMiB) {
        uint64_t got = 0;
        if (disk->Write(at, buf.data(), kMiB, &got, 0) != api::OK) return false;
    }
    (void)disk->Close();

    std::printf("%s %llu MiB, half its data written, to raw\n", name, static_cast<unsigned long long>(size / kMiB));
    if (!Measure(services, (std::string(name) + " to raw").c_str(), image, qemuInput, dir)) return false;
    std::remove(image.c_str());
    return true;
}

// A VMDK of the create type with every other MiB written.
bool MakeVmdk(const diraduru::ImInterfaces* s, const std::string& path, uint64_t size, uint32_t type,
              const std::vector<uint8_t>& buf) {
    diraduru::ImCreateParams params;
    std::memset(&params, 0, sizeof(params));
    params.sizeInSectors = size / 512;
    const uint32_t present = 0x8; // the create type
    std::memcpy(params.format, &type, 4);
    std::memcpy(params.format + 92, &present, 4);
    diraduru::ImageDisk* disk = nullptr;
    if (diraduru::CreateVirtualDisk(s, path.c_str(), nullptr, 0, diraduru::IM_VENDOR_VMDK, 0, &params, nullptr,
                                    &disk) != api::OK)
        return false;
    bool ok = disk->LoadMetadata() == api::OK;
    for (uint64_t at = 0; ok && at < size; at += 2 * kMiB) {
        uint64_t got = 0;
        ok = disk->Write(at, buf.data(), kMiB, &got, 0) == api::OK;
    }
    ok = ok && disk->SaveMetadata() == api::OK;
    return disk->Close() == api::OK && ok;
}

// A new dynamic VHDX filled with random data and read back, against qemu-img
// converting the same raw data to VHDX and back; false on any failure.
bool BenchVhdx(const diraduru::ImInterfaces* s, const bench::ScratchDir& dir, uint64_t size) {
    const std::string raw = dir / "random.raw", image = dir / "ours.vhdx", theirs = dir / "qemu.vhdx";
    const std::string ours = dir / "ours.raw", back = dir / "qemu.raw";
    bench::PageBuffer buf(kMiB);
    if (!buf.data()) return false;
    uint64_t x = 0x9E3779B97F4A7C15ull;
    FILE* f = std::fopen(raw.c_str(), "wb");
    if (!f) return false;
    for (uint64_t at = 0; at < size; at += kMiB) {
        for (size_t i = 0; i < buf.size(); i += 8) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            std::memcpy(buf.data() + i, &x, 8);
        }
        if (std::fwrite(buf.data(), 1, kMiB, f) != kMiB) break;
    }
    std::fclose(f);
    diraduru::ImCreateParams params;
    std::memset(&params, 0, sizeof(params));
    params.sizeInSectors = size / 512;
    auto t0 = std::chrono::steady_clock::now();
    diraduru::ImageDisk* disk = nullptr;
    if (diraduru::CreateVirtualDisk(s, image.c_str(), nullptr, 0, diraduru::IM_VENDOR_VHDX, 0, &params, nullptr,
                                    &disk) != api::OK)
        return false;
    f = std::fopen(raw.c_str(), "rb");
    bool ok = f != nullptr;
    for (uint64_t at = 0; ok && at < size; at += kMiB) {
        uint64_t got = 0;
        ok = std::fread(buf.data(), 1, kMiB, f) == kMiB && disk->Write(at, buf.data(), kMiB, &got, 0) == api::OK;
    }
    if (f) std::fclose(f);
    ok = disk->Close() == api::OK && ok;
    const double ourWrite = Seconds(t0);
    t0 = std::chrono::steady_clock::now();
    ok = ok && ToRaw(s, image, ours);
    const double ourRead = Seconds(t0);
    if (!ok) return false;
    std::printf("vhdx dynamic %llu MiB of random data, written and read back\n",
                static_cast<unsigned long long>(size / kMiB));
    if (std::system("command -v qemu-img >/dev/null 2>&1") != 0) {
        bench::NoReference("vhdx write", bench::Figure(ourWrite, "s", 3), "qemu-img not installed");
        bench::NoReference("vhdx to raw", bench::Figure(ourRead, "s", 3), "qemu-img not installed");
        return true;
    }
    t0 = std::chrono::steady_clock::now();
    if (std::system(("qemu-img convert -f raw -O vhdx " + raw + " " + theirs).c_str()) != 0) return false;
    const double qemuWrite = Seconds(t0);
    t0 = std::chrono::steady_clock::now();
    if (std::system(("qemu-img convert -f vhdx -O raw " + theirs + " " + back).c_str()) != 0) return false;
    const double qemuRead = Seconds(t0);
    if (std::system(("cmp -s " + ours + " " + raw).c_str()) != 0 ||
        std::system(("cmp -s " + back + " " + raw).c_str()) != 0) {
        std::fprintf(stderr, "vhdx: the outputs differ from the data\n");
        return false;
    }
    bench::RowTimes("vhdx write", ourWrite, qemuWrite, "qemu-img convert");
    bench::RowTimes("vhdx to raw", ourRead, qemuRead, "qemu-img convert");
    for (const std::string& p : {raw, image, theirs, ours, back}) std::remove(p.c_str());
    return true;
}

} // namespace

int main() {
    uint64_t size = 1024 * kMiB;
    if (const char* v = std::getenv("BC_BENCH_IMAGES_BYTES")) size = std::strtoull(v, nullptr, 0);
    size = std::max<uint64_t>(2 * kMiB, size / kMiB * kMiB);
    const bench::ScratchDir dir("bench-images");
    bench::FileServices job;
    if (!job.io) return 1;
    arc::CCompressFactory codecs(&job.mm, nullptr);
    const diraduru::ImInterfaces services{&job.mm, nullptr, job.io, &codecs, nullptr, job.reg};
    const uint32_t hdd[4] = {0, 0, 0, 0};
    const uint32_t vdi[4] = {1, 0, 0, 0};                    // version 1.1, normal
    const uint32_t vhd[4] = {1, 0x76706320, 0x00050003, 0};  // dynamic, "vpc " (2 MiB blocks)
    if (!BenchFormat(&services, dir, size, diraduru::IM_VENDOR_HDD, reinterpret_cast<const uint8_t*>(hdd), "hdd",
                     "half.hdd", "-f parallels %s"))
        return 1;
    if (!BenchFormat(&services, dir, size, diraduru::IM_VENDOR_VDI, reinterpret_cast<const uint8_t*>(vdi), "vdi",
                     "half.vdi", "-f vdi %s"))
        return 1;
    if (!BenchFormat(&services, dir, size, diraduru::IM_VENDOR_VHD, reinterpret_cast<const uint8_t*>(vhd), "vhd",
                     "half.vhd", "--image-opts driver=vpc,force_size_calc=current_size,file.filename=%s"))
        return 1;
    if (!BenchVhdx(&services, dir, size)) return 1;
    std::vector<uint8_t> buf(kMiB);
    for (size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<uint8_t>(i * 13 + 5);
    for (const auto& [type, name] : {std::pair<uint32_t, const char*>{1, "monolithicSparse"}, {12, "streamOptimized"}}) {
        const std::string vmdk = dir / (std::string(name) + ".vmdk").c_str();
        if (!MakeVmdk(&services, vmdk, size, type, buf)) return 1;
        const std::string label = std::string("vmdk ") + name + " to raw";
        if (!Measure(&services, label.c_str(), vmdk, "-f vmdk %s", dir)) return 1;
        std::filesystem::remove(vmdk);
    }
    return 0;
}
