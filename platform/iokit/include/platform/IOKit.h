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
#define IO_OBJECT_NULL ((io_object_t)0)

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

namespace platform::iokit {

// A registry object of a class with the given properties (retained; null
// for none). The caller owns the handle.
io_object_t makeObject(const std::string& className, CFDictionaryRef properties);
// An iterator over the objects, in order; each object is retained by it.
io_iterator_t makeIterator(const std::vector<io_object_t>& objects);
// Handles alive in the table (tests check that nothing leaks).
size_t liveHandles();

} // namespace platform::iokit
