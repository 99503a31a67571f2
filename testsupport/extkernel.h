// The Linux ext4 driver as an outside checker of ext images: loop mounts
// and the kernel's ext messages about the loop device, and an image that
// genext2fs lays out and the kernel fills. Tests that use these need root.
#pragma once
#include <unistd.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>
#include "rawdisk.h"

namespace testsupport {

// Why kernel cross-checks cannot run, or empty when they can.
inline std::string KernelMountMissing() {
    if (::geteuid() != 0) return "mounting an image needs root";
    if (!testsupport::HaveTool("losetup")) return "losetup is missing";
    return {};
}

// The stretches of the kernel log (time stamps) during which this process
// held a loop device: under a parallel test run another test may have had
// the same device before and left its own errors in the log.
struct LoopWindow {
    std::string name;
    uint64_t from, to;
};
inline std::vector<LoopWindow>& OwnedLoops() {
    static std::vector<LoopWindow> windows;
    return windows;
}
inline uint64_t KernelLogLines();

// Attaches an image to a loop device, mounts it, and answers the kernel's
// ext messages about that device while mounted.
class KernelMount {
public:
    KernelMount(const std::string& image, const std::string& dir, const std::string& options) : m_dir(dir) {
        if (!m_loop.Attach(image)) return;
        m_name = m_loop.Path().substr(m_loop.Path().rfind('/') + 1);
        m_window = OwnedLoops().size();
        OwnedLoops().push_back({m_name, KernelLogLines(), UINT64_MAX});
        RunCommand("mkdir -p " + Quote(dir));
        m_ok = RunCommand("mount -t ext4 -o " + options + " " + Quote(m_loop.Path()) + " " + Quote(dir)) == 0;
    }
    ~KernelMount() { Unmount(); }
    bool Ok() const { return m_ok; }
    void Unmount() {
        if (m_ok) RunCommand("umount " + Quote(m_dir));
        m_ok = false;
        // The window closes while the device is still ours: once detached,
        // another test may attach it and log its own lines at once.
        if (!m_loop.Path().empty() && m_window < OwnedLoops().size() && OwnedLoops()[m_window].to == UINT64_MAX)
            OwnedLoops()[m_window].to = KernelLogLines();
        m_loop.Detach();
    }
    const std::string& Name() const { return m_name; }

private:
    testsupport::LoopDevice m_loop;
    std::string m_dir, m_name;
    size_t m_window = SIZE_MAX;
    bool m_ok = false;
};

// A kernel log line's time stamp in microseconds since boot ("[ 12.345678]"),
// or 0 when it has none.
inline uint64_t KernelLineTime(const std::string& line) {
    unsigned long long sec = 0, usec = 0;
    if (std::sscanf(line.c_str(), " [ %llu.%6llu]", &sec, &usec) != 2) return 0;
    return sec * 1000000ull + usec;
}

// Kernel lines about a loop device logged after the position `from`
// (KernelLogLines). Lines of a device this process mounted count only while
// it held it: under a parallel run another test may have had the same device
// in between and left its own lines in the log.
inline std::vector<std::string> KernelLinesOf(const std::string& device, uint64_t from) {
    std::string out;
    RunCommand("dmesg", &out);
    std::istringstream in(out);
    bool windowed = false;
    for (const LoopWindow& w : OwnedLoops()) windowed = windowed || w.name == device;
    const auto held = [&](uint64_t t) {
        for (const LoopWindow& w : OwnedLoops())
            if (w.name == device && t > w.from && t <= w.to) return true;
        return false;
    };
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        const uint64_t t = KernelLineTime(line);
        if (t <= from || line.find(device + ")") == std::string::npos) continue;
        if (windowed && !held(t)) continue;
        lines.push_back(line);
    }
    return lines;
}
// Those of the lines that report an ext error or a bad checksum.
inline std::vector<std::string> KernelErrors(const std::string& device, uint64_t from) {
    std::vector<std::string> errors;
    for (std::string& line : KernelLinesOf(device, from))
        if (line.find("error") != std::string::npos || line.find("checksum") != std::string::npos ||
            line.find("corrupt") != std::string::npos)
            errors.push_back(std::move(line));
    return errors;
}
// All of them, one per line.
inline std::string KernelLinesAbout(const std::string& device, uint64_t from) {
    std::string lines;
    for (const std::string& line : KernelLinesOf(device, from)) lines += line + "\n";
    return lines;
}
// The kernel log's position now: the time stamp of its last line. Line
// numbers would not do: once the ring buffer is full, old lines drop out as
// new ones come and a count stands still.
inline uint64_t KernelLogLines() {
    // The last line is picked here: a pipe into tail cost a shell and a tail
    // process at every mount of every kernel-checked test.
    std::string out;
    RunCommand("dmesg", &out);
    const size_t end = out.find_last_not_of('\n');
    if (end == std::string::npos) return 0;
    const size_t newline = out.rfind('\n', end);
    const size_t start = newline == std::string::npos ? 0 : newline + 1;
    return KernelLineTime(out.substr(start, end + 1 - start));
}

// A genext2fs image (never the ext tool suite), optionally with the extents feature so that what the kernel writes gets
// extent trees, filled by the kernel through a loop mount with the given
// shell commands run in its root. Answers why it could not, or empty; skip
// tells whether that is this machine's lack rather than a failure.
inline std::string MakeKernelFilledExt(const std::string& image, uint64_t blocks, uint32_t blockSize, uint32_t inodes,
                                       bool extents, const std::string& fill, bool* skip) {
    *skip = true;
    if (std::string why = KernelMountMissing(); !why.empty()) return why;
    if (!HaveTool("genext2fs")) return "genext2fs is missing";
    *skip = false;
    if (RunCommand("genext2fs -B " + std::to_string(blockSize) + " -b " + std::to_string(blocks) + " -N " + std::to_string(inodes) + " " +
                   Quote(image)) != 0)
        return "genext2fs failed";
    if (extents) {
        std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
        f.seekg(1024 + 0x60);
        uint8_t incompat = 0;
        f.read(reinterpret_cast<char*>(&incompat), 1);
        incompat |= 0x40;
        f.seekp(1024 + 0x60);
        f.write(reinterpret_cast<const char*>(&incompat), 1);
        if (!f.good()) return "cannot set the extents feature";
    }
    const std::string mnt = image + ".mnt";
    KernelMount mount(image, mnt, "rw");
    *skip = !mount.Ok();
    if (!mount.Ok()) return "the kernel cannot loop-mount ext4 here";
    const int filled = RunCommand("bash -c " + Quote("set -e; cd " + Quote(mnt) + "; " + fill));
    mount.Unmount();
    return filled == 0 ? std::string() : "filling the image failed";
}

} // namespace testsupport
