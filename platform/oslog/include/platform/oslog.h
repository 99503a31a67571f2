// The unified system log for Linux: the levels and the format annotations
// the programs use, written to syslog(3) and, for tests, appended to a
// capture file. Annotations: %{public}s is %s, %{public}@ prints a
// CoreFoundation object's description, %{darwin.errno}d prints the number
// and the system's text for it. Every argument is printed in full.
#pragma once
#include <cstdarg>
#include <cstdint>
#include <string>

typedef struct os_log_s* os_log_t;
#define OS_LOG_DEFAULT ((os_log_t) nullptr)

enum os_log_type_t : uint8_t {
    OS_LOG_TYPE_DEFAULT = 0x00,
    OS_LOG_TYPE_INFO = 0x01,
    OS_LOG_TYPE_DEBUG = 0x02,
    OS_LOG_TYPE_ERROR = 0x10,
    OS_LOG_TYPE_FAULT = 0x11,
};

void os_log_with_type(os_log_t log, os_log_type_t type, const char* format, ...);

#define os_log(log, ...) os_log_with_type(log, OS_LOG_TYPE_DEFAULT, __VA_ARGS__)
#define os_log_info(log, ...) os_log_with_type(log, OS_LOG_TYPE_INFO, __VA_ARGS__)
#define os_log_debug(log, ...) os_log_with_type(log, OS_LOG_TYPE_DEBUG, __VA_ARGS__)
#define os_log_error(log, ...) os_log_with_type(log, OS_LOG_TYPE_ERROR, __VA_ARGS__)
#define os_log_fault(log, ...) os_log_with_type(log, OS_LOG_TYPE_FAULT, __VA_ARGS__)

namespace platform::oslog {

// The text of one message.
std::string render(const char* format, va_list args);

// Every later message is also appended to path as "<level>: <text>\n"
// (levels "default", "info", "debug", "error", "fault"); an empty path stops
// it. Without a call the variable BRINDLECAST_OSLOG_CAPTURE names the file.
void setCaptureFile(const std::string& path);

} // namespace platform::oslog
