// Writer of XML property lists (format 100), laid out as the system's own
// writer does: tabs, sorted dictionary keys, base64 data in 76-column lines.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <ctime>
#include <string>
#include <vector>
#include "base64.h"
#include "object.h"

namespace {

// Depth 0 is the root, so 513 levels can be written. A container that holds itself ends in failure
// here instead of using up the stack.
constexpr int kMaxDepth = 512;

// Bytewise matching works on UTF-8, since no byte of a multibyte sequence is below 0x80. Each
// source byte is looked at once, so the ampersand of an inserted entity is not escaped again.
void escape(std::string& out, const std::string& s) {
    for (char c : s) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        default: out += c;
        }
    }
}

// Appends v as one element with its newline. The caller has already written the tabs before the
// opening tag; this call adds tabs only to the further lines it starts. On false, out may hold
// half an element and must be dropped.
bool write(std::string& out, CFTypeRef v, int depth) {
    if (!v || depth > kMaxDepth) return false;
    std::string tabs(size_t(depth), '\t');
    CFTypeID type = CFGetTypeID(v);
    if (type == CFStringGetTypeID()) {
        auto s = static_cast<CFStringRef>(v);
        // setChars leaves utf8 empty when the text has no UTF-8 form, so this pair of states means
        // unwritable text, not an empty string.
        if (s->utf8.empty() && !s->chars.empty()) return false;
        out += "<string>";
        escape(out, s->utf8);
        out += "</string>\n";
    } else if (type == CFBooleanGetTypeID()) {
        out += CFBooleanGetValue(static_cast<CFBooleanRef>(v)) ? "<true/>\n" : "<false/>\n";
    } else if (type == CFNumberGetTypeID()) {
        auto n = static_cast<CFNumberRef>(v);
        if (CFNumberIsFloatType(n)) {
            double d = 0;
            CFNumberGetValue(n, kCFNumberFloat64Type, &d);
            out += "<real>";
            if (std::isnan(d)) out += "nan";
            else if (std::isinf(d)) out += d > 0 ? "+infinity" : "-infinity";
            else {
                char buf[64];
                // Gives the shortest digits that read back as the same double, whatever the
                // locale: 0.1 stays 0.1. No terminator is written, so r.ptr marks the end.
                auto r = std::to_chars(buf, buf + sizeof buf, d);
                out.append(buf, r.ptr);
            }
            out += "</real>\n";
        } else {
            int64_t i = 0;
            CFNumberGetValue(n, kCFNumberSInt64Type, &i);
            out += "<integer>" + std::to_string(i) + "</integer>\n";
        }
    } else if (type == CFDateGetTypeID()) {
        // Moves the time from the 2001 epoch to the Unix one. floor keeps times before 1970 right:
        // -0.5 becomes -1, one second before midnight, where a plain cast would give 0.
        time_t t = time_t(std::floor(CFDateGetAbsoluteTime(static_cast<CFDateRef>(v)) + kCFAbsoluteTimeIntervalSince1970));
        struct tm tm;
        if (!gmtime_r(&t, &tm)) return false;
        char buf[32];
        strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
        out += std::string("<date>") + buf + "</date>\n";
    } else if (type == CFDataGetTypeID()) {
        auto d = static_cast<CFDataRef>(v);
        std::string b64 = cfimpl::base64Encode(CFDataGetBytePtr(d), size_t(CFDataGetLength(d)));
        out += "<data>\n";
        // 114 bytes encode to 152 characters, so two lines of 76. The lines stand at the depth of
        // the tag itself, not one deeper; empty data writes none.
        for (size_t k = 0; k < b64.size(); k += 76) out += tabs + b64.substr(k, 76) + "\n";
        out += tabs + "</data>\n";
    } else if (type == CFArrayGetTypeID()) {
        auto a = static_cast<CFArrayRef>(v);
        CFIndex n = CFArrayGetCount(a);
        if (n == 0) {
            out += "<array/>\n";
            return true;
        }
        out += "<array>\n";
        for (CFIndex k = 0; k < n; ++k) {
            // Indents the child's opening tag; passing depth + 1 gives its closing tag the same
            // tabs.
            out += tabs + "\t";
            if (!write(out, CFArrayGetValueAtIndex(a, k), depth + 1)) return false;
        }
        out += tabs + "</array>\n";
    } else if (type == CFDictionaryGetTypeID()) {
        auto d = static_cast<CFDictionaryRef>(v);
        CFIndex n = CFDictionaryGetCount(d);
        if (n == 0) {
            out += "<dict/>\n";
            return true;
        }
        std::vector<const void*> keys(static_cast<size_t>(n)), values(static_cast<size_t>(n));
        // Fills both arrays in step, so index k pairs a key with its value. The pointers are
        // borrowed from d.
        CFDictionaryGetKeysAndValues(d, keys.data(), values.data());
        std::vector<std::pair<std::string, const void*>> entries;
        for (CFIndex k = 0; k < n; ++k) {
            // Must come before the cast below, which reads the key as a string.
            if (CFGetTypeID(keys[size_t(k)]) != CFStringGetTypeID()) return false;
            entries.emplace_back(static_cast<CFStringRef>(keys[size_t(k)])->utf8, values[size_t(k)]);
        }
        // Orders by UTF-8 bytes, not by locale or number: "Z" comes before "a" and "10" before
        // "9".
        std::sort(entries.begin(), entries.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
        out += "<dict>\n";
        for (auto& [key, value] : entries) {
            out += tabs + "\t<key>";
            escape(out, key);
            out += "</key>\n" + tabs + "\t";
            if (!write(out, value, depth + 1)) return false;
        }
        out += tabs + "</dict>\n";
    } else {
        return false;
    }
    return true;
}

} // namespace

// Callers must test the returned pointer, as *error is only ever set to null here. The result is a
// new object that the caller releases.
CFDataRef CFPropertyListCreateData(CFAllocatorRef, CFPropertyListRef plist, CFPropertyListFormat format,
                                   CFOptionFlags, CFErrorRef* error) {
    if (error) *error = nullptr;
    if (format != kCFPropertyListXMLFormat_v1_0) return nullptr;
    std::string out =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n";
    // The root starts at depth 0, without tabs. A failure anywhere below drops all the text
    // gathered so far.
    if (!write(out, plist, 0)) return nullptr;
    out += "</plist>\n";
    return CFDataCreate(nullptr, reinterpret_cast<const uint8_t*>(out.data()), CFIndex(out.size()));
}
