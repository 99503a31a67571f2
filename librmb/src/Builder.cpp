/*
 * Turns a partition into a bootable recovery disk: the public calls find the source volume, mount
 * the target and hand both to build, which does the steps in order. The image is changed in a
 * temporary directory, where it is attached for the install callback and detached again, and then
 * compressed onto the target next to the boot files and the boot list. The steps throw
 * std::system_error, which the second overload turns into its returned code after closing the open
 * folders and volumes. Blessing comes last, so a build that fails earlier leaves the blessed
 * folder as it was.
 */
#include "librmb/Builder.h"
#include <utility>
#include "mcom/Directory.h"
#include "mcom/cf.h"
#include "mcom/dispatch.h"
#include "mcom/errors.h"
#include "mcom/process.h"
#include "platform/oslog.h"

namespace librmb {

namespace {

// Starts a tool with the helper's own output; the pid or a thrown error.
pid_t startTool(const char* program, std::initializer_list<const char*> args) {
    mcom::SpawnFileActions none;
    return mcom::spawnProcess(program, args.begin(), args.size(), none).value();
}

// A nonzero exit throws just as a failed start does, so a caller that goes on to its next line
// knows the tool succeeded.
void runTool(const char* program, std::initializer_list<const char*> args) {
    mcom::throwIfError(mcom::waitProcess(startTool(program, args)));
}

// Both values name the target folder literally, so a change of kTargetFolder has to be made here
// too. The doubled backslashes are C++ escapes: the file holds single ones.
void writeBootList(const mcom::Directory& target) {
    auto flags = mcom::makeCFString("rp=file:///com.velmora-labs.recovery/BaseSystem.dmg");
    auto cache = mcom::makeCFString("\\com.velmora-labs.recovery\\prelinkedkernel");
    const std::pair<CFTypeRef, CFTypeRef> pairs[] = {{CFSTR("Kernel Flags"), flags.get()},
                                                     {CFSTR("Kernel Cache"), cache.get()}};
    auto list = mcom::makeDictionary(pairs, 2);
    auto data = mcom::propertyListData(list.get(), kCFPropertyListXMLFormat_v1_0);
    if (!data) mcom::throwIfError(mcom::genericError(ENOMEM));
    // Exclusive creation makes an existing list an error instead of overwriting it.
    auto file = target.createFileAt("com.apple.Boot.plist", mcom::OpenWrite | mcom::OpenCreate |
                                                                 mcom::OpenExclusive | mcom::openPermissions(0644));
    mcom::throwIfError(file.error());
    mcom::throwIfError(file.value().writeAll(mcom::dataBytes(data.get()), size_t(mcom::dataLength(data.get()))));
    // Closed by hand because a write error may show up only at the close, and a destructor could
    // not report it.
    mcom::throwIfError(file.value().close());
}

// Steps 5 on: every failure throws. source and target stay open for the
// caller, which closes them whatever happens.
void build(RecoveryVolume& source, mcom::MountPoint& targetRoot, mcom::Directory& bootFolder,
           mcom::Directory& targetFolder, const InstallCallback& install, const ProgressCallback& progress) {
    // Both folders are the caller's variables, so they can still be closed there after a throw
    // further down.
    bootFolder = source.mountPoint.directory().openAt(source.bootFolder.c_str()).value();
    (void)targetRoot.directory().makeDirectoryAt(kTargetFolder); // an existing folder is fine
    targetFolder = targetRoot.directory().openAt(kTargetFolder).value();

    // The tools take paths, not open directories, so both folders are turned into paths here.
    mcom::FilePath sourcePath = bootFolder.path().value();
    mcom::FilePath targetPath = targetFolder.path().value();
    os_log_info(OS_LOG_DEFAULT, "install boot files from '%{public}s' to '%{public}s'", sourcePath.c_str(),
                targetPath.c_str());
    mcom::FilePath sourceImage = sourcePath / "BaseSystem.dmg";
    mcom::FilePath targetImage = targetPath / "BaseSystem.dmg";

    mcom::Directory work = mcom::openTemporaryDirectory().value();
    mcom::FilePath workImage = work.path().value() / "BaseSystem.dmg";

    if (progress) progress("Create writable Base System image", {});
    runHdiutil(sourceImage, workImage, "UDRW", progress);

    // Growing is best effort: a full image shows up when the install fails.
    {
        mcom::SpawnFileActions none;
        const char* args[] = {"resize", "-size", "2g", "-growonly", workImage.c_str()};
        // Started without runTool, which would throw on a nonzero exit and end the build here.
        auto grow = mcom::spawnProcess("/usr/bin/hdiutil", args, std::size(args), none);
        if (grow) (void)mcom::waitProcess(grow.value());
    }

    // The mount directory is removed only while nothing is mounted on it:
    // removing the tree of a mounted image would empty the image.
    mcom::Directory mountDir = mcom::openTemporaryDirectory().value();
    mountDir.setRemoveOnClose(false);
    mcom::FilePath mountPath = mountDir.path().value();
    try {
        // Attaching at a path chosen here gives the callback its root and the later detach its
        // argument without reading the tool's output.
        runTool("/usr/bin/hdiutil", {"attach", "-mount", "required", "-mountpoint", mountPath.c_str(), "-noverify",
                                     "-noautoopen", workImage.c_str()});
    } catch (...) {
        mountDir.close();
        (void)mcom::removeDirectory(mountPath); // only when empty
        throw;
    }
    std::error_code installed;
    try {
        // The returned error is kept, not thrown at once, because the image must be detached
        // first. Without a callback the image goes on unchanged.
        installed = install ? install(mountDir.path().value()) : std::error_code();
    } catch (...) {
        // A second error from the detach is swallowed so that the callback's own exception reaches
        // the caller. Remove-on-close is still off here, so a failed detach cannot lead to the
        // image being emptied.
        try {
            (void)mcom::waitProcess(startTool("/usr/bin/hdiutil", {"detach", mountPath.c_str()}));
        } catch (...) {
        }
        throw;
    }
    runTool("/usr/bin/hdiutil", {"detach", mountPath.c_str()});
    // Reached only after a successful detach. It comes before the check of the install result so
    // that a failed install also leaves no mount directory behind.
    mountDir.setRemoveOnClose(true);
    mcom::throwIfError(installed);
    mountDir.close();

    if (progress) progress("Compress Base System image", {});
    // The image must be detached by now: the conversion reads the file that was mounted writable a
    // moment ago.
    runHdiutil(workImage, targetImage, "UDZO", progress);
    work.close();

    mcom::throwIfError(targetFolder.copyFileInto(sourcePath / "boot.efi"));
    mcom::throwIfError(targetFolder.copyFileInto(sourcePath / "prelinkedkernel"));
    writeBootList(targetFolder);

    mcom::FilePath blessed = targetFolder.path().value();
    mcom::FilePath bootEfi = blessed / "boot.efi";
    runTool("/usr/sbin/bless", {"--folder", blessed.c_str(), "--bootefi", bootEfi.c_str()});
}

} // namespace

std::error_code buildRecoveryMedia(const char* bsdName, const InstallCallback& install,
                                   const ProgressCallback& progress) {
    os_log(OS_LOG_DEFAULT, "build recovery on %{public}s", bsdName);
    mcom::Optional<RecoveryVolume> source = findRecoveryHD();
    // Without a source nothing has been mounted on the target yet, so ENOENT leaves it untouched.
    if (!source) {
        os_log_error(OS_LOG_DEFAULT, "failed to build RMB: no base system volume");
        return mcom::genericError(ENOENT);
    }
    return buildRecoveryMedia(bsdName, std::move(*source), install, progress);
}

std::error_code buildRecoveryMedia(const char* bsdName, RecoveryVolume source, const InstallCallback& install,
                                   const ProgressCallback& progress) {
    mcom::DispatchQueue queue("com.velmora-labs.librmb");
    mcom::ArbitrationSession session;
    session.setDispatchQueue(queue.get());
    std::error_code result;
    {
        mcom::Optional<mcom::Disk> target = mcom::Disk::fromBSDName(session, bsdName);
        mcom::Optional<mcom::MountPoint> targetRoot;
        if (!target) {
            os_log_error(OS_LOG_DEFAULT, "failed to build RMB: media %{public}s not found", bsdName);
            result = mcom::genericError(EINVAL);
        } else if (!(targetRoot = mcom::disk_arbitration::mountVolume(*target, mcom::MountWritable |
                                                                                      mcom::MountNoBrowse))) {
            os_log_error(OS_LOG_DEFAULT, "failed to build RMB: failed to mount media");
            result = mcom::genericError(EBUSY);
        } else {
            // Declared outside the try block so that both outlive an exception from build and can
            // be closed in the right order below.
            mcom::Directory bootFolder, targetFolder;
            try {
                build(source, *targetRoot, bootFolder, targetFolder, install, progress);
                result = mcom::systemError(0);
            } catch (const std::system_error& e) {
                result = e.code();
            }
            // Folders close before the volume they lie on, since an open directory keeps a volume
            // busy and would block its unmount. The same holds for bootFolder and the source's
            // mount point.
            targetFolder.close();
            targetRoot->close();
            bootFolder.close();
        }
        source.mountPoint.close();
    }
    // The session leaves its queue after the inner block has let go of the target disk and both
    // mounts are closed.
    session.setDispatchQueue(nullptr);
    return result;
}

} // namespace librmb
