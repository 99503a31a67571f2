// Authorization for Linux: a right is granted by a root-owned policy file
// <platform root>/etc/authorization/<right> whose first word is "allow",
// "deny" or "cancel" (the three outcomes of the system's dialog); without
// one, root is granted every right and anybody else none. There is no
// prompt.
#pragma once
#include <cstddef>
#include <cstdint>

typedef int32_t OSStatus;
typedef struct AuthorizationOpaqueRef* AuthorizationRef;
typedef uint32_t AuthorizationFlags;

struct AuthorizationItem {
    const char* name;
    size_t valueLength;
    void* value;
    uint32_t flags;
};
struct AuthorizationItemSet {
    uint32_t count;
    AuthorizationItem* items;
};
typedef AuthorizationItemSet AuthorizationRights;
typedef AuthorizationItemSet AuthorizationEnvironment;

enum : AuthorizationFlags {
    kAuthorizationFlagDefaults = 0,
    kAuthorizationFlagInteractionAllowed = 1,
    kAuthorizationFlagExtendRights = 2,
    kAuthorizationFlagPartialRights = 4,
    kAuthorizationFlagDestroyRights = 8,
    kAuthorizationFlagPreAuthorize = 16,
};

enum : OSStatus {
    errAuthorizationSuccess = 0,
    errAuthorizationInvalidSet = -60001,
    errAuthorizationInvalidRef = -60002,
    errAuthorizationDenied = -60005,
    errAuthorizationCanceled = -60006,
    errAuthorizationInteractionNotAllowed = -60007,
};

OSStatus AuthorizationCreate(const AuthorizationRights* rights, const AuthorizationEnvironment* environment,
                             AuthorizationFlags flags, AuthorizationRef* authorization);
OSStatus AuthorizationCopyRights(AuthorizationRef authorization, const AuthorizationRights* rights,
                                 const AuthorizationEnvironment* environment, AuthorizationFlags flags,
                                 AuthorizationRights** authorizedRights);
OSStatus AuthorizationFree(AuthorizationRef authorization, AuthorizationFlags flags);

namespace platform::authorization {

// True when the reference holds the right (granted and not destroyed).
bool holds(AuthorizationRef authorization, const char* right);

} // namespace platform::authorization
