// Test helpers of the FAT defragmenter: images that mkfs.fat made and mtools
// fragmented (interleaved writes and deletes, nested folders, long names, a
// root and a nested PAGEFILE.SYS), what outside readers see of them (names
// and MD5s through mtype, runs through fls and istat) and one run of the
// front end.
#pragma once
#include <sys/stat.h>
#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>
#include "core/timemgr.h"
#include "digest_filter.h"
#include "filedigest.h"
#include "tskrecover.h"
#include "job.h"
#include "fat_test_util.h"
#include "fat_tree_util.h"
#include "fslib/fatdefrag.h"
#include "fslib/maintenance.h"
#include "maint_test_util.h"

namespace fatdefragtest {

using namespace fattest;

inline std::string DefragToolsMissing() {
    if (std::string why = ToolsMissing(); !why.empty()) return why;
    for (const char* tool : {"mtype", "mdel", "mmd", "icat", "md5sum"})
        if (!testsupport::HaveTool(tool)) return std::string(tool) + " is not installed (mtools, sleuthkit)";
    return {};
}

struct Layout {
    const char* name;
    uint64_t type;
    uint64_t bytes;
    const char* mkfs;
};
// Small volumes of one-sector clusters, so that a few files make many runs.
inline const Layout kLayouts[] = {
    {"FAT12", VORN::FS_TYPE_FAT12, 2 << 20, "-F 12 -s 1 -n DEFRAGME"},
    {"FAT16", VORN::FS_TYPE_FAT16, 12 << 20, "-F 16 -s 1 -n DEFRAGME"},
    {"FAT32", VORN::FS_TYPE_FAT32, 40 << 20, "-F 32 -s 1 -n DEFRAGME"},
};

// Fills image with a fragmented tree: host files (deterministic content)
// are written in an interleaved order, every third is deleted, and larger
// files then fill the holes. A folder grows late, so its chain is in pieces.
inline bool Fragment(const std::string& image, const std::string& scratch, unsigned seed = 1) {
    std::filesystem::create_directories(scratch);
    std::string script = "export MTOOLS_SKIP_CHECK=1; set -e; I=" + Quote(image) + "; S=" + Quote(scratch) + ";";
    script += "mmd -i $I ::/SUB ::/SUB/deep '::/A Folder With A Long Name';";
    const char* dirs[] = {"", "SUB/", "SUB/deep/", "A Folder With A Long Name/"};
    std::vector<std::string> small;
    for (int i = 0; i < 24; ++i) {
        const std::string host = scratch + "/s" + std::to_string(i);
        HostFile(host, 700 + 900 * size_t(i % 5), seed * 100 + unsigned(i));
        const std::string name = std::string(dirs[i % 4]) + (i % 2 ? "small file " : "S") + std::to_string(i) + ".bin";
        script += "mcopy -i $I " + Quote(host) + " " + Quote("::/" + name) + ";";
        small.push_back(name);
    }
    for (size_t i = 0; i < small.size(); i += 3) script += "mdel -i $I " + Quote("::/" + small[i]) + ";";
    for (int i = 0; i < 8; ++i) {
        const std::string host = scratch + "/b" + std::to_string(i);
        HostFile(host, 9000 + 4000 * size_t(i), seed * 1000 + unsigned(i));
        const std::string name = std::string(dirs[(i + 1) % 4]) + "big" + std::to_string(i) + ".dat";
        script += "mcopy -i $I " + Quote(host) + " " + Quote("::/" + name) + ";";
        if (i == 3) script += "mdel -i $I " + Quote("::/" + small[4]) + " " + Quote("::/" + small[7]) + ";";
    }
    HostFile(scratch + "/pf", 20000, seed + 7);
    script += "mcopy -i $I $S/pf ::/PAGEFILE.SYS; mcopy -i $I $S/pf ::/SUB/PAGEFILE.SYS;";
    // The long-named folder grows after everything else.
    for (int i = 0; i < 30; ++i) {
        const std::string host = scratch + "/l" + std::to_string(i);
        HostFile(host, 100 + size_t(i), seed * 10000 + unsigned(i));
        script += "mcopy -i $I " + Quote(host) + " " +
                  Quote("::/A Folder With A Long Name/entry number " + std::to_string(i) + " of many") + ";";
    }
    return RunCommand("bash -c " + Quote(script)) == 0;
}

// One item of fls -r -p: its inode, path and whether it is a folder.
struct Item {
    uint64_t inode;
    std::string path;
    bool folder;
};

// The allocated items in the order fls lists them (a folder before what it holds).
inline std::vector<Item> Items(const std::string& image) {
    std::vector<Item> items;
    std::string out;
    if (RunCommand("fls -r -p -f fat " + Quote(image), &out) != 0) return items;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        const size_t tab = line.find('\t');
        if (tab == std::string::npos || line.find(" * ") != std::string::npos) continue;
        const std::string path = line.substr(tab + 1);
        if (path.empty() || path[0] == '$' || path.find("(Volume Label Entry)") != std::string::npos) continue;
        const size_t colon = line.find(':');
        const size_t space = line.rfind(' ', colon);
        items.push_back({std::stoull(line.substr(space + 1, colon - space - 1)), path, line[0] == 'd'});
    }
    return items;
}

