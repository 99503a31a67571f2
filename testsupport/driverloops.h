// Loop-device scenes for the conversion driver: a disk image with a GPT
// (a small EFI partition, then the APFS container) as one loop device for
// the whole image and one for the container's partition (offset and size
// limit over the same file), both with the same logical sector size; and a
// backstore volume: a sparse XFS image, loop-mounted.
#pragma once
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>
#include <regex>
#include <string>
#include <vector>
#include "apfswriter/tests/apfs_checkers.h"
#include "apfswriter/tests/apfsentries.h"
#include "helper/Driver.h"
#include "platform/paths.h"
#include "rawdisk.h"

namespace drivertest {

using testsupport::Quote;
using testsupport::RunCommand;

using itetest::File;
using itetest::Pattern;
using itetest::Typed;

// A small volume with the kinds of objects a conversion must carry over.
inline apfswriter::Description Sample() {
    apfswriter::Description d;
    // 40 MiB holds the three 6 MiB bulk files below (18 MiB) and the smaller entries; Make derives
    // the disk size and partition end from this number.
    d.containerBytes = 40ull << 20;
    apfswriter::Volume v;
    v.name = "Moved";
    apfswriter::Entry note = File("docs/note.txt", "kept in place\n");
    note.xattrs.push_back({"user.tag", {apfswriter::Content::Kind::Text, "blue", 0, 1}});
    v.entries.push_back(note);
    v.entries.push_back(Pattern("docs/big.bin", 3000000, 7, 3));
    // The name is UTF-8 with each accented e as one precomposed code point (C3 A9), so a
    // conversion has a non-ASCII name to carry over.
    v.entries.push_back(Pattern("docs/\xC3\xA9t\xC3\xA9.bin", 70000, 11));
    apfswriter::Entry packed = File("docs/packed.txt", std::string(30000, 'z'));
    packed.compression.type = 3;
    v.entries.push_back(packed);
    v.entries.push_back(Typed("latest", apfswriter::Entry::Type::Symlink, "docs/big.bin"));
    v.entries.push_back(Typed("hard", apfswriter::Entry::Type::HardLink, "docs/big.bin"));
    for (int i = 0; i < 3; ++i) v.entries.push_back(Pattern("bulk/b" + std::to_string(i), 6ull << 20, 60 + i, 2));
    // Sizes run from 5000 to 15747 bytes in steps of 977, so no two of these files are equally
    // long.
    for (int i = 0; i < 12; ++i) v.entries.push_back(Pattern("wide/f" + std::to_string(i), 5000 + 977 * i, 20 + i));
    d.volumes.push_back(v);
    return d;
}

// Why a scene cannot be built here ("" when it can).
inline std::string MissingForLoops() {
    if (geteuid() != 0) return "needs root for loop devices and mounts";
    for (const char* tool : {"losetup", "sgdisk", "blockdev"})
        if (!testsupport::HaveTool(tool)) return std::string(tool) + " is missing";
    if (access("/dev/loop-control", F_OK) != 0) return "no loop devices";
    return "";
}

// Make must succeed before the names and paths are asked for. Copying is deleted because the
// destructor detaches the partition's loop device, which a copy would detach a second time.
class LoopContainer {
public:
    LoopContainer() = default;
    LoopContainer(const LoopContainer&) = delete;
    LoopContainer& operator=(const LoopContainer&) = delete;
    ~LoopContainer() {
        // Runs before m_whole is destroyed, since members go after the destructor body. m_part is
        // set only once losetup succeeded, so a half-built scene detaches nothing it did not
        // attach.
        if (!m_part.empty()) RunCommand("losetup -d " + Quote(m_part));
    }

