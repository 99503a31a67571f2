/*
 * Converts an APFS container in place to HFS+ and mounts the result. convertContainer resolves the
 * partition under the container, unmounts the container, checks the partition table, creates the
 * backstore, runs the engine on the cached partition and then changes the partition type. The
 * order matters: each check that can refuse the job comes before the engine's first write. What a
 * failure leaves behind depends on whether a write was issued, which WriteWatch records and which
 * decides between mounting the container again and keeping the backstore.
 */
#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <exception>
#include "JobServices.h"
#include "fdisk/drivelayout.h"
#include "helper/DeviceRWBlock.h"
#include "helper/Driver.h"
#include "ite/commands.h"
#include "ite/protectedrwblock.h"
#include "mcom/dispatch.h"
#include "mcom/errors.h"
#include "mcom/strings.h"
#include "platform/diskdev.h"
#include "steps.h"

namespace helper {

namespace {

namespace da = mcom::disk_arbitration;

constexpr const char kQueueLabel[] = "com.velmora-labs.brindlecast.diskarbitration";
constexpr uint64_t kTargetHfsPlus = 32;
constexpr uint32_t kWrapCache = 4;
// Each failed try is followed by a pause, so without a hook the waiting adds up to about five
// seconds.
constexpr int kMountAttempts = 5;

// Mounts the container again when the conversion ends in a failure; the
// outcome is not awaited.
class RemountGuard {
public:
    // The count at construction is the baseline: only an exception that starts later counts as a
    // failure, even if the guard is made while another one is already unwinding.
    explicit RemountGuard(const mcom::Disk* container) : uncaught_(std::uncaught_exceptions()), container_(container) {}
    RemountGuard(const RemountGuard&) = delete;
    RemountGuard& operator=(const RemountGuard&) = delete;
    ~RemountGuard() {
        if (container_ && std::uncaught_exceptions() > uncaught_) (void)da::mountWhole(*container_);
    }
    // The partition no longer holds the container: nothing is mounted again.
    void dismiss() noexcept { container_ = nullptr; }

private:
    int uncaught_;
    // Borrowed from the caller, whose disk has to outlive the guard; null once dismissed.
    const mcom::Disk* container_;
};

// Forwards to the partition device and notes the first write that reaches
// it: from then on the partition no longer holds the untouched source.
class WriteWatch : public api::CRWBlockA {
public:
    WriteWatch(api::IDeviceRWBlock* inner, const DriverHooks& hooks) : CRWBlockA(inner), hooks_(hooks) {}
    api::status_t WriteBytes(const uint64_t* offset, const void* buffer, uint64_t length, uint32_t flags) override {
        // Set before the hook and the device are asked, so a write that fails counts too: it may
        // have changed part of the range.
        written_ = true;
        if (hooks_.writeFault && offset) {
            if (const uint32_t fault = hooks_.writeFault(*offset, length)) return api::status_t(fault);
        }
        return CRWBlockA::WriteBytes(offset, buffer, length, flags);
    }
    // The device stays its owner's.
    void Release() override {}
    bool written() const noexcept { return written_; }

private:
    // Held by reference, so the hooks have to outlive the watch.
    const DriverHooks& hooks_;
    bool written_ = false;
};

// A device released through its release operation.
struct Device {
    // Stays null until an open fills it, and the destructor then has nothing to release.
    api::IDeviceRWBlock* device = nullptr;
    Device() = default;
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;
    ~Device() {
        if (device) device->Release();
    }
};

// The raw whole disk named bsd, opened read-write with a shared lock.
std::unique_ptr<DeviceRWBlock> openWholeDisk(const char* bsd) {
    const std::string path = platform::posix::rawDevicePath(bsd ? bsd : "");
    // An empty path takes the same error route as a failed open, with ENOENT set by hand.
    const int fd = path.empty() ? (errno = ENOENT, -1) : platform::posix::openShared(path.c_str(), O_RDWR);
    if (fd < 0) throw std::system_error(errno, std::generic_category());
    uint32_t blockSize = 0;
    uint64_t blockCount = 0;
    // The first error is kept and the later steps are skipped, so err names the step that really
    // failed.
    int err = platform::posix::deviceBlockSize(fd, &blockSize);
    if (!err) err = platform::posix::deviceBlockCount(fd, &blockCount);
    if (!err && blockSize == 0) err = EINVAL;
    void* bounce = err ? nullptr : std::malloc(blockSize);
    if (!err && !bounce) err = ENOMEM;
    // Nothing owns the descriptor yet, so it is closed here. The buffer needs no freeing, because
    // an error always leaves it null.
    if (err) {
        ::close(fd);
        throw std::system_error(err, std::generic_category());
    }
    // The product is formed in 64 bits: 4096 times 2,000,000 blocks gives 8,192,000,000 bytes,
    // more than 32 bits hold.
    return std::make_unique<DeviceRWBlock>(fd, blockSize, blockCount * blockSize, bounce, &std::free);
}

// A dissenter may be passing (the disk still busy or not yet probed): each
// try is followed by a pause. "Unsupported" means no file system of this
// system reads the volume, which another try cannot change.
void mountResult(const mcom::Disk& partition, const DriverHooks& hooks) {
    for (int attempt = 0; attempt < kMountAttempts; ++attempt) {
        // get() waits for the answer; an empty one means the mount succeeded. When the tries run
        // out the function still returns normally, so a finished conversion is not reported as
        // failed over its mount.
        const mcom::Optional<da::Dissenter> dissenter = da::mountWithArguments(partition, nullptr, nullptr, 0).get();
        if (!dissenter || dissenter->status() == kDAReturnUnsupported) return;
        if (hooks.pauseAfterFailedMount) hooks.pauseAfterFailedMount();
        else ::sleep(1);
    }
}

std::string midConversionText(const std::string& backstorePath) {
    return "The volume is mid-conversion and holds neither file system whole; the backstore file " + backstorePath +
           " holds data the conversion still needs and was kept";
}

} // namespace

// The status argument is evaluated before the call, so the real step has already run when a fault
// replaces its result. Callers therefore take ownership of what the step made before they look at
// the status, or an injected fault would leak it.
uint32_t faulted(const DriverHooks& hooks, const char* step, uint32_t status) {
    if (hooks.stepFault) {
        if (const uint32_t fault = hooks.stepFault(step)) return fault;
    }
    return status;
}

void convertContainer(const char* container, const char* backstore, std::atomic<uint8_t>* cancel,
                      const ConversionCallback& callback, const DriverHooks& hooks) {
    ite::InstallEngineDeviceMakers();
    // A name that is not an APFS container with exactly one store is refused here, before anything
    // is unmounted.
    const std::string partitionName = physicalStoreOf(container ? container : "");

    // Declared before the session, so the session is gone before its queue is. Answers arrive on
    // this queue while the calling thread waits in get(), so the waiting does not block them.
    mcom::DispatchQueue queue(kQueueLabel);
    mcom::ArbitrationSession session;
    session.setDispatchQueue(queue.get());
    mcom::Optional<mcom::Disk> partitionDisk = mcom::Disk::fromBSDName(session, partitionName.c_str());
    if (!partitionDisk) throw vornError(kDriverCheckFailed, "Did not find DA disk for the physical partition");
    mcom::Optional<mcom::Disk> containerDisk = mcom::Disk::fromBSDName(session, container);
    if (!containerDisk) throw vornError(kDriverCheckFailed, "Did not find DA disk for the container.");

    // Made before the unmount, so a refused or partial unmount also ends in a new mount request.
    // Being older than the services and devices below, it is destroyed after them, and the request
    // goes out once they are closed.
    RemountGuard guard(&*containerDisk);
    mcom::MountApproval approval(session, da::approvalFor(container));

    // A volume that stays mounted would be changed under its file system:
    // nothing is written unless the whole container went.
    if (mcom::Optional<da::Dissenter> dissenter = da::unmountWhole(*containerDisk).get()) {
        const unsigned status = static_cast<unsigned>(dissenter->status());
        std::printf("got dissener: 0x%x\n", status);
        std::fflush(stdout);
        std::string text = mcom::formatString("The container %s was not unmounted: dissenter 0x%x", container, status);
        char said[256] = {};
        // The reason may be missing, empty or too long for the buffer; the message then carries
        // the code alone.
        if (CFStringRef reason = DADissenterGetStatusString(dissenter->get());
            reason && CFStringGetCString(reason, said, sizeof said, kCFStringEncodingUTF8) && *said)
            text += std::string(" (") + said + ")";
        throw std::system_error(static_cast<int>(status), mcom::da_category(), text);
    }
    std::puts("no dissenter!");
    std::fflush(stdout);

    // Outlives the block below, so the devices opened through these services are released before
    // the services end.
    JobServices services(cancel, callback, hooks);
    // Read once and used twice: the length limits the backstore, and offset and length together
    // find the table entry to retype.
    const PartitionExtent extent = partitionExtentOf(*partitionDisk);
    {
        // This scope ends before the final mount, so the raw disk, the partition and the cache are
        // released and the backstore is deleted by then.
        mcom::Optional<mcom::Disk> wholeDisk = partitionDisk->wholeDisk();
        if (!wholeDisk) throw vornError(kDriverCheckFailed, "Did not find whole device for the physical partition.");
        std::unique_ptr<DeviceRWBlock> raw = openWholeDisk(wholeDisk->bsdName());
        {
            fdisk::DriveLayout* layout = nullptr;
            uint64_t size = 0;
            const uint32_t st = faulted(
                hooks, "partition table",
                fdisk::GetDriveLayout(raw.get(), services.memory(), services.log(), &layout, &size));
            // The layout was read only to prove that the table can be read, so it is freed at
            // once, and before the status test, because an injected fault can come with a real
            // layout.
            if (layout) services.memory()->Free(layout);
            if (st != api::OK) throw vornError(kDriverCheckFailed, "Did not find the physical partition in the GPT.");
        }
        BackstoreFile backstoreFile = createBackstoreFile(backstore, static_cast<uint64_t>(extent.size),
                                                          services.devices(), services.registry(), hooks);
        const std::string connection = mcom::formatString("devtype=device;path=/dev/%s", partitionDisk->bsdName());
        // Declared before the cache that wraps it: destruction runs backwards, so the cache is
        // released while the partition under it is still open.
        Device partition;
        uint32_t st = faulted(hooks, "partition",
                              services.devices()->Open(0, connection.c_str(), services.registry(), &partition.device));
        if (st != api::OK) throw vornError(st);
        Device cached;
        st = faulted(hooks, "cache",
                     services.control()->Wrap(kWrapCache, connection.c_str(), services.registry(), partition.device,
                                              &cached.device));
        if (st != api::OK) throw vornError(st);

        // Sits above the cache, so a write counts as soon as the engine issues it, even if the
        // cache has not passed it on yet.
        WriteWatch watched(cached.device, hooks);
        st = ITE_ConvertFs(services.registry(), &watched, kTargetHfsPlus, 0, 0, nullptr, nullptr, 0,
                           backstoreFile.device(), 0, nullptr);
        if (st != api::OK) {
            // Without a write the source is still whole: the throw lets BackstoreFile delete its
            // file and the guard mount the container again.
            if (!watched.written()) throw vornError(st);
            // From here neither file system is whole. Both calls have to come before the throw,
            // since unwinding would otherwise request a mount and delete data the conversion still
            // needs.
            guard.dismiss();
            backstoreFile.keep();
            const std::string text = midConversionText(backstoreFile.path());
            // The text goes in as an argument, so a percent sign in the path is not read as a
            // format.
            services.log()->Print(api::LOG_W, 0, "%s", text.c_str());
            throw vornError(st, text);
        }
        if (hooks.afterConversion) hooks.afterConversion();

        // Uses the whole disk, since the table lies outside the partition. NotGpt and NoEntry
        // count as success: no entry was found to change, and the converted data stands.
        const Retype retype = retypeToHfsPlus(raw.get(), services.memory(), services.log(), extent);
        if (retype == Retype::ReadFailed || retype == Retype::WriteFailed) {
            // The container is gone, so mounting it again makes no sense. The backstore is not
            // kept, unlike above, because the engine has finished with it.
            guard.dismiss();
            const std::string text = "The volume holds HFS+ under an APFS partition type: the partition table of " +
                                     std::string(wholeDisk->bsdName()) + " could not be " +
                                     (retype == Retype::ReadFailed ? "read" : "written");
            services.log()->Print(api::LOG_W, 0, "%s", text.c_str());
            throw vornError(kDriverCheckFailed, text);
        }
    }
    // Takes the partition disk, since the container no longer exists.
    mountResult(*partitionDisk, hooks);
}

ConvertContainer conversionDriver(DriverHooks hooks) {
    // The hooks are copied into the returned function, so it can be called after the caller's own
    // hooks are gone.
    return [hooks](const std::string& container, const std::string& backstore, std::atomic<uint8_t>* cancel,
                   const ConversionCallback& callback) {
        convertContainer(container.c_str(), backstore.c_str(), cancel, callback, hooks);
    };
}

} // namespace helper
