// Test helpers for FAT trees: a volume mounted through the library's volume
// API, trees of files and folders read and written through it, and the
// same trees made and read back by mtools on the host.
#pragma once
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include "core/timemgr.h"
#include "fat_test_util.h"
#include "fslib/volume.h"
#include "wholefile.h"

namespace fattest {

// Relative path ('/' between parts) to the content of a file, or to no
// value for a folder.
using Tree = std::map<std::string, std::optional<std::string>>;

// A FAT image mounted through CVolume, as the library's callers mount it.
struct ApiVolume {
    core::TMemMgr mm{nullptr, 0};
    core::StringManager sm{&mm, nullptr};
    core::TimeManager time;
    testsupport::CapturedLog cap{"fat", 0x3};
    FatDevice dev;
    VORN::CVolume vol;
    api::status_t status = api::ERR_INVALIDARG;
    uint64_t type = 0;

    explicit ApiVolume(const std::string& image) : dev(image, true) {
        const VORN::FsServices services{&mm, &sm, &cap.log, nullptr, &time};
        vol.InitFrom(&mm, &services);
        api::IDeviceRWBlock* devices[1] = {&dev};
        status = vol.Mount(devices, 1, kFatTypes, &type, 0, nullptr);
    }
    ~ApiVolume() { vol.Unmount(); }
    VORN::CFileSystemFat* Fs() const { return static_cast<VORN::CFileSystemFat*>(vol.GetFileSystem()); }

    // Creates or replaces a file with the content.
    api::status_t Put(const std::string& path, const std::string& content) {
        VORN::FileHandle* h = nullptr;
        api::status_t st = vol.OpenFile(&h, api::ENC_UTF8, path.c_str(), VORN::FS_OPEN_CREATE | VORN::FS_OPEN_TRUNCATE);
        if (st) return st;
        uint64_t done = 0;
        st = vol.Write(&done, content.data(), content.size(), h);
        if (!st && done != content.size()) st = api::ERR_WRITE;
        const api::status_t closed = vol.CloseFile(h);
        return st ? st : closed;
    }
    // The content of a file, or no value when it cannot be read whole.
    std::optional<std::string> Get(const std::string& path) {
        VORN::FileHandle* h = nullptr;
        if (vol.OpenFile(&h, api::ENC_UTF8, path.c_str(), 0)) return std::nullopt;
        std::string data;
        char buffer[70000];
        bool ok = true;
        for (;;) {
            uint64_t done = 0;
            if (vol.Read(&done, buffer, sizeof(buffer), h)) {
                ok = false;
                break;
            }
            if (done == 0) break;
            data.append(buffer, done);
        }
        if (vol.CloseFile(h)) ok = false;
        if (!ok) return std::nullopt;
        return data;
    }
    api::status_t MkDir(const std::string& path) { return vol.CreateDirectory(api::ENC_UTF8, path.c_str(), nullptr); }

    // Every item below a folder ("" is the root), read through FindFirst/FindNext.
    bool ReadTree(Tree* tree, const std::string& folder = "") {
        VORN::FSObjectInfo info{};
        VORN::FindHandle* h = nullptr;
        const std::string mask = "/" + folder + (folder.empty() ? "*" : "/*");
        api::status_t st = vol.FindFirst(api::ENC_UTF8, mask.c_str(), &info, &h, 0);
        if (st == api::ERR_NOFILEEXISTS) return true;
        if (st) return false;
        std::vector<std::pair<std::string, bool>> items;
        do {
            const std::string name = Utf8(info.longName, info.longNameLength);
            if (name != "." && name != "..") items.emplace_back(name, (info.attributes & VORN::FS_ATTR_DIRECTORY) != 0);
            info = {};
        } while ((st = vol.FindNext(h, &info)) == api::OK);
        (void)vol.FindClose(&h);
        if (st != api::ERR_NOFILEEXISTS) return false;
        for (const auto& [name, isDir] : items) {
            const std::string path = folder.empty() ? name : folder + "/" + name;
            if (isDir) {
                (*tree)[path] = std::nullopt;
                if (!ReadTree(tree, path)) return false;
            } else {
                auto content = Get("/" + path);
                if (!content) return false;
                (*tree)[path] = *content;
            }
        }
        return true;
    }

    static std::string Utf8(const uint16_t* units, uint32_t n) {
        std::string out;
        for (uint32_t i = 0; i < n; ++i) {
            uint32_t c = units[i];
            if (c >= 0xD800 && c < 0xDC00 && i + 1 < n) c = 0x10000 + ((c - 0xD800) << 10) + (units[++i] - 0xDC00);
            if (c < 0x80) {
                out += char(c);
            } else if (c < 0x800) {
                out += char(0xC0 | c >> 6);
                out += char(0x80 | (c & 0x3F));
            } else if (c < 0x10000) {
                out += char(0xE0 | c >> 12);
                out += char(0x80 | ((c >> 6) & 0x3F));
                out += char(0x80 | (c & 0x3F));
            } else {
                out += char(0xF0 | c >> 18);
                out += char(0x80 | ((c >> 12) & 0x3F));
                out += char(0x80 | ((c >> 6) & 0x3F));
                out += char(0x80 | (c & 0x3F));
            }
        }
        return out;
    }
};

// Writes a tree under a host folder.
inline void WriteHostTree(const std::string& root, const Tree& tree) {
    for (const auto& [path, content] : tree) {
        const std::filesystem::path p = std::filesystem::path(root) / path;
        if (!content) {
            std::filesystem::create_directories(p);
            continue;
        }
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << *content;
    }
}

// Reads a host folder as a tree.
inline Tree ReadHostTree(const std::string& root) {
    Tree tree;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
        const std::string path = std::filesystem::relative(e.path(), root).generic_string();
        if (e.is_directory()) {
            tree[path] = std::nullopt;
        } else {
            tree[path] = testsupport::ReadWhole<std::string>(e.path());
        }
    }
    return tree;
}

// The whole image copied out by mcopy into a host folder and read back.
inline bool MtoolsTree(const std::string& image, const std::string& hostFolder, Tree* tree) {
    std::filesystem::remove_all(hostFolder);
    std::filesystem::create_directories(hostFolder);
    if (RunCommand("MTOOLS_SKIP_CHECK=1 mcopy -s -n -i " + Quote(image) + " '::*' " + Quote(hostFolder) +
                   " 2>/dev/null") != 0)
        return false;
    *tree = ReadHostTree(hostFolder);
    return true;
}

// Pseudo-random content of n bytes.
inline std::string Content(size_t n, unsigned seed) {
    std::string data(n, 0);
    uint32_t x = seed * 2654435761u + 7;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        data[i] = char(x >> 16);
    }
    return data;
}

} // namespace fattest
