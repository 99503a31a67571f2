#include <unistd.h>
#include <cstring>
#include "helper/Removal.h"
#include "helper/Service.h"
#include "mcom/FileDescriptor.h"
#include "platform/oslog.h"

namespace helper {

namespace {

// Sends to the application's delegate port without letting a stalled
// application hold the job: after one progress message timed out, progress
// is only sent while the queue has room, until a send goes through again.
class DelegateSender {
public:
    DelegateSender(std::shared_ptr<machrs::send_right> port, const Jobs& jobs)
        : progress_(port, jobs.progressTimeoutMs), dropping_(port, 0), result_(port, jobs.resultTimeoutMs) {}

    void status(const char* text) { note(progressClient().setProgressStatus(text)); }
    void percents(double fraction) { note(progressClient().setProgressPercents(fraction)); }
    void result(int code, const char* text) {
        std::error_code e = result_.setProgressResult(code, text);
        if (e)
            os_log_error(OS_LOG_DEFAULT, "could not deliver the result %d (%{public}s): %{public}s", code, text,
                         e.message().c_str());
    }

private:
    machrs::HelperDelegate_client& progressClient() { return stalled_ ? dropping_ : progress_; }
    void note(std::error_code e) {
        if (e.value() == MACH_SEND_TIMED_OUT) stalled_ = true;
        else if (!e) stalled_ = false;
    }
    machrs::HelperDelegate_client progress_;
    machrs::HelperDelegate_client dropping_;
    machrs::HelperDelegate_client result_;
    bool stalled_ = false;
};

} // namespace

void runConversionJob(const Jobs& jobs, const std::string& container, const std::string& backstore,
                      std::shared_ptr<JobState> state, int logFd, std::shared_ptr<machrs::send_right> delegate) {
    mcom::FileDescriptor log(logFd);
    DelegateSender sender(delegate, jobs);
    ConversionCallback callback = [&](const mcom::Optional<double>* fraction, const char* status, const char* line) {
        if (fraction && fraction->hasValue()) sender.percents(mcom::Optional<double>(*fraction).value());
        if (status) sender.status(status);
        if (line && log.valid()) {
            (void)log.writeAll(line, strlen(line));
            (void)log.writeAll("\n", 1);
        }
    };
    try {
        if (!jobs.convert) throw std::system_error(std::make_error_code(std::errc::function_not_supported));
        jobs.convert(container, backstore, &state->cancel, callback);
        sender.result(0, "");
    } catch (const std::system_error& e) {
        sender.result(e.code().value(), e.what());
    } catch (const std::exception& e) {
        // The driver reports its failures as system errors; anything else is
        // still a failed job that must reach the application.
        sender.result(-1, e.what());
    }
    destroyHelper();
    state->busy = false;
}

} // namespace helper