// Path to MD5 of every file as mtools reads it: the whole tree copied out by
// one mcopy -s (an mtype process per file cost most of a test), a file it did
// not write under its fls path (a name the host spells otherwise) through mtype.
inline std::map<std::string, std::string> Sums(const std::string& image, const std::vector<Item>& items) {
    std::map<std::string, std::string> sums;
    testsupport::TempDir out;
    const bool copied = !out.Path().empty() &&
                        RunCommand("MTOOLS_SKIP_CHECK=1 mcopy -s -n -i " + Quote(image) + " '::/*' " +
                                   Quote(out.Path()) + " 2>/dev/null") == 0;
    for (const Item& item : items) {
        if (item.folder) continue;
        const std::string file = out / item.path;
        struct stat st;
        if (copied && ::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            sums[item.path] = testsupport::FileDigestHex(EVP_md5(), file);
            continue;
        }
        std::string sum;
        testsupport::RunHashing("MTOOLS_SKIP_CHECK=1 mtype -i " + Quote(image) + " " + Quote("::/" + item.path) +
                                    " | md5sum",
                                &sum);
        sums[item.path] = sum.substr(0, 32);
    }
    return sums;
}

// The same through sleuthkit, by the inodes fls gives: one tsk_recover run,
// icat for what it did not write under the path (or a path named twice).
inline std::map<std::string, std::string> IcatSums(const std::string& image, const std::vector<Item>& items) {
    std::map<std::string, std::string> sums;
    std::map<std::string, int> listed;
    for (const Item& item : items) ++listed[item.path];
    testsupport::TskRecovered recovered;
    recovered.Recover("-f fat " + Quote(image), true);
    for (const Item& item : items) {
        if (item.folder) continue;
        std::string data;
        if (recovered.Data(item.path, &listed, &data)) {
            sums[item.path] = testsupport::DigestHex(EVP_md5(), data);
            continue;
        }
        std::string sum;
        testsupport::RunHashing("icat -f fat " + Quote(image) + " " + std::to_string(item.inode) + " | md5sum", &sum);
        sums[item.path] = sum.substr(0, 32);
    }
    return sums;
}

// The runs of sectors istat lists for an inode: {first sector, sectors}.
inline std::vector<std::pair<uint64_t, uint64_t>> Runs(const std::string& image, uint64_t inode,
                                                        uint64_t* size = nullptr) {
    std::vector<std::pair<uint64_t, uint64_t>> runs;
    for (uint64_t s : IstatSectors(image, inode, size)) {
        if (!runs.empty() && runs.back().first + runs.back().second == s) ++runs.back().second;
        else runs.emplace_back(s, 1);
    }
    return runs;
}

// The sector runs of every item by inode, as mtools chains them: one
// mshowfat for all of them (an istat each cost most of a test), istat for
// an item it does not name. Sectors from fsstat's cluster area and sizes.
inline std::map<uint64_t, std::vector<std::pair<uint64_t, uint64_t>>> AllRuns(const std::string& image,
                                                                              const std::vector<Item>& items) {
    std::map<uint64_t, std::vector<std::pair<uint64_t, uint64_t>>> all;
    const auto fs = Fsstat(image);
    uint64_t first = 0, perCluster = 0;
    if (fs.count("** Cluster Area") && fs.count("Cluster Size") && fs.count("Sector Size")) {
        first = Range(fs.at("** Cluster Area")).first;
        perCluster = std::stoull(fs.at("Cluster Size")) / std::max<uint64_t>(1, std::stoull(fs.at("Sector Size")));
    }
    std::string cmd = "MTOOLS_SKIP_CHECK=1 mshowfat -i " + Quote(image), out;
    for (const Item& item : items) cmd += " " + Quote("::/" + item.path);
    if (perCluster) RunCommand(cmd + " 2>/dev/null", &out);
    std::map<std::string, std::string> chain; // path -> the rest of its line
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("::/", 0) == 0) {
            const size_t lt = line.find(" <"), root = line.find(" Root directory or empty file");
            const size_t cut = lt != std::string::npos ? lt : root;
            if (cut != std::string::npos) chain[line.substr(3, cut - 3)] = line.substr(cut + 1);
        }
    for (const Item& item : items) {
        auto it = chain.find(item.path);
        if (it == chain.end()) {
            all[item.inode] = Runs(image, item.inode);
            continue;
        }
        auto& runs = all[item.inode];
        for (size_t at = it->second.find('<'); at != std::string::npos; at = it->second.find('<', at + 1)) {
            const size_t end = it->second.find('>', at), dash = it->second.find('-', at);
            const uint64_t a = std::stoull(it->second.substr(at + 1));
            const uint64_t b = dash != std::string::npos && dash < end ? std::stoull(it->second.substr(dash + 1)) : a;
            const uint64_t s = first + (a - 2) * perCluster, n = (b - a + 1) * perCluster;
            if (!runs.empty() && runs.back().first + runs.back().second == s) runs.back().second += n;
            else runs.emplace_back(s, n);
        }
    }
    return all;
}

// One run of DefragVolume on an image file.
struct DefragRun {
    core::TMemMgr mm{nullptr, 0};
    core::StringManager sm{&mm, nullptr};
    core::TimeManager time;
    mainttest::RecordingSink sink;
    std::vector<uint8_t> report = std::vector<uint8_t>(65536);
    uint64_t written = 0;
    uint8_t statistics[320] = {};
    api::status_t status = api::ERR_INVALIDARG;

    api::status_t Go(uint64_t type, api::IDeviceRWBlock* device, const VORN::DefragOptions* options,
                     bool withSink = true) {
        status = VORN::DefragVolume(type, &mm, device, &sm, &time, withSink ? &sink : nullptr, options,
                                    uint64_t(reinterpret_cast<uintptr_t>(report.data())), report.size(),
                                    uint64_t(reinterpret_cast<uintptr_t>(&written)),
                                    uint64_t(reinterpret_cast<uintptr_t>(statistics)));
        return status;
    }
    const VORN::DefragStatistics& Stats() const {
        return *reinterpret_cast<const VORN::DefragStatistics*>(report.data());
    }
    bool Asked(const std::string& text) const {
        for (const auto& a : sink.asks)
            if (a == text) return true;
        return false;
    }
};

} // namespace fatdefragtest
