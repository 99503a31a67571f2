/*
 * Works out the per-user log directory and creates log files named by time and operation, handing
 * each descriptor to a LogFile that closes it if it owns it.
 */
#include "app/LogManager.h"
#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <system_error>
#include "platform/Directories.h"
#include "platform/ISO8601.h"

namespace app {

const char* const kBundleIdentifier = "com.velmora-labs.brindlecast";

LogFile::~LogFile() {
    // Standard error belongs to the whole process, so its LogFile is made unowned and leaves it
    // open.
    if (owned_ && fd_ >= 0) close(fd_);
}

std::shared_ptr<LogFile> LogFile::standardError() { return std::make_shared<LogFile>(STDERR_FILENO, false); }

std::optional<std::string> LogManager::computeLogsDirectory() {
    auto library = platform::foundation::userLibraryDirectory();
    if (!library) return std::nullopt;
    return *library + "/Logs/" + kBundleIdentifier;
}

const std::optional<std::string>& LogManager::logsDirectory() {
    // Computed once: a missing Library directory stays an empty result until the process ends.
    static const std::optional<std::string> dir = computeLogsDirectory();
    return dir;
}

std::string LogManager::fileName(const std::string& operation, time_t now) {
    return platform::foundation::formatISO8601Local(now) + "-" + operation + ".log";
}

// Does not create the directory, so a missing one ends in the exception. Equal time and operation
// give the same name, and O_TRUNC then empties the earlier file.
std::shared_ptr<LogFile> LogManager::createLogFile(const std::string& operation, time_t now) const {
    std::string path = url_ + "/" + fileName(operation, now);
    // A link planted under that name is not followed.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot create log file " + path);
    return std::make_shared<LogFile>(fd, true);
}

} // namespace app
