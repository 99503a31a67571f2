// Ext check: a read-only check of a 4 GiB ext4 image (BENCH_EXT_CHECK_MIB to
// change) that our formatter made and, with root, the kernel filled with
// 200,000 files; against dd reading the volume's metadata (bitmaps and inode
// tables) and fls -r walking it, in the same run. Then the same image
// damaged in every step's way (a directory and two files unattached, a wrong
// link count, a wrong group free count, block bitmap bits flipped both ways):
// our read-only check of it, and our repair of fresh copies of it (the copy
// not timed), against the same two on the damaged image. With root, a last
// row: the repair of a small volume whose 1,000 pairs of files share a block
// each (step 1D clones 1,000 blocks), on fresh copies, against the same two.
#include <unistd.h>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>
#include "../fslib/tests/maint_test_util.h"
#include "bench_util.h"
#include "core/memmgr.h"
#include "core/strings.h"
#include "core/timemgr.h"
#include "fslib/e2fs_dir.h"
#include "fslib/e2fs_group_desc.h"
#include "fslib/e2fs_inode_cache.h"
#include "fslib/e2fs_volume.h"
#include "fslib/extmaint.h"
#include "slice_device.h"

namespace {

using namespace VORN::E2fs;
using testsupport::Quote;
using testsupport::RunCommand;

void DropCaches() { (void)RunCommand("sync; echo 3 > /proc/sys/vm/drop_caches 2>/dev/null"); }

// dd commands reading every group's bitmaps and inode table, runs merged.
std::string MetadataScript(const std::string& img) {
    testsupport::SliceDevice dev(img);
    char option[64];
    std::snprintf(option, sizeof option, "rw_block=0x%llx", (unsigned long long)reinterpret_cast<uintptr_t>(&dev));
    e2fs_volume* v = nullptr;
    if (e2fs_open("", option, 0, 0, 0, &rw_block, &v, nullptr)) return {};
    std::vector<std::pair<uint64_t, uint64_t>> runs;
    const auto add = [&](uint64_t first, uint64_t count) {
        if (!runs.empty() && runs.back().first + runs.back().second == first)
            runs.back().second += count;
        else
            runs.push_back({first, count});
    };
    for (uint32_t g = 0; g < v->group_count; ++g) add(group_desc(v, g)->bg_block_bitmap, 1);
    for (uint32_t g = 0; g < v->group_count; ++g) add(group_desc(v, g)->bg_inode_bitmap, 1);
    for (uint32_t g = 0; g < v->group_count; ++g) add(group_desc(v, g)->bg_inode_table, v->inode_blocks_per_group);
    std::string script;
    for (auto [first, count] : runs)
        script += "dd if=" + Quote(img) + " bs=" + std::to_string(v->block_size) + " skip=" + std::to_string(first) +
                  " count=" + std::to_string(count) + " of=/dev/null status=none\n";
    e2fs_free_volume(v);
    return script;
}

// Damage of every step's kind on a filled volume (names made by main):
// d1 unlinked from the root (its 4,000 files go with it), d3/big and the
// empty d3/f1 unlinked, d2/f1's link count 5, group 0's free count 3 too
// high; then, on disk, the bits of group 0's first five blocks cleared and
// the group's last free block marked used. Without the names (no root)
// only the counts and the bits.
bool Corrupt(const std::string& img) {
    uint32_t bitmap = 0, blockSize = 0, perGroup = 0;
    {
        testsupport::SliceDevice dev(img, 0, ~0ull, true);
        char option[64];
        std::snprintf(option, sizeof option, "rw_block=0x%llx", (unsigned long long)reinterpret_cast<uintptr_t>(&dev));
        e2fs_volume* v = nullptr;
        if (e2fs_open("", option, E2FS_VOL_WRITABLE, 0, 0, &rw_block, &v, nullptr)) return false;
        const auto unlink = [&](const char* dir, const char* name) {
            uint32_t d = 0, ino = 0;
            if (e2fs_resolve_path(v, 2, 2, dir, &d) || e2fs_resolve_path(v, 2, d, name, &ino)) return;
            e2fs_inode_ref ref{v, v->icache->handler(d), d};
            if (ref.entry) (void)e2fs_unlink(v, &ref, name, uint32_t(std::strlen(name)), 0);
            if (ref.entry) (void)v->icache->release(d);
        };
        unlink("/", "d1");
        unlink("d3", "big");
        unlink("d3", "f1");
        uint32_t f = 0;
        if (!e2fs_resolve_path(v, 2, 2, "d2/f1", &f)) {
            if (e2fs_icache_entry* e = v->icache->handler(f)) {
                VORN::ExtFS2::ExtPut<uint16_t>(e->inode, VORN::ExtFS2::EXT_I_LINKS_COUNT, 5);
                e->dirty = 1;
                (void)v->icache->release(f);
            }
        }
        group_desc(v, 0)->bg_free_blocks_count += 3;
        e2fs_update_group_checksum(v, 0);
        e2fs_set_super_dirty(v);
        bitmap = group_desc(v, 0)->bg_block_bitmap;
        blockSize = v->block_size;
        perGroup = sb_blocks_per_group(v);
        if (e2fs_close(v)) return false;
    }
    std::vector<uint8_t> bits(blockSize);
    FILE* f = std::fopen(img.c_str(), "r+b");
    if (!f) return false;
    bool ok = std::fseek(f, long(uint64_t(bitmap) * blockSize), SEEK_SET) == 0 &&
              std::fread(bits.data(), 1, bits.size(), f) == bits.size();
    if (ok) {
        for (uint32_t b = 0; b < 5; ++b) bits[b / 8] &= uint8_t(~(1u << (b % 8)));
        for (uint32_t b = perGroup; b-- > 5;) {
            if (!(bits[b / 8] & (1u << (b % 8)))) {
                bits[b / 8] |= uint8_t(1u << (b % 8));
                break;
            }
        }
        ok = std::fseek(f, long(uint64_t(bitmap) * blockSize), SEEK_SET) == 0 &&
             std::fwrite(bits.data(), 1, bits.size(), f) == bits.size();
    }
    return std::fclose(f) == 0 && ok;
}

// Writes the dd script of an image to a file; empty when the layout cannot be read.
std::string DdScriptFile(const std::string& img, const std::string& path) {
    const std::string script = MetadataScript(img);
    if (script.empty()) return {};
    if (FILE* f = std::fopen(path.c_str(), "w")) {
        std::fputs(script.c_str(), f);
        std::fclose(f);
        return path;
    }
    return {};
}

// Points the first block of each p<i>b at that of p<i>a: 1,000 blocks claimed twice.
bool CrossLink(const std::string& img, int pairs) {
    testsupport::SliceDevice dev(img, 0, ~0ull, true);
    char option[64];
    std::snprintf(option, sizeof option, "rw_block=0x%llx", (unsigned long long)reinterpret_cast<uintptr_t>(&dev));
    e2fs_volume* v = nullptr;
    if (e2fs_open("", option, E2FS_VOL_WRITABLE, 0, 0, &rw_block, &v, nullptr)) return false;
    bool ok = true;
    for (int i = 1; i <= pairs && ok; ++i) {
        uint32_t a = 0, b = 0;
        ok = !e2fs_resolve_path(v, 2, 2, ("p" + std::to_string(i) + "a").c_str(), &a) &&
             !e2fs_resolve_path(v, 2, 2, ("p" + std::to_string(i) + "b").c_str(), &b);
        e2fs_icache_entry* ea = ok ? v->icache->handler(a) : nullptr;
        e2fs_icache_entry* eb = ea ? v->icache->handler(b) : nullptr;
        if (eb) {
            std::memcpy(eb->inode + VORN::ExtFS2::EXT_I_BLOCK, ea->inode + VORN::ExtFS2::EXT_I_BLOCK, 4);
            eb->dirty = 1;
        }
        ok = ea && eb;
        if (eb) (void)v->icache->release(b);
        if (ea) (void)v->icache->release(a);
    }
    return e2fs_close(v) == 0 && ok;
}

// The repair of 1,000 cross-linked pairs, each run on a fresh copy.
bool CrossLinkedRow(const testsupport::TempDir& dir, core::TMemMgr* mm, core::StringManager* sm,
                    api::ITime* clock) {
    const std::string img = dir / "pairs.img", mnt = dir / "pairs.mnt", work = dir / "pairs.work";
    if (RunCommand("genext2fs -B 1024 -b 65536 -N 4096 " + Quote(img)) != 0 ||
        RunCommand("mkdir -p " + Quote(mnt) + " && mount -o loop -t ext4 " + Quote(img) + " " + Quote(mnt)) != 0)
        return false;
    (void)RunCommand("cd " + Quote(mnt) + " && for i in $(seq 1 1000); do echo a$i > p${i}a; echo b$i > p${i}b; done; sync");
    (void)RunCommand("umount " + Quote(mnt));
    if (!bench::Check("bench_ext_check", CrossLink(img, 1000), "cross-linking the pairs")) return false;
    const std::string script = MetadataScript(img);
    const std::string dd = dir / "pairs.sh";
    if (FILE* f = std::fopen(dd.c_str(), "w")) {
        std::fputs(script.c_str(), f);
        std::fclose(f);
    }
    bool ok = true;
    const auto repair = [&] {
        ok = ok && RunCommand("cp " + Quote(img) + " " + Quote(work)) == 0;
        DropCaches();
        testsupport::SliceDevice dev(work, 0, ~0ull, true);
        VORN::FsCheckOptions co{};
        co.repair = true;
        VORN::FsCheckResult r{};
        const api::status_t st = VORN::CheckExtfs(mm, &dev, sm, clock, nullptr, nullptr, &co, &r);
        if (ok && st != api::OK) std::fprintf(stderr, "repair: status 0x%x\n", unsigned(st));
        ok = ok && st == api::OK && r.status == VORN::FS_CHECK_REPAIRED;
    };
    const bench::Pair vsDd = bench::Time2(repair, [&] {
        DropCaches();
        (void)RunCommand("sh " + Quote(dd));
    }, 3);
    const bench::Pair vsFls = bench::Time2(repair, [&] {
        DropCaches();
        (void)RunCommand("fls -r " + Quote(img) + " > /dev/null");
    }, 3);
    if (!ok) return false;
    const std::string name = "ext repair, 64 MiB with 1,000 cross-linked pairs (copy included)";
    bench::RowTimes(name + " vs dd", vsDd.ours, vsDd.ref, "dd of the metadata");
    bench::RowTimes(name + " vs fls", vsFls.ours, vsFls.ref, "fls -r");
    return true;
}

} // namespace

