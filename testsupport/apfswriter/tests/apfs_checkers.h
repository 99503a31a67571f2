// What a description promises, and what three independent readers (apfsck,
// libfsapfs's fsapfsinfo and sleuthkit) find in an image.
#pragma once
#include <openssl/evp.h>
#include <gtest/gtest.h>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>
#include "apfswriter/description.h"
#include "apfswriter/writer.h"
#include "digest_filter.h"
#include "rawdisk.h"
#include "sanitized.h"
#include "filedigest.h"
#include "hfsattrowners.h"
#include "tskrecover.h"
#include "wholefile.h"

namespace apfstest {

using apfswriter::Content;
using apfswriter::Entry;

struct Facts {
    char type = '?';            // sleuthkit's letters: r d l p c b s
    uint64_t size = 0;
    uint32_t links = 1;
    std::string target;         // symlinks
    std::string md5, sha256;    // regular files
    bool read = true;           // content read (a sampled run may leave a very large file to another reader)
    std::map<std::string, std::string> xattrs;  // name -> sha256 (user attributes and the resource fork)
    uint64_t inode = 0;
};
using Listing = std::map<std::string, Facts>;

inline std::string Hex(const unsigned char* d, unsigned n) {
    static const char* k = "0123456789abcdef";
    std::string s;
    for (unsigned i = 0; i < n; ++i) {
        s += k[d[i] >> 4];
        s += k[d[i] & 15];
    }
    return s;
}

// md5 and sha256 of a content, streamed (contents may be GiBs of zeros).
inline void Digest(const Content& c, std::string* md5, std::string* sha) {
    // Those of 2 GiB of zeros are known (md5sum and sha256sum of /dev/zero):
    // hashing them costs seconds per image, the readers' hashes stay compared.
    if (c.kind == Content::Kind::Zero && c.size == (2ull << 30)) {
        if (md5) *md5 = "a981130cf2b7e09f4686dc273cf7187e";
        if (sha) *sha = "a7c744c13cc101ed66c29f672f92455547889cc586ce6d44fe76ae824958ea51";
        return;
    }
    EVP_MD_CTX* m = EVP_MD_CTX_new();
    EVP_MD_CTX* s = EVP_MD_CTX_new();
    EVP_DigestInit_ex(m, EVP_md5(), nullptr);
    EVP_DigestInit_ex(s, EVP_sha256(), nullptr);
    std::string buf;
    const uint64_t size = c.Size();
    for (uint64_t off = 0; off < size;) {
        uint64_t n = std::min<uint64_t>(size - off, 8 << 20);
        buf.resize(n);
        c.Read(off, n, reinterpret_cast<uint8_t*>(buf.data()));
        EVP_DigestUpdate(m, buf.data(), n);
        EVP_DigestUpdate(s, buf.data(), n);
        off += n;
    }
    unsigned char d[64];
    unsigned n = 0;
    EVP_DigestFinal_ex(m, d, &n);
    if (md5) *md5 = Hex(d, n);
    EVP_DigestFinal_ex(s, d, &n);
    if (sha) *sha = Hex(d, n);
    EVP_MD_CTX_free(m);
    EVP_MD_CTX_free(s);
}

inline std::string Sha(const Content& c) {
    std::string s;
    Digest(c, nullptr, &s);
    return s;
}

inline std::string Trim(std::string p) {
    while (!p.empty() && p.back() == '/') p.pop_back();
    while (!p.empty() && p.front() == '/') p.erase(0, 1);
    return p;
}

// The tree a volume's description promises, built from the description alone.
inline Listing Expected(const apfswriter::Volume& v) {
    Listing out;
    std::map<std::string, std::string> linkOf;  // path -> path of the first name
    auto addParents = [&](const std::string& p) {
        for (size_t s = p.find('/'); s != std::string::npos; s = p.find('/', s + 1))
            if (!out.count(p.substr(0, s))) out[p.substr(0, s)].type = 'd';
    };
    for (const Entry& e : v.entries) {
        std::string p = Trim(e.path);
        addParents(p);
        Facts f;
        switch (e.type) {
        case Entry::Type::Dir: f.type = 'd'; break;
        case Entry::Type::Symlink: f.type = 'l'; f.target = e.target; break;
        case Entry::Type::Fifo: f.type = 'p'; break;
        case Entry::Type::CharDev: f.type = 'c'; break;
        case Entry::Type::BlockDev: f.type = 'b'; break;
        case Entry::Type::Socket: f.type = 's'; break;
        case Entry::Type::File:
            f.type = 'r';
            f.size = e.data.Size();
            if (e.holes.empty()) {
                Digest(e.data, &f.md5, &f.sha256);
            } else {
                // Holes read as zeros.
                Content c;
                c.kind = Content::Kind::Text;
                c.text = e.data.All();
                for (const auto& h : e.holes)
                    if (h.offset < c.text.size())
                        std::fill_n(c.text.begin() + static_cast<long>(h.offset),
                                    std::min<uint64_t>(h.length, c.text.size() - h.offset), '\0');
                Digest(c, &f.md5, &f.sha256);
            }
            break;
        case Entry::Type::HardLink: {
            std::string first = linkOf.count(Trim(e.target)) ? linkOf[Trim(e.target)] : Trim(e.target);
            linkOf[p] = first;
            uint32_t links = ++out[first].links;
            for (auto& [q, r] : linkOf)
                if (r == first) out[q].links = links;
            f = out[first];
            out[p] = f;
            continue;
        }
        }
        for (const auto& x : e.xattrs) f.xattrs[x.name] = Sha(x.data);
        if (e.hasResourceFork) f.xattrs["com.apple.ResourceFork"] = Sha(e.resourceFork);
        if (out.count(p) && out[p].type == 'd' && f.type == 'd') f.links = out[p].links;
        out[p] = f;
    }
    return out;
}

inline std::string ReadFile(const std::string& path) {
    return testsupport::ReadWhole<std::string>(path);
}

inline void WriteFile(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// cmd's output with its stderr; the first program of a pipe keeps the stderr
// cmd gives it.
inline std::string Shell(const std::string& cmd, int* rc = nullptr) {
    std::string out;
    std::string line = "(exec 2>&1; " + cmd + ") 2>/dev/null";
    testsupport::PlainLine plain;
    if (testsupport::ParsePlain(cmd, &plain) && (plain.filter.empty() || plain.err != testsupport::Stderr::Inherit))
        line = plain.err == testsupport::Stderr::Inherit ? cmd + " 2>&1" : cmd;
    int r = testsupport::RunLine(line, &out, testsupport::DigestFilterFor);
    if (rc) *rc = r;
    return out;
}

struct Image {
    std::string path;
    apfswriter::Layout layout;
    uint64_t Sector() const { return layout.containerOffset / 512; }
    uint64_t Block(size_t volume) const { return layout.volumes.at(volume).superblockBlock; }
};

inline bool Make(const apfswriter::Description& d, const std::string& path, Image* img, std::string* error) {
    img->path = path;
    return apfswriter::WriteImage(d, path, &img->layout, error);
}

// apfsck over the container (copied out of a partitioned image first).
// Flags: -c recent crash, -w suspicious inconsistencies, -u unsupported features.
inline std::string Apfsck(const Image& img, const std::string& flags = "-cuw") {
    std::string dev = img.path;
    if (img.layout.containerOffset) {
        dev = img.path + ".container";
        Shell("dd if=" + testsupport::Quote(img.path) + " of=" + testsupport::Quote(dev) +
            " bs=4096 conv=sparse status=none skip=" + std::to_string(img.layout.containerOffset / 4096) +
            " count=" + std::to_string(img.layout.blockCount));
    }
    int rc = 0;
    std::string out = Shell("apfsck " + flags + " " + testsupport::Quote(dev), &rc);
    if (dev != img.path) std::remove(dev.c_str());
    return rc == 0 ? out : out + "(exit " + std::to_string(rc) + ")";
}

inline std::string Tsk(const Image& img, size_t volume) {
    std::string s = " -P apfs -B " + std::to_string(img.Block(volume));
    if (img.Sector()) s += " -o " + std::to_string(img.Sector());
    return s + " " + testsupport::Quote(img.path);
}

inline std::string ShaOf(const std::string& cmd) {
    // A plain file is hashed in place of a cat process.
    testsupport::PlainLine plain;
    if (testsupport::ParsePlain(cmd, &plain) && plain.filter.empty() && plain.argv.size() == 2 && plain.argv[0] == "cat" &&
        plain.argv[1].rfind("-", 0) != 0)
        return testsupport::FileDigestHex(EVP_sha256(), plain.argv[1]);
    // sleuthkit has no data attribute for an empty file: that reads as no bytes.
    std::string out = Shell(cmd + " 2>/dev/null | sha256sum");
    return out.substr(0, 64);
}

// One line of an fls -r -p -l listing: type letter, inode, path and the
// times istat shows, in its order and format.
struct FlsLine {
    char type = '?';
    std::string inode, path, times;
    uint64_t size = 0;
};

inline bool ParseFlsLong(const std::string& line, FlsLine* out) {
    // Type, inode, path, then mtime, atime, ctime, crtime, size, uid, gid.
    const size_t first = line.find('\t');
    if (first == std::string::npos || line.size() < 4) return false;
    std::vector<size_t> tabs;
    for (size_t at = line.size(); tabs.size() < 7;) {
        at = line.rfind('\t', at - 1);
        if (at == std::string::npos || at <= first) return false;
        tabs.push_back(at);
    }
    auto column = [&](int i) { return line.substr(tabs[i] + 1, 19); };  // i counts from the last
    out->type = line[2];
    out->path = line.substr(first + 1, tabs[6] - first - 1);
    const size_t sp = line.find(' ') + 1;
    out->inode = line.substr(sp, line.find_first_of(":(", sp) - sp);
    while (!out->inode.empty() && out->inode.back() == ' ') out->inode.pop_back();
    out->size = std::strtoull(line.c_str() + tabs[2] + 1, nullptr, 10);
    out->times = "Created:" + column(3) + " Content Modified:" + column(6) + " Attributes Modified:" + column(4) + " ";
    return true;
}

// sleuthkit: fls for the tree; istat for sizes, links, targets and
// attributes (icat for each attribute's content) of every stride-th object,
// and of every object whose path matches `always` (each look costs processes
// that load the tree anew). Contents are read with icat, or, when every
// object is looked at and the files are not large, from one tsk_recover run.
// With `sampled`, a run that samples its sweeps looks at the first, the last
// and 8 spread objects of those, and leaves the content of files above
// 256 MiB unread: the caller has another reader hash every file (the
// outside tools answer the same under the sanitizers; the plain run looks
// at everything).
inline Listing Sleuthkit(const Image& img, size_t volume, size_t stride = 1, const std::string& always = "",
                         bool sampled = false) {
    constexpr uint64_t kRecoverBytes = 256ull << 20;
    const bool sampling = sampled && testsupport::SampleSweeps();
    Listing out;
    std::istringstream lines(Shell("fls -r -p -l" + Tsk(img, volume)));
    std::vector<FlsLine> entries;
    std::map<std::string, int> counts;
    uint64_t bytes = 0;
    for (std::string line; std::getline(lines, line);) {
        FlsLine e;
        if (!ParseFlsLong(line, &e)) continue;
        ++counts[e.path];
        bytes += e.size;
        entries.push_back(e);
    }
    testsupport::TskRecovered recovered;
    if (stride == 1 && bytes <= kRecoverBytes) recovered.Recover(Tsk(img, volume), false);
    // The objects looked at, then the sample of them.
    std::vector<bool> looks(entries.size(), false);
    size_t n = 0, looked = 0;
    const std::regex alwaysRe(always.empty() ? "$^" : always);
    for (size_t i = 0; i < entries.size(); ++i) {
        const FlsLine& e = entries[i];
        if (e.path.rfind(".fseventsd", 0) == 0 || e.type == 'd') continue;
        const bool look = stride == 1 || (!always.empty() && std::regex_search(e.path, alwaysRe));
        if (look || n++ % stride == 0) {
            looks[i] = true;
            ++looked;
        }
    }
    if (sampling) {
        for (size_t i = 0, k = 0; i < entries.size(); ++i)
            if (looks[i]) looks[i] = testsupport::Picked(k++, looked, 8);
    }
    for (size_t i = 0; i < entries.size(); ++i) {
        const FlsLine& e = entries[i];
        const std::string& path = e.path;
        Facts f;
        f.type = e.type == 'h' ? 's' : e.type;  // sleuthkit's letter for sockets
        f.inode = std::stoull(e.inode);
        if (path.rfind(".fseventsd", 0) == 0) continue;
        if (looks[i]) {
            std::string st = Shell("istat" + Tsk(img, volume) + " " + e.inode);
            std::istringstream sl(st);
            std::string l;
            bool compressed = false;
            while (std::getline(sl, l)) {
                // A compressed file's size is that of its decompressed data attribute.
                if (l.rfind("Type: DATA (4352-0)", 0) == 0 && l.find("size: ") != std::string::npos) {
                    f.size = std::stoull(l.substr(l.find("size: ") + 6));
                    compressed = l.find("DECOMP") != std::string::npos;
                }
                if (l.rfind("Number of Links: ", 0) == 0) f.links = static_cast<uint32_t>(std::stoul(l.substr(17)));
                if (l.rfind("Size:\t", 0) == 0 && f.size == 0) f.size = std::stoull(l.substr(6));
                if (l.rfind("Symbolic link to:\t", 0) == 0) f.target = l.substr(18);
                size_t name = l.find("Name: ");
                if (l.rfind("Type: ", 0) == 0 && name != std::string::npos) {
                    std::string type = l.substr(l.find('(') + 1, l.find(')') - l.find('(') - 1);
                    std::string an = l.substr(name + 6, l.find("   ", name) - name - 6);
                    if (type.rfind("4354-", 0) == 0 || type.rfind("4353-", 0) == 0)
                        f.xattrs[an] = ShaOf("icat" + Tsk(img, volume) + " " + e.inode + "-" + type);
                }
            }
            f.xattrs.erase("com.apple.fs.symlink");
            if (compressed) f.xattrs.erase("com.apple.ResourceFork");  // holds the compressed data
            if (f.type == 'r' && sampling && f.size > kRecoverBytes)
                f.read = false;
            else if (f.type == 'r' && !recovered.Sha256(path, &counts, &f.sha256))
                f.sha256 = ShaOf("icat" + Tsk(img, volume) + " " + e.inode);
        } else {
            f.links = 0;  // not looked at
        }
        out[path] = f;
    }
    return out;
}

// fsapfsinfo: the hierarchy with every file's md5, size and mode, as a bodyfile.
inline Listing Fsapfsinfo(const Image& img, size_t volume) {
    Listing out;
    std::string body = img.path + ".body";
    std::string off = img.layout.containerOffset ? " -o " + std::to_string(img.layout.containerOffset) : "";
    Shell("fsapfsinfo -H -d -B " + testsupport::Quote(body) + off + " " + testsupport::Quote(img.path));
    std::istringstream lines(ReadFile(body));
    std::remove(body.c_str());
    std::string line;
    std::vector<std::string> roots;
    while (std::getline(lines, line)) {
        std::vector<std::string> f;
        std::stringstream ss(line);
        std::string part;
        while (std::getline(ss, part, '|')) f.push_back(part);
        if (f.size() < 7 || f[1].size() < 2) continue;
        std::string path = f[1].substr(1);
        size_t slash = path.find('/');
        std::string root = path.substr(0, slash);
        if (std::find(roots.begin(), roots.end(), root) == roots.end()) roots.push_back(root);
        if (roots.size() <= volume || roots[volume] != root || slash == std::string::npos || slash + 1 >= path.size())
            continue;
        path = path.substr(slash + 1);
        Facts x;
        x.type = f[3][0] == '-' ? 'r' : f[3][0] == 'p' ? 'p' : f[3][0];
        size_t arrow = path.find(" -> ");
        if (x.type == 'l' && arrow != std::string::npos) {
            x.target = path.substr(arrow + 4);
            path = path.substr(0, arrow);
        }
        if (path.rfind(".fseventsd", 0) == 0) continue;
        x.inode = std::stoull(f[2]);
        x.size = std::stoull(f[6]);
        x.md5 = f[0];
        out[path] = x;
    }
    return out;
}

// Every path, type, size, link count, target, attribute and content that the
// description promises is what a reader found.
const std::string kEmptySha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

inline void ExpectSleuthkitMatches(const Listing& want, const Listing& got, const char* who) {
    EXPECT_EQ(want.size(), got.size()) << who << ": object count";
    for (const auto& [path, w] : want) {
        auto it = got.find(path);
        if (it == got.end()) {
            ADD_FAILURE() << who << ": missing " << path;
            continue;
        }
        const Facts& g = it->second;
        EXPECT_EQ(w.type, g.type) << who << ": type of " << path;
        if (g.links == 0 || w.type == 'd') continue;  // not examined
        EXPECT_EQ(w.links, g.links) << who << ": links of " << path;
        EXPECT_EQ(w.target, g.target) << who << ": target of " << path;
        // sleuthkit does not list a resource fork without data.
        auto want = w.xattrs;
        if (want.count("com.apple.ResourceFork") && want["com.apple.ResourceFork"] == kEmptySha)
            want.erase("com.apple.ResourceFork");
        EXPECT_EQ(want, g.xattrs) << who << ": attributes of " << path;
        if (w.type == 'r') {
            EXPECT_EQ(w.size, g.size) << who << ": size of " << path;
            if (g.read) {
                EXPECT_EQ(w.sha256, g.sha256) << who << ": content of " << path;
            }
        }
    }
}

inline void ExpectFsapfsinfoMatches(const Listing& want, const Listing& got) {
    EXPECT_EQ(want.size(), got.size()) << "fsapfsinfo: object count";
    for (const auto& [path, w] : want) {
        auto it = got.find(path);
        if (it == got.end()) {
            ADD_FAILURE() << "fsapfsinfo: missing " << path;
            continue;
        }
        const Facts& g = it->second;
        EXPECT_EQ(w.type, g.type) << "fsapfsinfo: type of " << path;
        EXPECT_EQ(w.target, g.target) << "fsapfsinfo: target of " << path;
        if (w.type == 'r') {
            EXPECT_EQ(w.size, g.size) << "fsapfsinfo: size of " << path;
            EXPECT_EQ(w.md5, g.md5) << "fsapfsinfo: content of " << path;
        }
    }
}

inline bool HaveCheckers() {
    return testsupport::HaveTool("apfsck") && testsupport::HaveTool("fsapfsinfo") && testsupport::HaveTool("fls") &&
           testsupport::HaveTool("icat") && testsupport::HaveTool("istat");
}

// HFS+ keeps names decomposed; the test's one accented letter in that form.
inline std::string Nfd(std::string s) {
    for (size_t at; (at = s.find("\xC3\xA9")) != std::string::npos;) s.replace(at, 2, "e\xCC\x81");
    return s;
}

// What istat shows of one object's times: creation, content and attribute
// change to the second.
inline std::string IstatTimes(const std::string& istat) {
    std::string out;
    std::istringstream lines(istat);
    std::string l;
    while (std::getline(lines, l)) {
        for (const char* label : {"Created:", "Content Modified:", "Attributes Modified:"}) {
            if (l.rfind(label, 0) != 0) continue;
            const size_t at = l.find_first_not_of('\t', std::strlen(label));
            if (at != std::string::npos) out += std::string(label) + l.substr(at, 19) + " ";
        }
    }
    return out;
}

// The extended attributes istat shows of one object (name and sha256 of the
// value; a resource fork under its attribute name), each read with icat.
// sleuthkit reads HFS+ attributes only when they are inline records.
inline std::string IstatAttributes(const std::string& istat, const std::string& icatArgs, const std::string& inode) {
    std::istringstream lines(istat);
    std::string l;
    bool compressed = false;
    std::map<std::string, std::string> xattrs;
    while (std::getline(lines, l)) {
        if (l.rfind("Type: CMPF", 0) == 0) compressed = true;
        const size_t name = l.find("Name: ");
        if (l.rfind("Type: ", 0) != 0 || name == std::string::npos) continue;
        const std::string type = l.substr(l.find('(') + 1, l.find(')') - l.find('(') - 1);
        std::string an = l.substr(name + 6, l.find("   ", name) - name - 6);
        if (type.rfind("4353-", 0) == 0) an = "com.apple.ResourceFork";
        else if (type.rfind("4354-", 0) != 0 || an == "com.apple.fs.symlink") continue;
        xattrs[an] = ShaOf("icat " + icatArgs + " " + inode + "-" + type);
    }
    // A compressed APFS file keeps its compressed data in the resource fork.
    if (compressed) xattrs.erase("com.apple.ResourceFork");
    std::string out;
    for (const auto& [n, v] : xattrs) out += "\n  xattr " + n + " " + v;
    return out;
}

// What istat shows of one object beside its content: its times and its
// extended attributes.
inline std::string TimesAndAttributes(const std::string& istat, const std::string& icatArgs, const std::string& inode) {
    return IstatTimes(istat) + IstatAttributes(istat, icatArgs, inode);
}

// A tree read with sleuthkit, without the file systems' private objects:
// path -> type, sha256 of the content or the link text, times and extended
// attributes. The root is "/". One fls lists the tree, one tsk_recover
// writes the regular files' data (anything it did not write is read with
// icat) and istat shows each object's attributes (on APFS also its times and
// a link's text). On HFS+ fls gives the times and istat runs only for the
// objects the catalog and attributes files name as possible owners.
inline std::map<std::string, std::string> ReadTree(const std::string& flsArgs, const std::string& icatArgs, bool apfs) {
    std::map<std::string, std::string> out;
    out["/"] = "d\n" + TimesAndAttributes(Shell("istat " + icatArgs + " 2"), icatArgs, "2");
    const std::string listing = Shell("fls -r -p -l " + flsArgs);
    std::set<std::string> owners;
    const bool selected = !apfs && icatArgs.rfind("-f hfsp ", 0) == 0 && testsupport::HfsAttributeOwners(icatArgs, &owners);
    std::vector<FlsLine> entries;
    std::map<std::string, int> counts;
    std::istringstream lines(listing);
    std::string line;
    while (std::getline(lines, line)) {
        FlsLine e;
        if (!ParseFlsLong(line, &e)) continue;
        ++counts[e.path];
        entries.push_back(e);
    }
    // Regular files' data from one tsk_recover run.
    testsupport::TskRecovered recovered;
    recovered.Recover(icatArgs, false);
    for (const FlsLine& e : entries) {
        const std::string& path = e.path;
        if (path.rfind("$", 0) == 0 || path.rfind(".", 0) == 0 || path.find("HFS+ Private") != std::string::npos ||
            path.rfind("\xE2\x90\x80", 0) == 0)
            continue;
        const std::string istat = !selected || owners.count(e.inode) ? Shell("istat " + icatArgs + " " + e.inode) : "";
        std::string value;
        if (e.type == 'd') {
        } else if (e.type == 'l' && apfs) {
            // sleuthkit shows an APFS link's text only through istat.
            const size_t at = istat.find("Symbolic link to:\t");
            if (at != std::string::npos) value = istat.substr(at + 18, istat.find('\n', at) - at - 18);
        } else if (e.type == 'l') {
            value = Shell("icat " + icatArgs + " " + e.inode);
        } else if (e.type != 'r' || !recovered.Sha256(path, &counts, &value)) {
            value = ShaOf("icat " + icatArgs + " " + e.inode);
        }
        const std::string times = apfs ? IstatTimes(istat) : e.times;
        out[Nfd(path)] = std::string(1, e.type) + value + "\n" + times + IstatAttributes(istat, icatArgs, e.inode);
    }
    return out;
}

// Every path of want is in got with the same facts; with noExtras got may
// hold nothing more.
inline void ExpectFacts(const std::map<std::string, std::string>& want, const std::map<std::string, std::string>& got,
                        bool noExtras) {
    for (const auto& [path, facts] : want) {
        auto it = got.find(path);
        if (it == got.end()) {
            ADD_FAILURE() << "missing " << path;
            continue;
        }
        EXPECT_EQ(it->second, facts) << path;
    }
    if (noExtras)
        for (const auto& [path, facts] : got)
            if (!want.count(path)) ADD_FAILURE() << "not in the source: " << path;
}

// Every file of the APFS volume (its newest superblock at block, in the
// container image at apfsPath) is in the HFS+ volume at hfsPath, with the
// same type and content, as sleuthkit reads both; the number of files read
// from the source is returned, and the HFS+ tree read in converted when given.
inline size_t ExpectConvertedTree(uint64_t block, const std::string& apfsPath, const std::string& hfsPath,
                                  std::map<std::string, std::string>* converted = nullptr) {
    const std::string apfs = " -f apfs -P apfs -B " + std::to_string(block) + " " + testsupport::Quote(apfsPath);
    const auto want = ReadTree(apfs, apfs, true);
    const std::string hfs = "-f hfsp " + testsupport::Quote(hfsPath);
    const auto got = ReadTree(hfs, hfs, false);
    ExpectFacts(want, got, false);
    if (converted) *converted = got;
    return want.size();
}

} // namespace apfstest