    // gpt false: the container fills the whole disk, without partition table.
    // slack: bytes the GPT entry runs past the partition's loop device.
    bool Make(const std::string& dir, uint32_t sectorSize, bool gpt = true, uint64_t slack = 0,
              const apfswriter::Description& d = Sample()) {
        std::string error;
        if (!apfstest::Make(d, dir + "/container.img", &source, &error)) {
            m_error = error;
            return false;
        }
        m_image = dir + "/disk.img";
        const uint64_t lead = gpt ? 4ull << 20 : 0;
        // The lead leaves room for the primary GPT and the EFI partition, the last 2 MiB for the
        // backup GPT. The sample with a GPT and no slack gives 4 + 40 + 2 = 46 MiB; slack enlarges
        // the file too, so the longer entry still fits.
        if (!testsupport::MakeImage(m_image, lead + d.containerBytes + (gpt ? (2ull << 20) + slack : 0)) ||
            !m_whole.Attach(m_image, sectorSize))
            return Fail("whole loop device");
        if (gpt) {
            const uint64_t sectors = d.containerBytes / sectorSize, first = lead / sectorSize;
            // Partition 1 starts at a quarter of the lead, 1 MiB, whatever the sector size: sector
            // 2048 at 512 bytes, 256 at 4096. Both are multiples of the alignment of 256, so
            // sgdisk need not move them. Last sectors are inclusive, hence the -1: the sample at
            // 512 bytes covers 8192 to 90111, and 1 MiB of slack moves the end to 92159.
            if (RunCommand("sgdisk -a 256 -n 1:" + std::to_string(first / 4) + ":+1M -t 1:EF00 -n 2:" + std::to_string(first) +
                           ":" + std::to_string(first + sectors + slack / sectorSize - 1) +
                           " -t 2:7C3457EF-0000-11AA-AA11-00306543ECAC " + Quote(m_whole.Path())) != 0)
                return Fail("sgdisk");
            m_base = lead;
            std::string out;
            // The size limit is the container's size without the slack, so this device ends where
            // the container does even when the GPT entry runs on.
            if (RunCommand("losetup --show -f --sector-size " + std::to_string(sectorSize) + " --offset " +
                               std::to_string(lead) + " --sizelimit " + std::to_string(d.containerBytes) + " " +
                               Quote(m_image),
                           &out) != 0)
                return Fail("partition loop device");
            // losetup prints the device path and a newline; the newline must go, as the path is
            // quoted into later commands.
            m_part = out.substr(0, out.find('\n'));
        }
        // conv=sparse seeks over zero blocks instead of writing them, so the target must already
        // read as zeros there. fsync makes dd return only after the data has left the partition
        // device's cache.
        if (RunCommand("dd if=" + Quote(source.path) + " of=" + Quote(PartPath()) +
                       " bs=1M conv=sparse,fsync status=none") != 0)
            return Fail("dd");
        return true;
    }

    const std::string& Error() const { return m_error; }
    // Drops "/dev/", so "/dev/loop7" becomes "loop7". With no device attached the path is too
    // short and substr throws std::out_of_range.
    std::string WholeName() const { return m_whole.Path().substr(5); }
    // Without a GPT there is no partition device, and the whole disk stands in for it.
    std::string PartPath() const { return m_part.empty() ? m_whole.Path() : m_part; }
    std::string PartName() const { return PartPath().substr(5); }
    std::string ContainerName() const { return "apfs-" + PartName(); }
    std::string WholePath() const { return m_whole.Path(); }
    uint64_t Base() const { return m_base; }
    // The type GUID sgdisk reads for partition 2.
    std::string TypeOfPartition2() const {
        // The exit status is not looked at: output without a GUID line yields an empty string.
        std::string out;
        RunCommand("sgdisk -i 2 " + Quote(m_whole.Path()), &out);
        std::smatch m;
        return std::regex_search(out, m, std::regex("Partition GUID code: ([0-9A-F-]+)")) ? m[1].str() : "";
    }
    // Reads through the device, so a changed byte anywhere in the container's range changes the
    // digest.
    std::string PartitionSha() const { return apfstest::ShaOf("cat " + Quote(PartPath())); }