int main() {
    const uint64_t size = bench::EnvMiB("BENCH_EXT_CHECK_MIB", 4 << 10);
    testsupport::TempDir dir;
    const std::string img = dir / "check.img";
    core::TMemMgr mm{nullptr, 0};
    core::StringManager sm{&mm, nullptr};
    // The real clock: the kernel's mount times must not lie in the check's future.
    core::TimeManager clock;
    VORN::ExtFormatOptions o{};
    o.journal = 1;
    o.ext4 = 1;
    o.flexGroupSize = 16;
    {
        mainttest::FileDevice dev(img);
        if (!testsupport::MakeImage(img, size) ||
            !bench::Check("bench_ext_check",
                          VORN::FormatExtfs(64, &mm, &dev, &sm, &clock, nullptr, nullptr, 512, 4096, api::ENC_UTF8,
                                            "b", 1, nullptr, &o) == api::OK,
                          "format"))
            return 1;
    }
    std::string filled = "empty";
    if (::geteuid() == 0) {
        const std::string mnt = dir / "mnt";
        if (RunCommand("mkdir -p " + Quote(mnt) + " && mount -o loop -t ext4 " + Quote(img) + " " + Quote(mnt)) == 0) {
            (void)RunCommand("cd " + Quote(mnt) + " && for d in $(seq 1 50); do mkdir d$d && (cd d$d && seq -f f%.0f 1 4000 | "
                             "xargs touch && head -c 8M /dev/urandom > big); done; sync");
            (void)RunCommand("umount " + Quote(mnt));
            filled = "200,000 files";
        }
    }
    const std::string script = MetadataScript(img);
    if (!bench::Check("bench_ext_check", !script.empty(), "reading the layout")) return 1;
    const std::string dd = dir / "dd.sh";
    if (FILE* f = std::fopen(dd.c_str(), "w")) {
        std::fputs(script.c_str(), f);
        std::fclose(f);
    }
    bool ok = true;
    const auto check = [&] {
        DropCaches();
        testsupport::SliceDevice dev(img);
        VORN::FsCheckOptions co{};
        VORN::FsCheckResult r{};
        ok = ok && VORN::CheckExtfs(&mm, &dev, &sm, &clock, nullptr, nullptr, &co, &r) == api::OK && r.status == 0;
    };
    const bench::Pair vsDd = bench::Time2(check, [&] {
        DropCaches();
        (void)RunCommand("sh " + Quote(dd));
    }, 3);
    const bench::Pair vsFls = bench::Time2(check, [&] {
        DropCaches();
        (void)RunCommand("fls -r " + Quote(img) + " > /dev/null");
    }, 3);
    if (!bench::Check("bench_ext_check", ok, "the check")) return 1;
    const std::string name = "ext check, read-only, " + std::to_string(size >> 30) + " GiB " + filled;
    bench::RowTimes(name + " vs dd", vsDd.ours, vsDd.ref, "dd of the metadata");
    bench::RowTimes(name + " vs fls", vsFls.ours, vsFls.ref, "fls -r");

    // The damaged copy: per round our check of it, our repair of a fresh
    // copy (the copy and its write-back untimed), dd and fls of it; best of
    // three each. Every timed run starts from dropped caches.
    const std::string bad = dir / "damaged.img", work = dir / "work.img";
    const bool damaged = RunCommand("cp --sparse=always " + Quote(img) + " " + Quote(bad)) == 0 && Corrupt(bad);
    if (!bench::Check("bench_ext_check", damaged, "damaging the copy"))
        return 1;
    const std::string badDd = DdScriptFile(bad, dir / "damaged-dd.sh");
    if (!bench::Check("bench_ext_check", !badDd.empty(), "reading the damaged layout")) return 1;
    double bestCheck = 1e30, bestRepair = 1e30, bestDd = 1e30, bestFls = 1e30;
    bool found = true, repaired = true, cleanAfter = true;
    for (int round = 0; round < 3; ++round) {
        bestCheck = std::min(bestCheck, bench::Seconds([&] {
            DropCaches();
            testsupport::SliceDevice dev(bad);
            VORN::FsCheckOptions co{};
            VORN::FsCheckResult r{};
            (void)VORN::CheckExtfs(&mm, &dev, &sm, &clock, nullptr, nullptr, &co, &r);
            found = found && r.status == VORN::FS_CHECK_ERRORS;
        }));
        // The copy's write-back happens here, not in the timed repair's cache drop.
        repaired = repaired && RunCommand("cp --sparse=always " + Quote(bad) + " " + Quote(work)) == 0;
        DropCaches();
        bestRepair = std::min(bestRepair, bench::Seconds([&] {
            DropCaches();
            testsupport::SliceDevice dev(work, 0, ~0ull, true);
            VORN::FsCheckOptions co{};
            co.repair = true;
            VORN::FsCheckResult r{};
            const api::status_t st = VORN::CheckExtfs(&mm, &dev, &sm, &clock, nullptr, nullptr, &co, &r);
            repaired = repaired && st == api::OK && r.status == VORN::FS_CHECK_REPAIRED;
        }));
        if (round == 0) { // the repaired copy checks clean
            testsupport::SliceDevice dev(work);
            VORN::FsCheckOptions co{};
            VORN::FsCheckResult r{};
            cleanAfter = VORN::CheckExtfs(&mm, &dev, &sm, &clock, nullptr, nullptr, &co, &r) == api::OK &&
                         r.status == VORN::FS_CHECK_CLEAN;
        }
        bestDd = std::min(bestDd, bench::Seconds([&] {
            DropCaches();
            (void)RunCommand("sh " + Quote(badDd));
        }));
        bestFls = std::min(bestFls, bench::Seconds([&] {
            DropCaches();
            (void)RunCommand("fls -r " + Quote(bad) + " > /dev/null");
        }));
    }
    if (!bench::Check("bench_ext_check", found, "finding the damage") ||
        !bench::Check("bench_ext_check", repaired, "the repair") ||
        !bench::Check("bench_ext_check", cleanAfter, "the check after the repair"))
        return 1;
    const std::string shape = std::to_string(size >> 30) + " GiB " + filled + ", damaged";
    bench::RowTimes("ext check, read-only, " + shape + " vs dd", bestCheck, bestDd, "dd of the metadata");
    bench::RowTimes("ext check, read-only, " + shape + " vs fls", bestCheck, bestFls, "fls -r");
    bench::RowTimes("ext repair, " + shape + " vs dd", bestRepair, bestDd, "dd of the metadata");
    bench::RowTimes("ext repair, " + shape + " vs fls", bestRepair, bestFls, "fls -r");
    (void)RunCommand("rm -f " + Quote(work));
    if (::geteuid() == 0 && testsupport::HaveTool("genext2fs") &&
        !bench::Check("bench_ext_check", CrossLinkedRow(dir, &mm, &sm, &clock), "the cross-linked repair"))
        return 1;
    return 0;
}
