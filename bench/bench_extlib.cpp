// The ext library: opening a 1 GiB genext2fs volume (1 KiB blocks, 128
// groups) and loading both bitmaps, against dd reading the same bitmap
// blocks; and reading every regular file of a populated volume (2 GiB by
// default, EXTLIB_BENCH_MIB to change) through e2fs_file_read, against the
// kernel reading every file on a loop mount with caches dropped and icat
// reading every file; and resolving every path of a 100,000-file volume
// (EXTLIB_BENCH_PATHS to change) through e2fs_resolve_path, against the
// kernel's stat of each on a loop mount; and listing every path of that
// volume in one walk of its directories, against fls -r -p listing them.
// Needs genext2fs; the kernel rows need root.
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>
#include "api/rwblock.h"
#include "bench_util.h"
#include "fslib/e2fs_bitmap.h"
#include "fslib/e2fs_dir.h"
#include "fslib/e2fs_file.h"
#include "fslib/e2fs_inode_cache.h"
#include "fslib/e2fs_volume.h"
#include "fslib/extformat.h"
#include "rawdisk.h"
#include "slice_device.h"

namespace {

using namespace VORN::E2fs;

using FileDevice = testsupport::SliceDevice;

e2fs_volume* Open(FileDevice* dev) {
    char option[64];
    std::snprintf(option, sizeof option, "rw_block=0x%llx", (unsigned long long)reinterpret_cast<uintptr_t>(dev));
    e2fs_volume* v = nullptr;
    return e2fs_open("", option, 0, 0, 0, &rw_block, &v, nullptr) == 0 ? v : nullptr;
}

void DropCaches() { (void)testsupport::RunCommand("sync; echo 3 > /proc/sys/vm/drop_caches 2>/dev/null"); }

void Bitmaps(const std::string& dir) {
    const std::string img = dir + "/bitmaps.img";
    if (testsupport::RunCommand("genext2fs -B 1024 -b 1048576 -N 65536 " + img) != 0) {
        bench::NoReference("extlib open + bitmaps", "-", "genext2fs failed");
        return;
    }
    FileDevice dev(img);
    std::vector<std::pair<uint32_t, uint32_t>> blocks;
    e2fs_volume* probe = Open(&dev);
    if (!probe) return;
    for (uint32_t g = 0; g < probe->group_count; ++g)
        blocks.push_back({group_desc(probe, g)->bg_block_bitmap, group_desc(probe, g)->bg_inode_bitmap});
    e2fs_free_volume(probe);
    std::string script;
    for (auto [b, i] : blocks)
        script += "dd if=" + img + " bs=1024 skip=" + std::to_string(b) + " count=" + std::to_string(i == b + 1 ? 2 : 1) +
                  " of=/dev/null status=none;";
    const std::string dd = dir + "/dd.sh";
    FILE* f = std::fopen(dd.c_str(), "w");
    std::fputs(script.c_str(), f);
    std::fclose(f);
    bool ok = true;
    const bench::Pair t = bench::Time2(
        [&] {
            DropCaches();
            e2fs_volume* v = Open(&dev);
            ok = ok && v && e2fs_read_bitmaps(v) == 0;
            e2fs_free_volume(v);
        },
        [&] {
            DropCaches();
            (void)testsupport::RunCommand("sh " + dd);
        },
        3);
    if (!bench::Check("bench_extlib", ok, "open and bitmaps")) return;
    bench::Row("extlib open + both bitmaps 1 GiB", bench::Figure(t.ours * 1000, "ms", 2),
               bench::Figure(t.ref * 1000, "ms", 2) + " dd of the bitmap blocks", t.ref / t.ours);
}

void Files(const std::string& dir) {
    const uint64_t bytes = bench::EnvMiB("EXTLIB_BENCH_MIB", 2048);
    const std::string src = dir + "/src", img = dir + "/files.img";
    const uint64_t files = 64, each = bytes / files;
    std::string make = "mkdir -p " + src + " && cd " + src + " && for i in $(seq 1 " + std::to_string(files) +
                       "); do head -c " + std::to_string(each) + " /dev/urandom > f$i; done";
    const uint64_t blocks = (bytes + bytes / 8) / 4096 + 16384;
    if (testsupport::RunCommand(make) != 0 || testsupport::RunCommand("genext2fs -B 4096 -b " + std::to_string(blocks) + " -N 1024 -d " + src + " " + img) != 0) {
        bench::NoReference("extlib file read", "-", "genext2fs failed");
        return;
    }
    (void)testsupport::RunCommand("rm -rf " + src);
    std::string listing;
    (void)testsupport::RunCommand("fls -r -p " + img, &listing);
    std::vector<uint32_t> inodes;
    std::istringstream in(listing);
    std::string line;
    while (std::getline(in, line))
        if (line.size() > 4 && line[1] == '/' && line[2] == 'r') // "r/r" or genext2fs's "-/r"
            inodes.push_back(uint32_t(std::strtoul(line.c_str() + 4, nullptr, 10)));
    FileDevice dev(img);
    std::vector<uint8_t> buf(8u << 20);
    uint64_t total = 0;
    bool ok = true;
    auto ours = [&] {
        DropCaches();
        e2fs_volume* v = Open(&dev);
        ok = ok && v;
        total = 0;
        for (uint32_t ino : inodes) {
            e2fs_file* f = nullptr;
            if (!v || e2fs_file_open(v, ino, nullptr, 0, &f)) {
                ok = false;
                continue;
            }
            uint64_t got = 0;
            do {
                const e2fs_code rc = e2fs_file_read(f, buf.data(), buf.size(), &got);
                if (rc) std::fprintf(stderr, "bench_extlib: inode %u: read answered 0x%llx\n", ino, (unsigned long long)rc);
                ok = ok && rc == 0;
                total += got;
            } while (got && ok);
            (void)e2fs_file_close(f);
        }
        e2fs_free_volume(v);
    };
    const double oursTime = bench::Seconds(ours);
    if (!bench::Check("bench_extlib", ok && total >= bytes - files * 4096, "file reads")) {
        std::fprintf(stderr, "bench_extlib: %zu files, %llu bytes read\n", inodes.size(), (unsigned long long)total);
        return;
    }
    const std::string mb = bench::Figure(double(total) / oursTime / 1e6, "MB/s");
    const double icat = bench::Seconds([&] {
        DropCaches();
        for (uint32_t ino : inodes) (void)testsupport::RunCommand("icat " + img + " " + std::to_string(ino) + " > /dev/null");
    });
    bench::Row("extlib e2fs_file_read, all files", mb, bench::Figure(double(total) / icat / 1e6, "MB/s") + " icat",
               icat / oursTime);
    if (::geteuid() != 0) {
        bench::NoReference("extlib e2fs_file_read vs kernel", mb, "a loop mount needs root");
        return;
    }
    const std::string mnt = dir + "/mnt";
    if (testsupport::RunCommand("mkdir -p " + mnt + " && mount -o loop,ro -t ext4 " + img + " " + mnt) != 0) {
        bench::NoReference("extlib e2fs_file_read vs kernel", mb, "the loop mount failed");
        return;
    }
    const double kernel = bench::Seconds([&] {
        DropCaches();
        (void)testsupport::RunCommand("cat " + mnt + "/f* > /dev/null");
    });
    (void)testsupport::RunCommand("umount " + mnt);
    bench::Row("extlib e2fs_file_read vs kernel", mb, bench::Figure(double(total) / kernel / 1e6, "MB/s") + " kernel",
               kernel / oursTime);
}

// Every path below directory `dir` (named `prefix`) with its inode number, as
// fls -r -p lists them: one walk of each directory.
struct Listing {
    e2fs_volume* v;
    std::string prefix;
    std::vector<std::pair<std::string, uint32_t>>* out;
    std::vector<std::pair<std::string, uint32_t>> dirs;
};

int ListEntry(e2fs_dir_entry* e, uint32_t, uint32_t, uint8_t*, void* priv) {
    auto* l = static_cast<Listing*>(priv);
    const std::string name(e->name, e->name_len);
    if (name == "." || name == "..") return 0;
    bool directory = (e->file_type & 7) == 2;
    if (!e->file_type) { // no type in the entry: the inode's mode says
        e2fs_icache_entry* i = l->v->icache->handler(e->inode);
        directory = i && (VORN::ExtFS2::ExtGet<uint16_t>(i->inode, VORN::ExtFS2::EXT_I_MODE) & 0xF000) == 0x4000;
        if (i) (void)l->v->icache->release(e->inode);
    }
    if (directory) l->dirs.push_back({l->prefix + name + "/", e->inode});
    else l->out->push_back({l->prefix + name, e->inode});
    return 0;
}

bool ListTree(e2fs_volume* v, uint32_t dir, const std::string& prefix, uint8_t* buf,
              std::vector<std::pair<std::string, uint32_t>>* out) {
    Listing l{v, prefix, out, {}};
    e2fs_inode_ref ref{v, v->icache->handler(dir), dir};
    if (!ref.entry) return false;
    const e2fs_code rc = e2fs_walk_dir_simple(v, &ref, 0, buf, ListEntry, &l);
    (void)v->icache->release(dir);
    if (rc) return false;
    for (const auto& [path, ino] : l.dirs)
        if (!ListTree(v, ino, path, buf, out)) return false;
    return true;
}

// Every path of a volume of `count` empty files in directories of 1000.
void Paths(const std::string& dir) {
    const uint64_t count = bench::EnvCount("EXTLIB_BENCH_PATHS", 100000);
    const std::string src = dir + "/tree", img = dir + "/paths.img";
    const std::string make = "mkdir -p " + src + " && cd " + src + " && for d in $(seq 0 " +
                             std::to_string((count - 1) / 1000) + "); do mkdir d$d && (cd d$d && seq -f f%.0f 1 1000 | xargs touch); done";
    const uint64_t inodes = count + count / 100 + 64;
    if (testsupport::RunCommand(make) != 0 ||
        testsupport::RunCommand("genext2fs -B 4096 -b " + std::to_string(inodes / 16 + 16384) + " -N " +
                                std::to_string(inodes) + " -d " + src + " " + img) != 0) {
        bench::NoReference("extlib e2fs_resolve_path", "-", "genext2fs failed");
        return;
    }
    (void)testsupport::RunCommand("rm -rf " + src);
    // The paths and inode numbers as sleuthkit lists them.
    std::string listing;
    const double fls = bench::Seconds([&] {
        DropCaches();
        (void)testsupport::RunCommand("fls -r -p " + img, &listing);
    });
    std::vector<std::pair<std::string, uint32_t>> paths;
    std::istringstream in(listing);
    std::string line;
    while (std::getline(in, line)) {
        const size_t tab = line.find('\t');
        if (line.size() < 5 || tab == std::string::npos || line[1] != '/' || line[2] != 'r') continue;
        paths.push_back({"/" + line.substr(tab + 1), uint32_t(std::strtoul(line.c_str() + 4, nullptr, 10))});
    }
    if (!bench::Check("bench_extlib", paths.size() >= count, "listing the paths")) return;
    FileDevice dev(img);
    bool ok = true;
    const double ours = bench::Seconds([&] {
        DropCaches();
        e2fs_volume* v = Open(&dev);
        ok = v != nullptr;
        for (const auto& [path, ino] : paths) {
            uint32_t got = 0;
            if (!v || e2fs_resolve_path(v, 2, 2, path.c_str(), &got) != 0 || got != ino) {
                if (ok) std::fprintf(stderr, "bench_extlib: %s resolved to %u, fls says %u\n", path.c_str(), got, ino);
                ok = false;
            }
        }
        e2fs_free_volume(v);
    });
    if (!bench::Check("bench_extlib", ok, "resolving the paths")) return;
    const std::string rate = bench::Figure(double(paths.size()) / ours, "lookups/s", 0);
    // fls -r -p lists the tree in one walk of each directory; a look-up per
    // path scans its directory again each time, so the listing's peer is our
    // own listing of the same tree, and the look-ups' peer is the kernel's stat.
    std::vector<std::pair<std::string, uint32_t>> listed;
    const double walk = bench::Seconds([&] {
        DropCaches();
        listed.clear();
        e2fs_volume* v = Open(&dev);
        uint8_t* buf = nullptr;
        ok = v && e2fs_alloc(v->block_size, &buf) == 0 && ListTree(v, 2, "/", buf, &listed);
        e2fs_free_mem(&buf);
        e2fs_free_volume(v);
    });
    std::vector<std::pair<std::string, uint32_t>> files;
    for (const auto& entry : listed)
        if (entry.first.rfind("/lost+found", 0) != 0) files.push_back(entry);
    std::sort(files.begin(), files.end());
    std::vector<std::pair<std::string, uint32_t>> want = paths;
    std::sort(want.begin(), want.end());
    if (!bench::Check("bench_extlib", ok && files == want, "listing the tree as fls does")) return;
    bench::Row("extlib tree listing (e2fs_walk_dir) vs fls -r -p",
               bench::Figure(double(paths.size()) / walk, "paths/s", 0),
               bench::Figure(double(paths.size()) / fls, "paths/s", 0) + " fls listing", fls / walk);
    if (::geteuid() != 0) {
        bench::NoReference("extlib e2fs_resolve_path vs kernel", rate, "a loop mount needs root");
        return;
    }
    const std::string mnt = dir + "/pmnt";
    if (testsupport::RunCommand("mkdir -p " + mnt + " && mount -o loop,ro -t ext4 " + img + " " + mnt) != 0) {
        bench::NoReference("extlib e2fs_resolve_path vs kernel", rate, "the loop mount failed");
        return;
    }
    const double kernel = bench::Seconds([&] {
        DropCaches();
        struct stat st {};
        for (const auto& [path, ino] : paths) ok = ok && ::stat((mnt + path).c_str(), &st) == 0 && st.st_ino == ino;
    });
    (void)testsupport::RunCommand("umount " + mnt);
    if (!bench::Check("bench_extlib", ok, "the kernel's stat of the paths")) return;
    bench::Row("extlib e2fs_resolve_path vs kernel", rate,
               bench::Figure(double(paths.size()) / kernel, "lookups/s", 0) + " kernel stat", kernel / ours);
}

} // namespace

// With arguments only the named parts run (bitmaps, files, paths).
int main(int argc, char** argv) {
    const auto wanted = [&](const char* part) {
        for (int i = 1; i < argc; ++i)
            if (std::string(argv[i]) == part) return true;
        return argc < 2;
    };
    char tmpl[] = "/tmp/bench-extlib-XXXXXX";
    if (!::mkdtemp(tmpl)) return 1;
    const std::string dir = tmpl;
    if (wanted("bitmaps")) Bitmaps(dir);
    if (wanted("files")) Files(dir);
    if (wanted("paths")) Paths(dir);
    (void)testsupport::RunCommand("rm -rf " + dir);
    return 0;
}
