/*
 * Decides rights from policy files and remembers the grants in each reference. AuthorizationCreate
 * passes any initial rights to AuthorizationCopyRights, which asks decide() about those not yet
 * held and stores the successes. holds() reads only that stored set, so a later policy change does
 * not alter an existing grant. The reference's mutex guards the set.
 */
#include "platform/Authorization.h"
#include <sys/stat.h>
#include <unistd.h>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include "platform/macpaths.h"

struct AuthorizationOpaqueRef {
    std::mutex lock;
    std::set<std::string> granted;
};

namespace {

OSStatus decide(const std::string& right) {
    // The name tests below keep the path inside the policy directory. lstat does not follow a
    // symbolic link, so a link fails the regular-file test. Mode 0644 passes the 022 mask; 0664
    // does not. A file that fails any test counts as absent.
    std::string path = platform::paths::macRoot() + "/etc/authorization/" + right;
    struct stat st;
    // A policy anybody but root could write is no policy.
    if (right.find('/') == std::string::npos && right != "." && right != ".." && lstat(path.c_str(), &st) == 0 &&
        S_ISREG(st.st_mode) && st.st_uid == 0 && !(st.st_mode & 022)) {
        // Once a policy is accepted it binds root as well: an empty file or an unknown word
        // denies.
        std::ifstream in(path);
        std::string word;
        in >> word;
        if (word == "allow") return errAuthorizationSuccess;
        if (word == "cancel") return errAuthorizationCanceled;
        return errAuthorizationDenied;
    }
    return geteuid() == 0 ? errAuthorizationSuccess : errAuthorizationDenied;
}

} // namespace

OSStatus AuthorizationCreate(const AuthorizationRights* rights, const AuthorizationEnvironment*,
                             AuthorizationFlags flags, AuthorizationRef* authorization) {
    if (!authorization) return errAuthorizationInvalidRef;
    auto* ref = new AuthorizationOpaqueRef;
    if (rights && rights->count) {
        // A new reference holds nothing, so asking for rights here fails unless flags include
        // kAuthorizationFlagExtendRights.
        OSStatus s = AuthorizationCopyRights(ref, rights, nullptr, flags, nullptr);
        if (s != errAuthorizationSuccess) {
            delete ref;
            *authorization = nullptr;
            return s;
        }
    }
    *authorization = ref;
    return errAuthorizationSuccess;
}

OSStatus AuthorizationCopyRights(AuthorizationRef authorization, const AuthorizationRights* rights,
                                 const AuthorizationEnvironment*, AuthorizationFlags flags,
                                 AuthorizationRights** authorizedRights) {
    // The result list is never filled in; callers learn the outcome from the status or from
    // holds().
    if (authorizedRights) *authorizedRights = nullptr;
    if (!authorization) return errAuthorizationInvalidRef;
    if (!rights || (rights->count && !rights->items)) return errAuthorizationInvalidSet;
    // All names are checked before anything is granted, so an invalid set changes nothing. The set
    // also drops duplicates and puts the names in sorted order.
    std::set<std::string> wanted;
    for (uint32_t i = 0; i < rights->count; ++i) {
        if (!rights->items[i].name) return errAuthorizationInvalidSet;
        wanted.insert(rights->items[i].name);
    }
    std::lock_guard<std::mutex> guard(authorization->lock);
    for (const std::string& right : wanted) {
        if (authorization->granted.count(right)) continue;
        if (!(flags & kAuthorizationFlagExtendRights)) return errAuthorizationDenied;
        OSStatus s = decide(right);
        if (s == errAuthorizationCanceled && !(flags & kAuthorizationFlagInteractionAllowed))
            s = errAuthorizationInteractionNotAllowed;
        // The first refusal ends the loop, and rights granted earlier in it stay held.
        if (s != errAuthorizationSuccess) return s;
        authorization->granted.insert(right);
    }
    return errAuthorizationSuccess;
}

OSStatus AuthorizationFree(AuthorizationRef authorization, AuthorizationFlags) {
    if (!authorization) return errAuthorizationInvalidRef;
    // The grants go with the reference whatever the flags, so no other thread may still be using
    // it.
    delete authorization;
    return errAuthorizationSuccess;
}

namespace platform::authorization {

bool holds(AuthorizationRef authorization, const char* right) {
    if (!authorization || !right) return false;
    std::lock_guard<std::mutex> guard(authorization->lock);
    return authorization->granted.count(right) != 0;
}

} // namespace platform::authorization
