// A GPT disk image on loop devices the way the platform layer sees disks:
// the whole image as one loop device and its second partition as another
// (offset and size limit over the same file), the partition holding an ext2
// file system made by genext2fs. Make() is false when root, sgdisk,
// genext2fs or a loop device is missing.
#pragma once
#include <unistd.h>
#include <regex>
#include <string>
#include "rawdisk.h"

namespace testsupport {

// The first and last sector of a GPT image's partition, as sgdisk tells them.
inline bool SgdiskPartitionSectors(const std::string& image, int number, uint64_t& first, uint64_t& last) {
    std::string info;
    if (RunCommand("sgdisk -i " + std::to_string(number) + " " + Quote(image), &info) != 0) return false;
    std::smatch a, b;
    if (!std::regex_search(info, a, std::regex("First sector: (\\d+)")) ||
        !std::regex_search(info, b, std::regex("Last sector: (\\d+)")))
        return false;
    first = std::stoull(a[1]);
    last = std::stoull(b[1]);
    return true;
}

class GptLoopDisk {
public:
    GptLoopDisk() = default;
    GptLoopDisk(const GptLoopDisk&) = delete;
    GptLoopDisk& operator=(const GptLoopDisk&) = delete;
    ~GptLoopDisk() {
        if (!m_part.empty()) RunCommand("losetup -d " + Quote(m_part));
    }

    bool Make(const std::string& label = "TESTVOL") {
        if (geteuid() != 0 || !HaveTool("sgdisk") || !HaveTool("genext2fs")) return false;
        m_image = m_dir / "disk.img";
        if (!MakeImage(m_image, 64 << 20)) return false;
        if (RunCommand("sgdisk -n 1:2048:+8M -t 1:EF00 -n 2:0:0 -t 2:0700 " + Quote(m_image)) != 0) return false;
        if (!SgdiskPartitionSectors(m_image, 2, m_first, m_last)) return false;
        if (!m_whole.Attach(m_image)) return false;
        std::string out;
        if (RunCommand("losetup --show -f --offset " + std::to_string(m_first * 512) + " --sizelimit " +
                           std::to_string((m_last - m_first + 1) * 512) + " " + Quote(m_image), &out) != 0)
            return false;
        m_part = out.substr(0, out.find('\n'));
        std::string fs = m_dir / "fs.img";
        return RunCommand("genext2fs -B 1024 -b " + std::to_string(PartSize() / 1024) + " -L " + Quote(label) + " " +
                          Quote(fs)) == 0 &&
               RunCommand("dd if=" + Quote(fs) + " of=" + Quote(m_part) + " bs=1M conv=fsync status=none") == 0 &&
               ::unlink(fs.c_str()) == 0;
    }

    std::string WholeName() const { return m_whole.Path().substr(5); } // without "/dev/"
    std::string PartName() const { return m_part.substr(5); }
    const std::string& PartPath() const { return m_part; }
    uint64_t PartBase() const { return m_first * 512; }
    uint64_t PartSize() const { return (m_last - m_first + 1) * 512; }
    const TempDir& Dir() const { return m_dir; }

private:
    TempDir m_dir;
    std::string m_image;
    LoopDevice m_whole;
    std::string m_part;
    uint64_t m_first = 0, m_last = 0;
};

} // namespace testsupport
