#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include "platform/Security.h"
#include "platform/cf_runtime.h"
#include "platform/codesign.h"
#include "signing_io.h"

using namespace platform::security;

namespace {

enum : CFTypeID { kSecCodeTypeId = 201, kSecRequirementTypeId = 202 };

} // namespace

struct __SecCode : cfimpl::Object {
    __SecCode() : Object(kSecCodeTypeId) {}
    std::string describe() const override { return "SecCode " + (guest ? "pid " + std::to_string(pid) : path); }
    bool guest = false;
    pid_t pid = 0;
    uint64_t startTime = 0;
    std::string path; // static code: the file or bundle; guest: where its executable lay
};

struct __SecRequirement : cfimpl::Object {
    __SecRequirement() : Object(kSecRequirementTypeId) {}
    std::string describe() const override { return "SecRequirement"; }
    Requirement requirement;
};

const CFStringRef kSecGuestAttributePid = CFSTR("pid");
const CFStringRef kSecCodeInfoIdentifier = CFSTR("identifier");
const CFStringRef kSecCodeInfoTeamIdentifier = CFSTR("teamid");
const CFStringRef kSecCodeInfoMainExecutable = CFSTR("main-executable");

CFTypeID SecCodeGetTypeID() { return kSecCodeTypeId; }
CFTypeID SecRequirementGetTypeID() { return kSecRequirementTypeId; }

