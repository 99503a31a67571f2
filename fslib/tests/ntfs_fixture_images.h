// The NTFS fixture volumes as image files, and a mount of one through the
// library's volume object: shared by the mount and directory tests.
#pragma once
#include <unistd.h>
#include <ctime>
#include <string>
#include <vector>
#include "fslib/ntfs.h"
#include "fslib/ntfsfile.h"
#include "fslib/ntfsindex.h"
#include "ntfs_fixture_source.h"
#include "rawdisk.h"
#include "unpacked.h"

namespace ntfstest {

inline const std::string kFixtures = std::string(BC_FIXTURES_DIR) + "/ntfs/";

// A FILETIME as "YYYY-MM-DD hh:mm:ss (UTC)", as fls and istat print it.
inline std::string Utc(uint64_t filetime) {
    const time_t t = static_cast<time_t>(filetime / 10000000ull) - 11644473600ll;
    tm parts{};
    gmtime_r(&t, &parts);
    char text[64];
    std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S (UTC)", &parts);
    return text;
}

// "dftt" in place; "lastaccess"/"ramslack" (the msuhanov images) and "vmdk"
// (the volume inside monolithicSparse.vmdk) unpacked once into dir: each
// volume starts at byte 65536 of its disk. "" when unpacking failed.
inline std::string FixtureImage(const testsupport::TempDir& dir, const std::string& name) {
    if (name == "dftt") return kFixtures + "dftt-7-ntfs-undel.dd";
    const std::string path = dir / name;
    if (access(path.c_str(), F_OK) == 0) return path;
    if (name != "vmdk")
        return testsupport::UnpackFixture(kFixtures + "msuhanov-ntfs-" + name + ".raw.gz", "gzip -dc", 65536, path)
                   ? path
                   : "";
    const std::string cmd = "qemu-img convert -O raw " +
                            testsupport::Quote(std::string(BC_FIXTURES_DIR) + "/vmdk/monolithicSparse.vmdk") + " " +
                            testsupport::Quote(path + ".whole") + " && cat " + testsupport::Quote(path + ".whole") +
                            " | tail -c +65537 | cp --sparse=always /dev/stdin " + testsupport::Quote(path);
    return testsupport::RunCommand(cmd) == 0 ? path : "";
}

// A new volume object initialised on dev; its status in *status, the
// mount's result flags in *result. The caller destroys the object.
inline VORN::CFileSystemNtfs* MountNtfs(api::IMemoryManager* mm, api::IStringManager* sm, api::ILog* log,
                                        api::IDeviceRWBlock* dev, uint64_t options, api::status_t* status,
                                        uint64_t* result = nullptr) {
    auto* v = static_cast<VORN::CFileSystemNtfs*>(VORN::CreateNtfsFileSystem(mm, sm, nullptr, log));
    api::IDeviceRWBlock* list[1] = {dev};
    uint64_t flags = 0;
    *status = v->Init(list, 1, options, &flags);
    if (result) *result = flags;
    return v;
}

// The long names of directory record n in storage order (the root's
// entries, then the blocks in VCN order), as ntfsls prints them; DOS names
// are left out. False when the index cannot be walked.
inline bool StorageOrderNames(api::IMemoryManager* mm, VORN::CFileSystemNtfs* vol, uint32_t n,
                              std::vector<std::string>* names) {
    static constexpr uint16_t kI30[4] = {'$', 'I', '3', '0'};
    VORN::CFileRecord* file = vol->GetFileRecord(n);
    if (!file) return false;
    bool ok = file->GetBase()->GetBuffer() || file->Load(n) == api::OK;
    VORN::CNtfsIndex index(mm, vol, VORN::CollateFileName, 66);
    ok = ok && index.Load(file, kI30, 4) == api::OK;
    uint8_t* e = nullptr;
    uint64_t position = 0;
    while (ok && (ok = index.ScanNext(&e, &position) == api::OK) && e) {
        const uint8_t* key = e + VORN::NTFS_IE_KEY;
        if (key[VORN::NTFS_FN_NAMESPACE] == VORN::NTFS_NS_DOS) continue;
        std::string name;
        for (uint32_t i = 0; i < key[VORN::NTFS_FN_NAME_LENGTH]; ++i)
            name += char(VORN::NtfsGet16(key + VORN::NTFS_FN_NAME + 2 * i));
        names->push_back(name);
    }
    index.Destroy();
    file->Release();
    return ok;
}

} // namespace ntfstest
