// Test helpers of the legacy ext volume: the volume over a device with a
// captured log, a walk of its whole tree through the enumerator, and what
// fls lists of an image (every name with its inode and type).
#pragma once
#include <functional>
#include <map>
#include <string>
#include "ext_test_util.h"
#include "fslib/e2fs_status.h"
#include "fslib/extlegacy.h"

namespace extlegacy {

using VORN::CDir;
using VORN::CEntryNumerator;
using VORN::CFile;
using VORN::CFSObject;
using VORN::FSObjectInfo;
using VORN::ExtFS::CExtFileSystem;
using testsupport::Quote;
using testsupport::RunCommand;

struct Legacy {
    unixtest::FailingMemory mm;
    core::StringManager sm{&mm.inner, nullptr};
    core::TimeManager time;
    testsupport::CapturedLog cap{"ext2", 0xFF};
    CExtFileSystem* fs = nullptr;
    api::status_t status = api::ERR_INVALIDARG;

    explicit Legacy(api::IDeviceRWBlock* dev) {
        fs = CExtFileSystem::Create(&mm, &sm, &time, &cap.log);
        if (!fs) return;
        api::IDeviceRWBlock* list[1] = {dev};
        status = fs->Init(dev ? list : nullptr, dev ? 1 : 0, 0, nullptr);
    }
    ~Legacy() { Close(); }
    void Close() {
        if (!fs) return;
        fs->Destroy();
        fs = nullptr;
        EXPECT_EQ(mm.live, 0) << "blocks the volume did not give back";
    }
    CDir* Root() const { return fs->GetRoot(); }
    bool Logged(const std::string& text) const {
        for (const std::string& l : cap.stream.lines)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    api::status_t Ctl(uint64_t code, const void* in, uint64_t inSize, void* out, uint64_t outSize,
                      uint64_t* returned = nullptr) {
        uint64_t local = 0;
        return fs->IoControl(code, in, inSize, out, outSize, returned ? returned : &local);
    }
};

inline std::u16string U16(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

// The name of an information record as UTF-8: the legacy volume fills
// UTF-16, the mounted ext volume UTF-8 (lengths in units either way).
inline std::string NameOf(const FSObjectInfo& info) {
    if (VORN::FsNameUnitSize(info.longNameEncoding) == 1)
        return std::string(reinterpret_cast<const char*>(info.longName), info.longNameLength);
    std::string s;
    for (uint16_t i = 0; i < info.longNameLength; ++i) {
        const uint32_t c = info.longName[i];
        if (c < 0x80) s += char(c);
        else if (c < 0x800) s += char(0xC0 | (c >> 6)), s += char(0x80 | (c & 0x3F));
        else s += char(0xE0 | (c >> 12)), s += char(0x80 | ((c >> 6) & 0x3F)), s += char(0x80 | (c & 0x3F));
    }
    return s;
}

// One entry of a tree: inode, mode, size and, for files and links, content.
struct Node {
    uint64_t inode = 0;
    uint16_t mode = 0;
    uint64_t size = 0;
    std::string data;
    uint64_t mtime = 0;
};

// Every name below dir ("." and ".." left out), by path, with file bytes
// and link targets read through the volume.
inline api::status_t WalkTree(VORN::CFileSystem* fs, CDir* dir, const std::string& prefix,
                              std::map<std::string, Node>* out, int depth = 0) {
    if (depth > 32) return api::ERR_INCONSISTENT;
    CEntryNumerator* en = nullptr;
    if (api::status_t st = dir->OpenEnumerator(&en, 0)) return st;
    FSObjectInfo info{};
    api::status_t st;
    std::vector<std::pair<std::string, FSObjectInfo>> entries;
    while ((st = dir->FindNext(en, &info)) == api::OK) {
        const std::string name = NameOf(info);
        if (name != "." && name != "..") entries.push_back({name, info});
        info = {};
    }
    en->Destroy();
    if (st != api::ERR_NOFILEEXISTS) return st;
    for (auto& [name, i] : entries) {
        const std::string path = prefix + name;
        Node n{i.id, i.mode, i.dataSize, {}, i.writeTime};
        const std::u16string u = U16(name);
        if ((i.mode & 0xF000) == 0x4000) {
            CDir* sub = nullptr;
            if ((st = dir->OpenDir(2, u.data(), u.size(), &sub))) return st;
            st = WalkTree(fs, sub, path + "/", out, depth + 1);
            (void)dir->CloseDir(sub);
            if (st) return st;
        } else if ((i.mode & 0xF000) == 0x8000) {
            CFile* f = nullptr;
            if ((st = dir->OpenFile(2, u.data(), u.size(), &f))) return st;
            n.data.resize(i.dataSize);
            uint64_t got = 0, at = 0;
            st = f->Read(&at, &got, n.data.data(), n.data.size());
            (void)dir->CloseFile(f);
            if (st) return st;
            if (got != i.dataSize) return api::ERR_READ;
        } else if ((i.mode & 0xF000) == 0xA000) {
            // Opened by number without following: the link's own inode.
            CFSObject* o = nullptr;
            uint64_t id = i.id;
            uint16_t mode = 0;
            if ((st = fs->OpenById(&id, 0, &mode, &o))) return st;
            n.data.resize(4096);
            uint64_t len = 0;
            st = o->ReadLink(n.data.data(), n.data.size(), &len);
            (void)VORN::CloseObject(o);
            if (st) return st;
            n.data.resize(len);
        }
        (*out)[path] = n;
    }
    return api::OK;
}

// path -> inode of every allocated name fls lists (deleted names left out).
inline std::map<std::string, uint64_t> FlsNames(const std::string& image, uint64_t sectorOffset = 0) {
    std::string out;
    std::map<std::string, uint64_t> names;
    const std::string at = sectorOffset ? " -o " + std::to_string(sectorOffset) : "";
    if (RunCommand("fls -r -p" + at + " " + Quote(image), &out) != 0) return names;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        const size_t colon = line.find(':');
        const size_t tab = line.find('\t');
        if (colon == std::string::npos || tab == std::string::npos || line.find('*') < colon) continue;
        const std::string name = line.substr(tab + 1);
        const size_t slash = name.rfind('/');
        const std::string leaf = slash == std::string::npos ? name : name.substr(slash + 1);
        if (leaf == "$OrphanFiles" || leaf == "." || leaf == "..") continue;
        names[name] = exttest::FirstNumber(line.substr(4, colon - 4));
    }
    return names;
}

} // namespace extlegacy
