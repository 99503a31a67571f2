// The file of the shared fixtures each named real NTFS image comes from, so
// that a test can skip when it is not there.
#pragma once
#include <string>
#include "fixtureskip.h"

namespace ntfstest {

inline std::string FixtureSource(const std::string& name) {
    const std::string ntfs = std::string(BC_FIXTURES_DIR) + "/ntfs/";
    if (name == "dftt") return ntfs + "dftt-7-ntfs-undel.dd";
    if (name == "vmdk") return std::string(BC_FIXTURES_DIR) + "/vmdk/monolithicSparse.vmdk";
    return ntfs + "msuhanov-ntfs-" + name + ".raw.gz";
}

} // namespace ntfstest
