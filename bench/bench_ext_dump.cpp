// The ext dump and journal writer: the dump bitmap and the dump stream of a
// populated 4 GiB ext4 image (made by genext2fs, filled by the kernel)
// against a dd that copies as many bytes as the dump marks into a file, and
// 10,000 blocks logged through the transaction API (into a copy of the ext4
// sample whose journal loses its checksum feature) against a dd that writes
// as many log blocks. Needs root, genext2fs and the forensics sample for the parts that
// use them; otherwise it says why and leaves them out.
#include <fcntl.h>
#include <unistd.h>
#include <cstdio>
#include <string>
#include <vector>
#include "bench_util.h"
#include "capture_log.h"
#include "core/memmgr.h"
#include "core/strings.h"
#include "core/timemgr.h"
#include "fslib/extfs2.h"
#include "fslib/extinode.h"
#include "fslib/extjournal.h"
#include "fslib/extmaint.h"
#include "fslib/maintenance.h"
#include "slice_device.h"

namespace {

int Run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

void DumpBench(const std::string& dir) {
    const std::string image = dir + "/ext4.img", mnt = dir + "/mnt";
    if (Run("genext2fs -B 4096 -b 1048576 -N 65536 " + image) != 0) {
        std::printf("ext dump: skipped (genext2fs failed)\n");
        return;
    }
    // The extents feature, so that the kernel writes extent trees.
    if (Run("printf '\\100' | dd of=" + image + " bs=1 seek=1120 conv=notrunc") != 0 ||
        Run("mkdir -p " + mnt + " && mount -t ext4 -o loop " + image + " " + mnt) != 0) {
        std::printf("ext dump: skipped (the loop mount failed)\n");
        return;
    }
    Run("cd " + mnt + " && for d in $(seq 1 100); do mkdir d$d; for f in $(seq 1 40); do head -c $((f*1500)) "
        "/dev/urandom > d$d/f$f; done; done; for i in $(seq 1 4); do head -c 64M /dev/urandom > big$i; done");
    Run("umount " + mnt);
    core::TMemMgr mm{nullptr, 0};
    uint64_t marked = 0;
    const auto bitmapTime = bench::Time2(
        [&] {
            testsupport::SliceDevice dev(image);
            uint8_t* map = nullptr;
            uint32_t count = 0, shift = 0, errors = 0;
            if (VORN::GetExtDumpBitmap(&mm, &dev, nullptr, &map, &count, &shift, &errors) != api::OK) return;
            marked = 0;
            for (uint32_t b = 0; b < count; ++b) marked += (map[b / 8] >> (b % 8)) & 1;
            mm.Free(map);
        },
        [&] {}, 3);
    const uint64_t bytes = marked * 4096;
    const std::string dd = "dd if=" + image + " of=/dev/null bs=1M iflag=count_bytes count=" + std::to_string(bytes);
    // The stream writes what it reads into a new file: its peer does the same.
    const std::string ddCopy = "rm -f " + dir + "/ddcopy && dd if=" + image + " of=" + dir +
                               "/ddcopy bs=1M iflag=count_bytes count=" + std::to_string(bytes);
    const auto streamTime = bench::Time2(
        [&] {
            Run("rm -f " + dir + "/dump");
            testsupport::SliceDevice dev(image), out(dir + "/dump", 0, ~0ull, true);
            (void)VORN::FsDumpWrite(&mm, &dev, &out, nullptr, "ext4", &std::snprintf);
        },
        [&] { Run(ddCopy); }, 3);
    const double ddRead = bench::Seconds([&] { Run(dd); });
    std::printf("ext dump of a 4 GiB ext4 image: %llu blocks marked (%.1f MB)\n", (unsigned long long)marked,
                bytes / 1e6);
    // The bitmap alone is a small part of reading the marked bytes: shown for scale.
    bench::RowTimes("ext dump bitmap, 4 GiB ext4", bitmapTime.ours, ddRead, "dd read of the marked bytes, for scale", 0);
    // The stream reads the marked bytes and writes them out: a dd that only
    // read them did half the work, so the peer copies as many bytes into a file.
    bench::RowTimes("ext dump stream, 4 GiB ext4", streamTime.ours, streamTime.ref, "dd copy of the marked bytes to a file");
}

void JournalBench(const std::string& dir) {
    const std::string image = dir + "/sample.img";
    if (Run("xz -dc /usr/share/forensics-samples/fs.ext4.xz | tail -c +1048577 | dd bs=1M status=none of=" + image) != 0) {
        std::printf("journal: skipped (forensics-samples-ext4 is not installed)\n");
        return;
    }
    constexpr uint64_t kBlocks = 10000;
    core::TMemMgr mm{nullptr, 0};
    core::StringManager sm{&mm, nullptr};
    core::TimeManager time;
    double ours = 0;
    uint64_t logged = 0;
    uint32_t blockSize = 4096;
    std::vector<uint8_t> data(65536, 0x6B);
    while (logged < kBlocks) {
        testsupport::SliceDevice dev(image, 0, ~0ull, true);
        testsupport::CapturedLog cap("ext", 0x3);
        VORN::CFileSystem* fs = VORN::CreateExtFsFileSystem(&mm, &sm, &time, &cap.log);
        api::IDeviceRWBlock* list[1] = {&dev};
        if (const api::status_t st = fs->Init(list, 1, 0, nullptr)) {
            std::printf("journal: skipped (the sample does not mount: 0x%x)\n", unsigned(st));
            for (const std::string& line : cap.stream.lines) std::printf("  %s\n", line.c_str());
            fs->Destroy();
            return;
        }
        auto* sb = static_cast<VORN::ExtFS2::CExtFsFileSystem*>(fs)->Sb();
        VORN::ExtFS2::CExtJournal* j = sb->Journal();
        // The writer makes no checksums: this copy's journal does without them.
        auto* jsb = const_cast<uint8_t*>(j->SuperBlock());
        api::PutBe32(jsb, VORN::ExtFS2::EXT_JSB_FEATURE_INCOMPAT,
                     api::GetBe32(jsb, VORN::ExtFS2::EXT_JSB_FEATURE_INCOMPAT) &
                         ~(VORN::ExtFS2::EXT_JINCOMPAT_CSUM_V2 | VORN::ExtFS2::EXT_JINCOMPAT_CSUM_V3));
        blockSize = sb->GetBlockSize();
        const uint64_t home = sb->GetTotalBlocks() - 20000;
        const uint64_t before = logged;
        ours += bench::Seconds([&] {
            while (logged < kBlocks && j->StartTransaction() == api::OK) {
                uint64_t n = 0;
                while (n < 1000 && logged < kBlocks && j->AddBlock(home + logged % 15000, data.data()) == api::OK) {
                    ++n;
                    ++logged;
                }
                if (j->CommitTransaction() != api::OK) break;
            }
        });
        fs->Destroy(); // the next mount replays the log and empties it
        if (logged == before) break;
    }
    const std::string dd = "dd if=/dev/zero of=" + dir + "/log bs=" + std::to_string(blockSize) + " count=" + std::to_string(logged);
    const double ref = bench::Seconds([&] { Run(dd); });
    std::printf("journal: %llu blocks of %u bytes logged through transactions\n", (unsigned long long)logged,
                blockSize);
    bench::RowTimes("ext journal, " + std::to_string(logged) + " blocks in transactions", ours, ref,
                    "dd writing as many blocks");
}

} // namespace

int main() {
    if (::geteuid() != 0 || Run("command -v genext2fs") != 0) {
        std::printf("bench_ext_dump: skipped (needs root and genext2fs)\n");
        return 0;
    }
    char tmpl[] = "/tmp/bench-ext-XXXXXX";
    if (!::mkdtemp(tmpl)) return 1;
    const std::string dir = tmpl;
    if (!std::getenv("BENCH_EXT_JOURNAL_ONLY")) DumpBench(dir);
    JournalBench(dir);
    Run("umount " + dir + "/mnt");
    Run("rm -rf " + dir);
    return 0;
}
