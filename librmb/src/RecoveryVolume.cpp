/*
 * Looks for the volume that holds the recovery image, first by asking DiskManagement and then by
 * walking the partitions in the I/O registry. Both ways end in findBootFiles, which mounts a
 * candidate and searches the folders in its root. A failure on one way counts as nothing found, so
 * the search moves on instead of reporting an error. A match carries its mount point out to the
 * caller, and the volume stays available until that is closed.
 */
#include "librmb/RecoveryVolume.h"
#include <algorithm>
#include <vector>
#include "mcom/IOObject.h"
#include "mcom/cf.h"
#include "mcom/dispatch.h"
#include "platform/DiskManagement.h"
#include "platform/oslog.h"
#include "platform/osversion.h"

namespace librmb {

namespace {

// What a boot folder must hold, sorted once for the includes test.
const std::vector<std::string>& requiredBootFiles() {
    // A function-local static is built once, on first use, and its initialization is thread-safe.
    static const std::vector<std::string> names = [] {
        std::vector<std::string> n{"BaseSystem.dmg"};
        std::sort(n.begin(), n.end());
        return n;
    }();
    return names;
}

// An entry that cannot be opened as a folder or listed counts as no match, so the caller can try
// every name in the root.
bool holdsBootFiles(mcom::Directory& root, const std::string& name) {
    auto folder = root.openAt(name.c_str());
    if (!folder) return false;
    auto names = folder.value().list();
    if (!names) return false;
    std::vector<std::string>& listed = names.value();
    // std::includes needs both ranges in the same sorted order, and a directory listing promises
    // none.
    std::sort(listed.begin(), listed.end());
    const auto& required = requiredBootFiles();
    return std::includes(listed.begin(), listed.end(), required.begin(), required.end());
}

mcom::Optional<RecoveryVolume> fromDiskManagement(const mcom::ArbitrationSession& session) {
    os_log_info(OS_LOG_DEFAULT, "will try to find the Recovery HD with DiskManagement");
    auto root = mcom::makeFileURL("/", true);
    mcom::Optional<mcom::Disk> system = mcom::Disk::fromVolumePath(session, root.get());
    if (!system) {
        os_log_error(OS_LOG_DEFAULT, "failed to get the system disk with DiskArbitration");
        return {};
    }
    DMManager manager;
    manager.setDefaultDASession(session.get());
    int error = 0;
    // A copy function hands over a reference, which is why the result is adopted below and not
    // retained again.
    DADiskRef recovery = manager.copyRecoveryDiskForDisk(system->get(), &error);
    if (!recovery) {
        auto text = mcom::CFRef<CFStringRef>::adopt(DMLocalizedUserErrorString(error));
        os_log_error(OS_LOG_DEFAULT, "failed to get recovery from DMManager: %{public}@", text.get());
        return {};
    }
    mcom::Disk disk(mcom::CFRef<DADiskRef>::adopt(recovery));
    os_log(OS_LOG_DEFAULT, "did get recovery from DMManager: %{public}s", disk.bsdName());
    // The disk named by DiskManagement still has to hold the boot files; if it does not, the empty
    // result sends findRecoveryHD on to the registry.
    return findBootFiles(disk);
}

mcom::Optional<RecoveryVolume> fromRegistry(const mcom::ArbitrationSession& session) {
    os_log(OS_LOG_DEFAULT, "find Recovery HD volume");
    CFMutableDictionaryRef matching = IOServiceMatching("IOMedia");
    auto props = mcom::makeMutableDictionary();
    auto content = mcom::makeCFString(platform::diskmanagement::kAppleBootType);
    // Whole is false for partitions, so entire disks do not match.
    mcom::setValue(props.get(), CFSTR("Whole"), kCFBooleanFalse);
    mcom::setValue(props.get(), CFSTR("Content"), content.get());
    mcom::setValue(matching, CFSTR(kIOPropertyMatchKey), props.get());
    io_iterator_t iterator = 0;
    // This call consumes the reference to matching, whatever it returns, so there is no release
    // here.
    if (IOServiceGetMatchingServices(kIOMainPortDefault, matching, &iterator) != KERN_SUCCESS) return {};
    mcom::IOObject owner(iterator);
    for (mcom::IOObject& media : mcom::collectIterator(iterator)) {
        mcom::Optional<mcom::Disk> disk = mcom::Disk::fromIOMedia(session, media.get());
        // Media without a disk object are passed over, so that one of them does not end the
        // search.
        if (!disk) continue;
        if (auto found = findBootFiles(*disk)) return found;
    }
    return {};
}

} // namespace

mcom::Optional<RecoveryVolume> findRecoveryHD() {
    mcom::DispatchQueue queue("com.velmora-labs.RecoveryBuilder");
    mcom::ArbitrationSession session;
    session.setDispatchQueue(queue.get());
    mcom::Optional<RecoveryVolume> result;
    // An empty result from DiskManagement falls through to the registry, which is also where older
    // systems start.
    if (platform::sysinfo::isOperatingSystemAtLeastVersion({10, 13, 0})) result = fromDiskManagement(session);
    if (!result) result = fromRegistry(session);
    session.setDispatchQueue(nullptr);
    return result;
}

mcom::Optional<RecoveryVolume> findBootFiles(const mcom::Disk& disk) {
    // The name is used for logging, where a null pointer must not reach %s.
    const char* name = disk.bsdName() ? disk.bsdName() : "";
    os_log_info(OS_LOG_DEFAULT, "looking for boot files on %{public}s", name);
    // Without MountWritable the look-up asks for no write access to the recovery volume.
    mcom::Optional<mcom::MountPoint> mounted = mcom::disk_arbitration::mountVolume(disk, mcom::MountNoBrowse);
    if (!mounted) return {};
    mcom::Directory& root = mounted->directory();
    auto names = root.list();
    if (!names) return {};
    for (const std::string& entry : names.value()) {
        if (!holdsBootFiles(root, entry)) continue;
        os_log(OS_LOG_DEFAULT, "did find boot files on %{public}s", name);
        // Moving the mount point into the result keeps the volume mounted after this function
        // returns.
        return RecoveryVolume{std::move(*mounted), entry};
    }
    return {}; // the mount point closes here: what this call mounted goes
}

} // namespace librmb
