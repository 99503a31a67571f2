// Btrfs test images and references: volumes made by mkfs.btrfs and by the
// kernel (loop mounts), the items and chunk mapping btrfs inspect-internal
// reports for them, and a superblock mounted over an image file.
#pragma once
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>
#include "capture_log.h"
#include "job.h"
#include "core/memmgr.h"
#include "fslib/btrfssuper.h"
#include "rawdisk.h"

namespace btrfstest {

using namespace VORN::Btrfs;

// One item key as DumpKeys parses it from the tool's text, with symbolic names already turned into
// numbers so tests can compare it directly.
struct DumpKey {
    uint64_t objectId;
    int type; // -1: a type name this table does not know
    uint64_t offset;
};

// A chunk's logical start, its length, and the device offset of its first stripe; the device id
// and further stripes are not kept.
struct DumpChunk {
    uint64_t logical, length, stripe0;
};

// An unknown name gives -1 rather than dropping the item, so DumpKeys still returns that key in
// its place.
inline int TypeNumber(const std::string& name) {
    static const std::map<std::string, int> types = {
        {"INODE_ITEM", 1},   {"INODE_REF", 12},    {"XATTR_ITEM", 24},    {"DIR_ITEM", 84},
        {"DIR_INDEX", 96},   {"EXTENT_DATA", 108}, {"ROOT_ITEM", 132},    {"ROOT_BACKREF", 144},
        {"ROOT_REF", 156},   {"EXTENT_ITEM", 168}, {"METADATA_ITEM", 169}, {"CHUNK_ITEM", 228},
        {"DEV_ITEM", 216},   {"BLOCK_GROUP_ITEM", 192}};
    auto it = types.find(name);
    return it == types.end() ? -1 : it->second;
}

// The dump prints well-known ids as names and the rest in decimal, so the table is tried first:
// "FS_TREE" gives 5, "257" gives 257. Text that is neither parses as 0.
inline uint64_t ObjectNumber(const std::string& name) {
    static const std::map<std::string, uint64_t> ids = {
        {"ROOT_TREE", 1}, {"EXTENT_TREE", 2}, {"CHUNK_TREE", 3}, {"DEV_TREE", 4}, {"FS_TREE", 5},
        {"ROOT_TREE_DIR", 6}, {"CSUM_TREE", 7}, {"FIRST_CHUNK_TREE", 256}, {"DEV_ITEMS", 1}};
    auto it = ids.find(name);
    if (it != ids.end()) return it->second;
    return std::strtoull(name.c_str(), nullptr, 10);
}

// Every item key of a tree in dump order ("item N key (A B C)" lines).
inline std::vector<DumpKey> DumpKeys(const std::string& image, const std::string& tree) {
    std::string out;
    testsupport::RunCommand("btrfs inspect-internal dump-tree -t " + tree + " " + testsupport::Quote(image), &out);
    std::vector<DumpKey> keys;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        const size_t at = line.find("item ");
        const size_t key = line.find(" key (");
        // Only leaf item lines pass, such as "item 3 key (256 INODE_ITEM 0) itemoff 15881 itemsize
        // 160"; "item " must come before the key, and itemoff must be present.
        if (at == std::string::npos || key == std::string::npos || at > key || line.find("itemoff") == std::string::npos)
            continue;
        std::istringstream k(line.substr(key + 6));
        std::string a, b, c;
        k >> a >> b >> c;
        // The third word still carries the closing parenthesis, as in "0)"; strtoull stops there.
        keys.push_back({ObjectNumber(a), TypeNumber(b), std::strtoull(c.c_str(), nullptr, 10)});
    }
    return keys;
}

// Works as a small state machine: a CHUNK_ITEM line opens an entry, and later lines fill in the
// last one opened. Length and stripe lines seen before the first chunk are ignored.
inline std::vector<DumpChunk> DumpChunks(const std::string& image) {
    std::string out;
    testsupport::RunCommand("btrfs inspect-internal dump-tree -t chunk " + testsupport::Quote(image), &out);
    std::vector<DumpChunk> chunks;
    std::istringstream in(out);
    std::string line, word;
    while (std::getline(in, line)) {
        const size_t key = line.find("CHUNK_ITEM ");
        if (key != std::string::npos && line.find("itemoff") != std::string::npos) {
            // The key's offset is the chunk's logical address; 11 is the length of "CHUNK_ITEM ".
            // Length and stripe stay 0 until their lines arrive.
            chunks.push_back({std::strtoull(line.c_str() + key + 11, nullptr, 10), 0, 0});
        } else if (!chunks.empty() && line.find("length ") != std::string::npos && !chunks.back().length) {
            chunks.back().length = std::strtoull(line.c_str() + line.find("length ") + 7, nullptr, 10);
        } else if (!chunks.empty() && line.find("stripe 0 ") != std::string::npos) {
            // The number wanted follows " offset " (8 characters), after the device id on the same
            // line. Other copies or stripes of the chunk are skipped.
            chunks.back().stripe0 = std::strtoull(line.c_str() + line.find(" offset ") + 8, nullptr, 10);
        }
    }
    return chunks;
}

