// Test helpers of the exFAT tests: images made by mkfs.exfat, the fixture
// and Debian's forensics samples, fsck.exfat and sleuthkit answers, boot
// region patches, and a volume mounted over fat_test_util.h's recording device.
#pragma once
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include "core/timemgr.h"
#include "fat_test_util.h"
#include "fslib/exfat.h"
#include "fslib/exfatdir.h"
#include "job.h"
#include "unpacked.h"
#include "wholefile.h"

namespace exfattest {

using fattest::FatDevice;
using testsupport::Quote;
using testsupport::RunCommand;

inline std::string ToolsMissing() {
    for (const char* tool : {"mkfs.exfat", "fsck.exfat", "fsstat", "fls", "icat"})
        if (!testsupport::HaveTool(tool)) return std::string(tool) + " is not installed (exfatprogs, sleuthkit)";
    return {};
}

inline std::string Fixture() { return std::string(BC_FIXTURES_DIR) + "/exfat/goexfat-test.exfat"; }

// Debian's forensics samples: the exFAT sample's partition and the exFAT
// partition of the multiple-file-system sample, unpacked as a volume file.
struct Sample {
    const char* source;
    uint64_t sector;
};
inline constexpr Sample kForensicsExFat = {"/usr/share/forensics-samples/fs.exfat.xz", 2048};
inline constexpr Sample kForensicsMultiple = {"/usr/share/forensics-samples/fs.multiple.xz", 309248};
inline bool UnpackSample(const Sample& s, const std::string& dest) {
    return testsupport::HostSize(s.source) != ~0ull && testsupport::UnpackFixture(s.source, "xz -dc", s.sector * 512, dest);
}

// A sparse image of size bytes made by mkfs.exfat with the options given.
inline bool MakeExFat(const std::string& path, uint64_t size, const std::string& options) {
    return RunCommand("rm -f " + Quote(path) + " && truncate -s " + std::to_string(size) + " " + Quote(path) +
                      " && mkfs.exfat " + options + " " + Quote(path) + " >/dev/null 2>&1") == 0;
}

// fsck.exfat -n: its exit status, with the report in *output.
inline int Fsck(const std::string& image, std::string* output = nullptr) {
    return RunCommand("(fsck.exfat -n " + Quote(image) + " 2>&1)", output);
}

// fsstat's "Key: value" lines. Every image the tests hand it carries a label
// entry: sleuthkit does not finish on an exFAT volume without one.
inline std::map<std::string, std::string> Fsstat(const std::string& image) { return fattest::Fsstat(image); }

// An exFAT volume over a device, mounted at construction.
struct Mounted {
    core::TMemMgr mm{nullptr, 0};
    core::StringManager sm{&mm, nullptr};
    core::TimeManager clock;
    testsupport::CapturedLog cap{"exfat", 0xFF};
    VORN::CFileSystemExFat* fs = nullptr;
    api::status_t status = api::ERR_INVALIDARG;
    uint64_t outFlags = 0;

    using Factory = VORN::CFileSystem* (*)(api::IMemoryManager*, api::IStringManager*, api::ITime*, api::ILog*);
    explicit Mounted(api::IDeviceRWBlock* dev, uint64_t options = 0, api::ITime* time = nullptr,
                     Factory factory = &VORN::CreateExFatFileSystem) {
        fs = static_cast<VORN::CFileSystemExFat*>(factory(&mm, &sm, time ? time : &clock, &cap.log));
        if (!fs) return;
        api::IDeviceRWBlock* list[1] = {dev};
        status = fs->Init(list, 1, options, &outFlags);
    }
    ~Mounted() { Unmount(); }
    void Unmount() {
        if (fs) fs->Destroy();
        fs = nullptr;
    }
    VORN::CDirExFat* Root() { return fs->GetRootDir(); }
    size_t CountLogged(const std::string& text) {
        std::lock_guard<std::mutex> g(cap.stream.lock);
        size_t n = 0;
        for (const std::string& l : cap.stream.lines) n += l.find(text) != std::string::npos;
        return n;
    }
};

// --- image bytes -------------------------------------------------------------------------------

inline std::vector<uint8_t> ReadAll(const std::string& path) {
    return testsupport::ReadWhole<std::vector<uint8_t>>(path);
}

inline std::vector<uint8_t> ReadRange(const std::string& path, uint64_t offset, uint64_t length) {
    std::vector<uint8_t> v(length);
    std::ifstream in(path, std::ios::binary);
    in.seekg(std::streamoff(offset));
    in.read(reinterpret_cast<char*>(v.data()), std::streamsize(length));
    return v;
}

inline void WriteRange(const std::string& path, uint64_t offset, const std::vector<uint8_t>& bytes) {
    std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(std::streamoff(offset));
    f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// Rewrites the checksum sector of the region at firstSector from its sectors 0-10.
inline void FixRegionChecksum(const std::string& path, uint64_t firstSector, uint32_t sectorSize) {
    std::vector<uint8_t> region = ReadRange(path, firstSector * sectorSize, 12ull * sectorSize);
    const uint32_t sum = VORN::ExFatBootChecksum(region.data(), 11ull * sectorSize);
    for (uint32_t i = 0; i < sectorSize; i += 4) VORN::ExPut32(region.data() + 11ull * sectorSize + i, sum);
    WriteRange(path, firstSector * sectorSize, region);
}

// The lines of fls -r -p -u (allocated entries with their paths) of an image.
inline std::vector<std::string> FlsPaths(const std::string& image) {
    std::string out;
    RunCommand("fls -r -p -u " + Quote(image), &out);
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// md5 of icat's output for an inode.
inline std::string IcatMd5(const std::string& image, const std::string& inode) {
    std::string out;
    RunCommand("icat " + Quote(image) + " " + inode + " | md5sum | cut -c1-32", &out);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

// Deterministic file contents: n bytes from a seeded generator.
inline std::string Pattern(size_t n, unsigned seed) {
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 7;
    for (char& ch : s) ch = char((x = x * 1103515245u + 12345u) >> 16);
    return s;
}

// Writes data into a file of dir at an offset, creating the file when absent;
// a short write is an error.
inline api::status_t WriteFile(VORN::CDir* dir, const std::string& name, const std::string& data, uint64_t at = 0) {
    VORN::CFSObject* o = nullptr;
    api::status_t st = dir->Open(1, name.c_str(), name.size(), &o);
    VORN::CFile* f = static_cast<VORN::CFile*>(o);
    if (st == api::ERR_NOFILEEXISTS) st = dir->CreateFile(1, name.c_str(), name.size(), &f);
    if (st) return st;
    uint64_t done = 0;
    st = f->Write(&at, &done, data.data(), data.size());
    if (st == api::OK && done != data.size()) st = api::ERR_WRITE;
    (void)dir->CloseFile(f);
    return st;
}

} // namespace exfattest
