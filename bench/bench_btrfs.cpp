// Btrfs: mounting a kernel-written volume and reading every file of it
// through our reader, against the kernel's own mount (mount(2) of the same
// image on a loop device, readdir and read). A third of the data is zstd
// compressed. Size: BC_BTRFS_BENCH_FILES files (default 20,000) and
// BC_BTRFS_BENCH_MB megabytes (default 512); 50,000 and 2048 give the
// large case. Needs root, the btrfs module and btrfs-progs. Every ratio is
// the kernel's time over ours: above 1 we are faster.
#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>
#include "bench_util.h"
#include "core/memmgr.h"
#include "core/strings.h"
#include "core/timemgr.h"
#include "fslib/volume.h"
#include "rawdisk.h"

namespace {

// An unset or empty variable gives the fallback; text that does not start with a number gives 0,
// which main allows for when it divides by the file count.
uint64_t EnvNumber(const char* name, uint64_t fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::strtoull(v, nullptr, 10) : fallback;
}

int Sh(const std::string& cmd, std::string* out = nullptr) { return testsupport::RunCommand(cmd, out); }

// Filled by both walkers, which must count alike: regular files and the bytes actually read from
// them, with no directories or links.
struct Totals {
    uint64_t files = 0, bytes = 0;
};

// Our reader: every directory listed, every file read in 1 MiB pieces.
void WalkOurs(VORN::CDir* dir, std::vector<uint8_t>& buffer, Totals* t) {
    // A directory that cannot be listed is passed over in silence here; it shows up later as
    // totals that differ from the kernel's.
    VORN::CEntryNumerator* e = nullptr;
    if (dir->OpenEnumerator(&e, 0) != api::OK) return;
    VORN::FSObjectInfo info{};
    while (dir->FindNext(e, &info) == api::OK) {
        VORN::CFSObject* child = nullptr;
        if (dir->Open(api::ENC_UTF8, info.LongNameBytes(), info.longNameLength, &child) == api::OK) {
            // The type is in the top four bits of the mode, and 0x8000 there is a regular file,
            // the counterpart of DT_REG in WalkKernel. Other kinds are opened and destroyed
            // without being counted.
            if (info.attributes & VORN::FS_ATTR_DIRECTORY) {
                WalkOurs(static_cast<VORN::CDir*>(child), buffer, t);
            } else if ((info.mode & 0xF000) == 0x8000) {
                auto* file = static_cast<VORN::CFile*>(child);
                // Read may deliver less than a full buffer, so the position moves by what came
                // back. Stopping at zero bytes keeps a file shorter than its recorded size from
                // looping forever.
                for (uint64_t at = 0; at < info.dataSize;) {
                    uint64_t done = 0;
                    if (file->Read(&at, &done, buffer.data(), buffer.size()) != api::OK || done == 0) break;
                    at += done;
                    t->bytes += done;
                }
                ++t->files;
            }
            // Released only after the recursion or the reads are done with it. The directory
            // passed in stays with the caller.
            child->Destroy();
        }
        // Cleared so that nothing of the previous entry is left when FindNext fills it again.
        std::memset(&info, 0, sizeof info);
    }
    e->Destroy();
}

void WalkKernel(const std::string& path, std::vector<uint8_t>& buffer, Totals* t) {
    DIR* d = ::opendir(path.c_str());
    if (!d) return;
    while (dirent* ent = ::readdir(d)) {
        // Following these two would recurse without end.
        if (!std::strcmp(ent->d_name, ".") || !std::strcmp(ent->d_name, "..")) continue;
        const std::string p = path + "/" + ent->d_name;
        // The type comes from readdir itself, so no stat call per entry adds to the kernel's time.
        if (ent->d_type == DT_DIR) {
            WalkKernel(p, buffer, t);
        } else if (ent->d_type == DT_REG) {
            const int fd = ::open(p.c_str(), O_RDONLY);
            if (fd < 0) continue;
            ssize_t n;
            while ((n = ::read(fd, buffer.data(), buffer.size())) > 0) t->bytes += uint64_t(n);
            ::close(fd);
            ++t->files;
        }
    }
    ::closedir(d);
}

} // namespace

