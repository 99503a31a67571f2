// Test helpers of the offline ext resize: populated images, a resize of an
// image file through the library, and what the kernel, sleuthkit and
// fsextinfo see of an image (every name with its mode, links, size and
// bytes, and the hard-link sets) so that a resize can be compared with
// the volume before it.
#pragma once
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>
#include "capture_log.h"
#include "digest_filter.h"
#include "sanitized.h"
#include "core/memmgr.h"
#include "core/strings.h"
#include "extkernel.h"
#include "extlegacy_test_util.h"
#include "extlib_test_util.h"
#include "fslib/e2fs_resize.h"
#include "fslib/extmaint.h"
#include "hfs_fresh_volume.h"
#include "maint_test_util.h"
#include "tskrecover.h"

namespace extresize {

using namespace VORN::E2fs;
using exttest::ImageDevice;
using testsupport::Quote;
using testsupport::RunCommand;

inline constexpr uint64_t kMiB = 1ull << 20;

// The input of control code 34: the message sink and the new size in bytes.
struct ShrinkInput {
    api::IMessage* sink;
    uint64_t unused;
    uint64_t size;
};

// A volume of our own formatter (ext4 with flexible groups, lazy tables and a
// journal, or plain ext3), or empty.
inline std::string FormatImage(const testsupport::TempDir& dir, const std::string& name, uint64_t size, uint32_t blockSize,
                        bool ext4) {
    const std::string path = dir / name;
    if (!testsupport::MakeImage(path, size)) return {};
    core::TMemMgr mm{nullptr, 0};
    core::StringManager sm{&mm, nullptr};
    hfstest::FixedTime time;
    mainttest::RecordingSink sink;
    testsupport::CapturedLog log{"ext", 0xFF};
    mainttest::FileDevice dev(path);
    VORN::ExtFormatOptions o{};
    o.journal = 1;
    o.bytesPerInode = 16384;
    if (ext4) {
        o.ext4 = 1;
        o.lazyInodeTables = 1;
        o.flexGroupSize = 4;
    }
    const api::status_t st =
        VORN::FormatExtfs(64, &mm, &dev, &sm, &time, &sink, &log.log, 512, blockSize, api::ENC_UTF8, "rs", 2, nullptr, &o);
    return st == api::OK ? path : std::string();
}

inline uint32_t BlockSizeOf(const std::string& image) {
    return 1024u << exttest::ReadLe(image, 1024 + VORN::ExtFS2::EXT_SB_LOG_BLOCK_SIZE, 4);
}
inline uint32_t BlocksOf(const std::string& image) {
    return uint32_t(exttest::ReadLe(image, 1024 + VORN::ExtFS2::EXT_SB_BLOCKS_COUNT_LO, 4));
}
inline uint16_t StateOf(const std::string& image) {
    return uint16_t(exttest::ReadLe(image, 1024 + VORN::ExtFS2::EXT_SB_STATE, 2));
}

// Resizes an image file in place (grown first when the target is larger,
// cut to the count reached after a shrink).
inline e2fs_code ResizeImage(const std::string& image, uint32_t target, uint32_t* reached,
                             ResizeProgressFn hook = nullptr, void* data = nullptr) {
    const uint64_t bs = BlockSizeOf(image);
    struct stat st{};
    if (::stat(image.c_str(), &st) != 0) return E2FS_INVALID_ARGUMENT;
    if (uint64_t(target) * bs > uint64_t(st.st_size) && ::truncate(image.c_str(), off_t(uint64_t(target) * bs)) != 0)
        return E2FS_INVALID_ARGUMENT;
    ImageDevice dev(image, true);
    extlib::Handle h(&dev, 1);
    if (h.rc) return h.rc;
    uint32_t blocks = target;
    const e2fs_code rc = ResizeExtfs(h.v, &blocks, 0, hook, data);
    if (rc == 0) h.v = nullptr; // the resize closed it
    if (reached) *reached = blocks;
    if (rc == 0 && ::truncate(image.c_str(), off_t(uint64_t(blocks) * bs)) != 0) return E2FS_INVALID_ARGUMENT;
    return rc;
}

// The genext2fs image of five 1 KiB groups with files in a late directory
// behind 12 MiB the legacy volume has freed again: a shrink has data to move
// (empty when genext2fs is missing).
inline std::string LateDataImage(const testsupport::TempDir& dir, const std::string& name) {
    const std::string img = extlib::MakeImage(
        dir, name, 40960, 1024, 2048,
        "head -c 12M /dev/urandom > big && mkdir late && for i in $(seq 1 60); do head -c $((i * 700)) /dev/urandom > late/n$i; done");
    if (img.empty()) return {};
    ImageDevice dev(img, true);
    extlegacy::Legacy v(&dev);
    const std::u16string big = extlegacy::U16("big");
    if (v.status != api::OK || v.Root()->Unlink(2, big.data(), big.size(), nullptr) != api::OK) return {};
    return img;
}

inline uint32_t MinSizeOf(const std::string& image) {
    ImageDevice dev(image, false);
    extlib::Handle h(&dev, 0);
    return h.rc ? 0 : CalculateExtfsMinSize(h.v);
}

// Shell commands that fill a mounted volume with a fragmented tree: many
// directories (the kernel spreads them over the groups), files of odd
// sizes, hard links, symbolic links, and every third file removed.
inline std::string FillCommands(int dirs, int files, int maxKiB) {
    return "for d in $(seq 1 " + std::to_string(dirs) + "); do mkdir -p d$d/sub; for f in $(seq 1 " +
           std::to_string(files) + "); do head -c $(( (RANDOM % " + std::to_string(maxKiB) +
           " + 1) * 1024 + RANDOM % 1000 )) /dev/urandom > d$d/f$f; done; ln d$d/f1 d$d/sub/hard1; "
           "ln -s ../f2 d$d/sub/link2; chmod 640 d$d/f3; done; sync; "
           "for d in $(seq 1 " + std::to_string(dirs) + "); do for f in $(seq 3 3 " + std::to_string(files) +
           "); do rm -f d$d/f$f; done; done; for d in $(seq 1 " + std::to_string(dirs) +
           "); do head -c 70000 /dev/urandom > d$d/late; done; sync";
}

// A volume as an outside reader sees it.
struct Tree {
    std::map<std::string, std::string> entries; // path -> mode|links|size|target|md5
    std::set<std::set<std::string>> links;       // paths sharing an inode
    std::string error;
};

// What the kernel shows of an image (mounted read-only); any ext error it
// logs about the loop device is an error of the tree.
inline Tree KernelTree(const std::string& image) {
    Tree t;
    const uint64_t from = testsupport::KernelLogLines();
    const std::string mnt = image + ".ktree";
    testsupport::KernelMount m(image, mnt, "ro");
    if (!m.Ok()) {
        t.error = "the kernel refused to mount " + image;
        return t;
    }
    std::string out, sums;
    RunCommand("cd " + Quote(mnt) + " && find . -mindepth 1 -printf '%P|%M|%n|%s|%i|%l\\n'", &out);
    RunCommand("cd " + Quote(mnt) + " && find . -type f -exec md5sum {} +", &sums);
    m.Unmount();
    std::map<std::string, std::string> md5;
    std::istringstream sumLines(sums);
    std::string line;
    while (std::getline(sumLines, line))
        if (line.size() > 36) md5[line.substr(36)] = line.substr(0, 32);
    std::map<std::string, std::set<std::string>> byInode;
    std::istringstream in(out);
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        std::istringstream parts(line);
        std::string p;
        while (std::getline(parts, p, '|')) f.push_back(p);
        if (f.size() < 5) continue;
        f.resize(6);
        const auto sum = md5.find(f[0]);
        t.entries[f[0]] = f[1] + "|" + f[2] + "|" + (f[1][0] == 'd' ? "" : f[3]) + "|" + f[5] + "|" +
                          (sum == md5.end() ? "" : sum->second);
        if (f[1][0] == '-' && f[2] != "1") byInode[f[4]].insert(f[0]);
    }
    for (auto& [ino, paths] : byInode) t.links.insert(paths);
    const auto errors = testsupport::KernelErrors(m.Name(), from);
    if (!errors.empty()) t.error = "kernel: " + errors.front();
    return t;
}

