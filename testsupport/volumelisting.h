// One directory of a mounted volume listed through the volume interface,
// for tests and benchmarks that walk a tree the way a caller would.
#pragma once
#include <string>
#include <utility>
#include <vector>
#include "api/status.h"
#include "fslib/volume.h"

namespace testsupport {

struct VolumeListing {
    std::vector<std::pair<std::string, bool>> entries;   // name, is a directory
    api::status_t status = api::OK;                        // the status that ended the listing
    api::status_t closed = api::OK;                        // the find handle's close
};

// The entries of dir ("" for the root), without "." and ".." and the
// volumes' own metadata, whose names start with '$'. The tree's names are
// ASCII: one character per unit. A complete listing ends in
// ERR_NOFILEEXISTS.
inline VolumeListing ListVolumeDir(VORN::CVolume& vol, const std::string& dir) {
    VolumeListing out;
    VORN::FSObjectInfo info{};
    VORN::FindHandle* f = nullptr;
    out.status = vol.FindFirst(api::ENC_UTF8, (dir + "/*").c_str(), &info, &f, 0);
    while (out.status == api::OK) {
        std::string name;
        for (uint16_t i = 0; i < info.longNameLength; ++i)
            name.push_back(info.longNameEncoding == api::ENC_UTF8 ? char(info.LongNameBytes()[i])
                                                                  : char(info.longName[i]));
        if (name != "." && name != ".." && name[0] != '$')
            out.entries.emplace_back(name, (info.attributes & VORN::FS_ATTR_DIRECTORY) != 0);
        out.status = vol.FindNext(f, &info);
    }
    if (f) out.closed = vol.FindClose(&f);
    return out;
}

} // namespace testsupport
