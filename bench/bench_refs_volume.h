// The ReFS benchmarks' tree work through the library's volume interface:
// a sparse image formatted by our formatter (ReFS v3 or NTFS, 4 KiB
// clusters; ReFS v1, 64 KiB clusters, its only size), files of 4 KiB to 4 MiB in directories of 1,000 written in
// one mount, then listed and read back (or given their information) in the
// next one.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>
#include "core/memmgr.h"
#include "core/strings.h"
#include "core/timemgr.h"
#include "fslib/ntfsmaint.h"
#include "fslib/refs1format.h"
#include "fslib/refs3format.h"
#include "fslib/volume.h"
#include "rawdisk.h"
#include "volumelisting.h"

namespace bench {

// File i's size: half of the files 4 KiB, a quarter 8 KiB, and so on up to
// 4 MiB for one file in 1,024 (about 24 KiB on average, 243 MB for 10,000).
inline uint64_t TreeFileBytes(uint64_t i) {
    unsigned k = 0;
    for (uint64_t n = i + 1; (n & 1) == 0 && k < 10; n >>= 1) ++k;
    return uint64_t{4096} << k;
}

inline std::string TreeDir(uint64_t i) { return "/d" + std::to_string(i / 1000); }
inline std::string TreeFile(uint64_t i) { return TreeDir(i) + "/f" + std::to_string(i); }

// Says which step of the tree work failed, with its status; false.
inline bool TreeFailed(const char* what, const std::string& path, api::status_t st) {
    std::fprintf(stderr, "tree work: %s %s: status 0x%X\n", what, path.c_str(), unsigned(st));
    return false;
}

struct TreeTotals {
    uint64_t files = 0, directories = 0, bytes = 0;
};

// Services and one volume mount over an image file.
class TreeVolume {
public:
    TreeVolume(const std::string& image, uint64_t type, bool writable = true) : m_dev(image, 512, writable) {
        const VORN::FsServices services{&m_mm, &m_sm, nullptr, nullptr, &m_time};
        m_vol.InitFrom(&m_mm, &services);
        api::IDeviceRWBlock* list[1] = {&m_dev};
        uint64_t got = 0;
        m_status = m_dev.Ok() ? m_vol.MountTypes(type, list, 1, &m_time, nullptr, &got, 0, nullptr)
                              : api::ERR_INVALIDARG;
    }
    ~TreeVolume() {
        if (m_status == api::OK) m_vol.Unmount();
    }
    bool Ok() const { return m_status == api::OK; }
    api::status_t Status() const { return m_status; }
    VORN::CVolume& Vol() { return m_vol; }

private:
    core::TMemMgr m_mm{nullptr, 0};
    core::StringManager m_sm{&m_mm, nullptr};
    core::TimeManager m_time;
    testsupport::FileDisk m_dev;
    VORN::CVolume m_vol{};
    api::status_t m_status = api::ERR_INVALIDARG;
};

// A fresh sparse image of that size, formatted by format(mm, device, sm,
// time); false when either fails.
template <typename Format>
inline bool FormatFreshImage(const std::string& image, uint64_t bytes, Format format) {
    std::remove(image.c_str());
    if (!testsupport::MakeImage(image, bytes)) return false;
    core::TMemMgr mm{nullptr, 0};
    core::StringManager sm{&mm, nullptr};
    core::TimeManager time;
    testsupport::FileDisk dev(image, 512, true);
    return format(&mm, &dev, &sm, &time) == api::OK;
}

// A fresh sparse image of that size holding an empty volume of that type.
inline bool FormatTreeImage(const std::string& image, uint64_t bytes, uint64_t type) {
    return FormatFreshImage(image, bytes, [type](core::TMemMgr* mm, testsupport::FileDisk* dev,
                                                 core::StringManager* sm, core::TimeManager* time) {
        VORN::RefsFormatOptions options{};
        if (type == VORN::FS_TYPE_REFS1)
            return VORN::FormatRefs1(mm, dev, sm, time, nullptr, nullptr, 0, 65536, api::ENC_UTF16, nullptr, 0,
                                     &options);
        if (type == VORN::FS_TYPE_REFS3)
            return VORN::FormatRefs3(mm, dev, sm, time, nullptr, nullptr, 0, 4096, api::ENC_UTF16, nullptr, 0,
                                     &options);
        return VORN::FormatNtfs(mm, dev, sm, time, nullptr, nullptr, 0, 4096, api::ENC_UTF8, nullptr, 0, nullptr,
                                nullptr);
    });
}

// Writes the tree's files in one mount; false on the first failure.
inline bool WriteTree(const std::string& image, uint64_t type, uint64_t files, TreeTotals* totals) {
    TreeVolume tv(image, type);
    if (!tv.Ok()) return TreeFailed("mount", image, tv.Status());
    VORN::CVolume& vol = tv.Vol();
    std::vector<uint8_t> body(uint64_t{4} << 20);
    for (size_t i = 0; i < body.size(); ++i) body[i] = uint8_t(i * 131 % 251);
    for (uint64_t i = 0; i < files; ++i) {
        if (i % 1000 == 0) {
            if (api::status_t st = vol.CreateDirectory(api::ENC_UTF8, TreeDir(i).c_str(), nullptr))
                return TreeFailed("create directory", TreeDir(i), st);
            ++totals->directories;
        }
        VORN::FileHandle* h = nullptr;
        if (api::status_t st = vol.OpenFile(&h, api::ENC_UTF8, TreeFile(i).c_str(), VORN::FS_OPEN_CREATE))
            return TreeFailed("create", TreeFile(i), st);
        const uint64_t n = TreeFileBytes(i);
        uint64_t done = 0;
        api::status_t st = vol.Write(&done, body.data(), n, h);
        if (!st && done != n) st = api::ERR_NOSPACE;
        const api::status_t closed = vol.CloseFile(h);
        if (st || closed) return TreeFailed("write", TreeFile(i), st ? st : closed);
        ++totals->files;
        totals->bytes += n;
    }
    const api::status_t st = vol.Flush();
    return st ? TreeFailed("flush", image, st) : true;
}

// Lists the tree from the root in a new mount over the image opened
// read-only (nothing changes between runs); reads every file whole when
// read is set, else asks each entry's information by its path.
inline bool ListTree(const std::string& image, uint64_t type, bool read, TreeTotals* totals) {
    TreeVolume tv(image, type, false);
    if (!tv.Ok()) return TreeFailed("mount", image, tv.Status());
    VORN::CVolume& vol = tv.Vol();
    std::vector<uint8_t> chunk(1 << 20);
    std::vector<std::string> pending{""};
    while (!pending.empty()) {
        const std::string dir = pending.back();
        pending.pop_back();
        const testsupport::VolumeListing listed = testsupport::ListVolumeDir(vol, dir);
        if (listed.status != api::ERR_NOFILEEXISTS) return TreeFailed("list", dir + "/", listed.status);
        for (const auto& [name, isDir] : listed.entries) {
            const std::string path = dir + "/" + name;
            if (isDir) {
                ++totals->directories;
                pending.push_back(path);
                continue;
            }
            ++totals->files;
            if (!read) {
                VORN::FSObjectInfo one{};
                if (api::status_t got = vol.GetObjectInfo(api::ENC_UTF8, path.c_str(), &one))
                    return TreeFailed("information of", path, got);
                totals->bytes += one.dataSize;
                continue;
            }
            VORN::FileHandle* h = nullptr;
            if (api::status_t opened = vol.OpenFile(&h, api::ENC_UTF8, path.c_str(), 0))
                return TreeFailed("open", path, opened);
            for (;;) {
                uint64_t done = 0;
                if (api::status_t got = vol.Read(&done, chunk.data(), chunk.size(), h)) {
                    (void)vol.CloseFile(h);
                    return TreeFailed("read", path, got);
                }
                totals->bytes += done;
                if (done < chunk.size()) break;
            }
            if (api::status_t closed = vol.CloseFile(h)) return TreeFailed("close", path, closed);
        }
    }
    return true;
}

} // namespace bench
