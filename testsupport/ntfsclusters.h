// The clusters every NTFS record holds, read by outside tools in one run
// each: ntfs-3g's ntfscluster walks every record in use with the runs of all
// its non-resident attributes; sleuthkit's fiwalk lists the data runs of
// every file and stream. One run each instead of an istat per record (each
// istat loads the volume anew, most of such a check's CPU).
#pragma once
#include <cstdint>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include "rawdisk.h"
#include "toolrun.h"

namespace testsupport {

// Record number -> attribute type -> clusters (sparse runs hold none).
using NtfsRecordClusters = std::map<uint64_t, std::map<uint32_t, std::set<uint64_t>>>;

// `ntfscluster -f -v -c 0-<last>`: every record in use, with the clusters of
// each non-resident attribute. Records without such attributes are keys with
// no attributes. False when the tool fails.
inline bool NtfsclusterWalk(const std::string& image, uint64_t clusters, NtfsRecordClusters* out) {
    std::string text;
    if (clusters == 0 ||
        RunLine("ntfscluster -f -v -c 0-" + std::to_string(clusters - 1) + " " + Quote(image) + " 2>/dev/null",
                &text) != 0)
        return false;
    out->clear();
    std::istringstream lines(text);
    uint64_t record = 0;
    uint32_t type = 0;
    bool inRecord = false, inAttr = false;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("Inode: ", 0) == 0) {
            record = std::stoull(line.substr(7));
            (*out)[record];
            inRecord = true;
            inAttr = false;
            continue;
        }
        // "\t[0x80]" opens an attribute's run list; "\t\t<vcn>\t<first>-<last> (<count>)" is a run.
        const size_t open = line.find("[0x");
        if (inRecord && line.rfind("\t[", 0) == 0 && open != std::string::npos) {
            type = static_cast<uint32_t>(std::stoul(line.substr(open + 1), nullptr, 16));
            inAttr = true;
            continue;
        }
        // A run list goes on past the "Inode N /path/$ATTR" line its first runs print.
        if (!inAttr || line.rfind("\t\t", 0) != 0) continue;
        unsigned long long vcn = 0, first = 0, last = 0, count = 0;
        if (std::sscanf(line.c_str(), "\t\t%llu\t%llu-%llu (%llu)", &vcn, &first, &last, &count) != 4) continue;
        if (last < first || last - first + 1 != count) return false;
        auto& set = (*out)[record][type];
        for (uint64_t c = first; c <= last; ++c) set.insert(c);
    }
    return !out->empty();
}

// `fiwalk -O -z -x`: the clusters of every allocated file's and stream's data runs as
// sleuthkit maps them (resident and sparse runs left out), by record. Runs
// end at the data's size, so a record's last allocated clusters may be
// missing. False when the tool fails.
inline bool FiwalkDataClusters(const std::string& image, uint64_t clusterBytes,
                               std::map<uint64_t, std::set<uint64_t>>* out) {
    std::string xml;
    if (clusterBytes == 0 || RunLine("fiwalk -O -z -x " + Quote(image) + " 2>/dev/null", &xml) != 0) return false;
    out->clear();
    auto attr = [](const std::string& tag, const char* name, unsigned long long* value) {
        const std::string key = std::string(" ") + name + "='";
        const size_t at = tag.find(key);
        return at != std::string::npos && std::sscanf(tag.c_str() + at + key.size(), "%llu", value) == 1;
    };
    size_t objects = 0;
    for (size_t at = 0; (at = xml.find("<fileobject>", at)) != std::string::npos;) {
        const size_t end = xml.find("</fileobject>", at);
        if (end == std::string::npos) return false;
        std::string object = xml.substr(at, end - at);
        at = end;
        // The parent's record number is an <inode> too.
        const size_t parent = object.find("<parent_object>");
        if (parent != std::string::npos) object.erase(parent, object.find("</parent_object>", parent) - parent);
        const size_t inode = object.find("<inode>");
        // Virtual entries ($OrphanFiles) have numbers past the last record.
        if (inode == std::string::npos || object.find("<name_type>V</name_type>") != std::string::npos) continue;
        const uint64_t record = std::stoull(object.substr(inode + 7));
        ++objects;
        auto& set = (*out)[record];
        for (size_t r = 0; (r = object.find("<byte_run ", r)) != std::string::npos; ++r) {
            const std::string tag = object.substr(r, object.find('>', r) - r);
            unsigned long long offset = 0, length = 0;
            if (tag.find(" type='") != std::string::npos || !attr(tag, "img_offset", &offset) ||
                !attr(tag, "len", &length) || length == 0)
                continue;
            for (uint64_t c = offset / clusterBytes; c <= (offset + length - 1) / clusterBytes; ++c) set.insert(c);
        }
    }
    return objects > 0;
}

} // namespace testsupport
