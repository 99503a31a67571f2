// DiskArbitration for Linux. Disks are the kernel's block devices (and the
// APFS objects the registry makes for each store), described from the
// registry, libblkid and the mount table; mounts are mount(2)/umount2 with
// the type libblkid finds; completions run on the session's queue.
// Mount approval: every process holding a dissenting approval claims the
// disk in <platform root>/run/da/claims (checked by every mount of this
// layer) and holds an exclusive open of the block device, so that the kernel
// refuses other mounts of it with EBUSY.
#pragma once
#include <cstdint>
#include "platform/CoreFoundation.h"
#include "platform/IOKit.h"
#include "platform/dispatch.h"
#include "platform/mach_error.h"

typedef struct __DASession* DASessionRef;
typedef struct __DADisk* DADiskRef;
typedef struct __DADissenter* DADissenterRef;
typedef mach_error_t DAReturn;
typedef uint32_t DADiskMountOptions;
typedef uint32_t DADiskUnmountOptions;
typedef uint32_t DADiskEjectOptions;

enum : uint32_t {
    kDADiskMountOptionDefault = 0,
    kDADiskMountOptionWhole = 1,
    kDADiskUnmountOptionDefault = 0,
    kDADiskUnmountOptionForce = 0x80000,
    kDADiskUnmountOptionWhole = 1,
    kDADiskEjectOptionDefault = 0,
};

extern const CFStringRef kDADiskDescriptionVolumePathKey;  // URL, when mounted
extern const CFStringRef kDADiskDescriptionVolumeNameKey;  // the label, when any
extern const CFStringRef kDADiskDescriptionVolumeKindKey;  // the file-system type
extern const CFStringRef kDADiskDescriptionMediaSizeKey;
extern const CFStringRef kDADiskDescriptionMediaWritableKey;
extern const CFStringRef kDADiskDescriptionMediaWholeKey;
extern const CFStringRef kDADiskDescriptionMediaNameKey;
extern const CFStringRef kDADiskDescriptionMediaBSDNameKey;
extern const CFStringRef kDADiskDescriptionMediaContentKey;
extern const CFStringRef kDADiskDescriptionMediaRemovableKey;
extern const CFStringRef kDADiskDescriptionMediaEjectableKey;
extern const CFStringRef kDADiskDescriptionDeviceProtocolKey;
extern const CFStringRef kDADiskDescriptionDeviceInternalKey;

typedef void (*DADiskMountCallback)(DADiskRef disk, DADissenterRef dissenter, void* context);
typedef DADiskMountCallback DADiskUnmountCallback;
typedef DADiskMountCallback DADiskEjectCallback;
typedef DADissenterRef (*DADiskMountApprovalCallback)(DADiskRef disk, void* context);

CFTypeID DASessionGetTypeID();
CFTypeID DADiskGetTypeID();
CFTypeID DADissenterGetTypeID();

DASessionRef DASessionCreate(CFAllocatorRef alloc);
// Completions and approval calls of the session run on queue (null detaches).
void DASessionSetDispatchQueue(DASessionRef session, dispatch_queue_t queue);

// Null for a name, path or object the layer does not know.
DADiskRef DADiskCreateFromBSDName(CFAllocatorRef alloc, DASessionRef session, const char* name);
DADiskRef DADiskCreateFromVolumePath(CFAllocatorRef alloc, DASessionRef session, CFURLRef path);
DADiskRef DADiskCreateFromIOMedia(CFAllocatorRef alloc, DASessionRef session, io_service_t media);
DADiskRef DADiskCopyWholeDisk(DADiskRef disk);
const char* DADiskGetBSDName(DADiskRef disk);
CFDictionaryRef DADiskCopyDescription(DADiskRef disk);
io_service_t DADiskCopyIOMedia(DADiskRef disk);

// path null: <platform root>/Volumes/<label or name>. Arguments: "ro",
// "rw", "nobrowse" (no meaning here), "nosuid", "nodev", "noexec"; anything
// else is refused with kDAReturnBadArgument.
void DADiskMount(DADiskRef disk, CFURLRef path, DADiskMountOptions options, DADiskMountCallback callback,
                 void* context);
void DADiskMountWithArguments(DADiskRef disk, CFURLRef path, DADiskMountOptions options,
                              DADiskMountCallback callback, void* context, CFStringRef arguments[]);
void DADiskUnmount(DADiskRef disk, DADiskUnmountOptions options, DADiskUnmountCallback callback, void* context);
// Loop devices are detached; other disks are not ejected here.
void DADiskEject(DADiskRef disk, DADiskEjectOptions options, DADiskEjectCallback callback, void* context);

DADissenterRef DADissenterCreate(CFAllocatorRef alloc, DAReturn status, CFStringRef string);
DAReturn DADissenterGetStatus(DADissenterRef dissenter);
CFStringRef DADissenterGetStatusString(DADissenterRef dissenter);

// Disks appearing and disappearing (block devices added or removed), and
// description changes (a volume mounted or unmounted: the volume-path key).
// A disk matches when every key of match equals its description's value (no
// match: every disk). Each present disk is reported as appeared once at
// registration. Callbacks run on the session's queue.
typedef void (*DADiskAppearedCallback)(DADiskRef disk, void* context);
typedef void (*DADiskDisappearedCallback)(DADiskRef disk, void* context);
typedef void (*DADiskDescriptionChangedCallback)(DADiskRef disk, CFArrayRef keys, void* context);
void DARegisterDiskAppearedCallback(DASessionRef session, CFDictionaryRef match, DADiskAppearedCallback callback,
                                    void* context);
void DARegisterDiskDisappearedCallback(DASessionRef session, CFDictionaryRef match,
                                       DADiskDisappearedCallback callback, void* context);
void DARegisterDiskDescriptionChangedCallback(DASessionRef session, CFDictionaryRef match, CFArrayRef watch,
                                              DADiskDescriptionChangedCallback callback, void* context);
void DAUnregisterCallback(DASessionRef session, void* callback, void* context);

// The callback is asked at once for every disk present (on the session's
// queue); a dissent claims the disk until the registration ends.
void DARegisterDiskMountApprovalCallback(DASessionRef session, CFDictionaryRef match,
                                         DADiskMountApprovalCallback callback, void* context);
void DAUnregisterApprovalCallback(DASessionRef session, void* callback, void* context);
