// The I/O registry for Linux: objects and iterators are refcounted u32
// handles of a per-process table, released with IOObjectRelease as on the
// real system. Registry objects carry a class name and properties.
#pragma once
#include <cstdint>
#include <string>
#include <vector>
#include "platform/CoreFoundation.h"
#include "platform/mach_error.h"

typedef uint32_t io_object_t;
typedef io_object_t io_iterator_t;
typedef io_object_t io_registry_entry_t;
typedef io_object_t io_service_t;
typedef char io_name_t[128];
typedef uint32_t mach_port_t;
#define IO_OBJECT_NULL ((io_object_t)0)
#define kIOMasterPortDefault ((mach_port_t)0)
#define kIOMainPortDefault ((mach_port_t)0)
#define kIOServicePlane "IOService"
#define kIOProviderClassKey "IOProviderClass"
#define kIOPropertyMatchKey "IOPropertyMatch"
#define kIOBSDNameKey "BSD Name"

kern_return_t IOObjectRetain(io_object_t object);
// KERN_INVALID_ARGUMENT for a handle that is not (or no longer) valid.
kern_return_t IOObjectRelease(io_object_t object);
// The next object (the caller owns it), 0 at the end.
io_object_t IOIteratorNext(io_iterator_t iterator);
void IOIteratorReset(io_iterator_t iterator);
kern_return_t IOObjectGetClass(io_object_t object, io_name_t className);
Boolean IOObjectConformsTo(io_object_t object, const char* className);
// Borrowed property value; the caller releases the result of the Create call.
CFTypeRef IORegistryEntryCreateCFProperty(io_registry_entry_t entry, CFStringRef key, CFAllocatorRef alloc,
                                          uint32_t options);
kern_return_t IORegistryEntryCreateCFProperties(io_registry_entry_t entry, CFMutableDictionaryRef* properties,
                                                CFAllocatorRef alloc, uint32_t options);
kern_return_t IORegistryEntryGetName(io_registry_entry_t entry, io_name_t name);
// Only the service plane exists.
kern_return_t IORegistryEntryGetParentEntry(io_registry_entry_t entry, const char* plane,
                                            io_registry_entry_t* parent);
kern_return_t IORegistryEntryGetParentIterator(io_registry_entry_t entry, const char* plane,
                                               io_iterator_t* iterator);
kern_return_t IORegistryEntryGetChildIterator(io_registry_entry_t entry, const char* plane,
                                              io_iterator_t* iterator);

// Matching dictionaries: the provider class (conformance counts), the BSD
// name, and a property-match dictionary whose every pair must be equal.
CFMutableDictionaryRef IOServiceMatching(const char* className);
CFMutableDictionaryRef IOBSDNameMatching(mach_port_t port, uint32_t options, const char* bsdName);
// Both consume one reference of matching.
kern_return_t IOServiceGetMatchingServices(mach_port_t port, CFDictionaryRef matching, io_iterator_t* iterator);
io_service_t IOServiceGetMatchingService(mach_port_t port, CFDictionaryRef matching);

namespace platform::iokit {

// The APFS type GUID of a partition and the content of a container.
constexpr const char* kApfsPartitionType = "7C3457EF-0000-11AA-AA11-00306543ECAC";
constexpr const char* kApfsContainerContent = "EF57347C-0000-11AA-AA11-00306543ECAC";

// What a program's own APFS reader tells of the volumes in a container at
// devicePath: names and roles ("" for none), in volume order.
struct ApfsVolume {
    std::string name;
    std::string role;
};
using ApfsProbe = std::vector<ApfsVolume> (*)(const std::string& devicePath);
void setApfsProbe(ApfsProbe probe);

// A registry built by tests in place of the live one (sysfs): objects with a
// class, properties and children, and failures to inject per object.
struct FixtureObject {
    std::string className;
    std::string name;                  // registry name; the class when empty
    CFDictionaryRef properties = nullptr; // retained by the object
    std::vector<FixtureObject> children;
    kern_return_t failParent = KERN_SUCCESS;
    kern_return_t failParentIterator = KERN_SUCCESS;
    kern_return_t failChildIterator = KERN_SUCCESS;
    // Unreadable class or registry name (the calls fail).
    bool failClass = false;
    bool failName = false;
    // A fixture-wide id, and the ids of further parents after the tree
    // parent (an APFS scheme over several physical stores).
    std::string id = {};
    std::vector<std::string> moreParents = {};
};
// Null goes back to the live registry.
void useFixture(const std::vector<FixtureObject>* roots);

// A registry object of a class with the given properties (retained; null
// for none). The caller owns the handle.
io_object_t makeObject(const std::string& className, CFDictionaryRef properties);
// An iterator over the objects, in order; each object is retained by it.
io_iterator_t makeIterator(const std::vector<io_object_t>& objects);
// Handles alive in the table (tests check that nothing leaks).
size_t liveHandles();
// IORegistryEntryGetName calls so far (tests check caching above it).
size_t nameReads();

} // namespace platform::iokit
