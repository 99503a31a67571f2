// Test helpers of the FAT tests: a device over an image file that records
// what is read, written and discarded; FAT images made by mkfs.fat and
// filled with mtools; fsstat and fsck.fat answers; a volume mounted through
// the width classes with the captured log.
#pragma once
#include <fcntl.h>
#include <unistd.h>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>
#include <gtest/gtest.h>
#include "api/rwblock.h"
#include "capture_log.h"
#include "core/memmgr.h"
#include "core/strings.h"
#include "fixtureskip.h"
#include "fslib/fat.h"
#include "fslib/fatdir.h"
#include "rawdisk.h"

namespace fattest {

using testsupport::Quote;
using testsupport::RunCommand;

inline constexpr uint64_t kFatTypes = VORN::FS_TYPE_FAT12 | VORN::FS_TYPE_FAT16 | VORN::FS_TYPE_FAT32;

inline std::string Fixture(const char* name) { return std::string(BC_FIXTURES_DIR) + "/" + name; }

// Why FAT images cannot be made or checked here, or empty when they can.
inline std::string ToolsMissing() {
    for (const char* tool : {"mkfs.fat", "fsck.fat", "mcopy", "fsstat", "istat", "fls"})
        if (!testsupport::HaveTool(tool)) return std::string(tool) + " is not installed (dosfstools, mtools, sleuthkit)";
    return {};
}

class FatDevice final : public api::IDeviceRWBlock {
public:
    explicit FatDevice(const std::string& path, bool writable = false, uint32_t sectorSize = 512)
        : m_sectorSize(sectorSize), m_writable(writable) {
        m_fd = ::open(path.c_str(), writable ? O_RDWR : O_RDONLY);
        if (m_fd >= 0) m_size = uint64_t(::lseek(m_fd, 0, SEEK_END));
    }
    explicit FatDevice(std::vector<uint8_t> bytes, uint32_t sectorSize = 512)
        : m_mem(std::move(bytes)), m_size(m_mem.size()), m_sectorSize(sectorSize), m_writable(true) {}
    ~FatDevice() {
        if (m_fd >= 0) ::close(m_fd);
    }
    bool Ok() const { return m_fd >= 0 || !m_mem.empty(); }
    std::vector<uint8_t>& Bytes() { return m_mem; }

    std::vector<std::pair<uint64_t, uint64_t>> reads, writes, discards;
    bool acceptDiscards = false;
    uint32_t discardCalls = 0;
    // Writes that touch [failFrom, failTo) fail; so do reads touching [readFailFrom, readFailTo).
    uint64_t failFrom = 0, failTo = 0;
    uint64_t readFailFrom = 0, readFailTo = 0;
    bool readOnly = false; // answered as a read-only device (writes still reach it)

    bool IsReadOnly() override { return !m_writable || readOnly; }
    uint32_t GetSectorSize() override { return m_sectorSize; }
    uint64_t GetSize() override { return m_size; }
    api::status_t Discard(const uint64_t* offset, const uint64_t* length, uint32_t) override {
        ++discardCalls;
        if (!acceptDiscards) return api::ERR_NOTSUPPORTED;
        discards.emplace_back(*offset, *length);
        return api::OK;
    }
    api::status_t ReadBytes(const uint64_t* offset, void* buffer, uint64_t length, uint32_t) override {
        reads.emplace_back(*offset, length);
        if (*offset > m_size || length > m_size - *offset) return api::ERR_READ;
        if (*offset < readFailTo && *offset + length > readFailFrom) return api::ERR_READ;
        if (m_fd < 0) {
            std::memcpy(buffer, m_mem.data() + *offset, length);
            return api::OK;
        }
        return ::pread(m_fd, buffer, length, off_t(*offset)) == ssize_t(length) ? api::OK : api::ERR_READ;
    }
    api::status_t WriteBytes(const uint64_t* offset, const void* buffer, uint64_t length, uint32_t) override {
        writes.emplace_back(*offset, length);
        if (!m_writable) return api::ERR_WRITEPROTECTED;
        if (*offset < failTo && *offset + length > failFrom) return api::ERR_WRITE;
        if (*offset > m_size || length > m_size - *offset) return api::ERR_WRITE;
        if (m_fd < 0) {
            std::memcpy(m_mem.data() + *offset, buffer, length);
            return api::OK;
        }
        return ::pwrite(m_fd, buffer, length, off_t(*offset)) == ssize_t(length) ? api::OK : api::ERR_WRITE;
    }
    api::status_t Flush() override { return api::OK; }
    api::status_t IoControl(uint64_t, const void*, uint64_t, void*, uint64_t, uint64_t*) override {
        return api::ERR_NOTSUPPORTED;
    }
    api::status_t Close() override { return api::OK; }
    void Release() override {}

private:
    int m_fd = -1;
    std::vector<uint8_t> m_mem;
    uint64_t m_size = 0;
    uint32_t m_sectorSize;
    bool m_writable;
};

using Factory = VORN::CFileSystem* (*)(api::IMemoryManager*, api::IStringManager*, api::ITime*, api::ILog*);

struct Width {
    const char* name;
    uint64_t bit;
    Factory factory;
};
inline const Width kWidths[] = {{"FAT12", VORN::FS_TYPE_FAT12, &VORN::CreateFat12FileSystem},
                                {"FAT16", VORN::FS_TYPE_FAT16, &VORN::CreateFat16FileSystem},
                                {"FAT32", VORN::FS_TYPE_FAT32, &VORN::CreateFat32FileSystem}};

// A FAT volume of one width class over a device, mounted at construction.
struct Mounted {
    core::TMemMgr mm{nullptr, 0};
    core::StringManager sm{&mm, nullptr};
    testsupport::CapturedLog cap{"fat", 0xFF};
    VORN::CFileSystemFat* fs = nullptr;
    api::status_t status = api::ERR_INVALIDARG;