int main() {
    const uint64_t files = EnvNumber("BC_BTRFS_BENCH_FILES", 20000);
    const uint64_t megabytes = EnvNumber("BC_BTRFS_BENCH_MB", 512);
    if (::geteuid() != 0 || !testsupport::HaveTool("mkfs.btrfs")) {
        std::printf("bench_btrfs: skipped (needs root and btrfs-progs)\n");
        return 0;
    }
    testsupport::TempDir dir;
    const std::string img = dir / "bench.img", mnt = dir / "mnt";
    std::filesystem::create_directories(mnt);
    // With the default 512 MB this makes an image of 768 + 512 = 1280 MiB, which leaves room for
    // metadata beside the data.
    if (!testsupport::MakeImage(img, (megabytes * 3 / 2 + 512) << 20) ||
        Sh("mkfs.btrfs -q -f " + testsupport::Quote(img)) != 0) {
        std::printf("bench_btrfs: skipped (mkfs.btrfs failed)\n");
        return 0;
    }
    std::string loop;
    // losetup prints the device it chose with a line break after it, which is trimmed below, since
    // the name goes into mount and into later commands.
    if (Sh("losetup -f --show " + testsupport::Quote(img), &loop) != 0 || loop.empty()) {
        std::printf("bench_btrfs: skipped (no loop device)\n");
        return 0;
    }
    while (!loop.empty() && (loop.back() == '\n' || loop.back() == ' ')) loop.pop_back();
    // Used with no flags to fill the volume and read-only for the timed turns.
    auto kernelMount = [&](unsigned long flags) { return ::mount(loop.c_str(), mnt.c_str(), "btrfs", flags, nullptr); };
    if (kernelMount(0) != 0) {
        std::printf("bench_btrfs: skipped (btrfs does not mount here)\n");
        Sh("losetup -d " + loop);
        return 0;
    }
    // Files: one in ten five times the average size, the rest half of it;
    // directory z (a third of the data) is zstd compressed.
    const uint64_t average = (megabytes << 20) / (files ? files : 1);
    // Holds the largest file written, five times the average plus one byte, so each write can take
    // its bytes from the start of one buffer. A zero average still leaves one byte.
    std::vector<uint8_t> data(average * 6 + 1);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t((i * 2654435761u) >> 13);
    std::string text(data.size(), 0);
    // Each letter stands five times and 17 letters take turns, so the text repeats every 85 bytes
    // and compresses well: bytes 5 to 9 are b, and byte 85 is a again.
    for (size_t i = 0; i < text.size(); ++i) text[i] = char('a' + (i / 5) % 17);
    std::filesystem::create_directories(mnt + "/z");
    // Must come before anything is created below z, because new files and directories inherit the
    // property from their parent.
    Sh("btrfs property set " + testsupport::Quote(mnt + "/z") + " compression zstd");
    for (uint64_t i = 0; i < files; ++i) {
        const bool compressed = i % 3 == 0;
        const std::string sub = (compressed ? mnt + "/z/d" : mnt + "/d") + std::to_string(i % 100);
        if (i < 100 || (compressed && i < 300)) std::filesystem::create_directories(sub);
        // The defaults give an average of 26843 bytes, so files of 134216 or 13421 bytes.
        const uint64_t size = i % 10 == 0 ? average * 5 + 1 : average / 2;
        const int fd = ::open((sub + "/f" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0) continue;
        const void* src = compressed ? static_cast<const void*>(text.data()) : data.data();
        // A short write is only reported: both readers see the same image, so their totals can
        // still agree.
        if (::write(fd, src, size) != ssize_t(size)) std::fprintf(stderr, "bench_btrfs: short write\n");
        ::close(fd);
    }
    ::sync();
    ::umount(mnt.c_str());

    core::TMemMgr mm(nullptr, 0);
    core::TimeManager time;
    core::StringManager sm{&mm, nullptr};
    VORN::FsServices services{&mm, &sm, nullptr, nullptr, &time};
    // Reads the image file itself, not the loop device. The sync and unmount above must come
    // first, or data still held by the kernel would be absent from it.
    testsupport::FileDisk disk(img, 512);
    api::IDeviceRWBlock* devices[1] = {&disk};

    // --- mount time ---
    const bench::Pair mountTime = bench::Time2(
        [&] {
            // A new volume object each turn, so no turn profits from what an earlier mount had
            // loaded. Both sides include the unmount in their time.
            VORN::CVolume vol{};
            vol.InitFrom(&mm, &services);
            uint64_t type = 0;
            if (vol.Mount(devices, 1, VORN::FS_TYPE_BTRFS, &type, 0, nullptr) != api::OK)
                std::fprintf(stderr, "bench_btrfs: our mount failed\n");
            vol.Unmount();
        },
        [&] {
            // Read-only, as our reader uses the same image between the kernel's turns.
            if (kernelMount(MS_RDONLY) == 0) ::umount(mnt.c_str());
        },
        5);
    bench::Row("Btrfs mount", bench::Figure(mountTime.ours * 1e3, "ms", 2),
               bench::Figure(mountTime.ref * 1e3, "ms", 2) + " kernel", mountTime.ref / mountTime.ours);

    // --- every file read ---
    std::vector<uint8_t> buffer(1 << 20);
    // Declared outside the timed functions so that the results of the last turn remain for the
    // comparison.
    Totals ours, kernel;
    const bench::Pair readTime = bench::Time2(
        [&] {
            // Reset each turn, or repeated turns would add up their counts.
            ours = {};
            VORN::CVolume vol{};
            vol.InitFrom(&mm, &services);
            uint64_t type = 0;
            // If the mount fails the totals stay zero and the comparison below shows it. Mount and
            // unmount are part of the read time on both sides.
            if (vol.Mount(devices, 1, VORN::FS_TYPE_BTRFS, &type, 0, nullptr) == api::OK)
                WalkOurs(vol.GetFileSystem()->GetRoot(), buffer, &ours);
            vol.Unmount();
        },
        [&] {
            kernel = {};
            if (kernelMount(MS_RDONLY) != 0) return;
            WalkKernel(mnt, buffer, &kernel);
            ::umount(mnt.c_str());
        },
        3);
    // Only now, since the kernel's turns above mount this device.
    Sh("losetup -d " + loop);
    // The rates are comparable only if both sides read the same amount, so a difference prints
    // both sets of totals.
    if (!bench::Check("bench_btrfs", ours.files == kernel.files && ours.bytes == kernel.bytes, "same files and bytes"))
        std::fprintf(stderr, "ours %llu files %llu bytes, kernel %llu files %llu bytes\n",
                     (unsigned long long)ours.files, (unsigned long long)ours.bytes, (unsigned long long)kernel.files,
                     (unsigned long long)kernel.bytes);
    // Each rate comes from its own side's byte count, while the ratio is of times alone: 2 s for
    // the kernel against 1 s for us gives 2.
    bench::Row("Btrfs read of every file", bench::Figure(ours.bytes / readTime.ours / 1e6, "MB/s"),
               bench::Figure(kernel.bytes / readTime.ref / 1e6, "MB/s") + " kernel", readTime.ref / readTime.ours);
    return 0;
}
