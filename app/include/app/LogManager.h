// The per-user logs folder (~/Library/Logs/<bundle id>) and one new log
// file per conversion run, named by the start time in ISO 8601 form and
// the operation ("2026-12-12T205300Z-Convert.log").
#pragma once
#include <ctime>
#include <memory>
#include <optional>
#include <string>

namespace app {

// The application's bundle identifier.
extern const char* const kBundleIdentifier;

// An open descriptor for writing; closed with the object unless it is a
// borrowed one (standard error).
class LogFile {
public:
    LogFile(int fd, bool owned) : fd_(fd), owned_(owned) {}
    ~LogFile();
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;
    int fd() const { return fd_; }
    static std::shared_ptr<LogFile> standardError();

private:
    int fd_;
    bool owned_;
};

class LogManager {
public:
    explicit LogManager(std::string url) : url_(std::move(url)) {}
    // The Library folder, "Logs" and the bundle identifier; nothing when
    // the Library folder is unknown. Computed once per process.
    static const std::optional<std::string>& logsDirectory();
    // The uncached rule behind logsDirectory.
    static std::optional<std::string> computeLogsDirectory();
    const std::string& url() const { return url_; }
    // A new, empty log file (an existing one of that name starts anew);
    // throws std::system_error when it cannot be opened.
    std::shared_ptr<LogFile> createLogFile(const std::string& operation, time_t now = time(nullptr)) const;
    // The file name for a run started at now in the current time zone.
    static std::string fileName(const std::string& operation, time_t now);

private:
    std::string url_;
};

} // namespace app
