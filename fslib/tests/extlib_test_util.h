// Test helpers of the ext library's tests: a handle opened through
// rw_block, genext2fs images with files, and what istat and fsextinfo say.
#pragma once
#include <cstdio>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include "ext_test_util.h"
#include "imagedevice.h"
#include "fslib/e2fs_alloc.h"
#include "fslib/e2fs_bitmap.h"
#include "fslib/e2fs_block_list.h"
#include "fslib/e2fs_block_iterate.h"
#include "fslib/e2fs_file.h"
#include "fslib/e2fs_group_desc.h"
#include "fslib/e2fs_inode_cache.h"
#include "fslib/e2fs_volume.h"

namespace extlib {

using namespace VORN::E2fs;
using testsupport::Quote;
using testsupport::RunCommand;

// The option text that hands a device to rw_block.
inline std::string DeviceOption(api::IDeviceRWBlock* device, bool upper = false, bool prefix = true) {
    char text[64];
    std::snprintf(text, sizeof text, upper ? "%llX" : "%llx", (unsigned long long)reinterpret_cast<uintptr_t>(device));
    return std::string("rw_block=") + (prefix ? (upper ? "0X" : "0x") : "") + text;
}

// A handle over a device; freed (without writing) when still open at the end.
struct Handle {
    e2fs_volume* v = nullptr;
    e2fs_code rc = -1;
    Handle(api::IDeviceRWBlock* device, uint32_t flags, uint32_t superblock = 0, uint32_t blockSize = 0,
           api::ILog* log = nullptr) {
        rc = e2fs_open("", DeviceOption(device).c_str(), flags, superblock, blockSize, &rw_block, &v, log);
    }
    ~Handle() { e2fs_free_volume(v); }
    e2fs_code Close() {
        const e2fs_code r = e2fs_close(v);
        if (r == 0) v = nullptr;
        return r;
    }
};

// A genext2fs image with a fixed small tree: a.txt (6 bytes), sub/big.bin
// (200000 random bytes) and more when asked; empty when genext2fs is missing.
inline std::string MakeImage(const testsupport::TempDir& dir, const std::string& name, uint64_t blocks,
                             uint32_t blockSize, uint32_t inodes, const std::string& extra = "") {
    if (!testsupport::HaveTool("genext2fs")) return {};
    const std::string src = dir / (name + ".src");
    std::string cmd = "mkdir -p " + Quote(src + "/sub") + " && cd " + Quote(src) + " && echo hello > a.txt" +
                      " && head -c 200000 /dev/urandom > sub/big.bin" + (extra.empty() ? "" : " && " + extra) +
                      " && genext2fs -b " + std::to_string(blocks) + " -B " + std::to_string(blockSize) + " -N " +
                      std::to_string(inodes) + " -d " + Quote(src) + " " + Quote(dir / name);
    return RunCommand(cmd) == 0 ? dir / name : std::string();
}

// The blocks istat lists for an inode: data blocks and, after them, the
// indirect or extent-tree blocks when istat shows them.
struct IstatBlocks {
    std::vector<uint64_t> data;
    std::vector<uint64_t> meta;
    uint64_t size = 0;
    bool ok = false;
};
inline IstatBlocks Istat(const std::string& image, uint64_t inode) {
    IstatBlocks r;
    std::string out;
    if (RunCommand("istat " + Quote(image) + " " + std::to_string(inode), &out) != 0) return r;
    std::istringstream in(out);
    std::string line;
    std::vector<uint64_t>* into = nullptr;
    while (std::getline(in, line)) {
        if (line.rfind("size: ", 0) == 0) r.size = std::strtoull(line.c_str() + 6, nullptr, 10);
        if (line.rfind("Direct Blocks:", 0) == 0) {
            into = &r.data;
            continue;
        }
        if (line.rfind("Indirect Blocks:", 0) == 0 || line.rfind("Extent Blocks:", 0) == 0) {
            into = &r.meta;
            continue;
        }
        if (!into || line.empty() || !std::isdigit(static_cast<unsigned char>(line[0]))) {
            if (!line.empty() && !std::isdigit(static_cast<unsigned char>(line[0]))) into = nullptr;
            continue;
        }
        std::istringstream nums(line);
        uint64_t n = 0;
        while (nums >> n) into->push_back(n);
    }
    r.ok = true;
    return r;
}

// A field of fsextinfo's volume information ("Number of inodes" ...), or empty.
inline std::string FsextInfo(const std::string& image, const std::string& key) {
    std::string out;
    if (RunCommand("fsextinfo " + Quote(image) + " 2>&1", &out) != 0) return {};
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        const size_t p = line.find(key);
        if (p == std::string::npos) continue;
        const size_t colon = line.find(':', p);
        if (colon == std::string::npos) continue;
        std::string v = line.substr(colon + 1);
        v.erase(0, v.find_first_not_of(" \t"));
        return v;
    }
    return {};
}

// The whole file of an inode read through a file handle, or a marker text.
inline std::string ReadFile(e2fs_volume* v, uint32_t ino, uint64_t chunk = 1 << 20) {
    e2fs_file* f = nullptr;
    if (e2fs_file_open(v, ino, nullptr, 0, &f)) return "<open failed>";
    uint64_t size = 0;
    (void)e2fs_file_get_size(f, &size);
    std::string data(size, '\0');
    uint64_t done = 0;
    e2fs_code rc = 0;
    while (done < size && !rc) {
        uint64_t got = 0;
        rc = e2fs_file_read(f, data.data() + done, std::min<uint64_t>(chunk, size - done), &got);
        if (!got) break;
        done += got;
    }
    const e2fs_code closed = e2fs_file_close(f);
    if (rc || closed || done != size) return "<read failed>";
    return data;
}

// Every block an inode's walk reports: data (count >= 0) and mapping blocks.
struct Walked {
    std::vector<uint64_t> data, meta;
    std::vector<int64_t> counts;
};
inline int CollectBlock(e2fs_volume*, uint32_t* block, int64_t count, uint32_t, int, void* priv) {
    Walked* w = static_cast<Walked*>(priv);
    (count >= 0 ? w->data : w->meta).push_back(*block);
    w->counts.push_back(count);
    return 0;
}
inline e2fs_code Walk(e2fs_volume* v, uint32_t ino, uint32_t flags, Walked* out) {
    e2fs_inode_ref ref{v, v->icache->handler(ino), ino};
    if (!ref.entry) return E2FS_BAD_INODE_NUM;
    const e2fs_code rc = e2fs_block_iterate(v, &ref, flags, nullptr, CollectBlock, out);
    (void)v->icache->release(ino);
    return rc;
}

// Changes one inode of an image through the library's inode cache.
inline void PatchInode(const std::string& image, uint32_t ino, const std::function<void(uint8_t*)>& change) {
    exttest::ImageDevice dev(image, true);
    Handle h(&dev, E2FS_VOL_WRITABLE);
    ASSERT_EQ(h.rc, 0);
    e2fs_icache_entry* e = h.v->icache->handler(ino);
    ASSERT_NE(e, nullptr);
    change(e->inode);
    e->dirty = 1;
    ASSERT_EQ(h.v->icache->release(ino), 0);
    ASSERT_EQ(h.Close(), 0);
}

} // namespace extlib
