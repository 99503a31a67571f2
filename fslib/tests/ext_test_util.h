// Test helpers of the ext tests: images made by genext2fs (never by the ext
// tool suite), the real samples read where they lie, superblock patches,
// a device over an image file (optionally at an offset) that counts its
// writes, a volume mounted through the ext factory, and what sleuthkit's
// fsstat and blkls report of an image.
#pragma once
#include <fcntl.h>
#include <unistd.h>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include "api/rwblock.h"
#include "capture_log.h"
#include "extkernel.h"
#include "fixtureskip.h"
#include "core/strings.h"
#include "core/timemgr.h"
#include "fslib/extfs2.h"
#include "job.h"
#include "rawdisk.h"
#include "unix_test_doubles.h"

namespace exttest {

using testsupport::Quote;
using testsupport::RunCommand;

inline constexpr const char* kExt4Sample = "/usr/share/forensics-samples/fs.ext4.xz";
inline constexpr const char* kExt2Sample = "/usr/share/forensics-samples/fs.ext2.xz";
inline constexpr uint64_t kSampleOffset = 2048 * 512; // both samples' volumes start at sector 2048
// The dftt ext3 image among the project's fixtures.
inline std::string Ext3Fixture() { return std::string(BC_FIXTURES_DIR) + "/ext/dftt-4-ext3-kw.dd"; }

// A device over [base, base + size) of an image file; writes can be refused.
class ImageDevice final : public api::IDeviceRWBlock {
public:
    ImageDevice(const std::string& path, bool writable, uint64_t base = 0) : m_base(base), m_writable(writable) {
        m_fd = ::open(path.c_str(), writable ? O_RDWR : O_RDONLY);
        if (m_fd >= 0) {
            const off_t end = ::lseek(m_fd, 0, SEEK_END);
            m_size = end > off_t(base) ? uint64_t(end) - base : 0;
        }
    }
    ~ImageDevice() {
        if (m_fd >= 0) ::close(m_fd);
    }
    bool Ok() const { return m_fd >= 0; }
    uint64_t writes = 0;

