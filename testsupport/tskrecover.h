// Every file's data of a volume as sleuthkit reads it, from one tsk_recover
// run into a folder instead of an icat process per file (each of which
// loads the volume anew). tsk_recover writes a file's default data under its
// path as fls prints it; a path it wrote nothing at (an empty file, an
// alternate stream, a name it could not write) or that names more than one
// object is read by the caller with icat as before.
#pragma once
#include <sys/stat.h>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include "filedigest.h"
#include "rawdisk.h"
#include "toolrun.h"
#include "wholefile.h"

namespace testsupport {

class TskRecovered {
public:
    // Recovers the volume that icatArgs (icat's arguments without the inode:
    // file system, pool and offset options and the image) names, allocated
    // files only or deleted ones too. False when tsk_recover failed: then
    // nothing counts as recovered.
    bool Recover(const std::string& icatArgs, bool allocatedOnly) {
        m_ok = false;
        if (m_dir.Path().empty()) return false;
        const std::string out = m_dir / "r";
        std::error_code ec;
        std::filesystem::remove_all(out, ec);
        if (!std::filesystem::create_directory(out, ec)) return false;
        m_ok = RunLine("tsk_recover " + std::string(allocatedOnly ? "-a " : "-e ") + icatArgs + " " + Quote(out) +
                       " 2>/dev/null") == 0;
        m_root = out + "/";
        return m_ok;
    }
    // The recovered bytes of the file at path (as fls -p prints it), unless
    // listed (counts of an fls listing, when given) names that path for more
    // than one object; false when there is no such file.
    bool Data(const std::string& path, const std::map<std::string, int>* listed, std::string* data) const {
        std::string file;
        uint64_t size = 0;
        if (!Find(path, listed, &file, &size)) return false;
        *data = ReadWhole<std::string>(file);
        return data->size() == size;
    }
    // The same file's SHA-256 in hex, streamed: a caller that only compares
    // digests holds no copy of the file (large buffers cost page faults,
    // many times over under the address sanitizer).
    bool Sha256(const std::string& path, const std::map<std::string, int>* listed, std::string* hex) const {
        std::string file;
        uint64_t size = 0;
        if (!Find(path, listed, &file, &size)) return false;
        *hex = FileDigestHex(EVP_sha256(), file);
        return true;
    }

private:
    bool Find(const std::string& path, const std::map<std::string, int>* listed, std::string* file, uint64_t* size) const {
        if (!m_ok || path.empty()) return false;
        if (listed) {
            auto it = listed->find(path);
            if (it == listed->end() || it->second != 1) return false;
        }
        if (path.find("/../") != std::string::npos || path.rfind("../", 0) == 0) return false;
        struct stat st;
        *file = m_root + path;
        if (::lstat(file->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
        *size = static_cast<uint64_t>(st.st_size);
        return true;
    }

    TempDir m_dir;
    std::string m_root;
    bool m_ok = false;
};

// How many times each path appears in an fls -r -p listing.
inline std::map<std::string, int> FlsPathCounts(const std::string& listing) {
    std::map<std::string, int> counts;
    size_t at = 0;
    while (at < listing.size()) {
        size_t end = listing.find('\n', at);
        if (end == std::string::npos) end = listing.size();
        const size_t tab = listing.find('\t', at);
        if (tab != std::string::npos && tab < end) ++counts[listing.substr(tab + 1, end - tab - 1)];
        at = end + 1;
    }
    return counts;
}

} // namespace testsupport