    Mounted(api::IDeviceRWBlock* dev, Factory factory, uint64_t options = 0, api::ITime* time = nullptr) {
        fs = static_cast<VORN::CFileSystemFat*>(factory(&mm, &sm, time, &cap.log));
        if (!fs) return;
        api::IDeviceRWBlock* list[1] = {dev};
        status = fs->Init(list, 1, options, nullptr);
    }
    ~Mounted() { Unmount(); }
    void Unmount() {
        if (fs) fs->Destroy();
        fs = nullptr;
    }
    bool Logged(const std::string& text) {
        std::lock_guard<std::mutex> g(cap.stream.lock);
        for (const std::string& l : cap.stream.lines)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    size_t CountLogged(const std::string& text) {
        std::lock_guard<std::mutex> g(cap.stream.lock);
        size_t n = 0;
        for (const std::string& l : cap.stream.lines) n += l.find(text) != std::string::npos;
        return n;
    }
    // Bytes still held by the volume's memory manager.
    uint64_t HeldBytes() {
        api::MemoryStats st{};
        (void)mm.GetStats(&st);
        return st.currentBytes;
    }
};

// Which width class accepts the device (null when none does, or more than one).
inline const Width* MountingWidth(api::IDeviceRWBlock* dev, int* accepted = nullptr) {
    const Width* found = nullptr;
    int n = 0;
    for (const Width& w : kWidths) {
        Mounted m(dev, w.factory);
        if (m.status == api::OK) {
            found = &w;
            ++n;
        }
    }
    if (accepted) *accepted = n;
    return n == 1 ? found : nullptr;
}

inline const Width& WidthOf(const std::string& name) {
    for (const Width& w : kWidths)
        if (name == w.name) return w;
    return kWidths[0];
}

// A sparse image of size bytes formatted by mkfs.fat with the options given.
inline bool MakeFat(const std::string& path, uint64_t size, const std::string& options) {
    return RunCommand("rm -f " + Quote(path) + " && truncate -s " + std::to_string(size) + " " + Quote(path) +
                      " && mkfs.fat " + options + " " + Quote(path) + " >/dev/null") == 0;
}

// A file of n pseudo-random bytes on the host.
inline std::string HostFile(const std::string& path, size_t n, unsigned seed) {
    std::string data(n, 0);
    uint32_t x = seed * 2654435761u + 1;
    char* out = data.data();
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        out[i] = char(x >> 16);
    }
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f) {
        std::fwrite(data.data(), 1, data.size(), f);
        std::fclose(f);
    }
    return data;
}

inline bool Mcopy(const std::string& image, const std::string& host, const std::string& name) {
    return RunCommand("mcopy -o -i " + Quote(image) + " " + Quote(host) + " " + Quote("::" + name)) == 0;
}

// The "Key: value" lines of fsstat.
inline std::map<std::string, std::string> Fsstat(const std::string& image) {
    std::string out;
    std::map<std::string, std::string> m;
    if (RunCommand("fsstat " + Quote(image), &out) != 0) return m;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        const size_t colon = line.find(": ");
        if (colon != std::string::npos && !m.count(line.substr(0, colon)))
            m[line.substr(0, colon)] = line.substr(colon + 2);
        else if (colon == std::string::npos && line.find(':') == line.size() - 1)
            m[line.substr(0, line.size() - 1)] = "";
    }
    return m;
}

// First and last number of an fsstat range "a - b".
inline std::pair<uint64_t, uint64_t> Range(const std::string& text) {
    const size_t dash = text.find(" - ");
    if (dash == std::string::npos) return {0, 0};
    return {std::stoull(text.substr(0, dash)), std::stoull(text.substr(dash + 3))};
}

// fsck.fat -n: exit status and its output, errors included (in a subshell:
// RunCommand sends the command's own error stream to /dev/null).
inline int Fsck(const std::string& image, std::string* output = nullptr) {
    return RunCommand("(fsck.fat -n " + Quote(image) + " 2>&1)", output);
}