    bool IsReadOnly() override { return !m_writable; }
    uint32_t GetSectorSize() override { return 512; }
    uint64_t GetSize() override { return m_size; }
    api::status_t Discard(const uint64_t*, const uint64_t*, uint32_t) override { return api::ERR_NOTSUPPORTED; }
    api::status_t ReadBytes(const uint64_t* offset, void* buffer, uint64_t length, uint32_t flags) override {
        if (flags & api::RW_FLAG_PREFETCH) return api::OK;
        if (*offset > m_size || length > m_size - *offset) return api::ERR_READ;
        return ::pread(m_fd, buffer, length, off_t(m_base + *offset)) == ssize_t(length) ? api::OK : api::ERR_READ;
    }
    api::status_t WriteBytes(const uint64_t* offset, const void* buffer, uint64_t length, uint32_t) override {
        ++writes;
        if (!m_writable) return api::ERR_WRITEPROTECTED;
        if (!buffer || *offset > m_size || length > m_size - *offset) return api::ERR_WRITE;
        return ::pwrite(m_fd, buffer, length, off_t(m_base + *offset)) == ssize_t(length) ? api::OK : api::ERR_WRITE;
    }
    api::status_t Flush() override { return api::OK; }
    api::status_t IoControl(uint64_t, const void*, uint64_t, void*, uint64_t, uint64_t*) override {
        return api::ERR_NOTSUPPORTED;
    }
    api::status_t Close() override { return api::OK; }
    void Release() override {}

private:
    int m_fd = -1;
    uint64_t m_base = 0;
    uint64_t m_size = 0;
    bool m_writable = false;
};

// A genext2fs image holding a few files, or empty when genext2fs is missing.
inline std::string MakeGenext2fs(const testsupport::TempDir& dir, const std::string& name, uint64_t blocks,
                                 uint32_t blockSize, uint32_t inodes) {
    if (!testsupport::HaveTool("genext2fs")) return {};
    const std::string src = dir / (name + ".src");
    const std::string img = dir / name;
    std::string cmd = "mkdir -p " + Quote(src + "/sub") + " && echo hello > " + Quote(src + "/a.txt") +
                      " && head -c 200000 /dev/urandom > " + Quote(src + "/sub/big.bin") + " && genext2fs -b " +
                      std::to_string(blocks) + " -B " + std::to_string(blockSize) + " -N " + std::to_string(inodes) +
                      " -d " + Quote(src) + " " + Quote(img);
    return RunCommand(cmd) == 0 ? img : std::string();
}

// A forensics sample's ext volume (at sector 2048) extracted into its own
// file (empty when the sample is missing).
inline std::string ExtractSample(const testsupport::TempDir& dir, const char* sample, const std::string& name) {
    if (testsupport::HostSize(sample) == ~0ull || !testsupport::HaveTool("xz")) return {};
    const std::string img = dir / name;
    const std::string cmd = "xz -dc " + std::string(sample) + " | tail -c +" + std::to_string(kSampleOffset + 1) +
                            " > " + Quote(img);
    return RunCommand(cmd) == 0 ? img : std::string();
}
inline std::string ExtractExt4Sample(const testsupport::TempDir& dir) {
    return ExtractSample(dir, kExt4Sample, "ext4.vol");
}
inline std::string ExtractExt2Sample(const testsupport::TempDir& dir) {
    return ExtractSample(dir, kExt2Sample, "ext2.vol");
}

inline bool CopyFile(const std::string& from, const std::string& to) {
    return RunCommand("cp --sparse=always " + Quote(from) + " " + Quote(to)) == 0;
}

// Little-endian patches at a byte offset of an image file.
inline void PatchLe(const std::string& path, uint64_t offset, uint64_t value, int width) {
    int fd = ::open(path.c_str(), O_RDWR);
    uint8_t bytes[8];
    for (int i = 0; i < width; ++i) bytes[i] = uint8_t(value >> (8 * i));
    (void)::pwrite(fd, bytes, width, off_t(offset));
    ::close(fd);
}
inline uint64_t ReadLe(const std::string& path, uint64_t offset, int width) {
    int fd = ::open(path.c_str(), O_RDONLY);
    uint8_t bytes[8] = {};
    (void)::pread(fd, bytes, width, off_t(offset));
    ::close(fd);
    uint64_t v = 0;
    for (int i = width; i-- > 0;) v = v << 8 | bytes[i];
    return v;
}
// ORs bits into a 32-bit superblock field.
inline void SetSuperBits(const std::string& path, uint32_t field, uint32_t bits) {
    PatchLe(path, 1024 + field, ReadLe(path, 1024 + field, 4) | bits, 4);
}

// What fsstat reports of an ext volume.
struct FsStat {
    struct Group {
        uint64_t blockBitmap = 0, inodeBitmap = 0, inodeTable = 0, freeInodes = 0, freeBlocks = 0;
    };
    std::string type, label, volumeId;
    uint64_t lastBlock = 0, blockSize = 0, freeBlocks = 0, freeInodes = 0, lastInode = 0, groupCount = 0;
    std::set<std::string> features;
    std::vector<Group> groups;
    bool ok = false;
};

inline uint64_t FirstNumber(const std::string& text) { return std::strtoull(text.c_str(), nullptr, 10); }

inline FsStat ReadFsStat(const std::string& image, uint64_t sectorOffset = 0) {
    FsStat s;
    std::string out;
    const std::string at = sectorOffset ? " -o " + std::to_string(sectorOffset) : "";
    if (RunCommand("fsstat" + at + " " + Quote(image), &out) != 0) return s;
    std::istringstream in(out);
    std::string line;
    // The key starts the line (after indentation): "Uninit Inode Table: " is not "Inode Table: ".
    auto after = [&](const std::string& key, std::string* value) {
        const size_t p = line.find(key);
        if (p == std::string::npos || line.find_first_not_of(' ') != p) return false;
        *value = line.substr(p + key.size());
        return true;
    };
    std::string v;
    while (std::getline(in, line)) {
        if (after("File System Type: ", &v)) s.type = v;
        else if (after("Volume Name: ", &v)) s.label = v;
        else if (after("Volume ID: ", &v)) s.volumeId = v;
        else if (after("Block Range: 0 - ", &v) && s.groups.empty()) s.lastBlock = FirstNumber(v);
        else if (after("Block Size: ", &v)) s.blockSize = FirstNumber(v);
        else if (after("Inode Range: 1 - ", &v) && s.groups.empty()) s.lastInode = FirstNumber(v);
        else if (after("Number of Block Groups: ", &v)) s.groupCount = FirstNumber(v);
        else if (line.rfind("Group: ", 0) == 0) s.groups.emplace_back();
        else if (line.find("Features: ") != std::string::npos) {
            v = line.substr(line.find("Features: ") + 10);
            std::istringstream names(v);
            std::string name;
            while (std::getline(names, name, ',')) {
                while (!name.empty() && name.front() == ' ') name.erase(0, 1);
                if (!name.empty()) s.features.insert(name);
            }
        } else if (!s.groups.empty()) {
            FsStat::Group& g = s.groups.back();
            if (after("Data bitmap: ", &v)) g.blockBitmap = FirstNumber(v);
            else if (after("Inode bitmap: ", &v)) g.inodeBitmap = FirstNumber(v);
            else if (after("Inode Table: ", &v)) g.inodeTable = FirstNumber(v);
            else if (after("Free Inodes: ", &v)) g.freeInodes = FirstNumber(v);
            else if (after("Free Blocks: ", &v)) g.freeBlocks = FirstNumber(v);
        } else if (after("Free Blocks: ", &v)) s.freeBlocks = FirstNumber(v);
        else if (after("Free Inodes: ", &v)) s.freeInodes = FirstNumber(v);
    }
    s.ok = !s.type.empty();
    return s;
}

// The blocks blkls reports allocated.
inline std::set<uint64_t> AllocatedBlocks(const std::string& image, uint64_t sectorOffset = 0) {
    std::string out;
    const std::string at = sectorOffset ? " -o " + std::to_string(sectorOffset) : "";
    std::set<uint64_t> blocks;
    if (RunCommand("blkls -l -a" + at + " " + Quote(image), &out) != 0) return blocks;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty() && line[0] >= '0' && line[0] <= '9' && line.find("|a") != std::string::npos)
            blocks.insert(FirstNumber(line));
    return blocks;
}