inline std::string Md5Hex(const std::string& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (EVP_Digest(data.data(), data.size(), digest, &n, EVP_md5(), nullptr) != 1) return {};
    std::string hex;
    for (unsigned int i = 0; i < n; ++i) {
        hex += "0123456789abcdef"[digest[i] >> 4];
        hex += "0123456789abcdef"[digest[i] & 15];
    }
    return hex;
}

// What sleuthkit's fls, tsk_recover and icat show: the same names and link
// sets, and every regular file's bytes equal to the kernel's. One
// tsk_recover run reads them all (an icat per file was most of the resize
// test, a process each); icat reads what it does not extract (empty files).
inline std::string SleuthkitAgrees(const std::string& image, const Tree& kernel) {
    const std::map<std::string, uint64_t> names = extlegacy::FlsNames(image);
    std::map<uint64_t, std::set<std::string>> byInode;
    for (const auto& [path, ino] : names) {
        if (path.find("$OrphanFiles") != std::string::npos) continue;
        if (!kernel.entries.count(path)) return "fls lists " + path + " the kernel does not";
        byInode[ino].insert(path);
    }
    for (const auto& [path, e] : kernel.entries)
        if (!names.count(path)) return "fls misses " + path;
    std::set<std::set<std::string>> links;
    for (auto& [ino, paths] : byInode)
        if (paths.size() > 1) links.insert(paths);
    if (links != kernel.links) return "fls gives other hard-link sets";
    std::vector<std::string> files;
    for (const auto& [path, e] : kernel.entries)
        if (e[0] == '-') files.push_back(path);
    testsupport::TskRecovered recovered;
    recovered.Recover(Quote(image), true);
    for (const std::string& path : files) {
        std::string data, sum;
        if (recovered.Data(path, nullptr, &data)) {
            sum = Md5Hex(data);
        } else {
            testsupport::RunHashing("icat " + Quote(image) + " " + std::to_string(names.at(path)) + " | md5sum", &sum);
        }
        if (sum.size() < 32 || kernel.entries.at(path).find(sum.substr(0, 32)) == std::string::npos)
            return "sleuthkit reads other bytes of " + path;
    }
    return {};
}

