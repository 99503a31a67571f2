/*
 * Erases a whole disk and turns it into a recovery medium that carries the client's application.
 * recoveryMediaThread finds the application bundle from the client's audit token, and
 * createRecoveryDisk then checks the device, finds the recovery source, unmounts, repartitions and
 * builds. Failures travel up as exceptions and become a result for the application only at the
 * top. The device checks and the search for the source have to stay ahead of the unmount and the
 * partitioning, because nothing after those can bring the old contents back.
 */
#include <cerrno>
#include <cstring>
#include <vector>
#include "helper/Recovery.h"
#include "helper/Removal.h"
#include "librmb/Builder.h"
#include "mcom/cf.h"
#include "mcom/dispatch.h"
#include "mcom/errors.h"
#include "mcom/process.h"
#include "mcom/security.h"
#include "platform/da_inuse.h"
#include "platform/devicename.h"
#include "platform/oslog.h"

namespace helper {

namespace {

[[noreturn]] void invalid(const char* text) { throw std::system_error(EINVAL, std::system_category(), text); }

// Gives the name of the disk that contains this one, or "" when there is none or it has no name;
// "" equals no real device name, so the comparisons in checkedDevice then fail.
std::string wholeName(const mcom::Disk& disk) {
    mcom::Optional<mcom::Disk> whole = disk.wholeDisk();
    return whole && whole->bsdName() ? whole->bsdName() : "";
}

// Everything that is checked before the device is changed.
mcom::Disk checkedDevice(const mcom::ArbitrationSession& session, const std::string& device) {
    if (!platform::isPlainDeviceName(device)) {
        os_log_error(OS_LOG_DEFAULT, "invalid device name");
        invalid("invalid device name");
    }
    mcom::Optional<mcom::Disk> disk = mcom::Disk::fromBSDName(session, device.c_str());
    if (!disk) {
        os_log_error(OS_LOG_DEFAULT, "unknown device %{public}s", device.c_str());
        invalid("unknown device");
    }
    // Only a whole disk is its own whole disk: disk4 gives disk4 and passes, disk4s2 gives disk4
    // and is refused.
    if (wholeName(*disk) != device) {
        os_log_error(OS_LOG_DEFAULT, "%{public}s is not a whole disk", device.c_str());
        invalid("the device is not a whole disk");
    }
    auto root = mcom::makeFileURL("/", true);
    if (mcom::Optional<mcom::Disk> system = mcom::Disk::fromVolumePath(session, root.get())) {
        if (wholeName(*system) == device) {
            os_log_error(OS_LOG_DEFAULT, "%{public}s holds the running system", device.c_str());
            invalid("the device holds the running system");
        }
    }
    if (platform::da::approvalStatusBelow(device.c_str()) != 0) {
        os_log_error(OS_LOG_DEFAULT, "%{public}s holds a volume that is being converted", device.c_str());
        throw std::system_error(EBUSY, std::system_category(), "the device holds a volume that is being converted");
    }
    return std::move(*disk);
}

void run(const char* program, std::initializer_list<const char*> args) {
    mcom::SpawnFileActions none;
    pid_t pid = mcom::spawnProcess(program, args.begin(), args.size(), none).value();
    mcom::throwIfError(mcom::waitProcess(pid));
}

// Reads the child's standard output to its end and only then waits for the child. Waiting first
// could hang, since a child that has filled the pipe blocks until someone reads.
std::vector<uint8_t> captureOutput(const char* program, std::initializer_list<const char*> args) {
    auto pipe = mcom::makePipe();
    auto& [readEnd, writeEnd] = pipe.value();
    mcom::SpawnFileActions actions;
    if (int rc = actions.addDup2(writeEnd.get(), 1)) throw std::system_error(rc, std::generic_category());
    pid_t pid = mcom::spawnProcess(program, args.begin(), args.size(), actions).value();
    // The parent's copy of the write end has to go before the loop: while it is open the pipe
    // never reports end of file.
    writeEnd.close();
    std::vector<uint8_t> out;
    constexpr size_t kChunk = 1048576;
    for (;;) {
        size_t used = out.size();
        // Grows by a full chunk, reads into the new tail and cuts back to what arrived: with 3000
        // bytes held and 500 read, the size goes 3000, 1051576, 3500. A read of 0 bytes is the end
        // of the output and leaves the size as it was.
        out.resize(used + kChunk);
        auto got = readEnd.read(out.data() + used, kChunk);
        if (!got) {
            (void)mcom::waitProcess(pid);
            throw std::system_error(got.error());
        }
        out.resize(used + got.value());
        if (got.value() == 0) break;
    }
    mcom::throwIfError(mcom::waitProcess(pid));
    return out;
}

} // namespace

// Picks the last name but one in AllDisks. After the layout made by createRecoveryDisk a list may
// be disk4, disk4s1 (EFI), disk4s2 (Recovery), disk4s3 (User Data), which gives disk4s2.
std::string recoveryPartitionFromListing(const uint8_t* bytes, size_t size) {
    // kCFAllocatorNull makes the data object borrow the bytes without ever freeing them, so the
    // caller's buffer must stay valid during the call.
    auto data = mcom::makeDataNoCopy(bytes, CFIndex(size), kCFAllocatorNull);
    auto plist = mcom::propertyListFromData(data.get());
    if (!plist) invalid("failed to parse diskutil output");
    auto dict = mcom::typedValue<CFDictionaryRef>(plist.get());
    if (!dict) invalid("invalid diskutil output format");
    auto disks = mcom::typedValue<CFArrayRef>(dict.get(), CFSTR("AllDisks"));
    // With a single entry the index below would be -1, hence the minimum of two.
    if (!disks || mcom::arrayCount(disks.get()) < 2) invalid("no disks in diskutil output");
    auto name = mcom::typedValue<CFStringRef>(CFArrayGetValueAtIndex(disks.get(), mcom::arrayCount(disks.get()) - 2));
    if (!name) invalid("invalid disk name format in diskutil output");
    return mcom::toStdString(name.get());
}

// Goes up from the executable: /Applications/X.app/Contents/MacOS/X yields MacOS, then Contents,
// then /Applications/X.app as the bundle. If either folder has another name it throws EINVAL.
mcom::FilePath bundleOfExecutable(const mcom::FilePath& executable) {
    auto [macosDir, macos] = executable.parent().split();
    if (macos.string() == "MacOS") {
        auto [bundle, contents] = macosDir.split();
        if (contents.string() == "Contents") return bundle;
    }
    os_log_error(OS_LOG_DEFAULT, "executable is not in Contents/MacOS: %{public}s", executable.c_str());
    throw std::system_error(EINVAL, std::system_category());
}

mcom::FilePath findClientAppBundle(const audit_token_t& token) {
    auto code = mcom::guestCodeForProcess(token);
    return bundleOfExecutable(mcom::copySigningInformation(code.get()).mainExecutable);
}

void createRecoveryDisk(const std::string& device, const mcom::FilePath& bundle, const RecoveryProgress& progress) {
    mcom::DispatchQueue queue("com.velmora-labs.brindlecast.helper-da");
    mcom::ArbitrationSession session;
    session.setDispatchQueue(queue.get());
    // Declared after queue and session, so it is destroyed before them: the session leaves the
    // queue while both still exist, also when an exception ends the function.
    struct Detach {
        const mcom::ArbitrationSession& s;
        ~Detach() { s.setDispatchQueue(nullptr); }
    } detach{session};

    mcom::Disk disk = checkedDevice(session, device);
    // The source is found, and kept mounted, before anything is destroyed:
    // a Mac without a recovery volume keeps its device as it was.
    mcom::Optional<librmb::RecoveryVolume> source = librmb::findRecoveryHD();
    if (!source) {
        os_log_error(OS_LOG_DEFAULT, "failed to build RMB: no base system volume");
        mcom::throwIfError(mcom::genericError(ENOENT));
    }
    // A dissent throws here, while the partition table is still unchanged.
    mcom::disk_arbitration::throwIfDissented(mcom::disk_arbitration::unmountWhole(disk).get());

    const char* name = disk.bsdName();
    // Recovery gets 800M and User Data the rest. recoveryPartitionFromListing counts from the end
    // of the list, so the number and order of partitions must change together with it.
    run("/usr/sbin/diskutil",
        {"partitionDisk", name, "2", "GPT", "jhfs+", "Recovery", "800M", "jhfs+", "User Data", "R"});
    std::vector<uint8_t> listing = captureOutput("/usr/sbin/diskutil", {"list", "-plist", name});
    std::string recovery = recoveryPartitionFromListing(listing.data(), listing.size());

    // The builder learns of a failure from the returned code, so system errors are caught and
    // converted here; the bundle path is captured by value.
    librmb::InstallCallback install = [bundle](const mcom::FilePath& root) -> std::error_code {
        try {
            librmb::installAppToRecovery(root, bundle, kApplicationBundleIdentifier, kTeamIdentifier,
                                         kRecoveryAppTitle, kRecoveryAppDescription);
        } catch (const std::system_error& e) {
            return e.code();
        }
        return mcom::systemError(0);
    };
    librmb::ProgressCallback report = [&progress](const char* title, const mcom::Optional<double>& fraction) {
        if (title && progress.status) progress.status(title);
        if (fraction && progress.percents) progress.percents(*fraction);
    };
    mcom::throwIfError(librmb::buildRecoveryMedia(recovery.c_str(), std::move(*source), install, report));
}

void recoveryMediaThread(std::string device, audit_token_t token, std::shared_ptr<machrs::send_right> delegate) {
    // Two clients share the one port. A progress message gives up after 1000 ms and its error is
    // ignored, while the result, which the application waits for, gets 5000 ms.
    machrs::HelperDelegate_client progressClient(delegate, 1000);
    machrs::HelperDelegate_client resultClient(delegate, 5000);
    RecoveryProgress progress{[&](const char* title) { (void)progressClient.setProgressStatus(title); },
                              [&](double fraction) { (void)progressClient.setProgressPercents(fraction); }};
    try {
        mcom::FilePath bundle = findClientAppBundle(token);
        createRecoveryDisk(device, bundle, progress);
        (void)resultClient.setProgressResult(0, "");
    } catch (const std::system_error& e) {
        os_log_error(OS_LOG_DEFAULT, "failed to create recovery: %{public}s", e.what());
        (void)resultClient.setProgressResult(e.code().value(), e.what());
    } catch (const std::exception& e) {
        // Still one result: a job that ended without one leaves the
        // application waiting for ever.
        os_log_error(OS_LOG_DEFAULT, "failed to create recovery: %{public}s", e.what());
        (void)resultClient.setProgressResult(-1, e.what());
    }
    // Comes last because it unloads the job and so ends this process; a result not yet sent would
    // be lost.
    destroyHelper();
}

} // namespace helper