namespace {

std::string utf8(CFStringRef s) { return cfimpl::textOf(s); }

void setError(CFErrorRef* errors, OSStatus status, const std::string& detail) {
    if (!errors) return;
    CFStringRef text = SecCopyErrorMessageString(status, nullptr);
    std::string full = utf8(text) + (detail.empty() ? "" : " (" + detail + ")");
    CFRelease(text);
    CFStringRef value = CFStringCreateWithCString(nullptr, full.c_str(), kCFStringEncodingUTF8);
    const void* keys[] = {kCFErrorLocalizedDescriptionKey};
    const void* values[] = {value};
    CFDictionaryRef info =
        CFDictionaryCreate(nullptr, keys, values, 1, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    *errors = CFErrorCreate(nullptr, kCFErrorDomainOSStatus, status, info);
    CFRelease(info);
    CFRelease(value);
}

// Field 22 of /proc/<pid>/stat (clock ticks since boot); 0 when gone.
uint64_t startTimeOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return 0;
    size_t close = line.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    for (int i = 3; i <= 22; ++i)
        if (!(rest >> field)) return 0;
    return strtoull(field.c_str(), nullptr, 10);
}

// A debugger or a preloaded library can change what the process runs.
bool tamperedProcess(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    bool sawTracer = false;
    while (std::getline(status, line)) {
        if (line.compare(0, 10, "TracerPid:") == 0) {
            sawTracer = true;
            if (strtol(line.c_str() + 10, nullptr, 10) != 0) return true;
        }
    }
    if (!sawTracer) return true;
    std::ifstream environ("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    if (!environ) return true;
    std::string entry;
    while (std::getline(environ, entry, '\0'))
        if (entry.compare(0, 11, "LD_PRELOAD=") == 0 || entry.compare(0, 10, "LD_AUDIT=") == 0) return true;
    return false;
}

struct Verified {
    Manifest manifest;
};

// Checks a signed single executable's bytes.
OSStatus verifyExecutable(const std::vector<uint8_t>& bytes, Manifest& m, std::string& detail) {
    size_t body, mo, ms;
    if (!splitTrailer(bytes.data(), bytes.size(), body, mo, ms)) return errSecCSUnsigned;
    if (!decodeManifest(bytes.data() + mo, ms, m) || m.mainExecutable != "-") {
        detail = "malformed signature";
        return errSecCSSignatureFailed;
    }
    if (!verifySignature(m.signerKey, bytes.data() + mo, ms, bytes.data() + mo + ms)) {
        detail = "the signature does not verify";
        return errSecCSSignatureFailed;
    }
    if (sha256(bytes.data(), body) != m.files[0].digest) {
        detail = "the executable was modified";
        return errSecCSSignatureFailed;
    }
    return errSecSuccess;
}

OSStatus verifyBundle(const std::string& bundle, bool strict, Manifest& m, std::string& detail) {
    std::vector<uint8_t> text, sig;
    std::string folder = bundle + "/" + kSignatureFolder + "/";
    if (!readWhole(folder + kManifestName, text) || !readWhole(folder + kSignatureName, sig)) return errSecCSUnsigned;
    if (sig.size() != kSignatureSize || !decodeManifest(text.data(), text.size(), m) || m.mainExecutable == "-") {
        detail = "malformed signature";
        return errSecCSSignatureFailed;
    }
    if (!verifySignature(m.signerKey, text.data(), text.size(), sig.data())) {
        detail = "the signature does not verify";
        return errSecCSSignatureFailed;
    }
    std::set<std::string> listed;
    for (const ManifestFile& f : m.files) {
        Digest d;
        if (!sha256File(bundle + "/" + f.path, d) || d != f.digest) {
            detail = "modified: " + f.path;
            return errSecCSResourcesInvalid;
        }
        listed.insert(f.path);
    }
    if (strict) {
        std::vector<std::string> present;
        listFiles(bundle, "", present);
        for (const std::string& p : present)
            if (!listed.count(p)) {
                detail = "not sealed: " + p;
                return errSecCSResourcesInvalid;
            }
    }
    return errSecSuccess;
}

OSStatus verifyStatic(const std::string& path, bool strict, Manifest& m, std::string& detail) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return errSecCSStaticCodeNotFound;
    if (S_ISDIR(st.st_mode)) return verifyBundle(path, strict, m, detail);
    std::vector<uint8_t> bytes;
    if (!readWhole(path, bytes)) return errSecCSStaticCodeNotFound;
    return verifyExecutable(bytes, m, detail);
}

OSStatus verifyGuest(const __SecCode* code, Manifest& m, std::string& detail) {
    if (startTimeOf(code->pid) != code->startTime) return errSecCSNoSuchCode;
    if (tamperedProcess(code->pid)) {
        detail = "the process is traced or preloads code";
        return errSecCSGuestInvalid;
    }
    int fd = open(("/proc/" + std::to_string(code->pid) + "/exe").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errSecCSNoSuchCode;
    std::vector<uint8_t> bytes;
    bool read = readWholeFd(fd, bytes);
    close(fd);
    // The pid must still name the same process that was read.
    if (!read || startTimeOf(code->pid) != code->startTime) return errSecCSGuestInvalid;
    return verifyExecutable(bytes, m, detail);
}

OSStatus checkRequirement(const Manifest& m, SecRequirementRef req, std::string& detail) {
    if (!req) return errSecSuccess;
    const Requirement& r = req->requirement;
    if (r.anchored && !isAnchor(m.signerKey)) {
        detail = "not signed by a trusted key";
        return errSecCSReqFailed;
    }
    if (r.hasIdentifier && m.identifier != r.identifier) {
        detail = "identifier " + m.identifier;
        return errSecCSReqFailed;
    }
    if (r.hasTeam && m.teamIdentifier != r.team) {
        detail = "team " + m.teamIdentifier;
        return errSecCSReqFailed;
    }
    return errSecSuccess;
}

OSStatus verifyCode(SecCodeRef code, Manifest& m, std::string& detail) {
    if (!code || CFGetTypeID(code) != kSecCodeTypeId) return errSecParam;
    return code->guest ? verifyGuest(code, m, detail) : verifyStatic(code->path, true, m, detail);
}

} // namespace

OSStatus SecRequirementCreateWithStringAndErrors(CFStringRef text, SecCSFlags, CFErrorRef* errors,
                                                 SecRequirementRef* requirement) {
    if (!requirement) return errSecParam;
    *requirement = nullptr;
    auto* r = new __SecRequirement;
    if (!parseRequirement(utf8(text), r->requirement)) {
        CFRelease(r);
        setError(errors, errSecCSReqInvalid, utf8(text));
        return errSecCSReqInvalid;
    }
    *requirement = r;
    return errSecSuccess;
}

OSStatus SecCodeCopyGuestWithAttributes(SecCodeRef host, CFDictionaryRef attributes, SecCSFlags,
                                        SecCodeRef* guest) {
    if (!guest || host || !attributes) return errSecParam;
    *guest = nullptr;
    CFTypeRef n = CFDictionaryGetValue(attributes, kSecGuestAttributePid);
    int pid = 0;
    if (!n || CFGetTypeID(n) != CFNumberGetTypeID() ||
        !CFNumberGetValue(static_cast<CFNumberRef>(n), kCFNumberIntType, &pid) || pid <= 0)
        return errSecParam;
    uint64_t start = startTimeOf(pid);
    if (!start) return errSecCSNoSuchCode;
    char exe[4096];
    ssize_t len = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), exe, sizeof exe - 1);
    if (len <= 0) return errSecCSNoSuchCode;
    auto* c = new __SecCode;
    c->guest = true;
    c->pid = pid;
    c->startTime = start;
    c->path.assign(exe, size_t(len));
    *guest = c;
    return errSecSuccess;
}

