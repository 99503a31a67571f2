// The application's connection to the privileged helper: installs a fresh
// helper (or, on the recovery disk, starts the bundled one), opens a session
// and runs the convert and recovery operations, whose status, progress and
// result reach a HelperProgressDelegate on the main queue.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include "machrs/helper.h"
#include "mcom/CFRef.h"
#include "platform/CoreFoundation.h"

namespace app {

constexpr const char kBrindlecastErrorDomain[] = "brindlecast.BrindlecastError";
constexpr const char kHelperLabel[] = "com.velmora-labs.brindlecast.helper";
// The helper inside the application bundle, relative to the bundle's root.
constexpr const char kBundledHelper[] = "Contents/Library/LaunchServices/com.velmora-labs.brindlecast.helper";

enum : CFIndex {
    kHelperRefusedReplacement = 2, // the installed helper refused a session while being replaced
    kHelperAttachFailed = 3,       // the service could not be looked up or refused the session
    kHelperOperationFailed = 4,    // the description carries the text
};

// An error object (the NSError of the system): domain, code, description.
using Error = mcom::CFRef<CFErrorRef>;
Error makeError(CFStringRef domain, CFIndex code, const std::string& description = {});

class HelperProgressDelegate {
public:
    virtual ~HelperProgressDelegate() = default;
    virtual void setHelperProgressStatus(const std::string& status) = 0;
    virtual void setHelperProgressPercents(double fraction) = 0;
    // Null for success.
    virtual void setHelperProgressResult(CFErrorRef error) = 0;
};

// Receives one operation's messages on the main queue and deletes itself
// after the result.
class HelperDelegateServer : public machrs::HelperDelegate_server {
public:
    HelperDelegateServer(machrs::receive_right right, std::weak_ptr<HelperProgressDelegate> delegate);
    ~HelperDelegateServer() override;
    void setProgressStatus(const char* text) override;
    void setProgressPercents(double fraction) override;
    void setProgressResult(int code, const char* text) override;

private:
    std::weak_ptr<HelperProgressDelegate> delegate_;
};

class HelperClient {
public:
    // A ready client, or null with the error stored in error (when given).
    // Blocks for seconds: call it away from the main thread.
    static std::unique_ptr<HelperClient> attachWithError(Error* error);
    bool initWithError(Error* error);

    void convertVolume(const std::string& container, const std::string& backstore, int logFd,
                       std::weak_ptr<HelperProgressDelegate> delegate);
    void createRecoveryMediaOnDevice(const std::string& device, std::weak_ptr<HelperProgressDelegate> delegate);
    void cancelOperation();
    void performHelperOperationWithDelegate(std::weak_ptr<HelperProgressDelegate> delegate,
                                            const std::function<void(HelperDelegateServer&)>& operation);

private:
    std::unique_ptr<machrs::HelperSession_client> _client;
};

// True when __OSINSTALL_ENVIRONMENT was set at the first call.
bool osInstallEnvironment();

} // namespace app