// Images made on first use, once per test program.
struct Images {
    testsupport::TempDir dir;
    std::string mkfs;   // mkfs.btrfs --rootdir, 3000 files: multi-level file-system tree
    std::string kernel; // kernel-written: subvolumes, a snapshot, thousands of files, balanced
    // Reason to report when kernel is empty. The initial text covers the missing tool, since
    // Kernel() then skips MakeKernel(), which overwrites it on its own failures. It means nothing
    // once kernel is set.
    std::string kernelSkip = "mkfs.btrfs (btrfs-progs) is not installed";

    // Returns the image path, or an empty string if it could not be made. The flag is set before
    // building, so a failure is not retried by later tests.
    static const std::string& Mkfs() {
        Images& i = Get();
        if (!i.mkfsTried) {
            i.mkfsTried = true;
            i.MakeMkfs();
        }
        return i.mkfs;
    }
    static const std::string& Kernel() {
        Images& i = Get();
        if (!i.kernelTried) {
            i.kernelTried = true;
            if (testsupport::HaveTool("mkfs.btrfs")) i.MakeKernel();
        }
        return i.kernel;
    }
    static Images& Get() {
        static Images images;
        return images;
    }

private:
    bool mkfsTried = false, kernelTried = false;
    void MakeMkfs() {
        if (!testsupport::HaveTool("mkfs.btrfs")) return;
        const std::string root = dir / "root";
        std::filesystem::create_directories(root + "/sub");
        for (int i = 0; i < 3000; ++i) testsupport::WriteHost(root + "/f" + std::to_string(i), "file " + std::to_string(i));
        // At 200000 bytes this file is too big to sit inline in a tree leaf, unlike the tiny ones
        // above, so it needs data extents.
        testsupport::WriteHost(root + "/sub/big", std::string(200000, 'x'));
        const std::string m = dir / "mkfs.img";
        if (testsupport::MakeImage(m, 128 << 20) &&
            testsupport::RunCommand("mkfs.btrfs -q -L mkfslabel --rootdir " + testsupport::Quote(root) + " " +
                                    testsupport::Quote(m)) == 0)
            mkfs = m;
    }
    // Every early return leaves kernel empty and puts the cause in kernelSkip; the path is
    // published only after the whole script has succeeded.
    void MakeKernel() {
        const std::string k = dir / "kernel.img", mnt = dir / "mnt";
        std::filesystem::create_directories(mnt);
        if (!testsupport::MakeImage(k, 300 << 20) ||
            testsupport::RunCommand("mkfs.btrfs -q " + testsupport::Quote(k)) != 0) {
            kernelSkip = "mkfs.btrfs failed";
            return;
        }
        if (testsupport::RunCommand("mount -o loop " + testsupport::Quote(k) + " " + testsupport::Quote(mnt)) != 0) {
            kernelSkip = "no btrfs loop mount here (needs root and the btrfs module)";
            return;
        }
        const std::string q = testsupport::Quote(mnt);
        // With set -e the first failing command ends the script with a non-zero status, so a
        // half-built image is rejected. The snapshot follows the file loop so that it shares
        // sub1's files, and the balances rewrite the chunks at new logical addresses.
        const std::string script =
            "set -e; btrfs subvolume create " + q + "/sub1; btrfs subvolume create " + q + "/sub2; "
            "for i in $(seq 1 2500); do echo k$i > " + q + "/sub1/n$i; done; echo top > " + q + "/top; "
            "btrfs subvolume snapshot " + q + "/sub1 " + q + "/snap1; sync -f " + q + "; "
            "for n in 1 2 3; do btrfs balance start --full-balance " + q + "; done";
        const int rc = testsupport::RunCommand("sh -c " + testsupport::Quote(script) + " >/dev/null");
        // Runs even when the script failed, so the mount is not left behind, and comes before the
        // image path is handed out.
        testsupport::RunCommand("umount " + q);
        if (rc == 0)
            kernel = k;
        else
            kernelSkip = "building the kernel image failed";
    }
};

// A superblock over an image file, mounted through the tree steps.
struct Mounted {
    // The memory manager, log and disk are members, so they are still alive when the destructor
    // body destroys the superblock that was given them.
    core::TMemMgr mm{nullptr, 0};
    testsupport::CapturedLog cap{"btrfs", 0xFF};
    std::unique_ptr<testsupport::FileDisk> disk;
    CBtrFsSuperBlock* sb = nullptr;

    // Failures are kept in init and trees instead of being raised, so tests can check for expected
    // errors. A given device replaces the file disk for Init and is not deleted here.
    explicit Mounted(const std::string& image, api::IDeviceRWBlock* device = nullptr) {
        disk = std::make_unique<testsupport::FileDisk>(image, 512);
        sb = CBtrFsSuperBlock::Create(&mm, &cap.log);
        init = sb->Init(device ? device : disk.get(), nullptr, nullptr, 0);
        if (init == api::OK) trees = sb->OpenTrees();
    }
    ~Mounted() {
        if (sb) sb->Destroy();
    }
    // Matches a substring within a single captured line; text spread over two lines is not found.
    bool Logged(const std::string& text) const {
        for (const std::string& l : cap.stream.lines)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    api::status_t init = api::ERR_INVALIDARG;
    // Keeps this error value when Init fails, because OpenTrees is then not called and must not
    // look successful.
    api::status_t trees = api::ERR_INVALIDARG;
};

} // namespace btrfstest
