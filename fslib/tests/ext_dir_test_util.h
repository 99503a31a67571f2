// Helpers of the ext directory tests: the whole tree as the library lists
// it, as `fls -r -p` lists it and as the kernel shows it, names of many
// lengths and scripts, and images with the hashed index turned on.
#pragma once
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <fcntl.h>
#include <unistd.h>
#include <map>
#include <string>
#include <vector>
#include "ext_test_util.h"
#include "fslib/extdir.h"
#include "fslib/extinode.h"

namespace extdirtest {

using exttest::Quote;
using exttest::RunCommand;

// One object of a tree: its inode, its kind as fls writes it (r d l c b p s),
// and for the kernel view its size, links and link target.
struct Node {
    uint64_t inode = 0;
    char type = '-';
    uint64_t size = 0;
    uint32_t links = 0;
    std::string target;
    bool operator==(const Node& o) const { return inode == o.inode && type == o.type; }
};
using Tree = std::map<std::string, Node>;

inline char TypeOfMode(uint32_t mode) {
    switch (mode & 0xF000) {
    case 0x8000: return 'r';
    case 0x4000: return 'd';
    case 0xA000: return 'l';
    case 0x2000: return 'c';
    case 0x6000: return 'b';
    case 0x1000: return 'p';
    case 0xC000: return 's';
    default: return '-';
    }
}

inline std::string NameOf(const VORN::FSObjectInfo& info) {
    return std::string(reinterpret_cast<const char*>(info.longName), info.longNameLength);
}

// Every name below dir ("." and ".." left out), depth first; the first
// failing status is kept in *status.
inline void ListTree(VORN::CDir* dir, const std::string& prefix, Tree* tree, api::status_t* status) {
    VORN::CEntryNumerator* e = nullptr;
    if (api::status_t st = dir->OpenEnumerator(&e, 0)) {
        *status = st;
        return;
    }
    VORN::FSObjectInfo info{};
    std::vector<std::string> dirs;
    api::status_t st;
    while ((st = dir->FindNext(e, &info)) == api::OK) {
        const std::string name = NameOf(info);
        if (name == "." || name == "..") continue;
        Node& node = (*tree)[prefix + name];
        node.inode = info.id;
        node.type = TypeOfMode(info.mode);
        node.size = info.dataSize;
        node.links = info.linkCount;
        if (node.type == 'd') dirs.push_back(name);
    }
    e->Destroy();
    if (st != api::ERR_NOFILEEXISTS && *status == api::OK) *status = st;
    for (const std::string& name : dirs) {
        VORN::CDir* child = nullptr;
        if (api::status_t s = dir->OpenDir(api::ENC_UTF8, name.data(), name.size(), &child)) {
            if (*status == api::OK) *status = s;
            continue;
        }
        ListTree(child, prefix + name + "/", tree, status);
        (void)dir->CloseDir(child);
    }
}

// What `fls -r -p` lists of the allocated names (deleted names and the
// orphan folder left out); the type is the inode's.
inline Tree FlsTree(const std::string& image, uint64_t sectorOffset = 0, bool* ok = nullptr) {
    std::string out;
    const std::string at = sectorOffset ? " -o " + std::to_string(sectorOffset) : "";
    Tree tree;
    const bool ran = RunCommand("fls -r -p" + at + " " + Quote(image), &out) == 0;
    if (ok) *ok = ran;
    size_t pos = 0;
    while (pos < out.size()) {
        size_t end = out.find('\n', pos);
        if (end == std::string::npos) end = out.size();
        const std::string line = out.substr(pos, end - pos);
        pos = end + 1;
        const size_t tab = line.find('\t');
        const size_t colon = line.find(':');
        if (tab == std::string::npos || colon == std::string::npos || line.size() < 5 || line[0] == 'V' ||
            line.find(" * ") != std::string::npos)
            continue;
        Node& node = tree[line.substr(tab + 1)];
        node.inode = exttest::FirstNumber(line.substr(4, colon - 4));
        node.type = line[2] == '-' ? line[0] : line[2];
        if (node.type == 'h') node.type = 's'; // fls writes sockets as h
        if (node.type == 'f') node.type = 'p';
    }
    return tree;
}

// What the kernel shows below a mounted directory (lstat of every path).
inline Tree KernelTree(const std::string& mnt) {
    std::string out;
    Tree tree;
    RunCommand("cd " + Quote(mnt) + " && find . -mindepth 1 -print0", &out);
    size_t pos = 0;
    while (pos < out.size()) {
        size_t end = out.find('\0', pos);
        if (end == std::string::npos) end = out.size();
        const std::string rel = out.substr(pos + 2, end - pos - 2); // without "./"
        pos = end + 1;
        struct stat st{};
        const std::string full = mnt + "/" + rel;
        if (::lstat(full.c_str(), &st) != 0) continue;
        Node& node = tree[rel];
        node.inode = st.st_ino;
        node.type = TypeOfMode(st.st_mode);
        node.size = S_ISDIR(st.st_mode) ? 0 : uint64_t(st.st_size);
        node.links = uint32_t(st.st_nlink);
        if (S_ISLNK(st.st_mode)) {
            char buf[4096];
            const ssize_t n = ::readlink(full.c_str(), buf, sizeof(buf));
            if (n > 0) node.target.assign(buf, size_t(n));
        }
        if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))
            node.size = uint64_t(major(st.st_rdev)) << 32 | minor(st.st_rdev);
    }
    return tree;
}