// A fsck.fat report of nothing but its banner and its summary.
inline bool FsckSaysNothing(const std::string& report) {
    std::istringstream in(report);
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line.rfind("fsck.fat ", 0) != 0 && line.find(" clusters") == std::string::npos)
            return false;
    return true;
}

// Clusters in use and in all from the summary line of a fsck.fat report ("u/t clusters").
inline bool FsckClusterCounts(const std::string& out, uint64_t* used, uint64_t* total) {
    const size_t at = out.rfind(" clusters");
    if (at == std::string::npos) return false;
    size_t start = out.rfind(' ', at - 1);
    const std::string pair = out.substr(start + 1, at - start - 1);
    const size_t slash = pair.find('/');
    if (slash == std::string::npos) return false;
    *used = std::stoull(pair.substr(0, slash));
    *total = std::stoull(pair.substr(slash + 1));
    return true;
}

// The same from a run of fsck.fat -n.
inline bool FsckClusters(const std::string& image, uint64_t* used, uint64_t* total) {
    std::string out;
    Fsck(image, &out);
    return FsckClusterCounts(out, used, total);
}

// The inode number fls gives a path of the root ("" path parts only), or 0.
inline uint64_t FlsInode(const std::string& image, const std::string& name) {
    std::string out;
    if (RunCommand("fls -f fat " + Quote(image), &out) != 0) return 0;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        const size_t tab = line.find('\t');
        if (tab == std::string::npos || line.substr(tab + 1) != name) continue;
        const size_t colon = line.find(':');
        const size_t space = line.rfind(' ', colon);
        return std::stoull(line.substr(space + 1, colon - space - 1));
    }
    return 0;
}

// The sectors istat lists for an inode, in order.
inline std::vector<uint64_t> IstatSectors(const std::string& image, uint64_t inode, uint64_t* size = nullptr) {
    std::string out;
    std::vector<uint64_t> sectors;
    if (RunCommand("istat -f fat " + Quote(image) + " " + std::to_string(inode), &out) != 0) return sectors;
    std::istringstream in(out);
    std::string line;
    bool listing = false;
    while (std::getline(in, line)) {
        if (line.rfind("Size: ", 0) == 0 && size) *size = std::stoull(line.substr(6));
        if (line.rfind("Sectors:", 0) == 0) {
            listing = true;
            continue;
        }
        if (!listing) continue;
        std::istringstream words(line);
        std::string w;
        while (words >> w)
            if (w.find_first_not_of("0123456789") == std::string::npos) sectors.push_back(std::stoull(w));
    }
    return sectors;
}

// Every FAT copy of an image equal to the first.
inline bool FatCopiesEqual(const std::string& image) {
    FatDevice dev(image);
    uint8_t boot[512];
    const uint64_t zero = 0;
    if (dev.ReadBytes(&zero, boot, 512, 0)) return false;
    const uint32_t bps = VORN::FatGet16(boot + 11);
    const uint32_t reserved = VORN::FatGet16(boot + 14);
    const uint32_t fats = boot[16];
    uint32_t fatSectors = VORN::FatGet16(boot + 22);
    if (!fatSectors) fatSectors = VORN::FatGet32(boot + 36);
    std::vector<uint8_t> first(uint64_t(fatSectors) * bps), other(first.size());
    uint64_t at = uint64_t(reserved) * bps;
    if (dev.ReadBytes(&at, first.data(), first.size(), 0)) return false;
    for (uint32_t i = 1; i < fats; ++i) {
        at = (uint64_t(reserved) + uint64_t(i) * fatSectors) * bps;
        if (dev.ReadBytes(&at, other.data(), other.size(), 0) || other != first) return false;
    }
    return true;
}

inline std::vector<uint8_t> ReadImage(const std::string& path);
inline void WriteImage(const std::string& path, const std::vector<uint8_t>& bytes);

// Sets FAT entry cluster of a FAT16 image in every FAT copy.
inline void SetFat16Entry(const std::string& image, uint32_t cluster, uint16_t value) {
    auto bytes = ReadImage(image);
    const uint32_t bps = VORN::FatGet16(bytes.data() + 11), reserved = VORN::FatGet16(bytes.data() + 14);
    const uint32_t fatSectors = VORN::FatGet16(bytes.data() + 22);
    for (uint32_t i = 0; i < bytes[16]; ++i)
        VORN::FatPut16(bytes.data() + (uint64_t(reserved) + uint64_t(i) * fatSectors) * bps + cluster * 2, value);
    WriteImage(image, bytes);
}

inline std::vector<uint8_t> ReadImage(const std::string& path) {
    std::vector<uint8_t> bytes;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return bytes;
    std::fseek(f, 0, SEEK_END);
    bytes.resize(size_t(std::ftell(f)));
    std::fseek(f, 0, SEEK_SET);
    if (std::fread(bytes.data(), 1, bytes.size(), f) != bytes.size()) bytes.clear();
    std::fclose(f);
    return bytes;
}

inline void WriteImage(const std::string& path, const std::vector<uint8_t>& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return;
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

} // namespace fattest
