/*
 * Turns os_log calls into syslog messages and, when a capture file is set, into lines of that
 * file. os_log_with_type expands the format once through render, sends the text to syslog, then
 * passes it with the level name in front to capture. The capture descriptor is shared by all
 * threads under one lock. Its path comes from the environment at the first logged line, unless
 * setCaptureFile was called earlier.
 */
#include "platform/oslog.h"
#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include "platform/CoreFoundation.h"

namespace platform::oslog {

namespace {

// Guards g_set and g_capture. It is held during the write too, so setCaptureFile cannot close the
// descriptor while a line is going out.
std::mutex g_lock;
// True once the target is decided, even when the decision was "no file", so the environment is
// read at most once.
bool g_set = false;
int g_capture = -1; // kept open: logging must work when descriptors run out

// An empty path and a failed open both give -1, which capture takes as "off".
int openCapture(const std::string& path) {
    return path.empty() ? -1 : open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
}

// One write per line, so that lines of several threads do not mix.
void capture(const std::string& line) {
    std::lock_guard<std::mutex> guard(g_lock);
    if (!g_set) {
        const char* env = getenv("BRINDLECAST_OSLOG_CAPTURE");
        g_capture = openCapture(env ? env : "");
        g_set = true;
    }
    if (g_capture < 0) return;
    ssize_t n = write(g_capture, line.data(), line.size());
    (void)n;
}

const char* levelName(os_log_type_t type) {
    switch (type) {
    case OS_LOG_TYPE_INFO: return "info";
    case OS_LOG_TYPE_DEBUG: return "debug";
    case OS_LOG_TYPE_ERROR: return "error";
    case OS_LOG_TYPE_FAULT: return "fault";
    default: return "default";
    }
}

// Types without a case, the default type among them, become LOG_NOTICE, which syslog ranks above
// info and below error.
int priority(os_log_type_t type) {
    switch (type) {
    case OS_LOG_TYPE_INFO: return LOG_INFO;
    case OS_LOG_TYPE_DEBUG: return LOG_DEBUG;
    case OS_LOG_TYPE_ERROR: return LOG_ERR;
    case OS_LOG_TYPE_FAULT: return LOG_CRIT;
    default: return LOG_NOTICE;
    }
}

// The conversion must match T, as snprintf cannot check it. snprintf returns the full length even
// when the buffer is too small: a 600-character result gives n = 600, fails the test against 512
// and is formatted again into 601 bytes.
template <typename T>
void appendf(std::string& out, const std::string& conversion, T value) {
    char buf[512];
    int n = snprintf(buf, sizeof buf, conversion.c_str(), value);
    if (n < 0) return;
    if (size_t(n) < sizeof buf) {
        out.append(buf, size_t(n));
        return;
    }
    std::string big(size_t(n) + 1, '\0');
    snprintf(big.data(), big.size(), conversion.c_str(), value);
    out.append(big.data(), size_t(n));
}

} // namespace

// Rebuilds each directive without its {annotation} and formats it alone through appendf. Arguments
// are taken strictly in format order, so a branch that reads the wrong type or count shifts all
// later ones.
std::string render(const char* format, va_list args) {
    std::string out;
    if (!format) return out;
    const char* p = format;
    while (*p) {
        if (*p != '%') {
            out += *p++;
            continue;
        }
        const char* start = p++;
        if (*p == '%') {
            out += '%';
            ++p;
            continue;
        }
        std::string annotation;
        if (*p == '{') {
            const char* close = strchr(p, '}');
            if (!close) {
                // An unclosed brace leaves no way to tell where the directive ends, so the rest of
                // the format is copied as written.
                out += start;
                break;
            }
            annotation.assign(p + 1, close);
            p = close + 1;
        }
        std::string conversion = "%";
        while (*p && strchr("-+ #0'", *p)) conversion += *p++;
        // A star takes its int before the value and is replaced by the digits: "%*d" with 5 and 7
        // is formatted as "%5lld" with 7.
        if (*p == '*') {
            conversion += std::to_string(va_arg(args, int));
            ++p;
        }
        while (*p >= '0' && *p <= '9') conversion += *p++;
        if (*p == '.') {
            conversion += *p++;
            if (*p == '*') {
                conversion += std::to_string(va_arg(args, int));
                ++p;
            }
            while (*p >= '0' && *p <= '9') conversion += *p++;
        }
        std::string length;
        while (*p && strchr("hlLqjzt", *p)) length += *p++;
        char conv = *p;
        if (!conv) {
            out += start;
            break;
        }
        ++p;
        // These lengths are all read as 64-bit values, which holds where long and size_t are 64
        // bits wide.
        bool wide = length == "l" || length == "ll" || length == "q" || length == "j" || length == "z" ||
                    length == "t";
        switch (conv) {
        case 'd':
        case 'i': {
            long long v = wide ? va_arg(args, long long) : va_arg(args, int);
            // Short and char arguments arrive promoted to int, so they are cut back here: 300
            // under "%hhd" prints 44.
            if (length == "h") v = short(v);
            if (length == "hh") v = static_cast<signed char>(v);
            appendf(out, conversion + "lld", v);
            if (annotation.find("darwin.errno") != std::string::npos) {
                char buf[256];
                // This is the GNU strerror_r, whose returned pointer need not point into buf, so
                // the result is used and not the buffer.
                out += std::string(" (") + strerror_r(int(v), buf, sizeof buf) + ")";
            }
            break;
        }
        case 'u':
        case 'o':
        case 'x':
        case 'X': {
            // Reading 32 bits as unsigned keeps a negative int at eight hex digits: -67063 prints
            // as fffefa09.
            unsigned long long v = wide ? va_arg(args, unsigned long long) : va_arg(args, unsigned int);
            if (length == "h") v = static_cast<unsigned short>(v);
            if (length == "hh") v = static_cast<unsigned char>(v);
            appendf(out, conversion + "ll" + conv, v);
            break;
        }
        case 'c':
            appendf(out, conversion + "c", va_arg(args, int));
            break;
        case 's': {
            const char* s = va_arg(args, const char*);
            appendf(out, conversion + "s", s ? s : "(null)");
            break;
        }
        case '@': {
            CFTypeRef obj = va_arg(args, CFTypeRef);
            // The description is owned here and must live until the CFRelease below, after its
            // text has been copied out.
            CFStringRef d = CFCopyDescription(obj);
            char stack[1024];
            std::string text;
            if (CFStringGetCString(d, stack, sizeof stack, kCFStringEncodingUTF8)) {
                text = stack;
            } else {
                // Too long for the stack buffer: the first call only measures the UTF-8 bytes, the
                // second fills a string of that size.
                CFIndex used = 0;
                CFIndex len = CFStringGetLength(d);
                CFStringGetBytes(d, CFRangeMake(0, len), kCFStringEncodingUTF8, '?', false, nullptr, 0, &used);
                text.resize(size_t(used));
                CFStringGetBytes(d, CFRangeMake(0, len), kCFStringEncodingUTF8, '?', false,
                                 reinterpret_cast<uint8_t*>(text.data()), used, &used);
            }
            CFRelease(d);
            appendf(out, conversion + "s", text.c_str());
            break;
        }
        case 'p':
            appendf(out, conversion + "p", va_arg(args, void*));
            break;
        case 'f':
        case 'F':
        case 'e':
        case 'E':
        case 'g':
        case 'G':
        case 'a':
        case 'A':
            if (length == "L") appendf(out, conversion + "L" + conv, va_arg(args, long double));
            else appendf(out, conversion + conv, va_arg(args, double));
            break;
        default:
            // Unknown conversion: shown as written, no argument taken.
            out.append(start, p);
        }
    }
    return out;
}

void setCaptureFile(const std::string& path) {
    // Opened before the lock is taken, so logging threads do not wait for the file system.
    int fd = openCapture(path);
    std::lock_guard<std::mutex> guard(g_lock);
    if (g_capture >= 0) close(g_capture);
    g_capture = fd;
    g_set = true;
}

} // namespace platform::oslog

void os_log_with_type(os_log_t, os_log_type_t type, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = platform::oslog::render(format, args);
    va_end(args);
    // The text is passed as an argument because a percent sign in it would otherwise be read as a
    // conversion.
    syslog(platform::oslog::priority(type), "%s", text.c_str());
    platform::oslog::capture(std::string(platform::oslog::levelName(type)) + ": " + text + "\n");
}
