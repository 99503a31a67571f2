// Reading every file of an XFS image through our reader against reading the
// same files through the kernel's loop mount: MB/s, files/s and the ratio.
// Needs mkfs.xfs and root (loop mounts); otherwise it says why and exits 0.
#include <fcntl.h>
#include <unistd.h>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>
#include "bench_util.h"
#include "core/memmgr.h"
#include "core/strings.h"
#include "core/timemgr.h"
#include "fslib/xfs.h"
#include "bench_files.h"
#include "../testsupport/slice_device.h"

namespace {

namespace fs = std::filesystem;

// Gives back the status of std::system, so 0 means the command succeeded. In an && chain the
// redirection silences only the last command.
int Run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// Walks depth first and adds to the caller's counters at every level. The bytes read are only
// counted, not looked at, so one buffer serves the whole recursion.
void OursWalk(VORN::CDir* dir, std::vector<uint8_t>& buf, uint64_t* files, uint64_t* bytes) {
    VORN::CEntryNumerator* en = nullptr;
    if (dir->OpenEnumerator(&en, 0) != api::OK) return;
    VORN::FSObjectInfo info{};
    while (dir->FindNext(en, &info) == api::OK) {
        const std::string name(reinterpret_cast<char*>(info.LongNameBytes()), info.longNameLength);
        // Following "." would make the walk re-enter the same directory without end, and ".."
        // would lead back up the tree.
        if (name == "." || name == "..") continue;
        if (info.attributes & VORN::FS_ATTR_DIRECTORY) {
            VORN::CDir* child = nullptr;
            if (dir->OpenDir(api::ENC_UTF8, name.data(), name.size(), &child) == api::OK) {
                OursWalk(child, buf, files, bytes);
                (void)dir->CloseDir(child);
            }
            continue;
        }
        VORN::CFile* file = nullptr;
        if (dir->OpenFile(api::ENC_UTF8, name.data(), name.size(), &file) != api::OK) continue;
        // Each request is capped at the bytes left, and a short read continues from the new
        // offset. An error status or a count of zero ends the file, since without progress the
        // loop would not finish.
        for (uint64_t off = 0; off < info.dataSize;) {
            uint64_t n = 0;
            if (file->Read(&off, &n, buf.data(), std::min<uint64_t>(buf.size(), info.dataSize - off)) || !n) break;
            off += n;
            *bytes += n;
        }
        ++*files;
        (void)dir->CloseFile(file);
    }
    en->Destroy();
}

// Counts regular files only, so that the totals can be compared with those of OursWalk.
void KernelWalk(const std::string& root, std::vector<uint8_t>& buf, uint64_t* files, uint64_t* bytes) {
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        if (!e.is_regular_file()) continue;
        int fd = ::open(e.path().c_str(), O_RDONLY);
        ssize_t n;
        while ((n = ::read(fd, buf.data(), buf.size())) > 0) *bytes += uint64_t(n);
        ::close(fd);
        ++*files;
    }
}

} // namespace

int main() {
    if (::geteuid() != 0 || Run("command -v mkfs.xfs") != 0) {
        std::printf("bench_xfs: skipped (needs root and mkfs.xfs)\n");
        return 0;
    }
    bench::ScratchDir dir("bench_xfs");
    const std::string image = dir / "xfs.img", mnt = dir / "mnt";
    fs::create_directories(mnt);
    if (Run("truncate -s 2G " + image + " && mkfs.xfs -q -f -m bigtime=0 " + image) != 0 ||
        Run("mount -o loop " + image + " " + mnt) != 0) {
        std::printf("bench_xfs: skipped (mkfs.xfs or the loop mount failed)\n");
        return 0;
    }
    std::vector<uint8_t> data(1 << 20);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 131 + 7);
    for (int d = 0; d < 20; ++d) {
        const std::string sub = mnt + "/d" + std::to_string(d);
        fs::create_directories(sub);
        // Sizes cycle from 4 KiB (f = 0) to 256 KiB (f = 63) and start again at f = 64, all within
        // the 1 MiB pattern. The 20 directories hold 4000 files, and the 8 big ones make 4008.
        for (int f = 0; f < 200; ++f)
            std::ofstream(sub + "/f" + std::to_string(f), std::ios::binary)
                .write(reinterpret_cast<char*>(data.data()), std::streamsize(4096 * (1 + (f % 64))));
    }
    for (int f = 0; f < 8; ++f)
        std::ofstream(mnt + "/big" + std::to_string(f), std::ios::binary)
            .write(reinterpret_cast<char*>(data.data()), std::streamsize(data.size()));
    // Unmounting writes the new files out to the image and drops their cached pages, so the timed
    // walk starts from a fresh mount.
    Run("umount " + mnt);
    std::vector<uint8_t> buf(1 << 20);

    Run("mount -o loop,ro " + image + " " + mnt);
    uint64_t kf = 0, kb = 0;
    auto t0 = std::chrono::steady_clock::now();
    KernelWalk(mnt, buf, &kf, &kb);
    const double kernel = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // The kernel must let go of the image before our reader opens it.
    Run("umount " + mnt);

    core::TMemMgr mm(nullptr, 0);
    core::StringManager sm(&mm, nullptr);
    core::TimeManager time;
    testsupport::SliceDevice dev(image);
    VORN::CFileSystem* vol = VORN::CreateXfsFileSystem(&mm, &sm, &time, nullptr);
    api::IDeviceRWBlock* list[1] = {&dev};
    uint64_t of = 0, ob = 0;
    // This time includes Init, while the kernel's mount was done before its clock started.
    t0 = std::chrono::steady_clock::now();
    // If creation or Init fails, both counts stay 0 and the final comparison gives exit status 1.
    if (vol && vol->Init(list, 1, 0, nullptr) == api::OK) OursWalk(vol->GetRoot(), buf, &of, &ob);
    const double ours = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (vol) vol->Destroy();
    std::printf("XFS read of %llu files, %llu bytes\n", (unsigned long long)of, (unsigned long long)ob);
    // The ratio is taken from times: 2 s for the kernel against 1 s for ours gives 2.00.
    bench::Row("XFS read of every file", bench::Figure(double(ob) / 1e6 / ours, "MB/s"),
               bench::Figure(double(kb) / 1e6 / kernel, "MB/s") + " kernel", kernel / ours);
    // A walk that missed a file or ended one early changes the totals, so its speed does not pass
    // as a success.
    return of == kf && ob == kb ? 0 : 1;
}
