/*
 * Attaches, lists and detaches loop devices through ioctls and reads their state from sysfs.
 * loopsOver runs loopInfo on the loop entries it finds and keeps those over one file. attachLoop
 * asks the kernel for a free device and configures it; the name it hands back is what loopInfo and
 * detachLoop take. Nothing is remembered here between calls.
 */
#include "platform/tools/loopdev.h"
#include "platform/devicename.h"
#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>

namespace platform::tools {

namespace {

std::string readLine(const std::string& path) {
    std::ifstream f(path);
    std::string line;
    std::getline(f, line);
    return line;
}

uint64_t readNumber(const std::string& path) {
    // A missing or empty file reads as 0.
    std::string s = readLine(path);
    return s.empty() ? 0 : std::strtoull(s.c_str(), nullptr, 10);
}

} // namespace

bool loopInfo(const std::string& name, LoopInfo& out) {
    if (!platform::isPlainDeviceName(name)) return false;
    std::string at = "/sys/class/block/" + name + "/loop/";
    std::string backing = readLine(at + "backing_file");
    // The kernel shows backing_file only while a file is attached, so an empty line means a free
    // device or one of another kind. out is untouched then.
    if (backing.empty()) return false;
    out.name = name;
    out.backing = backing;
    out.offset = readNumber(at + "offset");
    out.sizeLimit = readNumber(at + "sizelimit");
    return true;
}

std::vector<LoopInfo> loopsOver(const std::string& backing) {
    std::vector<LoopInfo> out;
    std::error_code ec;
    // With ec, a directory that cannot be opened gives an empty list instead of an exception. The
    // backing path is compared as text, so it must be spelled as the kernel shows it.
    for (const auto& e : std::filesystem::directory_iterator("/sys/class/block", ec)) {
        std::string name = e.path().filename().string();
        LoopInfo info;
        if (name.compare(0, 4, "loop") == 0 && loopInfo(name, info) && info.backing == backing)
            out.push_back(info);
    }
    std::sort(out.begin(), out.end(), [](const LoopInfo& a, const LoopInfo& b) {
        return a.offset != b.offset ? a.offset < b.offset : a.name < b.name;
    });
    return out;
}

int attachLoop(const std::string& path, uint64_t offset, uint64_t sizeLimit, bool readOnly, std::string& name) {
    int file = open(path.c_str(), (readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC);
    if (file < 0) return errno;
    int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    if (control < 0) {
        int err = errno;
        close(file);
        return err;
    }
    // Starting at EBUSY lets the loop begin; after that only EBUSY leads to another try, up to 16
    // in all.
    int err = EBUSY;
    // Another process may take the free device first: ask again.
    for (int attempt = 0; attempt < 16 && err == EBUSY; ++attempt) {
        int n = ioctl(control, LOOP_CTL_GET_FREE);
        if (n < 0) {
            err = errno;
            break;
        }
        std::string candidate = "loop" + std::to_string(n);
        int dev = open(("/dev/" + candidate).c_str(), (readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC);
        if (dev < 0) {
            // The loop condition judges this error too: anything but EBUSY ends the search.
            err = errno;
            continue;
        }
        loop_config config{};
        config.fd = unsigned(file);
        config.info.lo_offset = offset;
        config.info.lo_sizelimit = sizeLimit;
        config.info.lo_flags = readOnly ? LO_FLAGS_READ_ONLY : 0;
        err = ioctl(dev, LOOP_CONFIGURE, &config) == 0 ? 0 : errno;
        if (err == EINVAL || err == ENOTTY) { // kernels before LOOP_CONFIGURE
            err = ioctl(dev, LOOP_SET_FD, file) == 0 ? 0 : errno;
            if (err == 0) {
                loop_info64 info{};
                info.lo_offset = offset;
                info.lo_sizelimit = sizeLimit;
                // The file is already bound over its whole length here. If the range cannot be set
                // it is unbound again, so that no device stays attached with the wrong range.
                if (ioctl(dev, LOOP_SET_STATUS64, &info) != 0) {
                    err = errno;
                    (void)ioctl(dev, LOOP_CLR_FD, 0);
                }
            }
        }
        close(dev);
        if (err == 0) name = candidate;
    }
    close(control);
    // An attached device holds its own reference to the file, so the descriptor is no longer
    // needed.
    close(file);
    return err;
}

int detachLoop(const std::string& name) {
    // The name goes into paths under /dev and /sys, so it is checked before use.
    if (!platform::isPlainDeviceName(name)) return EINVAL;
    int dev = open(("/dev/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (dev < 0) return errno;
    int err = ioctl(dev, LOOP_CLR_FD, 0) == 0 ? 0 : errno;
    close(dev);
    // While another process holds the device open (a probe of every disk,
    // say) the kernel only marks it to clear at the last close: a detach
    // returns once the device is free, as callers expect it gone.
    const std::string backing = "/sys/block/" + name + "/loop/backing_file";
    // The wait is bounded: 5000 pauses of 2 ms come to about 10 seconds. It is skipped when the
    // ioctl failed.
    for (int k = 0; err == 0 && k < 5000 && access(backing.c_str(), F_OK) == 0; ++k) {
        timespec pause = {0, 2000000};
        nanosleep(&pause, nullptr);
    }
    return err;
}

} // namespace platform::tools
