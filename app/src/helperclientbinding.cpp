/*
 * Adapts HelperClient to the interfaces of the window's flow, which take errors as strings and not
 * as CFError objects. attachHelperClient wraps a ready client in an AttachedHelperClient. Each
 * operation started on that gets a new DelegateBridge, which forwards status, progress and result
 * to the window's delegate.
 */
#include "app/HelperClientBinding.h"
#include "app/LogManager.h"
#include "mcom/cf.h"

namespace app {

namespace {

std::string describe(CFErrorRef error) {
    mcom::CFRef<CFStringRef> text = mcom::CFRef<CFStringRef>::adopt(CFErrorCopyDescription(error));
    return mcom::toStdString(text.get());
}

// Passes one operation's messages on to the window's delegate, which it
// holds weakly, as the client holds this one.
class DelegateBridge : public HelperProgressDelegate {
public:
    explicit DelegateBridge(std::weak_ptr<HelperOperationDelegate> target) : target_(std::move(target)) {}
    void setHelperProgressStatus(const std::string& status) override {
        if (auto t = target_.lock()) t->setHelperProgressStatus(status);
    }
    void setHelperProgressPercents(double fraction) override {
        if (auto t = target_.lock()) t->setHelperProgressPercents(fraction);
    }
    void setHelperProgressResult(CFErrorRef error) override {
        // The locked pointer keeps the target alive during the call; if it is already gone, the
        // result is dropped.
        auto t = target_.lock();
        if (!t) return;
        if (error) t->setHelperProgressResult(errorDebugDescription(error));
        else t->setHelperProgressResult(std::nullopt);
    }

private:
    std::weak_ptr<HelperOperationDelegate> target_;
};

// One attached client. It keeps the bridge of its latest operation, as the
// window keeps this object until that operation's result has arrived.
class AttachedHelperClient : public AttachedHelper {
public:
    explicit AttachedHelperClient(std::unique_ptr<HelperClient> client) : client_(std::move(client)) {}
    void convertVolume(const std::string& container, const std::string& backstore, std::shared_ptr<LogFile> log,
                       std::weak_ptr<HelperOperationDelegate> delegate) override {
        // The client takes the bridge as a weak pointer, so this member is what keeps it alive.
        // Starting another operation replaces it, and messages still addressed to the earlier
        // bridge then reach nobody.
        bridge_ = std::make_shared<DelegateBridge>(std::move(delegate));
        // The request carries a copy of the descriptor; ours may close after.
        client_->convertVolume(container, backstore, log ? log->fd() : -1, bridge_);
    }
    void createRecoveryMedia(const std::string& device, std::weak_ptr<HelperOperationDelegate> delegate) override {
        bridge_ = std::make_shared<DelegateBridge>(std::move(delegate));
        client_->createRecoveryMediaOnDevice(device, bridge_);
    }
    void cancelOperation() override { client_->cancelOperation(); }

private:
    std::unique_ptr<HelperClient> client_;
    std::shared_ptr<DelegateBridge> bridge_;
};

} // namespace

std::shared_ptr<AttachedHelper> attachHelperClient(std::string& error) {
    Error failure;
    std::unique_ptr<HelperClient> client = HelperClient::attachWithError(&failure);
    if (!client) {
        // The fallback text covers a null client that came without an error, which describe could
        // not handle.
        error = failure ? describe(failure.get()) : "the helper could not be attached";
        return nullptr;
    }
    return std::make_shared<AttachedHelperClient>(std::move(client));
}

std::string errorDebugDescription(CFErrorRef error) {
    // Follows the layout of an NSError's debug text. Code 4 with the text "disk full" ends in:
    // Code=4 "disk full" UserInfo={NSLocalizedDescription=disk full}.
    std::string s = "Error Domain=" + mcom::toStdString(CFErrorGetDomain(error)) +
                    " Code=" + std::to_string(CFErrorGetCode(error));
    mcom::CFRef<CFDictionaryRef> info = mcom::CFRef<CFDictionaryRef>::adopt(CFErrorCopyUserInfo(error));
    CFTypeRef text = info ? CFDictionaryGetValue(info.get(), kCFErrorLocalizedDescriptionKey) : nullptr;
    // Errors made without a description, such as those for a failed authorization, end here:
    // status -60006 gives Code=-60006 "(null)".
    if (!text || CFGetTypeID(text) != CFStringGetTypeID()) return s + " \"(null)\"";
    const std::string description = mcom::toStdString(static_cast<CFStringRef>(text));
    return s + " \"" + description + "\" UserInfo={NSLocalizedDescription=" + description + "}";
}

} // namespace app
