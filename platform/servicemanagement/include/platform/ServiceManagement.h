// Job blessing for Linux. SMJobBless installs the privileged helper that the
// calling application carries in Contents/Library/LaunchServices/<label>:
// the caller must hold the bless right; the helper must be validly signed
// with <label> as its identifier; the caller's running code must meet the
// helper's SMAuthorizedClients requirement and the helper the caller's
// SMPrivilegedExecutables requirement. The helper's own property lists lie
// in its ELF sections .brindlecast.info_plist and .brindlecast.launchd_plist.
// The executable and the job's property list are installed root-owned and
// the job is loaded into the launchd stand-in.
#pragma once
#include <string>
#include "platform/Authorization.h"
#include "platform/CoreFoundation.h"

extern const CFStringRef kSMDomainSystemLaunchd;
extern const CFStringRef kSMErrorDomainLaunchd;

enum : CFIndex {
    kSMErrorInternalFailure = 2,
    kSMErrorInvalidSignature = 3,
    kSMErrorAuthorizationFailure = 4,
    kSMErrorToolNotValid = 5,
    kSMErrorJobNotFound = 6,
    kSMErrorServiceUnavailable = 7,
    kSMErrorJobPlistNotFound = 8,
    kSMErrorInvalidPlist = 10,
};

#define kSMRightBlessPrivilegedHelper "com.apple.ServiceManagement.blesshelper"

Boolean SMJobBless(CFStringRef domain, CFStringRef executableLabel, AuthorizationRef auth, CFErrorRef* outError);

namespace platform::servicemanagement {

// The bytes of the named section of a 64-bit little-endian ELF file; false
// when the file is not one or has no such section. Never reads outside size.
bool elfSection(const uint8_t* data, size_t size, const char* name, std::string& out);

} // namespace platform::servicemanagement
