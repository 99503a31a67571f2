// The legacy ext volume: listing and reading the whole tree of a populated
// genext2fs volume (2 GiB by default, EXTLEGACY_BENCH_MIB to change) through
// its enumerator and files, against the kernel reading the same tree on a
// loop mount with caches dropped, and fls -r plus icat of every file. Prints
// MB/s and files/s. Needs genext2fs and sleuthkit; the kernel row needs root.
#include <unistd.h>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>
#include "bench_util.h"
#include "core/memmgr.h"
#include "core/strings.h"
#include "core/timemgr.h"
#include "fslib/extlegacy.h"
#include "rawdisk.h"
#include "slice_device.h"

namespace {

void DropCaches() { (void)testsupport::RunCommand("sync; echo 3 > /proc/sys/vm/drop_caches 2>/dev/null"); }

struct Totals {
    uint64_t bytes = 0, files = 0;
    bool ok = true;
};

void Walk(VORN::CDir* dir, std::vector<uint8_t>* buf, Totals* t, int depth) {
    VORN::CEntryNumerator* en = nullptr;
    if (depth > 16 || dir->OpenEnumerator(&en, 0x8)) {
        t->ok = false;
        return;
    }
    VORN::FSObjectInfo info{};
    std::vector<std::u16string> dirs, files;
    api::status_t st;
    while ((st = dir->FindNext(en, &info)) == api::OK) {
        std::u16string name(reinterpret_cast<const char16_t*>(info.longName), info.longNameLength);
        if (name != u"." && name != u"..") (info.attributes & VORN::FS_ATTR_DIRECTORY ? dirs : files).push_back(name);
        info = {};
    }
    en->Destroy();
    t->ok = t->ok && st == api::ERR_NOFILEEXISTS;
    for (const std::u16string& n : files) {
        VORN::CFile* f = nullptr;
        if (dir->OpenFile(2, n.data(), n.size(), &f)) {
            t->ok = false;
            continue;
        }
        uint64_t at = 0, got = 0;
        do {
            t->ok = t->ok && f->Read(&at, &got, buf->data(), buf->size()) == api::OK;
            at += got;
        } while (got && t->ok);
        t->bytes += at;
        ++t->files;
        (void)dir->CloseFile(f);
    }
    for (const std::u16string& n : dirs) {
        VORN::CDir* sub = nullptr;
        if (dir->OpenDir(2, n.data(), n.size(), &sub)) {
            t->ok = false;
            continue;
        }
        Walk(sub, buf, t, depth + 1);
        (void)dir->CloseDir(sub);
    }
}

} // namespace

int main() {
    char tmpl[] = "/tmp/bench-extlegacy-XXXXXX";
    if (!::mkdtemp(tmpl)) return 1;
    const std::string dir = tmpl, src = dir + "/src", img = dir + "/tree.img";
    const uint64_t bytes = bench::EnvMiB("EXTLEGACY_BENCH_MIB", 2048);
    // 8 directories of 64 files each, with 32 small files beside them.
    const uint64_t each = bytes / 512;
    const std::string make = "mkdir -p " + src + " && cd " + src +
                             " && for d in $(seq 1 8); do mkdir d$d; for i in $(seq 1 64); do head -c " +
                             std::to_string(each) + " /dev/urandom > d$d/f$i; done; for i in $(seq 1 32); do echo $d$i > d$d/s$i; done; done";
    const uint64_t blocks = (bytes + bytes / 8) / 4096 + 16384;
    if (testsupport::RunCommand(make) != 0 || testsupport::RunCommand("genext2fs -B 4096 -b " + std::to_string(blocks) + " -N 2048 -d " + src + " " + img) != 0) {
        bench::NoReference("legacy ext tree read", "-", "genext2fs failed");
        (void)testsupport::RunCommand("rm -rf " + dir);
        return 0;
    }
    (void)testsupport::RunCommand("rm -rf " + src);
    testsupport::SliceDevice dev(img);
    core::TMemMgr mm{nullptr, 0};
    core::StringManager sm{&mm, nullptr};
    core::TimeManager time;
    std::vector<uint8_t> buf(8u << 20);
    Totals t;
    const double ours = bench::Seconds([&] {
        DropCaches();
        t = {};
        VORN::ExtFS::CExtFileSystem* fs = VORN::ExtFS::CExtFileSystem::Create(&mm, &sm, &time, nullptr);
        api::IDeviceRWBlock* list[1] = {&dev};
        t.ok = fs && fs->Init(list, 1, 0, nullptr) == api::OK;
        if (t.ok) Walk(fs->GetRoot(), &buf, &t, 0);
        if (fs) fs->Destroy();
    });
    if (!bench::Check("bench_extlegacy", t.ok && t.bytes >= bytes - 512 * 4096, "tree read")) {
        (void)testsupport::RunCommand("rm -rf " + dir);
        return 0;
    }
    const std::string mb = bench::Figure(double(t.bytes) / ours / 1e6, "MB/s") + ", " +
                           bench::Figure(double(t.files) / ours, "files/s");
    // sleuthkit: fls -r lists, icat reads each file.
    std::string listing;
    const double tsk = bench::Seconds([&] {
        DropCaches();
        listing.clear();
        (void)testsupport::RunCommand("fls -r -p " + img, &listing);
        std::istringstream in(listing);
        std::string line, script;
        while (std::getline(in, line))
            if (line.size() > 4 && line[1] == '/' && line[2] == 'r')
                script += "icat " + img + " " + std::to_string(std::strtoul(line.c_str() + 4, nullptr, 10)) + " >/dev/null;";
        (void)testsupport::RunCommand("sh -c '" + script + "'");
    });
    bench::Row("legacy ext list + read tree", mb, bench::Figure(double(t.bytes) / tsk / 1e6, "MB/s") + " fls + icat",
               tsk / ours);
    if (::geteuid() != 0) {
        bench::NoReference("legacy ext tree vs kernel", mb, "a loop mount needs root");
    } else {
        const std::string mnt = dir + "/mnt";
        if (testsupport::RunCommand("mkdir -p " + mnt + " && mount -o loop,ro -t ext4 " + img + " " + mnt) != 0) {
            bench::NoReference("legacy ext tree vs kernel", mb, "the loop mount failed");
        } else {
            const double kernel = bench::Seconds([&] {
                DropCaches();
                (void)testsupport::RunCommand("find " + mnt + " -type f -exec cat {} + > /dev/null");
            });
            (void)testsupport::RunCommand("umount " + mnt);
            bench::Row("legacy ext tree vs kernel", mb,
                       bench::Figure(double(t.bytes) / kernel / 1e6, "MB/s") + ", " +
                           bench::Figure(double(t.files) / kernel, "files/s") + " kernel",
                       kernel / ours);
        }
    }
    (void)testsupport::RunCommand("rm -rf " + dir);
    return 0;
}