OSStatus SecCodeCheckValidityWithErrors(SecCodeRef code, SecCSFlags, SecRequirementRef requirement,
                                        CFErrorRef* errors) {
    Manifest m;
    std::string detail;
    OSStatus s = verifyCode(code, m, detail);
    if (s == errSecSuccess) s = checkRequirement(m, requirement, detail);
    if (s != errSecSuccess) setError(errors, s, detail);
    return s;
}

OSStatus SecStaticCodeCreateWithPath(CFURLRef url, SecCSFlags, SecStaticCodeRef* code) {
    if (!code || !url) return errSecParam;
    *code = nullptr;
    CFStringRef p = CFURLCopyFileSystemPath(url, kCFURLPOSIXPathStyle);
    std::string path = utf8(p);
    if (p) CFRelease(p);
    struct stat st;
    if (path.empty() || stat(path.c_str(), &st) != 0) return errSecCSStaticCodeNotFound;
    auto* c = new __SecCode;
    c->path = path;
    *code = c;
    return errSecSuccess;
}

OSStatus SecStaticCodeCheckValidityWithErrors(SecStaticCodeRef code, SecCSFlags flags,
                                              SecRequirementRef requirement, CFErrorRef* errors) {
    return SecCodeCheckValidityWithErrors(code, flags, requirement, errors);
}

OSStatus SecCodeCopySigningInformation(SecStaticCodeRef code, SecCSFlags, CFDictionaryRef* information) {
    if (!information) return errSecParam;
    *information = nullptr;
    Manifest m;
    std::string detail;
    OSStatus s = verifyCode(code, m, detail);
    if (s == errSecCSUnsigned) {
        *information = CFDictionaryCreate(nullptr, nullptr, nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                          &kCFTypeDictionaryValueCallBacks);
        return errSecSuccess;
    }
    if (s != errSecSuccess) return s;
    std::string exe = code->guest || m.mainExecutable == "-" ? code->path : code->path + "/" + m.mainExecutable;
    CFStringRef exePath = CFStringCreateWithCString(nullptr, exe.c_str(), kCFStringEncodingUTF8);
    CFURLRef url = CFURLCreateWithFileSystemPath(nullptr, exePath, kCFURLPOSIXPathStyle, false);
    CFStringRef id = CFStringCreateWithCString(nullptr, m.identifier.c_str(), kCFStringEncodingUTF8);
    CFStringRef team = CFStringCreateWithCString(nullptr, m.teamIdentifier.c_str(), kCFStringEncodingUTF8);
    const void* keys[] = {kSecCodeInfoMainExecutable, kSecCodeInfoIdentifier, kSecCodeInfoTeamIdentifier};
    const void* values[] = {url, id, team};
    *information = CFDictionaryCreate(nullptr, keys, values, m.teamIdentifier.empty() ? 2 : 3,
                                      &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    CFRelease(team);
    CFRelease(id);
    CFRelease(url);
    CFRelease(exePath);
    return errSecSuccess;
}

CFStringRef SecCopyErrorMessageString(OSStatus status, void*) {
    const char* text;
    switch (status) {
    case errSecSuccess: text = "No error."; break;
    case errSecParam: text = "One or more parameters passed to a function were not valid."; break;
    case errSecCSStaticCodeNotFound: text = "The code to be checked was not found."; break;
    case errSecCSNoSuchCode: text = "No code was found for the given process."; break;
    case errSecCSGuestInvalid: text = "The code's signing information is invalid or missing."; break;
    case errSecCSUnsigned: text = "The code object is not signed at all."; break;
    case errSecCSSignatureFailed: text = "The code's signature is invalid."; break;
    case errSecCSResourcesInvalid: text = "A sealed resource is missing or invalid."; break;
    case errSecCSReqInvalid: text = "The code requirement is invalid."; break;
    case errSecCSReqFailed: text = "The code failed to satisfy the requirement."; break;
    default: text = nullptr;
    }
    std::string s = text ? text : "OSStatus " + std::to_string(status);
    return CFStringCreateWithCString(nullptr, s.c_str(), kCFStringEncodingUTF8);
}
