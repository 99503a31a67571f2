/*
 * Maps kernel, I/O Kit and disk arbitration result codes to fixed English texts: mach_error_string
 * walks a constant table and returns the text of the first row whose value matches.
 */
#include "platform/mach_error.h"

namespace {

struct Entry {
    mach_error_t value;
    const char* text;
};

// Order matters only if two constants have the same value, since the earlier row then hides the
// later one. The scan is linear, so rows need not be sorted.
constexpr Entry kTexts[] = {
    {KERN_SUCCESS, "(os/kern) successful"},
    {KERN_INVALID_ADDRESS, "(os/kern) invalid address"},
    {KERN_PROTECTION_FAILURE, "(os/kern) protection failure"},
    {KERN_NO_SPACE, "(os/kern) no space available"},
    {KERN_INVALID_ARGUMENT, "(os/kern) invalid argument"},
    {KERN_FAILURE, "(os/kern) failure"},
    {KERN_RESOURCE_SHORTAGE, "(os/kern) resource shortage"},
    {KERN_INVALID_NAME, "(os/kern) invalid name"},
    {KERN_INVALID_RIGHT, "(os/kern) invalid right"},
    {KERN_INVALID_CAPABILITY, "(os/kern) invalid capability"},
    {KERN_NOT_FOUND, "(os/kern) not found"},
    {kIOReturnError, "(iokit/common) general error"},
    {kIOReturnNoMemory, "(iokit/common) memory allocation error"},
    {kIOReturnNoResources, "(iokit/common) resource shortage"},
    {kIOReturnBadArgument, "(iokit/common) invalid argument"},
    {kIOReturnNotFound, "(iokit/common) data was not found"},
    {kIOReturnNoDevice, "(iokit/common) no such device"},
    {kIOReturnNotPermitted, "(iokit/common) not permitted"},
    {kIOReturnUnsupported, "(iokit/common) unsupported function"},
    {kDAReturnError, "(disk arbitration) error"},
    {kDAReturnBusy, "(disk arbitration) resource busy"},
    {kDAReturnBadArgument, "(disk arbitration) bad argument"},
    {kDAReturnExclusiveAccess, "(disk arbitration) exclusive access"},
    {kDAReturnNoResources, "(disk arbitration) no resources"},
    {kDAReturnNotFound, "(disk arbitration) not found"},
    {kDAReturnNotMounted, "(disk arbitration) not mounted"},
    {kDAReturnNotPermitted, "(disk arbitration) not permitted"},
    {kDAReturnNotPrivileged, "(disk arbitration) not privileged"},
    {kDAReturnNotReady, "(disk arbitration) not ready"},
    {kDAReturnNotWritable, "(disk arbitration) not writable"},
    {kDAReturnUnsupported, "(disk arbitration) unsupported"},
};

} // namespace

// Does not return null: a code with no row gives "(unknown error)". The result points to a string
// literal, so it stays valid for the whole run, needs no lock and must not be freed or changed.
const char* mach_error_string(mach_error_t value) {
    for (const Entry& e : kTexts)
        if (e.value == value) return e.text;
    return "(unknown error)";
}
