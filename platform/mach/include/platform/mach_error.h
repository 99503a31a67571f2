// Mach-style status values and their texts. The values are the ones the
// programs test or show (DiskArbitration dissenter statuses, I/O registry
// returns, kernel returns); the texts are this layer's own.
#pragma once
#include <cstdint>

typedef int kern_return_t;
typedef kern_return_t mach_error_t;

enum : kern_return_t {
    KERN_SUCCESS = 0,
    KERN_INVALID_ADDRESS = 1,
    KERN_PROTECTION_FAILURE = 2,
    KERN_NO_SPACE = 3,
    KERN_INVALID_ARGUMENT = 4,
    KERN_FAILURE = 5,
    KERN_RESOURCE_SHORTAGE = 6,
    KERN_INVALID_NAME = 15,
    KERN_INVALID_RIGHT = 17,
    KERN_INVALID_CAPABILITY = 20,
    KERN_NOT_FOUND = 56,
};

// I/O registry returns (system 0x38, sub-system 0).
enum : kern_return_t {
    kIOReturnSuccess = 0,
    kIOReturnError = (kern_return_t)0xE00002BC,
    kIOReturnNoMemory = (kern_return_t)0xE00002BD,
    kIOReturnNoResources = (kern_return_t)0xE00002BE,
    kIOReturnBadArgument = (kern_return_t)0xE00002C2,
    kIOReturnNotFound = (kern_return_t)0xE00002F0,
    kIOReturnNoDevice = (kern_return_t)0xE00002C0,
    kIOReturnNotPermitted = (kern_return_t)0xE00002E2,
    kIOReturnUnsupported = (kern_return_t)0xE00002C7,
};

// DiskArbitration statuses.
enum : kern_return_t {
    kDAReturnSuccess = 0,
    kDAReturnError = (kern_return_t)0xF8DA0001,
    kDAReturnBusy = (kern_return_t)0xF8DA0002,
    kDAReturnBadArgument = (kern_return_t)0xF8DA0003,
    kDAReturnExclusiveAccess = (kern_return_t)0xF8DA0004,
    kDAReturnNoResources = (kern_return_t)0xF8DA0005,
    kDAReturnNotFound = (kern_return_t)0xF8DA0006,
    kDAReturnNotMounted = (kern_return_t)0xF8DA0007,
    kDAReturnNotPermitted = (kern_return_t)0xF8DA0008,
    kDAReturnNotPrivileged = (kern_return_t)0xF8DA0009,
    kDAReturnNotReady = (kern_return_t)0xF8DA000A,
    kDAReturnNotWritable = (kern_return_t)0xF8DA000B,
    kDAReturnUnsupported = (kern_return_t)0xF8DA000C,
};

// The text of a status, "(unknown error)" for a value this layer does not
// know. Never null; the text is static.
const char* mach_error_string(mach_error_t value);
