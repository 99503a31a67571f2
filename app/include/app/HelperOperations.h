// What the window's flow needs of the helper: attaching a new client per
// operation, the two operations, cancel, and the messages that come back.
// The helper client is bound to this interface by the program's entry; the
// tests bind a fake.
#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace app {

class LogFile;

// The helper's messages, delivered on the main queue.
class HelperOperationDelegate {
public:
    virtual ~HelperOperationDelegate() = default;
    virtual void setHelperProgressStatus(const std::string& text) = 0;
    // The fraction of the current phase, 0.0 to 1.0.
    virtual void setHelperProgressPercents(double fraction) = 0;
    // Nothing for success, else the error's debug description.
    virtual void setHelperProgressResult(const std::optional<std::string>& error) = 0;
};

// One attached client. The delegate is held weakly; failures to send are
// reported through it as a result.
class AttachedHelper {
public:
    virtual ~AttachedHelper() = default;
    virtual void convertVolume(const std::string& container, const std::string& backstore,
                               std::shared_ptr<LogFile> log, std::weak_ptr<HelperOperationDelegate> delegate) = 0;
    virtual void createRecoveryMedia(const std::string& device, std::weak_ptr<HelperOperationDelegate> delegate) = 0;
    virtual void cancelOperation() = 0;
};

// Whether the process runs in the recovery environment (the variable
// __OSINSTALL_ENVIRONMENT is set); read once per process.
bool isRecoveryEnvironment();

struct HelperServices {
    // Runs on a background queue: a new attached client, or nothing with
    // error set to the failure's description.
    std::function<std::shared_ptr<AttachedHelper>(std::string& error)> attach;
    // Runs on a background queue: whether the Mac's recovery volume is there.
    std::function<bool()> isRecoveryHDAvailable;
    // Whether the process runs in the recovery environment.
    std::function<bool()> isRecoveryEnvironment = app::isRecoveryEnvironment;
};

} // namespace app
