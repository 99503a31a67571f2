// What a test sees of an HFS+ volume through our own reader: every name
// below the root with its kind, contents and attributes (and, on request,
// link count), so that images before, during and after an operation can be
// compared whole.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>
#include "fslib/hfs.h"

namespace hfstest {

struct Entry {
    char kind; // 'd' or 'f'
    std::string data;
    std::map<std::string, std::string> xattrs;
    uint32_t links = 0;
    bool operator==(const Entry&) const = default;
};
using Tree = std::map<std::string, Entry>;

inline std::string DescribeTree(const Tree& t, bool withLinks) {
    std::string s;
    for (const auto& [p, e] : t) {
        s += "  " + p + " " + e.kind + " " + std::to_string(e.data.size()) + " bytes, ";
        if (withLinks) s += std::to_string(e.links) + " links, ";
        s += "xattrs";
        for (const auto& [n, v] : e.xattrs) s += " " + n + "=" + std::to_string(v.size());
        s += "\n";
    }
    return s;
}

inline std::string DescribeMd5s(const std::map<std::string, std::string>& md5) {
    std::string s;
    for (const auto& [p, m] : md5) s += "  " + p + " " + m + "\n";
    return s;
}

// The journal's own files and the hard-link folder change with every mount.
inline std::map<std::string, std::string> WithoutSystemFiles(std::map<std::string, std::string> md5) {
    for (auto it = md5.begin(); it != md5.end();)
        it = it->first.rfind("/.journal", 0) == 0 || it->first.find("HFS+ Private") != std::string::npos
                 ? md5.erase(it)
                 : std::next(it);
    return md5;
}

inline std::string ReadAll(VORN::CFile* f) {
    uint64_t size = 0, done = 0;
    const uint64_t zero = 0;
    (void)f->GetSize(&size, nullptr, nullptr);
    std::string data(size_t(size), '\0');
    if (size && (f->Read(&zero, &done, data.data(), size) != api::OK || done != size)) return "read failed";
    return data;
}

inline std::map<std::string, std::string> Xattrs(VORN::CFSObject* o) {
    using namespace VORN;
    std::map<std::string, std::string> out;
    std::vector<char> list(65536);
    uint64_t used = 0;
    if (o->ListEa(list.data(), list.size(), &used) != api::OK) return {{"?", "list failed"}};
    for (size_t at = 0; at < used;) {
        const std::string name(list.data() + at);
        at += name.size() + 1;
        if (name == "com.apple.FinderInfo") continue;
        uint64_t length = 0;
        std::string value(65536, '\0');
        if (o->GetEa(name.data(), name.size(), value.data(), value.size(), &length) != api::OK) value = "?";
        else value.resize(size_t(length));
        out[name] = value;
    }
    return out;
}

// Everything reachable from dir, the journal and the hard-link folder aside;
// links says whether files' link counts are part of the picture.
inline void Walk(VORN::CDir* dir, const std::string& path, Tree* out, bool links) {
    using namespace VORN;
    CEntryNumerator* e = nullptr;
    if (dir->OpenEnumerator(&e, 0) != api::OK) {
        (*out)[path + "?"] = Entry{'?', "enumeration failed", {}, 0};
        return;
    }
    std::vector<std::string> names;
    auto info = std::make_unique<FSObjectInfo>();
    while (dir->FindNext(e, info.get()) == api::OK) {
        std::string n;
        for (uint16_t i = 0; i < info->longNameLength; i++) n += char(info->longName[i]);
        if (n.rfind(".journal", 0) != 0 && n.find("HFS+ Private") == std::string::npos) names.push_back(n);
        *info = FSObjectInfo{};
    }
    e->Destroy();
    for (const auto& n : names) {
        const std::string p = path + "/" + n;
        CFSObject* o = nullptr;
        if (dir->Open(api::ENC_UTF8, n.data(), n.size(), &o) != api::OK) {
            (*out)[p] = Entry{'?', "open failed", {}, 0};
            continue;
        }
        Entry en{o->GetKind() == FS_KIND_DIR ? 'd' : 'f', {}, Xattrs(o), 0};
        if (en.kind == 'f') {
            en.data = ReadAll(static_cast<CFile*>(o));
            FSObjectInfo fi{};
            if (links && o->GetInfo(&fi) == api::OK) en.links = fi.linkCount;
        }
        (*out)[p] = en;
        if (en.kind == 'd') Walk(static_cast<CDir*>(o), p, out, links);
        (void)o->Flush(1);
    }
}

} // namespace hfstest
