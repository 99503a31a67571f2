// The whole conversion driver (registry look-up, unmount, services, GPT,
// backstore file, ITE_ConvertFs through the cached partition device, GPT
// retype, mount attempts) against a raw copy of the partition's bytes onto
// themselves through the same cached device path, timed in the same run.
// Needs root and loop devices (the partition is a loop device over an
// image with a GPT; the backstore an XFS image, loop-mounted).
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdio>
#include <string>
#include <vector>
#include "apfswriter/description.h"
#include "apfswriter/writer.h"
#include "arc/compress.h"
#include "bench_engine.h"
#include "bench_files.h"
#include "core/fileio.h"
#include "core/log.h"
#include "core/thread.h"
#include "helper/Driver.h"
#include "platform/paths.h"
#include "rwcontrol/rwcontrol.h"
#include "../testsupport/rawdisk.h"

namespace {

using testsupport::Quote;
using testsupport::RunCommand;

constexpr int kFiles = 80;
constexpr uint64_t kFileBytes = 1 << 20;
constexpr uint64_t kContainerBytes = 160ull << 20;
constexpr uint64_t kLead = 4ull << 20;

std::string Description() {
    std::string json = R"({"size": ")" + std::to_string(kContainerBytes >> 20) + R"(M", "volumes": [{"name": "Bench", "entries": [)";
    for (int i = 0; i < kFiles; ++i)
        json += R"({"path": "d/f)" + std::to_string(i) + R"(", "data": {"size": )" + std::to_string(kFileBytes) +
                R"(, "seed": )" + std::to_string(i + 1) + R"(}, "fragments": 2},)";
    json += R"({"path": "last", "data": "end"}]}]})";
    return json;
}

// Standard output and error off while the driver's console log and its
// message sink run.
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

// Reads every byte of the partition and writes it back in place, 1 MiB at a
// time, through the device manager and the block cache the driver uses.
bool RawCopy(const std::string& partition, uint64_t bytes) {
    bench::EngineJob job;
    core::TLog log("bench", 1);
    core::SysThread threads(&job.mm, &log);
    (void)job.reg->SetInterface(api::IID_LOG, static_cast<api::ILog*>(&log));
    (void)job.reg->SetInterface(api::IID_THREAD_FACTORY, static_cast<api::IThreadFactory*>(&threads));
    api::ICompressFactory* compression = nullptr;
    api::IFileIo* io = nullptr;
    rwmgm::IRWBlockManager* manager = nullptr;
    rwcontrol::CRwControl* control = nullptr;
    bool ok = arc::CreateCompressFactory(&log, &job.mm, &compression) == api::OK;
    (void)job.reg->SetInterface(api::IID_COMPRESS_FACTORY, compression);
    ok = ok && core::CreateFileIo(job.reg, &io) == api::OK && rwmgm::CreateRWBlockManager(job.reg, &manager) == api::OK &&
         rwcontrol::CreateRwControl(job.reg, &control, 65536, 4096, 0) == api::OK;
    (void)job.reg->SetInterface(api::IID_FILE_IO, io);
    const std::string connection = "devtype=device;path=" + partition;
    api::IDeviceRWBlock* device = nullptr;
    api::IDeviceRWBlock* cached = nullptr;
    ok = ok && manager->Open(0, connection.c_str(), job.reg, &device) == api::OK &&
         control->Wrap(4, connection.c_str(), job.reg, device, &cached) == api::OK;
    std::vector<uint8_t> buffer(1 << 20);
    for (uint64_t at = 0; ok && at < bytes; at += buffer.size())
        ok = cached->ReadBytes(&at, buffer.data(), buffer.size(), 0) == api::OK &&
             cached->WriteBytes(&at, buffer.data(), buffer.size(), 0) == api::OK;
    if (cached) ok = cached->Flush() == api::OK && ok;
    if (cached) cached->Release();
    if (device) device->Release();
    if (control) control->Release();
    if (manager) manager->Release();
    if (io) io->Release();
    if (compression) compression->Release();
    return ok;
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
    apfswriter::Description desc;
    apfswriter::Layout layout;
    std::string error;
    if (!apfswriter::ParseDescription(Description(), "", &desc, &error) ||
        !apfswriter::WriteImage(desc, source, &layout, &error)) {
        std::fprintf(stderr, "bench_driver: %s\n", error.c_str());
        return 1;
    }
    ::mkdir(root.c_str(), 0755);
    ::mkdir(mountPoint.c_str(), 0755);
    platform::paths::SetRoot(root);
    testsupport::LoopDevice whole, backstore;
    std::string partition;
    bool ok = testsupport::MakeImage(image, kLead + kContainerBytes + (2 << 20)) && whole.Attach(image) &&
              RunCommand("sgdisk -n 1:2048:+1M -t 1:EF00 -n 2:" + std::to_string(kLead / 512) + ":+" +
                         std::to_string(kContainerBytes >> 20) + "M -t 2:7C3457EF-0000-11AA-AA11-00306543ECAC " +
                         Quote(whole.Path())) == 0 &&
              RunCommand("losetup --show -f --offset " + std::to_string(kLead) + " --sizelimit " +
                             std::to_string(kContainerBytes) + " " + Quote(image),
                         &partition) == 0;
    partition = partition.substr(0, partition.find('\n'));
    ok = ok && testsupport::MakeImage(backstoreImage, 2ull << 30) &&
         RunCommand("mkfs.xfs -q " + Quote(backstoreImage)) == 0 && backstore.Attach(backstoreImage) &&
         ::mount(backstore.Path().c_str(), mountPoint.c_str(), "xfs", 0, nullptr) == 0;
    double best = 1e30, bestRef = 1e30;
    for (int round = 0; ok && round < 3; ++round) {
        ok = RunCommand("dd if=" + Quote(source) + " of=" + Quote(partition) + " bs=1M conv=fsync status=none") == 0 &&
             RunCommand("sgdisk -t 2:7C3457EF-0000-11AA-AA11-00306543ECAC " + Quote(whole.Path())) == 0;
        if (!ok) break;
        std::atomic<uint8_t> cancel{0};
        helper::DriverHooks hooks;
        hooks.pauseAfterFailedMount = [] {};
        std::string failure;
        const double t = bench::Seconds([&] {
            Quiet quiet;
            try {
                helper::convertContainer(("apfs-" + partition.substr(5)).c_str(), backstore.Path().substr(5).c_str(),
                                         &cancel, [](const mcom::Optional<double>*, const char*, const char*) {},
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
        best = std::min(best, t);
        bestRef = std::min(bestRef, bench::Seconds([&] { ok = RawCopy(partition, kContainerBytes); }));
    }
    ::umount2(mountPoint.c_str(), MNT_DETACH);
    if (!partition.empty()) RunCommand("losetup -d " + Quote(partition));
    platform::paths::SetRoot("");
    if (!ok) {
        std::fprintf(stderr, "bench_driver: the loop-device scene could not be built or copied\n");
        return 1;
    }
    const uint64_t bytes = kContainerBytes;
    std::printf("Conversion driver on loop devices, a %llu MiB partition with %d files of 1 MiB\n",
                static_cast<unsigned long long>(bytes >> 20), kFiles);
    std::printf("%-32s ours %8.1f MB/s  raw copy %8.1f MB/s  ratio %.2f\n", "convertContainer", bytes / best / 1e6,
                bytes / bestRef / 1e6, bestRef / best);
    return 0;
}
