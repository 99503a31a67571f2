// The Security framework's code-signing calls for Linux (see codesign.h for
// what a signature is here). Running code is the executable a process runs
// (/proc/<pid>/exe, the very inode even when replaced on disk), checked
// between two readings of the process's start time; traced processes and
// processes with preloaded libraries are refused. Requirements understand
// the clauses the programs use, joined by "and": anchor apple generic,
// anchor trusted, identifier "x", certificate leaf [subject.OU] = "x".
#pragma once
#include <cstdint>
#include <string>
#include "platform/CoreFoundation.h"

typedef int32_t OSStatus;
typedef uint32_t SecCSFlags;
typedef struct __SecCode* SecCodeRef;
typedef struct __SecCode* SecStaticCodeRef;
typedef struct __SecRequirement* SecRequirementRef;

enum : OSStatus {
    errSecSuccess = 0,
    errSecParam = -50,
    errSecCSUnimplemented = -67072,
    errSecCSStaticCodeNotFound = -67068,
    errSecCSNoSuchCode = -67065,
    errSecCSGuestInvalid = -67063,
    errSecCSUnsigned = -67062,
    errSecCSSignatureFailed = -67061,
    errSecCSResourcesInvalid = -67056,
    errSecCSReqInvalid = -67052,
    errSecCSReqFailed = -67050,
};

enum : SecCSFlags {
    kSecCSDefaultFlags = 0,
    kSecCSSigningInformation = 2,
    kSecCSCheckNestedCode = 8,
    kSecCSStrictValidate = 16,
};

extern const CFStringRef kSecGuestAttributePid;
extern const CFStringRef kSecCodeInfoIdentifier;
extern const CFStringRef kSecCodeInfoTeamIdentifier;
extern const CFStringRef kSecCodeInfoMainExecutable;

CFTypeID SecCodeGetTypeID();
CFTypeID SecRequirementGetTypeID();

OSStatus SecRequirementCreateWithStringAndErrors(CFStringRef text, SecCSFlags flags, CFErrorRef* errors,
                                                 SecRequirementRef* requirement);
OSStatus SecCodeCopyGuestWithAttributes(SecCodeRef host, CFDictionaryRef attributes, SecCSFlags flags,
                                        SecCodeRef* guest);
OSStatus SecCodeCheckValidityWithErrors(SecCodeRef code, SecCSFlags flags, SecRequirementRef requirement,
                                        CFErrorRef* errors);
OSStatus SecCodeCopySigningInformation(SecStaticCodeRef code, SecCSFlags flags, CFDictionaryRef* information);
OSStatus SecStaticCodeCreateWithPath(CFURLRef path, SecCSFlags flags, SecStaticCodeRef* code);
OSStatus SecStaticCodeCheckValidityWithErrors(SecStaticCodeRef code, SecCSFlags flags,
                                              SecRequirementRef requirement, CFErrorRef* errors);
// The text of a status (the caller owns the string).
CFStringRef SecCopyErrorMessageString(OSStatus status, void* reserved);

namespace platform::security {

struct Requirement {
    bool anchored = false; // anchor apple generic / anchor trusted
    bool hasIdentifier = false;
    std::string identifier;
    bool hasTeam = false;
    std::string team;
};

// Parses requirement text; false for anything it does not understand.
bool parseRequirement(const std::string& text, Requirement& requirement);

} // namespace platform::security
