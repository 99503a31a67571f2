// Test fixture of volumes filled through an ntfs-3g FUSE mount of a fresh
// mkntfs image, then loaded as the device of our mount; the outside tools
// read back what our mount wrote.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include "fslib/ntfsdir.h"
#include "wholefile.h"
#include "ntfs_mounted_fixture.h"

namespace ntfstest {

class NtfsFuseFilled : public NtfsMounted {
protected:
    void SetUp() override {
        NtfsMounted::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        for (const char* tool : {"ntfs-3g", "fusermount", "ntfsls", "ntfscat", "fls"})
            if (!testsupport::HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
        if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse here";
    }
    // A fresh volume of megabytes and cluster bytes with what fill makes
    // below the ntfs-3g mount point, loaded as the device.
    template <class F>
    void Make(uint32_t megabytes, uint32_t cluster, F fill) {
        using testsupport::Quote;
        using testsupport::RunCommand;
        ASSERT_EQ(RunCommand("rm -f " + Quote(path) + " && truncate -s " + std::to_string(megabytes) + "M " + Quote(path) +
                             " && mkntfs -q -F -f -c " + std::to_string(cluster) + " " + Quote(path) + " >/dev/null 2>&1"),
                  0);
        mnt = dir / "mnt";
        RunCommand("mkdir -p " + Quote(mnt));
        if (RunCommand("ntfs-3g " + Quote(path) + " " + Quote(mnt)) != 0) GTEST_SKIP() << "ntfs-3g cannot mount here";
        fill();
        ASSERT_EQ(testsupport::FuseUnmount(mnt), 0);
        dev = std::make_unique<ImageDevice>(testsupport::ReadWhole<Bytes>(path));
    }
    VORN::CDirNtfs* Root() { return static_cast<VORN::CDirNtfs*>(vol->GetRoot()); }
    std::set<std::string> Lines(const std::string& text) {
        std::set<std::string> lines;
        std::istringstream in(text);
        for (std::string l; std::getline(in, l);) {
            if (!l.empty() && l != "." && l != "..") lines.insert(l);
        }
        return lines;
    }
    // The paths `fls -r -p` lists, without their addresses (which moves change).
    std::set<std::string> FlsPaths() {
        std::set<std::string> paths;
        for (const std::string& l : Lines(Tool("fls -r -u -p " + testsupport::Quote(path)))) {
            const size_t tab = l.find('\t');
            if (tab != std::string::npos && l.find("$OrphanFiles") == std::string::npos &&
                l.find("$Boot:Orphan") == std::string::npos)
                paths.insert(l.substr(0, 4) + l.substr(tab + 1));
        }
        return paths;
    }

    std::string mnt;
};

} // namespace ntfstest
