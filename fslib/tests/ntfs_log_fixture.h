// Test helpers shared by the $LogFile tests: a log held in memory with its
// reader, and the files of the Windows fixture images read out by icat.
#pragma once
#include <string>
#include <utility>
#include <vector>
#include "capture_log.h"
#include "core/memmgr.h"
#include "fslib/ntfslog.h"
#include "ntfs_fixture_source.h"
#include "rawdisk.h"
#include "unpacked.h"

namespace ntfstest {

// A log in memory with its reader.
struct MemLog {
    explicit MemLog(std::vector<uint8_t> b, bool readOnly = false)
        : bytes(std::move(b)), io(bytes.data(), bytes.size()), log(&mm, &captured.log, &io, bytes.size(), readOnly) {}
    // Finds the first restart page and takes its geometry and NTFS client.
    api::status_t Load() {
        VORN::NtfsRestartPage rp;
        if (api::status_t st = log.FindRestartPage(uint32_t(bytes.size()), true, &rp)) return st;
        if (!rp.found) return api::ERR_NOFILEEXISTS;
        if (api::status_t st = log.LoadRestart(rp)) return st;
        return log.SelectNtfsClient() ? api::OK : api::ERR_NOFILEEXISTS;
    }
    std::vector<uint8_t> bytes;
    core::TMemMgr mm{nullptr, 0};
    testsupport::CapturedLog captured;
    VORN::CNtfsLogMemIo io;
    VORN::CNtfsLogFile log;
};

inline const std::string kNtfsFixtures = std::string(BC_FIXTURES_DIR) + "/ntfs/";

// The image of a fixture ("dftt" in place, the others decompressed into dir
// from their first partition); empty when that fails.
inline std::string FixtureImage(const std::string& name, testsupport::TempDir& dir) {
    if (name == "dftt") return kNtfsFixtures + "dftt-7-ntfs-undel.dd";
    const std::string image = dir / (name + ".img");
    if (!testsupport::UnpackFixture(kNtfsFixtures + "msuhanov-ntfs-" + name + ".raw.gz", "gzip -dc", 65536, image))
        return {};
    return image;
}

// The unnamed data of an MFT record of an image, read out by icat; empty when
// that fails.
inline std::vector<uint8_t> FixtureFile(const std::string& image, uint32_t record) {
    std::string out;
    if (image.empty() || testsupport::RunCommand("icat -f ntfs " + testsupport::Quote(image) + " " +
                                                     std::to_string(record), &out) != 0)
        return {};
    return std::vector<uint8_t>(out.begin(), out.end());
}

// The $LogFile of a fixture image.
inline std::vector<uint8_t> FixtureLog(const std::string& name, testsupport::TempDir& dir) {
    return FixtureFile(FixtureImage(name, dir), 2);
}

} // namespace ntfstest