// A volume mounted through the ext factory with a captured log.
struct Mounted {
    unixtest::FailingMemory mm;
    core::StringManager sm{&mm.inner, nullptr};
    core::TimeManager time;
    testsupport::CapturedLog cap{"ext", 0xFF};
    VORN::CFileSystem* fs = nullptr;
    api::status_t status = api::ERR_INVALIDARG;
    uint64_t info = 0;

    explicit Mounted(api::IDeviceRWBlock* dev, uint64_t options = 0) {
        fs = VORN::CreateExtFsFileSystem(&mm, &sm, &time, &cap.log);
        if (!fs) return;
        api::IDeviceRWBlock* list[1] = {dev};
        status = fs->Init(list, 1, options, &info);
    }
    ~Mounted() { Close(); }
    // Destroys the volume; everything it allocated must be back.
    void Close() {
        if (!fs) return;
        fs->Destroy();
        fs = nullptr;
        EXPECT_EQ(mm.live, 0) << "blocks the volume did not give back";
    }
    VORN::ExtFS2::CExtFsFileSystem* Volume() const { return static_cast<VORN::ExtFS2::CExtFsFileSystem*>(fs); }
    VORN::ExtFS2::CExtSuperBlock* Sb() const { return Volume()->Sb(); }
    bool Logged(const std::string& text) const {
        for (const std::string& l : cap.stream.lines)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
};

// The whole volume bitmap through control code 10 (bit n = block n).
inline api::status_t VolumeBitmap(VORN::CFileSystem* fs, uint32_t start, std::vector<uint8_t>* bits,
                                  uint64_t outputSize = 0) {
    const uint64_t total = static_cast<VORN::CUnixFileSystem*>(fs)->GetTotalBlocks();
    if (!outputSize) outputSize = 8 + (total + 7) / 8 + 8;
    std::vector<uint8_t> out(outputSize);
    uint64_t returned = 0;
    const api::status_t st = fs->IoControl(10, &start, 4, out.data(), out.size(), &returned);
    bits->assign(out.begin(), out.begin() + returned);
    return st;
}

// path -> inode number of the files fls lists: regular files, and links too
// when asked; deleted names are left out.
inline std::map<std::string, uint64_t> ListInodes(const std::string& image, bool links) {
    std::string out;
    std::map<std::string, uint64_t> inodes;
    if (RunCommand("fls -r -p " + Quote(image), &out) != 0) return inodes;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        const size_t colon = line.find(':');
        const size_t tab = line.find('\t');
        // The inode's own type is the third character ("-/r": no type in the entry).
        if (colon == std::string::npos || tab == std::string::npos || line.size() < 4 ||
            (line[2] != 'r' && !(links && line[2] == 'l')) || line.find('*') < colon)
            continue;
        inodes[line.substr(tab + 1)] = FirstNumber(line.substr(4, colon - 4));
    }
    return inodes;
}

// What icat reads of an inode; false when it gives up.
inline bool Icat(const std::string& image, uint64_t inode, std::string* out) {
    return RunCommand("icat " + Quote(image) + " " + std::to_string(inode), out) == 0;
}

// The whole data of an inode as the library reads it, or a marker text.
inline std::string ReadInode(VORN::ExtFS2::CExtSuperBlock* sb, uint64_t number) {
    VORN::CUnixInode* inode = nullptr;
    if (sb->GetInode(number, false, &inode) != api::OK) return "<no inode>";
    std::string data(inode->GetSize(), '\0');
    uint64_t done = 0;
    const api::status_t st = inode->ReadWrite(0, &done, data.data(), data.size(), false, 0);
    inode->Release();
    if (st != api::OK || done != data.size()) return "<read failed>";
    return data;
}

using testsupport::KernelErrors;
using testsupport::KernelLogLines;
using testsupport::KernelMount;
using testsupport::KernelMountMissing;

// Writes data at offset of inode number through the library and applies the
// same write to model, the bytes the file should then hold.
inline void WriteAndModel(VORN::ExtFS2::CExtSuperBlock* sb, uint64_t number, uint64_t offset, const std::string& data,
                          std::string* model) {
    VORN::CUnixInode* inode = nullptr;
    ASSERT_EQ(sb->GetInode(number, false, &inode), api::OK);
    uint64_t done = 0;
    EXPECT_EQ(inode->ReadWrite(offset, &done, const_cast<char*>(data.data()), data.size(), true, 0), api::OK);
    EXPECT_EQ(done, data.size());
    inode->Release();
    if (model->size() < offset + data.size()) model->resize(offset + data.size(), '\0');
    model->replace(offset, data.size(), data);
}

} // namespace exttest