// Differences between two trees by path and (inode, type); empty when equal.
inline std::string Diff(const Tree& a, const Tree& b, const char* nameA, const char* nameB) {
    std::string text;
    int shown = 0;
    for (const auto& [path, node] : a) {
        auto it = b.find(path);
        if (it == b.end() || !(it->second == node)) {
            if (shown++ < 10)
                text += std::string(nameA) + " " + path + " (" + std::to_string(node.inode) + node.type + ")" +
                        (it == b.end() ? " missing in " + std::string(nameB) : " differs") + "\n";
        }
    }
    for (const auto& [path, node] : b)
        if (!a.count(path) && shown++ < 10) text += std::string(nameB) + " " + path + " missing in " + nameA + "\n";
    return text;
}

// Looks every path of the tree up in its directory through the library.
inline std::string LookUpAll(VORN::CFileSystem* fs, const Tree& tree) {
    std::string failures;
    std::map<std::string, VORN::CDir*> dirs;
    dirs[""] = fs->GetRoot();
    for (const auto& [path, node] : tree) {
        const size_t slash = path.rfind('/');
        const std::string parent = slash == std::string::npos ? "" : path.substr(0, slash);
        const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
        VORN::CDir*& dir = dirs[parent];
        if (!dir) {
            // Parents sort before their children: open it from its own parent.
            const size_t up = parent.rfind('/');
            VORN::CDir* grand = dirs[up == std::string::npos ? "" : parent.substr(0, up)];
            const std::string leaf = up == std::string::npos ? parent : parent.substr(up + 1);
            if (!grand || grand->OpenDir(api::ENC_UTF8, leaf.data(), leaf.size(), &dir) != api::OK) {
                failures += "cannot open " + parent + "\n";
                continue;
            }
        }
        VORN::FSObjectInfo info{};
        const api::status_t st = dir->GetObjectInfo(api::ENC_UTF8, name.data(), name.size(), &info);
        if (st != api::OK || info.id != node.inode || NameOf(info) != name)
            failures += path + ": status " + std::to_string(st) + " id " + std::to_string(info.id) + "\n";
    }
    for (auto it = dirs.rbegin(); it != dirs.rend(); ++it)
        if (!it->first.empty() && it->second) (void)it->second->Flush(1);
    return failures;
}

