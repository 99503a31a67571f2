// Fixtures of the recovery-disk tests: the Mac's recovery volume as a GPT
// image on loop devices (an Apple boot partition holding a folder with
// BaseSystem.dmg, boot.efi and prelinkedkernel, next to a folder without the
// image and a plain file), the recovery image itself (a raw ext2 image with
// the utilities list), a signed application bundle, and the disk-tool
// stand-ins installed under a platform root. Make() is false when root,
// sgdisk, genext2fs or a loop device is missing.
#pragma once
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include "platform/codesign.h"
#include "gptloop.h"
#include "rawdisk.h"

namespace testsupport {

constexpr const char kUtilitiesListPath[] =
    "System/Installation/CDIS/macOS Utilities.app/Contents/Resources/Utilities.plist";
constexpr const char kAppleBootType[] = "426F6F74-0000-11AA-AA11-00306543ECAC";

inline std::string UtilitiesList(bool withButtons = true) {
    std::string body = withButtons ? "<key>Buttons</key><array><dict><key>TitleKey</key><string>Disk Utility</string>"
                                     "</dict></array>"
                                   : "";
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" + body +
           "<key>Other</key><string>kept</string></dict></plist>\n";
}

// A tree of files made from (relative path, content) pairs; a path ending in
// "/" is an empty folder.
inline void MakeTree(const std::string& root, const std::vector<std::pair<std::string, std::string>>& files) {
    for (const auto& [path, content] : files) {
        std::filesystem::path p = std::filesystem::path(root) / path;
        if (!path.empty() && path.back() == '/') {
            std::filesystem::create_directories(p);
            continue;
        }
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << content;
    }
}

// The recovery look-up searches every disk of the machine, so tests that
// make an Apple boot partition, or count on there being none, take turns
// across test processes: one holder at a time, for the holder's lifetime.
// The lock is taken on the temporary folder itself, which every test process
// of the machine shares and which outlives them, so no lock file is left.
class AppleBootTurn {
public:
    AppleBootTurn() : m_fd(open("/tmp", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        if (m_fd >= 0) flock(m_fd, LOCK_EX);
    }
    ~AppleBootTurn() {
        if (m_fd >= 0) close(m_fd);
    }
    AppleBootTurn(const AppleBootTurn&) = delete;
    AppleBootTurn& operator=(const AppleBootTurn&) = delete;

private:
    int m_fd;
};

// A raw ext2 image of the recovery system at path.
inline bool MakeBaseSystem(const std::string& path, bool withButtons = true) {
    TempDir tree;
    MakeTree(tree.Path(), {{kUtilitiesListPath, UtilitiesList(withButtons)}, {"Applications/", ""}});
    return RunCommand("genext2fs -B 4096 -b 8192 -N 512 -L BaseSystem -d " + Quote(tree.Path()) + " " + Quote(path)) ==
           0;
}

class RecoverySourceDisk {
public:
    RecoverySourceDisk() = default;
    RecoverySourceDisk(const RecoverySourceDisk&) = delete;
    RecoverySourceDisk& operator=(const RecoverySourceDisk&) = delete;
    ~RecoverySourceDisk() {
        if (!m_part.empty()) RunCommand("losetup -d " + Quote(m_part));
    }

    // withImage false: the boot folder lacks BaseSystem.dmg.
    bool Make(bool withImage = true) {
        if (geteuid() != 0 || !HaveTool("sgdisk") || !HaveTool("genext2fs")) return false;
        std::string image = m_dir / "recovery-source.img";
        if (!MakeImage(image, 64 << 20)) return false;
        if (RunCommand("sgdisk -n 1:2048:+8M -t 1:EF00 -n 2:0:0 -t 2:AB00 -c 2:'Recovery HD' " + Quote(image)) != 0)
            return false;
        uint64_t first = 0, last = 0;
        if (!SgdiskPartitionSectors(image, 2, first, last)) return false;
        uint64_t size = (last - first + 1) * 512;
        std::string tree = m_dir / "tree";
        std::string boot = "com.apple.recovery.boot/";
        MakeTree(tree, {{"plainfile", "not a folder"},
                        {"AAA-no-image/boot.efi", "EFI"},
                        {boot + "boot.efi", "EFI boot file"},
                        {boot + "prelinkedkernel", "KERNEL"},
                        {boot + "PlatformSupport.plist", "<plist/>"}});
        if (withImage && !MakeBaseSystem(tree + "/" + boot + "BaseSystem.dmg")) return false;
        std::string fs = m_dir / "fs.img";
        if (RunCommand("genext2fs -B 1024 -b " + std::to_string(size / 1024) + " -L 'Recovery HD' -d " + Quote(tree) +
                       " " + Quote(fs)) != 0)
            return false;
        if (!m_whole.Attach(image)) return false;
        std::string out;
        if (RunCommand("losetup --show -f --offset " + std::to_string(first * 512) + " --sizelimit " +
                           std::to_string(size) + " " + Quote(image),
                       &out) != 0)
            return false;
        m_part = out.substr(0, out.find('\n'));
        return RunCommand("dd if=" + Quote(fs) + " of=" + Quote(m_part) + " bs=1M conv=fsync status=none") == 0;
    }

