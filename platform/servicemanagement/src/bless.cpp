/*
 * Installs a privileged helper out of the calling application's bundle and has launchd load its
 * job. SMJobBless accepts only the system domain and hands over to bless, which checks the
 * caller's right, the label, the helper's signature, its embedded property lists and then the
 * requirements that caller and helper place on each other. Installation starts only after all
 * these checks have passed. The first failed step fills a Failure, which SMJobBless turns into the
 * CFError for the caller.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>
#include "platform/Security.h"
#include "platform/ServiceManagement.h"
#include "platform/cf_runtime.h"
#include "platform/launchd.h"
#include "platform/macpaths.h"

const CFStringRef kSMDomainSystemLaunchd = CFSTR("kSMDomainSystemLaunchd");
const CFStringRef kSMErrorDomainLaunchd = CFSTR("CFErrorDomainLaunchd");

namespace {

// What bless reports on refusal: code becomes the CFError code and text its localized description.
struct Failure {
    CFIndex code;
    std::string text;
};

std::string utf8(CFTypeRef s) { return cfimpl::textOf(s); }

// Owns one reference and releases it at scope end; &x.ref serves as an out parameter. Use it for
// results of Create and Copy calls only, as Get results are borrowed. Do not copy a Held, since
// both copies would release the same reference.
template <typename T>
struct Held {
    T ref = nullptr;
    ~Held() {
        if (ref) CFRelease(ref);
    }
};

// Reads exactly the size seen by fstat. O_NOFOLLOW refuses a link as the last path component, and
// only regular files are accepted. If the file shrinks meanwhile, pread returns 0 and the read
// fails; an empty file succeeds with no bytes.
bool readFile(const std::string& path, std::vector<uint8_t>& bytes) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    struct stat st;
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (ok) {
        bytes.resize(size_t(st.st_size));
        size_t done = 0;
        while (ok && done < bytes.size()) {
            ssize_t n = pread(fd, bytes.data() + done, bytes.size() - done, off_t(done));
            ok = n > 0;
            if (ok) done += size_t(n);
        }
    }
    close(fd);
    return ok;
}

// Writes beside the target and renames over it, so that path holds either the old content or the
// complete new one. On failure the temporary file is removed and the target stays as it was.
bool writeFile(const std::string& path, const void* data, size_t size, mode_t mode) {
    std::string temp = path + ".new";
    // A temporary file left by an interrupted run would make the O_EXCL open fail.
    unlink(temp.c_str());
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) return false;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    bool ok = true;
    while (ok && size) {
        ssize_t n = write(fd, p, size);
        ok = n > 0;
        if (ok) {
            p += n;
            size -= size_t(n);
        }
    }
    // The umask may have cut the mode given to open: 0644 under umask 077 becomes 0600 until
    // fchmod restores it. Owner, mode and data are all settled before the rename makes the file
    // visible under its final name.
    ok = ok && fchown(fd, 0, 0) == 0 && fchmod(fd, mode) == 0 && fsync(fd) == 0;
    close(fd);
    if (ok && rename(temp.c_str(), path.c_str()) == 0) return true;
    unlink(temp.c_str());
    return false;
}

// Returns a dictionary the caller must release, or null. A property list may also have an array or
// string at its root, so the type is checked before the cast.
CFDictionaryRef plistOf(const std::string& text) {
    CFDataRef data = CFDataCreate(nullptr, reinterpret_cast<const uint8_t*>(text.data()), CFIndex(text.size()));
    CFPropertyListRef list = CFPropertyListCreateWithData(nullptr, data, kCFPropertyListImmutable, nullptr, nullptr);
    CFRelease(data);
    if (list && CFGetTypeID(list) != CFDictionaryGetTypeID()) {
        CFRelease(list);
        return nullptr;
    }
    return static_cast<CFDictionaryRef>(list);
}

// Takes running code as well as a static code object. A requirement that does not parse returns
// its parse error, so callers that compare with errSecSuccess treat it as unmet.
OSStatus meets(SecCodeRef code, const std::string& requirementText) {
    CFStringRef text = CFStringCreateWithCString(nullptr, requirementText.c_str(), kCFStringEncodingUTF8);
    SecRequirementRef requirement = nullptr;
    OSStatus s = SecRequirementCreateWithStringAndErrors(text, 0, nullptr, &requirement);
    CFRelease(text);
    if (s == errSecSuccess) s = SecCodeCheckValidityWithErrors(code, kSecCSCheckNestedCode | kSecCSStrictValidate,
                                                               requirement, nullptr);
    if (requirement) CFRelease(requirement);
    return s;
}

std::string pathOfUrl(CFURLRef url) {
    Held<CFStringRef> s{CFURLCopyFileSystemPath(url, kCFURLPOSIXPathStyle)};
    return utf8(s.ref);
}

// The order matters: cheap refusals come first, and nothing is written to disk until both sides'
// requirements are met.
bool bless(const std::string& label, AuthorizationRef auth, Failure& f) {
    if (!platform::authorization::holds(auth, kSMRightBlessPrivilegedHelper)) {
        f = {kSMErrorAuthorizationFailure, "The caller does not hold the right to bless a helper."};
        return false;
    }
    // The label becomes a file name in three paths, so "com.example.helper" passes while "a/b" and
    // "../x" are refused.
    if (label.empty() || label.find('/') != std::string::npos || label[0] == '.') {
        f = {kSMErrorToolNotValid, "The label is not valid."};
        return false;
    }
    CFBundleRef app = CFBundleGetMainBundle();
    if (!app) {
        f = {kSMErrorInternalFailure, "The caller is not an application bundle."};
        return false;
    }
    Held<CFURLRef> appUrl{CFBundleCopyBundleURL(app)};
    std::string appPath = pathOfUrl(appUrl.ref);
    std::string source = appPath + "/Contents/Library/LaunchServices/" + label;
    std::vector<uint8_t> helper;
    // This buffer later supplies both the embedded property lists and the bytes of the installed
    // executable.
    if (!readFile(source, helper)) {
        f = {kSMErrorToolNotValid, "The helper is missing from the application bundle."};
        return false;
    }
    // The helper's own signature, under its label.
    Held<CFStringRef> sourceString{CFStringCreateWithCString(nullptr, source.c_str(), kCFStringEncodingUTF8)};
    Held<CFURLRef> sourceUrl{CFURLCreateWithFileSystemPath(nullptr, sourceString.ref, kCFURLPOSIXPathStyle, false)};
    Held<SecStaticCodeRef> helperCode;
    // For the label com.example.helper the requirement reads: anchor apple generic and identifier
    // "com.example.helper". A helper signed under another identifier is thus refused even if its
    // signature is sound.
    if (SecStaticCodeCreateWithPath(sourceUrl.ref, 0, &helperCode.ref) != errSecSuccess ||
        meets(helperCode.ref, "anchor apple generic and identifier \"" + label + "\"") != errSecSuccess) {
        f = {kSMErrorInvalidSignature, "The helper's signature is not valid."};
        return false;
    }
    std::string infoText, jobText;
    using platform::servicemanagement::elfSection;
    if (!elfSection(helper.data(), helper.size(), ".brindlecast.info_plist", infoText) ||
        !elfSection(helper.data(), helper.size(), ".brindlecast.launchd_plist", jobText)) {
        f = {kSMErrorInvalidPlist, "The helper carries no property lists."};
        return false;
    }
    Held<CFDictionaryRef> info{plistOf(infoText)}, job{plistOf(jobText)};
    // Borrowed from info, which therefore has to live until the client loop below is done.
    CFTypeRef clients = info.ref ? CFDictionaryGetValue(info.ref, CFSTR("SMAuthorizedClients")) : nullptr;
    if (!job.ref || utf8(CFDictionaryGetValue(job.ref, CFSTR("Label"))) != label ||
        utf8(CFDictionaryGetValue(info.ref, CFSTR("CFBundleIdentifier"))) != label || !clients ||
        CFGetTypeID(clients) != CFArrayGetTypeID() || CFArrayGetCount(static_cast<CFArrayRef>(clients)) == 0) {
        f = {kSMErrorInvalidPlist, "The helper's property lists are not valid."};
        return false;
    }
    // The caller must be one of the helper's clients...
    int pid = getpid();
    Held<CFNumberRef> pidNumber{CFNumberCreate(nullptr, kCFNumberIntType, &pid)};
    const void* keys[] = {kSecGuestAttributePid};
    const void* values[] = {pidNumber.ref};
    Held<CFDictionaryRef> attrs{CFDictionaryCreate(nullptr, keys, values, 1, &kCFTypeDictionaryKeyCallBacks,
                                                   &kCFTypeDictionaryValueCallBacks)};
    Held<SecCodeRef> self;
    bool admitted = false;
    if (SecCodeCopyGuestWithAttributes(nullptr, attrs.ref, 0, &self.ref) == errSecSuccess) {
        // Meeting one entry is enough. With three entries of which the second is met, the third is
        // not evaluated.
        for (CFIndex i = 0; i < CFArrayGetCount(static_cast<CFArrayRef>(clients)) && !admitted; ++i)
            admitted = meets(self.ref, utf8(CFArrayGetValueAtIndex(static_cast<CFArrayRef>(clients), i))) ==
                       errSecSuccess;
    }
    if (!admitted) {
        f = {kSMErrorInvalidSignature, "The caller does not meet the helper's client requirement."};
        return false;
    }
    // ...and the helper the caller's chosen executable.
    CFTypeRef privileged = CFBundleGetValueForInfoDictionaryKey(app, CFSTR("SMPrivilegedExecutables"));
    Held<CFStringRef> labelString{CFStringCreateWithCString(nullptr, label.c_str(), kCFStringEncodingUTF8)};
    // The application maps each helper label to a requirement text. If the key is absent or is no
    // dictionary, wanted stays null.
    CFTypeRef wanted = privileged && CFGetTypeID(privileged) == CFDictionaryGetTypeID()
                           ? CFDictionaryGetValue(static_cast<CFDictionaryRef>(privileged), labelString.ref)
                           : nullptr;
    // An empty requirement text is a refusal here and does not mean "no restriction".
    if (utf8(wanted).empty() || meets(helperCode.ref, utf8(wanted)) != errSecSuccess) {
        f = {kSMErrorInvalidSignature, "The helper does not meet the application's requirement."};
        return false;
    }
    // Install root-owned copies and load the job.
    std::string exe = platform::paths::resolve(("/Library/PrivilegedHelperTools/" + label).c_str());
    std::string plist = platform::paths::resolve(("/Library/LaunchDaemons/" + label + ".plist").c_str());
    // Creates each missing parent in turn: for /Library/LaunchDaemons, k = 8 makes /Library and k
    // = 22 the whole path. The mkdir results are ignored because existing directories fail too; a
    // directory that is really missing shows up when writeFile fails.
    for (const std::string& p : {exe, plist}) {
        std::string dir = p.substr(0, p.rfind('/'));
        for (size_t k = 1; k <= dir.size(); ++k)
            if (k == dir.size() || dir[k] == '/') mkdir(dir.substr(0, k).c_str(), 0755);
    }
    // The executable goes first, so no job file is written for a program that could not be
    // installed.
    if (!writeFile(exe, helper.data(), helper.size(), 0544) ||
        !writeFile(plist, jobText.data(), jobText.size(), 0644)) {
        f = {kSMErrorInternalFailure, std::string("The helper could not be installed: ") + strerror(errno)};
        return false;
    }
    // A nonzero result is read as an errno value. The two installed files stay in place when
    // loading fails.
    if (int rc = platform::launchd::sendRequest("load " + label)) {
        f = {kSMErrorServiceUnavailable, std::string("launchd did not load the job: ") + strerror(rc)};
        return false;
    }
    return true;
}

} // namespace

Boolean SMJobBless(CFStringRef domain, CFStringRef executableLabel, AuthorizationRef auth, CFErrorRef* outError) {
    if (outError) *outError = nullptr;
    // Preset for the refused domain; once bless runs, it overwrites this at whichever step fails.
    Failure f{kSMErrorInternalFailure, "Only the system launchd domain is supported."};
    if (domain && CFEqual(domain, kSMDomainSystemLaunchd) && bless(utf8(executableLabel), auth, f)) return true;
    if (outError) {
        CFStringRef text = CFStringCreateWithCString(nullptr, f.text.c_str(), kCFStringEncodingUTF8);
        const void* keys[] = {kCFErrorLocalizedDescriptionKey};
        const void* values[] = {text};
        CFDictionaryRef userInfo =
            CFDictionaryCreate(nullptr, keys, values, 1, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
        *outError = CFErrorCreate(nullptr, kSMErrorDomainLaunchd, f.code, userInfo);
        // The error and the dictionary hold their own references, so the local ones are released
        // here. The caller releases the error.
        CFRelease(userInfo);
        CFRelease(text);
    }
    return false;
}
