// A volume's files as sleuthkit reads them, for file-by-file comparisons.
#pragma once
#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <string>
#include "apfswriter/tests/apfs_checkers.h"
#include "filedigest.h"
#include "tskrecover.h"

namespace itetest {

// path -> (type, sha256 of content or link text) from fls/icat.
// HFS+ keeps names decomposed; the test's one accented letter in that form.
inline std::string Nfd(std::string s) {
    for (size_t at; (at = s.find("\xC3\xA9")) != std::string::npos;) s.replace(at, 2, "e\xCC\x81");
    return s;
}

inline std::map<std::string, std::string> Read(const std::string& flsArgs, const std::string& icatArgs, bool apfs) {
    std::map<std::string, std::string> out;
    const std::string listing = apfstest::Shell("fls -r -p " + flsArgs);
    const auto counts = testsupport::FlsPathCounts(listing);
    // Regular files' data from one tsk_recover run, of the same objects fls
    // lists (-u: allocated only); anything it did not write is read with icat.
    testsupport::TskRecovered recovered;
    const bool allocatedOnly = (" " + flsArgs + " ").find(" -u ") != std::string::npos;
    recovered.Recover(icatArgs, allocatedOnly);
    std::istringstream lines(listing);
    std::string line;
    while (std::getline(lines, line)) {
        const size_t tab = line.find('\t');
        if (tab == std::string::npos || line.size() < 4 || line[2] == 'd') continue;
        const std::string path = line.substr(tab + 1);
        if (path.rfind("$", 0) == 0 || path.rfind(".", 0) == 0 || path.find("HFS+ Private") != std::string::npos ||
            path.rfind("\xE2\x90\x80", 0) == 0)
            continue;
        const size_t sp = line.find(' ') + 1;
        std::string inode = line.substr(sp, line.find_first_of(":(", sp) - sp);
        while (!inode.empty() && inode.back() == ' ') inode.pop_back();
        std::string value;
        if (line[2] == 'l') {
            // sleuthkit shows the text of an APFS link, and of an ext link kept
            // in its inode, only through istat ("Symbolic link to:\t" or
            // "symbolic link to: ").
            const std::string istat = apfstest::Shell("istat " + icatArgs + " " + inode);
            size_t at = istat.find("ymbolic link to:");
            if (at != std::string::npos) {
                at += 16;
                if (at < istat.size() && (istat[at] == '\t' || istat[at] == ' ')) ++at;
                value = istat.substr(at, istat.find('\n', at) - at);
            } else if (!apfs) {
                value = apfstest::Shell("icat " + icatArgs + " " + inode);
            }
        } else if (line[2] != 'r' || !recovered.Sha256(path, &counts, &value)) {
            value = apfstest::ShaOf("icat " + icatArgs + " " + inode);
        }
        out[Nfd(path)] = std::string(1, line[2]) + value;
    }
    return out;
}

// Every file of want is in got with the same facts, and got holds nothing more.
inline void ExpectSame(const std::map<std::string, std::string>& want, const std::map<std::string, std::string>& got) {
    ASSERT_FALSE(want.empty());
    apfstest::ExpectFacts(want, got, true);
}

} // namespace itetest