// fsstat's layout fits count blocks and its free count equals blkls.
inline std::string LayoutFits(const std::string& image, uint32_t count) {
    const exttest::FsStat s = exttest::ReadFsStat(image);
    if (!s.ok) return "fsstat cannot read the volume";
    if (s.lastBlock + 1 != count) return "fsstat ends at block " + std::to_string(s.lastBlock);
    for (const auto& g : s.groups)
        if (g.blockBitmap >= count || g.inodeBitmap >= count || g.inodeTable >= count) return "a group table lies past the end";
    // Every block is either free in the superblock's count or allocated for blkls.
    const std::set<uint64_t> used = exttest::AllocatedBlocks(image);
    if (s.freeBlocks + used.size() != count)
        return "fsstat free " + std::to_string(s.freeBlocks) + " + blkls used " + std::to_string(used.size()) +
               " != " + std::to_string(count);
    if (RunCommand("fsextinfo -H -d -B /dev/null " + Quote(image) + " > /dev/null 2>&1") != 0) return "fsextinfo refused the volume";
    return {};
}

// Runs shell commands in the image mounted read-write by the kernel.
inline std::string KernelFill(const std::string& image, const std::string& commands) {
    const std::string mnt = image + ".fill";
    testsupport::KernelMount m(image, mnt, "rw");
    if (!m.Ok()) return "the kernel cannot mount " + image;
    const int rc = RunCommand("bash -c " + Quote("set -e; cd " + Quote(mnt) + "; " + commands));
    m.Unmount();
    return rc == 0 ? std::string() : "filling failed";
}

// A mode as find's %M prints it (type letter and the nine permission bits).
inline std::string ModeText(uint16_t mode) {
    std::string s;
    switch (mode & 0xF000) {
    case 0x4000: s = "d"; break;
    case 0x8000: s = "-"; break;
    case 0xA000: s = "l"; break;
    case 0x2000: s = "c"; break;
    case 0x6000: s = "b"; break;
    case 0x1000: s = "p"; break;
    case 0xC000: s = "s"; break;
    default: s = "?";
    }
    for (int shift = 6; shift >= 0; shift -= 3) {
        s += (mode >> shift & 4) ? 'r' : '-';
        s += (mode >> shift & 2) ? 'w' : '-';
        s += (mode >> shift & 1) ? 'x' : '-';
    }
    return s;
}

// A volume's tree walked through the library reads as the kernel has it:
// the same names with their modes and sizes, file bytes and link targets.
inline std::string LibraryAgrees(VORN::CFileSystem* fs, const Tree& kernel) {
    std::map<std::string, extlegacy::Node> nodes;
    if (!fs || !fs->GetRoot()) return "no volume";
    if (extlegacy::WalkTree(fs, fs->GetRoot(), "", &nodes) != api::OK) return "the library cannot walk the tree";
    if (nodes.size() != kernel.entries.size()) return "the library walks another tree";
    for (const auto& [path, n] : nodes) {
        const auto k = kernel.entries.find(path);
        if (k == kernel.entries.end()) return "the library lists " + path;
        // mode|links|size|target|md5
        std::vector<std::string> f;
        std::istringstream parts(k->second + "|");
        std::string p;
        while (std::getline(parts, p, '|')) f.push_back(p);
        f.resize(5);
        if (f[0] != ModeText(n.mode)) return "the library gives " + path + " mode " + ModeText(n.mode);
        if (f[0][0] == '-' && (f[2] != std::to_string(n.size) || f[4] != Md5Hex(n.data)))
            return "the library reads other bytes of " + path;
        if (f[0][0] == 'l' && f[3] != n.data) return "the library reads another target of " + path;
    }
    return {};
}

// The kernel fills the free space of the volume and reads it back unchanged.
inline std::string KernelFillsAndReads(const std::string& image) {
    const uint64_t from = testsupport::KernelLogLines();
    const std::string mnt = image + ".kfill";
    std::string before, after;
    {
        testsupport::KernelMount m(image, mnt, "rw");
        if (!m.Ok()) return "the kernel refused to mount it for writing";
        RunCommand("dd if=/dev/urandom of=" + Quote(mnt + "/zz.fill") + " bs=64k 2>/dev/null; sync; md5sum < " +
                       Quote(mnt + "/zz.fill"),
                   &before);
        m.Unmount();
        if (auto e = testsupport::KernelErrors(m.Name(), from); !e.empty()) return "kernel: " + e.front();
    }
    testsupport::KernelMount m(image, mnt, "ro");
    if (!m.Ok()) return "the kernel refused to mount it after the fill";
    RunCommand("md5sum < " + Quote(mnt + "/zz.fill"), &after);
    m.Unmount();
    if (before.empty() || before != after) return "the fill read back differently";
    if (auto e = testsupport::KernelErrors(m.Name(), from); !e.empty()) return "kernel: " + e.front();
    return {};
}

} // namespace extresize