// Names of every length from 1 to 255 bytes and in several scripts, all
// distinct: ASCII letters and digits, two-byte Latin and Cyrillic, three-byte
// CJK and four-byte emoji.
inline std::vector<std::string> VariedNames(size_t count, unsigned seed) {
    static const char* const pieces[] = {"a", "Z", "7", "_", "-", ".", "\xC3\xA9", "\xD0\x96", "\xE6\x97\xA5",
                                         "\xF0\x9F\x98\x80"};
    std::vector<std::string> names;
    uint32_t x = seed * 2654435761u + 7;
    for (size_t i = 0; i < count; ++i) {
        x = x * 1103515245u + 12345u;
        std::string name = std::to_string(i) + "_";
        const size_t want = 1 + (x >> 8) % 255;
        while (name.size() < want) {
            x = x * 1103515245u + 12345u;
            const std::string piece = pieces[(x >> 16) % 10];
            if (name.size() + piece.size() > want) break;
            name += piece;
        }
        if (name.size() > 255) name.resize(255);
        names.push_back(name);
    }
    return names;
}

// One name of each length from 1 to 255 bytes, ASCII and UTF-8 mixed.
inline std::vector<std::string> EveryLengthNames() {
    static const char* const pieces[] = {"\xC3\xA9", "q", "\xE6\x97\xA5", "\xF0\x9F\x98\x80", "\xD0\x96", "k"};
    std::vector<std::string> names;
    for (size_t k = 1; k <= 255; ++k) {
        std::string name = std::to_string(k);
        if (name.size() < k) name += "_";
        for (size_t i = 0; name.size() < k; ++i) {
            const std::string piece = pieces[(k + i) % 6];
            name += name.size() + piece.size() <= k ? piece : std::string(1, 'x');
        }
        names.push_back(name.substr(0, k));
    }
    return names;
}

// A genext2fs image holding src (an empty volume when src is empty).
inline std::string MakeImage(const testsupport::TempDir& dir, const std::string& name, const std::string& src,
                             uint64_t blocks, uint32_t blockSize, uint32_t inodes) {
    if (!testsupport::HaveTool("genext2fs")) return {};
    const std::string img = dir / name;
    std::string cmd = "genext2fs -b " + std::to_string(blocks) + " -B " + std::to_string(blockSize) + " -N " +
                      std::to_string(inodes) + (src.empty() ? "" : " -d " + Quote(src)) + " " + Quote(img);
    return RunCommand(cmd) == 0 ? img : std::string();
}

// Turns on the hashed index: dir_index, the default hash version, a seed
// and the signed or unsigned hash flag.
inline void EnableIndex(const std::string& image, uint8_t version, bool unsignedHash, uint32_t seed) {
    exttest::SetSuperBits(image, VORN::ExtFS2::EXT_SB_FEATURE_COMPAT, VORN::ExtFS2::EXT_COMPAT_DIR_INDEX);
    exttest::PatchLe(image, 1024 + VORN::ExtFS2::EXT_SB_DEF_HASH_VERSION, version, 1);
    for (int i = 0; i < 4; ++i)
        exttest::PatchLe(image, 1024 + VORN::ExtFS2::EXT_SB_HASH_SEED + 4 * i, seed * (i + 3) + 0x9E3779B9u * i, 4);
    exttest::PatchLe(image, 1024 + VORN::ExtFS2::EXT_SB_FLAGS, unsignedHash ? 2 : 1, 4);
}

// Creates empty files of the names in a directory of the host.
inline bool CreateFiles(const std::string& dir, const std::vector<std::string>& names) {
    for (const std::string& n : names) {
        const int fd = ::open((dir + "/" + n).c_str(), O_CREAT | O_WRONLY, 0644);
        if (fd < 0) return false;
        ::close(fd);
    }
    return true;
}

// Block 0 of a directory: the index root's levels and count when indexed.
struct IndexShape {
    bool indexed = false;
    uint32_t levels = 0, count = 0;
};
inline IndexShape ShapeOf(VORN::CDir* dir) {
    IndexShape shape;
    auto* inode = static_cast<VORN::ExtFS2::CExtFsInode*>(static_cast<VORN::CUnixDir*>(dir)->GetInode());
    shape.indexed = inode->GetFlags() & VORN::ExtFS2::EXT_INDEX_FL;
    uint8_t head[40] = {};
    uint64_t done = 0;
    if (shape.indexed && inode->ReadWrite(0, &done, head, sizeof(head), false, 0) == api::OK) {
        shape.levels = head[30];
        shape.count = uint32_t(head[34]) | uint32_t(head[35]) << 8;
    }
    return shape;
}

} // namespace extdirtest
