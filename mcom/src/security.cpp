/*
 * Checks code signatures through the Security framework and reports what a signature says. A
 * client is checked by building requirement text from its bundle and team identifiers, compiling
 * it, and validating running code or code on disk against it. copySigningInformation validates
 * first and then reads identifier, executable path and team. Failures are logged and thrown as
 * std::system_error in security_category, so a normal return from a check means it passed.
 */
#include "mcom/security.h"
#include "mcom/cf.h"
#include "mcom/errors.h"
#include "mcom/strings.h"
#include "platform/oslog.h"

namespace mcom {

const char* security_category_impl::name() const noexcept { return "security"; }

std::string security_category_impl::message(int value) const {
    // The framework may have no text for a value; the null string then becomes an empty message.
    CFRef<CFStringRef> text = CFRef<CFStringRef>::adopt(SecCopyErrorMessageString(value, nullptr));
    return toStdString(text.get());
}

const std::error_category& security_category() noexcept {
    static const security_category_impl* c = new security_category_impl;
    return *c;
}

namespace {

std::error_code securityError(OSStatus status) { return std::error_code(int(status), security_category()); }

[[noreturn]] void failWithErrors(OSStatus status, CFErrorRef errors, const char* format) {
    // The check calls return the error object owned, so it is adopted here and released when the
    // exception leaves. The format must have exactly one placeholder, for an object.
    CFRef<CFErrorRef> held = CFRef<CFErrorRef>::adopt(errors);
    os_log_error(OS_LOG_DEFAULT, format, held.get());
    throw std::system_error(securityError(status));
}

[[noreturn]] void failGuestInvalid(const char* format) {
    std::string message = securityError(errSecCSGuestInvalid).message();
    os_log_error(OS_LOG_DEFAULT, format, message.c_str());
    throwIfError(securityError(errSecCSGuestInvalid));
    // throwIfError already throws for a nonzero code; this line is there so that no path returns
    // from a [[noreturn]] function.
    throw std::logic_error("unreachable");
}

} // namespace

std::string clientRequirementText(const std::string& bundleIdentifier, const std::string& teamIdentifier) {
    // The organisational unit of the leaf certificate holds the team identifier, so the text ties
    // the bundle identifier to one team. The arguments must keep the order of the two %s places.
    return formatString("anchor apple generic and anchor trusted and identifier \"%s\" and certificate leaf "
                        "[subject.OU] = \"%s\"",
                        bundleIdentifier.c_str(), teamIdentifier.c_str());
}

CFRef<SecRequirementRef> makeRequirement(const std::string& text) {
    CFRef<CFStringRef> string = makeCFString(text.c_str());
    CFErrorRef errors = nullptr;
    SecRequirementRef requirement = nullptr;
    // Both out parameters come back owned: errors is adopted on failure, requirement on success.
    OSStatus status = SecRequirementCreateWithStringAndErrors(string.get(), kSecCSDefaultFlags, &errors, &requirement);
    if (status != errSecSuccess) {
        CFRef<CFErrorRef> held = CFRef<CFErrorRef>::adopt(errors);
        os_log_error(OS_LOG_DEFAULT, "failed to create requirement from string '%{public}s': %{public}@", text.c_str(),
                     held.get());
        throw std::system_error(securityError(status));
    }
    return CFRef<SecRequirementRef>::adopt(requirement);
}

CFRef<SecCodeRef> guestCodeForProcess(const audit_token_t& token) {
    int pid = int(token.val[5]);
    CFRef<CFNumberRef> number = CFRef<CFNumberRef>::adopt(CFNumberCreate(nullptr, kCFNumberIntType, &pid));
    const void* keys[] = {kSecGuestAttributePid};
    const void* values[] = {number.get()};
    CFRef<CFDictionaryRef> attributes = CFRef<CFDictionaryRef>::adopt(
        CFDictionaryCreate(nullptr, keys, values, 1, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
    SecCodeRef code = nullptr;
    OSStatus status = SecCodeCopyGuestWithAttributes(nullptr, attributes.get(), kSecCSDefaultFlags, &code);
    if (status != errSecSuccess) {
        std::string message = securityError(status).message();
        os_log_error(OS_LOG_DEFAULT, "failed to copy guest for pid %d: %{public}s", pid, message.c_str());
        // errSecSuccess is 0, so throwIfError always throws here and only a successful lookup
        // reaches the return.
        throwIfError(securityError(status));
    }
    return CFRef<SecCodeRef>::adopt(code);
}

void checkCodeValidity(SecCodeRef code, SecRequirementRef requirement) {
    CFErrorRef errors = nullptr;
    // A null requirement checks the signature alone; with one, the code must also satisfy it.
    OSStatus status = SecCodeCheckValidityWithErrors(code, kSecCSDefaultFlags, requirement, &errors);
    if (status != errSecSuccess) failWithErrors(status, errors, "code validation failed: %{public}@");
}

void checkClientCode(SecCodeRef code, const std::string& bundleIdentifier, const std::string& teamIdentifier) {
    CFRef<SecRequirementRef> requirement = makeRequirement(clientRequirementText(bundleIdentifier, teamIdentifier));
    checkCodeValidity(code, requirement.get());
}

SigningInformation copySigningInformation(SecCodeRef code) {
    // Copying signing information does not itself validate the signature, so the check has to come
    // first.
    checkCodeValidity(code, nullptr);
    CFDictionaryRef raw = nullptr;
    OSStatus status = SecCodeCopySigningInformation(code, kSecCSSigningInformation, &raw);
    // Adopted before the status is looked at, so that a throw releases it too.
    CFRef<CFDictionaryRef> info = CFRef<CFDictionaryRef>::adopt(raw);
    if (status != errSecSuccess) {
        std::string message = securityError(status).message();
        os_log_error(OS_LOG_DEFAULT, "failed to copy signing information: %{public}s", message.c_str());
        throwIfError(securityError(status));
    }
    // typedValue gives the same empty result for a missing key and for a value of another type, so
    // the lookups from here on treat both as invalid code.
    CFRef<CFURLRef> url = typedValue<CFURLRef>(info.get(), kSecCodeInfoMainExecutable);
    Optional<FilePath> path = url ? pathFromURL(url.get(), true) : Optional<FilePath>();
    if (!path) failGuestInvalid("no executable url in guest info: %{public}s");
    CFRef<CFStringRef> identifier = typedValue<CFStringRef>(info.get(), kSecCodeInfoIdentifier);
    if (!identifier) failGuestInvalid("no identifier in guest info: %{public}s");
    CFRef<CFStringRef> team = typedValue<CFStringRef>(info.get(), kSecCodeInfoTeamIdentifier);
    // Ad-hoc signed code carries no team identifier and is turned away here.
    if (!team) failGuestInvalid("no team identifier in guest info: %{public}s");
    return SigningInformation{toStdString(identifier.get()), path.value(), toStdString(team.get())};
}

CFRef<SecStaticCodeRef> staticCodeForPath(const FilePath& path) {
    CFRef<CFURLRef> url = makeFileURL(path, false);
    SecStaticCodeRef code = nullptr;
    // A path that yields no URL becomes errSecParam, so it leaves through the same logged throw as
    // a failed create.
    OSStatus status = url ? SecStaticCodeCreateWithPath(url.get(), kSecCSDefaultFlags, &code) : errSecParam;
    if (status != errSecSuccess) {
        std::string message = securityError(status).message();
        os_log_error(OS_LOG_DEFAULT, "failed to create static code from %{public}s: %{public}s", path.c_str(),
                     message.c_str());
        throw std::system_error(securityError(status));
    }
    return CFRef<SecStaticCodeRef>::adopt(code);
}

void checkStaticCodeValidity(SecStaticCodeRef code, SecRequirementRef requirement) {
    CFErrorRef errors = nullptr;
    // Code on disk is checked with more than the default flags used for running code: nested code
    // such as embedded frameworks is included, and strict validation applies.
    OSStatus status = SecStaticCodeCheckValidityWithErrors(code, kSecCSCheckNestedCode | kSecCSStrictValidate,
                                                           requirement, &errors);
    if (status != errSecSuccess) failWithErrors(status, errors, "code validation failed: %{public}@");
}

void checkClientStaticCode(SecStaticCodeRef code, const std::string& bundleIdentifier,
                           const std::string& teamIdentifier) {
    CFRef<SecRequirementRef> requirement = makeRequirement(clientRequirementText(bundleIdentifier, teamIdentifier));
    checkStaticCodeValidity(code, requirement.get());
}

} // namespace mcom
