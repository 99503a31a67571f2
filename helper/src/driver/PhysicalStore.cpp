/*
 * Answers two questions from the I/O registry: which partition lies under an APFS container, and
 * where that partition sits on its disk. physicalStoreOf climbs from the container's media to its
 * scheme and from there to the stores, checking the class at the first two levels.
 * partitionExtentOf reads two number properties from the partition's media. Objects found on the
 * way are held in owners, so the throws release them.
 */
#include <system_error>
#include "helper/Driver.h"
#include "mcom/CFRef.h"
#include "mcom/IOObject.h"
#include "mcom/errors.h"
#include "steps.h"

namespace helper {

namespace {

void throwIoKit(kern_return_t kr) { throw std::system_error(kr, mcom::iokit_category()); }

// A number property kept only when it is a CFNumber.
bool numberOf(io_object_t object, const char* key, int64_t* out) {
    mcom::CFRef<CFStringRef> name =
        mcom::CFRef<CFStringRef>::adopt(CFStringCreateWithCString(nullptr, key, kCFStringEncodingUTF8));
    mcom::CFRef<CFTypeRef> value =
        mcom::CFRef<CFTypeRef>::adopt(IORegistryEntryCreateCFProperty(object, name.get(), kCFAllocatorDefault, 0));
    // A missing property and one of another type both give false; the type test has to precede the
    // cast.
    if (!value.get() || CFGetTypeID(value.get()) != CFNumberGetTypeID()) return false;
    return CFNumberGetValue(static_cast<CFNumberRef>(value.get()), kCFNumberSInt64Type, out);
}

} // namespace

std::string physicalStoreOf(const char* container) {
    mcom::IOObject media(
        IOServiceGetMatchingService(kIOMasterPortDefault, IOBSDNameMatching(kIOMasterPortDefault, 0, container)));
    // Only an APFS container has physical stores: anything else is refused
    // before a disk is touched.
    if (!media || !IOObjectConformsTo(media.get(), "AppleAPFSMedia"))
        throw vornError(kDriverCheckFailed, "Did not find physical partition for the container.");
    // The parent comes back with a reference of its own, which the owner below takes over.
    io_registry_entry_t parent = IO_OBJECT_NULL;
    if (kern_return_t kr = IORegistryEntryGetParentEntry(media.get(), kIOServicePlane, &parent)) throwIoKit(kr);
    mcom::IOObject scheme(parent);
    media.reset();
    if (!scheme || !IOObjectConformsTo(scheme.get(), "AppleAPFSContainerScheme"))
        throw vornError(kDriverCheckFailed, "Did not find physical partition for the container.");
    io_iterator_t iterator = IO_OBJECT_NULL;
    if (kern_return_t kr = IORegistryEntryGetParentIterator(scheme.get(), kIOServicePlane, &iterator))
        throwIoKit(kr);
    std::vector<mcom::IOObject> stores;
    {
        // Owns the iterator for this block only; the collected stores outlive it.
        mcom::IOObject held(iterator);
        stores = mcom::collectIterator(held.get());
    }
    scheme.reset();
    // None or several stores are refused, since the conversion works on exactly one partition.
    if (stores.size() != 1)
        throw vornError(kDriverCheckFailed, "Invalid number of physical partitions for the container");
    mcom::CFRef<CFTypeRef> name = mcom::CFRef<CFTypeRef>::adopt(
        IORegistryEntryCreateCFProperty(stores[0].get(), CFSTR(kIOBSDNameKey), kCFAllocatorDefault, 0));
    // A name that does not fit in 127 bytes plus the zero is an error, not a shortened name that
    // could match another disk.
    char bsd[128] = {};
    if (!name.get() || CFGetTypeID(name.get()) != CFStringGetTypeID()) throwIoKit(kIOReturnNotFound);
    if (!CFStringGetCString(static_cast<CFStringRef>(name.get()), bsd, sizeof bsd, kCFStringEncodingUTF8))
        throwIoKit(kIOReturnNoMemory);
    return bsd;
}

PartitionExtent partitionExtentOf(const mcom::Disk& partition) {
    mcom::Optional<mcom::IOObject> media = partition.ioMedia();
    PartitionExtent extent;
    // Evaluated left to right, so a missing media is never dereferenced.
    if (!media || !numberOf(media->get(), "Base", &extent.base) || !numberOf(media->get(), "Size", &extent.size))
        throw vornError(kDriverCheckFailed, "Did not find extents for the physical partition in IORegistry.");
    return extent;
}

} // namespace helper