    std::string WholeName() const { return m_whole.Path().substr(5); }
    std::string PartName() const { return m_part.substr(5); }
    const std::string& PartPath() const { return m_part; }

private:
    AppleBootTurn m_turn; // first in, last out: held while the partition exists
    TempDir m_dir;
    LoopDevice m_whole;
    std::string m_part;
};

// A whole-disk loop device over a sparse image of size bytes for the
// recovery disk; the partition loop devices the disk utility makes over the
// same file are detached with it.
class TargetDisk {
public:
    TargetDisk() = default;
    TargetDisk(const TargetDisk&) = delete;
    TargetDisk& operator=(const TargetDisk&) = delete;
    ~TargetDisk() {
        if (m_image.empty()) return;
        std::string out;
        RunCommand("losetup -j " + Quote(m_image), &out);
        std::istringstream lines(out);
        std::string line;
        while (std::getline(lines, line)) {
            std::string dev = line.substr(0, line.find(':'));
            if (dev != m_whole.Path()) RunCommand("umount " + Quote(dev) + "; losetup -d " + Quote(dev));
        }
    }
    bool Make(uint64_t size = 1200ull << 20) {
        if (geteuid() != 0) return false;
        m_image = m_dir / "target.img";
        return MakeImage(m_image, size) && m_whole.Attach(m_image);
    }
    std::string Name() const { return m_whole.Path().substr(5); }
    const std::string& Image() const { return m_image; }

private:
    TempDir m_dir;
    std::string m_image;
    LoopDevice m_whole;
};

// An application bundle name.app with its executable and Info.plist under
// parent, signed with key unless identifier is empty.
inline std::string MakeAppBundle(const std::string& parent, const std::string& name, const std::string& identifier,
                                 const std::string& team, const std::string& key) {
    std::string bundle = parent + "/" + name + ".app";
    MakeTree(bundle, {{"Contents/MacOS/" + name, "#!/bin/sh\nexit 0\n"},
                      {"Contents/Resources/strings.txt", "resources"},
                      {"Contents/Info.plist",
                       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                       "<key>CFBundleExecutable</key><string>" + name + "</string>"
                       "<key>CFBundleIdentifier</key><string>" + identifier + "</string></dict></plist>\n"}});
    chmod((bundle + "/Contents/MacOS/" + name).c_str(), 0755);
    if (!identifier.empty() &&
        platform::security::signBundle(bundle, identifier, team, "Contents/MacOS/" + name, key) != 0)
        return {};
    return bundle;
}

// The disk-tool stand-ins under root, where the programs find them; ext
// formats "jhfs+" as ext2 for this kernel.
inline bool InstallDiskTools(const std::string& root, const std::string& diskutil, const std::string& hdiutil,
                             const std::string& bless, bool ext) {
    std::error_code ec;
    for (const char* d : {"/usr/sbin", "/usr/bin", "/etc"}) std::filesystem::create_directories(root + d, ec);
    for (auto [from, to] : {std::pair{diskutil, "/usr/sbin/diskutil"}, std::pair{hdiutil, "/usr/bin/hdiutil"},
                            std::pair{bless, "/usr/sbin/bless"}}) {
        std::filesystem::remove(root + to, ec);
        std::filesystem::create_symlink(from, root + to, ec);
        if (ec) return false;
    }
    if (ext) std::ofstream(root + "/etc/fs-personality") << "ext4\n";
    return true;
}

} // namespace testsupport