    apfstest::Image source; // the pristine container, never written

private:
    bool Fail(const std::string& what) {
        m_error = what + " failed";
        return false;
    }
    std::string m_image, m_part, m_error;
    testsupport::LoopDevice m_whole;
    uint64_t m_base = 0;
};

// A sparse 2 GiB XFS image mounted from a loop device: a volume with more
// than the 1,000,000,000 free bytes a backstore needs.
class BackstoreVolume {
public:
    BackstoreVolume() = default;
    BackstoreVolume(const BackstoreVolume&) = delete;
    BackstoreVolume& operator=(const BackstoreVolume&) = delete;
    ~BackstoreVolume() {
        // The lazy detach works even while files on the volume are open, and comes before m_loop
        // is destroyed.
        if (m_mounted) ::umount2(m_mountPoint.c_str(), MNT_DETACH);
    }
    bool Make(const std::string& dir) {
        if (!testsupport::HaveTool("mkfs.xfs")) return false;
        const std::string image = dir + "/backstore.img";
        m_mountPoint = dir + "/backstore";
        // mkdir fails when the folder exists, so each call needs a fresh dir.
        if (!testsupport::MakeImage(image, 2ull << 30) || RunCommand("mkfs.xfs -q " + Quote(image)) != 0 ||
            !m_loop.Attach(image) || ::mkdir(m_mountPoint.c_str(), 0755) != 0)
            return false;
        m_mounted = ::mount(m_loop.Path().c_str(), m_mountPoint.c_str(), "xfs", 0, nullptr) == 0;
        return m_mounted;
    }
    std::string Name() const { return m_loop.Path().substr(5); }
    const std::string& MountPoint() const { return m_mountPoint; }
    std::string FilePath() const { return m_mountPoint + "/" + helper::kBackstoreFileName; }

private:
    testsupport::LoopDevice m_loop;
    std::string m_mountPoint;
    bool m_mounted = false;
};

// What one run of the driver said, and how it ended.
struct Run {
    std::vector<std::string> status, log;
    std::vector<double> progress;
    bool failed = false;
    // Set only when failed is true, like what.
    std::error_code code;
    std::string what;
    // Stays 0 when the caller passes its own pauseAfterFailedMount hook.
    int mountPauses = 0;
    std::string stdoutText;

    // Matches text anywhere within a single line, not across lines.
    bool LogHas(const std::string& text) const {
        for (const std::string& l : log)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
};

// A std::system_error becomes part of the result, so a test can check a failed conversion's code
// and text together with the log that led to it.
inline Run Convert(const std::string& container, const std::string& backstore, helper::DriverHooks hooks = {},
                   uint8_t cancel = 0) {
    Run run;
    if (!hooks.pauseAfterFailedMount) hooks.pauseAfterFailedMount = [&run] { ++run.mountPauses; };
    // A non-zero cancel is in place before the conversion starts.
    std::atomic<uint8_t> flag{cancel};
    helper::ConversionCallback callback = [&run](const mcom::Optional<double>* fraction, const char* status,
                                                 const char* line) {
        // The pointer may be null and the optional empty; only a real value is recorded, so
        // progress holds no placeholders.
        if (fraction && *fraction) run.progress.push_back(**fraction);
        if (status) run.status.emplace_back(status);
        if (line) run.log.emplace_back(line);
    };
    testing::internal::CaptureStdout();
    try {
        helper::convertContainer(container.c_str(), backstore.c_str(), &flag, callback, hooks);
    } catch (const std::system_error& e) {
        run.failed = true;
        run.code = e.code();
        run.what = e.what();
    }
    // Pushes out what stdio still buffers while stdout is redirected, so it lands in stdoutText.
    std::fflush(stdout);
    run.stdoutText = testing::internal::GetCapturedStdout();
    return run;
}

} // namespace drivertest
