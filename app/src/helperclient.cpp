/*
 * Reaches the privileged helper over Mach ports and runs its operations. attachWithError creates a
 * client and initWithError gives it a session, either by installing a fresh helper or by starting
 * the bundled one. Each operation then gets its own HelperDelegateServer, whose port travels with
 * the request and whose messages arrive on the main queue. The server holds the delegate weakly
 * and lives until the result, while a request that fails to go out is reported through the same
 * delegate.
 */
#include "app/helperclient.h"
#include <spawn.h>
#include <unistd.h>
#include <cstdlib>
#include "machrs/errors.h"
#include "mcom/cf.h"
#include "platform/Authorization.h"
#include "platform/ServiceManagement.h"
#include "platform/dispatch.h"
#include "platform/fileport.h"
#include "platform/oslog.h"

extern char** environ;

namespace app {

namespace {

void store(Error* slot, Error error) {
    // A null slot means the caller does not want the error, which is then released on return.
    if (slot) *slot = std::move(error);
}

Error domainError(CFIndex code, const std::string& description = {}) {
    mcom::CFRef<CFStringRef> domain = mcom::makeCFString(kBrindlecastErrorDomain);
    return makeError(domain.get(), code, description);
}

// Look up the service and open a session; any failure is code 3.
std::unique_ptr<machrs::HelperSession_client> attach(Error* error) {
    try {
        std::shared_ptr<machrs::send_right> service = machrs::lookUp(kHelperLabel).value();
        return std::make_unique<machrs::HelperSession_client>(machrs::Helper_client(service).openSession());
    } catch (const std::system_error& e) {
        store(error, domainError(kHelperAttachFailed, e.what()));
        return nullptr;
    }
}

// Ask an installed helper to remove itself; only its refusal matters.
bool replaceOlderHelper(Error* error) {
    try {
        std::shared_ptr<machrs::send_right> service = machrs::lookUp(kHelperLabel).value();
        machrs::HelperSession_client session(machrs::Helper_client(service).openSession());
        session.destroyHelper();
        // The old helper removes its files from another process without
        // being waited for: let it finish (its service goes away with it)
        // before the new copy is installed, or it would delete that one.
        for (int i = 0; i < 100 && machrs::lookUp(kHelperLabel); ++i) usleep(50000);
    } catch (const std::system_error& e) {
        // Only a refusal by the server stops the installation. Any other system_error, such as one
        // from a first installation with no service to find, falls through to true.
        if (e.code().category() == machrs::server_category() && e.code().value() == machrs::internal::refused) {
            store(error, domainError(kHelperRefusedReplacement, e.what()));
            return false;
        }
    }
    return true;
}

// The bundled helper as a task with no arguments and this environment.
void startBundledHelper() {
    CFBundleRef bundle = CFBundleGetMainBundle();
    // Failures here are silent: the caller notices them when its next attach fails.
    if (!bundle) return;
    mcom::CFRef<CFURLRef> url = mcom::CFRef<CFURLRef>::adopt(CFBundleCopyBundleURL(bundle));
    mcom::Optional<mcom::FilePath> root = mcom::pathFromURL(url.get(), true);
    if (!root) return;
    std::string path = root.value().string() + "/" + kBundledHelper;
    // argv needs writable, null-terminated strings, so path must stay alive and unchanged until
    // posix_spawn returns.
    char* argv[] = {path.data(), nullptr};
    pid_t pid = 0;
    posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ);
}

// Runs call with a borrowed receive right that stays ours afterwards.
template <typename F>
void withReceiveRight(mach_port_t name, F call) {
    // The server already owns this name, and the wrapper would claim it a second time. Hence
    // release() on both the normal and the throwing path, or the port would be given up while the
    // server still listens on it.
    machrs::receive_right borrowed(name);
    try {
        call(borrowed);
    } catch (...) {
        borrowed.release();
        throw;
    }
    borrowed.release();
}

} // namespace

Error makeError(CFStringRef domain, CFIndex code, const std::string& description) {
    // Without a description no user info is attached, and CoreFoundation derives a text from
    // domain and code when asked for one.
    if (description.empty()) return Error::adopt(CFErrorCreate(nullptr, domain, code, nullptr));
    mcom::CFRef<CFStringRef> text = mcom::makeCFString(description.c_str());
    const void* keys[] = {kCFErrorLocalizedDescriptionKey};
    const void* values[] = {text.get()};
    // The dictionary retains text through its value callbacks, so the local reference may go at
    // the end of the function. adopt takes over the reference that a Create function returns,
    // without retaining it again.
    mcom::CFRef<CFDictionaryRef> info = mcom::CFRef<CFDictionaryRef>::adopt(
        CFDictionaryCreate(nullptr, keys, values, 1, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
    return Error::adopt(CFErrorCreate(nullptr, domain, code, info.get()));
}

bool osInstallEnvironment() {
    static dispatch_once_t once;
    static bool set = false;
    // Only the variable's presence counts, so even an empty value gives true. dispatch_once makes
    // simultaneous first calls agree on one answer.
    dispatch_once(&once, [] { set = getenv("__OSINSTALL_ENVIRONMENT") != nullptr; });
    return set;
}

std::unique_ptr<HelperClient> HelperClient::attachWithError(Error* error) {
    auto client = std::make_unique<HelperClient>();
    if (!client->initWithError(error)) return nullptr;
    return client;
}

bool HelperClient::initWithError(Error* error) {
    std::unique_ptr<machrs::HelperSession_client> session;
    if (osInstallEnvironment()) {
        // On the recovery disk nothing installs the helper: start it, give it
        // time to check in, try again.
        Error failure;
        // Attaching comes first, as the helper may be running already. With starts going from 0 to
        // 5 there are up to six attempts and five launches, each launch followed by 2 seconds, so
        // failure takes at least 10 seconds. Only the last attempt's error is reported.
        for (int starts = 0;; ++starts) {
            session = attach(&failure);
            if (session) break;
            if (starts == 5) {
                store(error, std::move(failure));
                return false;
            }
            startBundledHelper();
            sleep(2);
        }
    } else {
        // This comes before the authorization, so a refusal ends the installation without asking
        // the user for anything.
        if (!replaceOlderHelper(error)) return false;
        AuthorizationRef auth = nullptr;
        // The reference starts without rights; the one needed for blessing is requested below,
        // where interaction is allowed so that the system can ask the user.
        OSStatus status = AuthorizationCreate(nullptr, nullptr, kAuthorizationFlagDefaults, &auth);
        if (status != errAuthorizationSuccess) {
            store(error, makeError(kCFErrorDomainOSStatus, status));
            return false;
        }
        AuthorizationItem item{kSMRightBlessPrivilegedHelper, 0, nullptr, 0};
        AuthorizationRights rights{1, &item};
        status = AuthorizationCopyRights(auth, &rights, nullptr,
                                         kAuthorizationFlagInteractionAllowed | kAuthorizationFlagExtendRights,
                                         nullptr);
        if (status != errAuthorizationSuccess) {
            AuthorizationFree(auth, kAuthorizationFlagDefaults);
            store(error, makeError(kCFErrorDomainOSStatus, status));
            return false;
        }
        mcom::CFRef<CFStringRef> label = mcom::makeCFString(kHelperLabel);
        // Up to four attempts with a second between them, so three pauses at most. An attempt
        // counts as successful when it leaves blessError null.
        for (int attempt = 1;; ++attempt) {
            CFErrorRef blessError = nullptr;
            SMJobBless(kSMDomainSystemLaunchd, label.get(), auth, &blessError);
            if (!blessError) break;
            if (attempt == 4) {
                AuthorizationFree(auth, kAuthorizationFlagDestroyRights);
                // The error's reference passes to the caller here, while a retry must release it
                // before blessError is declared anew.
                store(error, Error::adopt(blessError));
                return false;
            }
            CFRelease(blessError);
            sleep(1);
        }
        // Destroying the rights along with the reference keeps the granted right from outliving
        // the installation.
        AuthorizationFree(auth, kAuthorizationFlagDestroyRights);
        // attach stores its own error, so a plain false is enough afterwards.
        session = attach(error);
        if (!session) return false;
    }
    // Set only after every step succeeded, so a failed initialization leaves _client null, which
    // the operations check for.
    _client = std::move(session);
    return true;
}

void HelperClient::convertVolume(const std::string& container, const std::string& backstore, int logFd,
                                 std::weak_ptr<HelperProgressDelegate> delegate) {
    mcom::CFRef<CFStringRef> c = mcom::makeCFString(container.c_str());
    mcom::CFRef<CFStringRef> b = mcom::makeCFString(backstore.c_str());
    // The public marker keeps the names readable in the system log, and %@ needs objects, hence
    // the CFString copies.
    os_log(OS_LOG_DEFAULT, "convert volume %{public}@ with backstore on %{public}@", c.get(), b.get());
    performHelperOperationWithDelegate(std::move(delegate), [&](HelperDelegateServer& server) {
        fileport_t port = MACH_PORT_NULL;
        // A descriptor that cannot be wrapped, such as -1 for no log, becomes a null port and the
        // request is still sent.
        if (fileport_makeport(logFd, &port) != 0) port = MACH_PORT_NULL;
        withReceiveRight(server.port(), [&](const machrs::receive_right& right) {
            _client->convertVolume(container.c_str(), backstore.c_str(), machrs::send_right(port), right);
        });
    });
}

void HelperClient::createRecoveryMediaOnDevice(const std::string& device,
                                               std::weak_ptr<HelperProgressDelegate> delegate) {
    mcom::CFRef<CFStringRef> d = mcom::makeCFString(device.c_str());
    os_log(OS_LOG_DEFAULT, "create recovery media on %{public}@", d.get());
    performHelperOperationWithDelegate(std::move(delegate), [&](HelperDelegateServer& server) {
        withReceiveRight(server.port(), [&](const machrs::receive_right& right) {
            _client->createRecoveryMedia(device.c_str(), right);
        });
    });
}

void HelperClient::cancelOperation() {
    // Does nothing without a session, and the call's own result is dropped, so a caller learns of
    // no failure here.
    if (_client) (void)_client->cancelOperation();
}

void HelperClient::performHelperOperationWithDelegate(std::weak_ptr<HelperProgressDelegate> delegate,
                                                      const std::function<void(HelperDelegateServer&)>& operation) {
    HelperDelegateServer* server = nullptr;
    try {
        // This error is not in the Mach category, so the handler below reports it as
        // kHelperOperationFailed with its text.
        if (!_client) throw std::system_error(std::make_error_code(std::errc::not_connected));
        mach_port_t name = MACH_PORT_NULL;
        kern_return_t kr = mach_port_allocate(mach_task_self(), MACH_PORT_RIGHT_RECEIVE, &name);
        if (kr != KERN_SUCCESS) throw std::system_error(std::error_code(kr, machrs::mach_category()));
        // delegate is copied and not moved, because the handler below still needs it.
        server = new HelperDelegateServer(machrs::receive_right(name), delegate);
        // The server must be listening before the request goes out, since messages may follow at
        // once.
        server->attach(dispatch_get_main_queue());
        operation(*server);
    } catch (const std::system_error& e) {
        // A server deletes itself only after a result, which a failed request will not bring, so
        // it is deleted here. If the failure came before its creation, the pointer is null and
        // delete does nothing.
        delete server;
        // Mach errors keep their number: a kern_return_t of 3 from the port allocation becomes
        // code 3 in the Mach domain.
        Error error = e.code().category() == machrs::mach_category()
                          ? makeError(kCFErrorDomainMach, e.code().value())
                          : domainError(kHelperOperationFailed, e.what());
        if (auto d = delegate.lock()) d->setHelperProgressResult(error.get());
    }
}

HelperDelegateServer::HelperDelegateServer(machrs::receive_right right, std::weak_ptr<HelperProgressDelegate> delegate)
    : HelperDelegate_server(std::move(right)), delegate_(std::move(delegate)) {}

HelperDelegateServer::~HelperDelegateServer() { delegate_.reset(); }

void HelperDelegateServer::setProgressStatus(const char* text) {
    if (auto d = delegate_.lock()) d->setHelperProgressStatus(text);
}

void HelperDelegateServer::setProgressPercents(double fraction) {
    if (auto d = delegate_.lock()) d->setHelperProgressPercents(fraction);
}

void HelperDelegateServer::setProgressResult(int code, const char* text) {
    // Detaching stops further messages, so nothing can arrive for an object about to go.
    attach(nullptr);
    // Deletion is queued because this method still runs inside the object and uses delegate_
    // below. The main queue is serial, so the block runs after this handler has returned. It is
    // queued before the early return, so the server also goes when the delegate is gone.
    dispatch_async(dispatch_get_main_queue(), [this] { delete this; });
    auto d = delegate_.lock();
    if (!d) return;
    if (code == 0) {
        d->setHelperProgressResult(nullptr);
        return;
    }
    // The helper's own number is not kept: a code of 13 arrives as kHelperOperationFailed, 4, with
    // the helper's text.
    Error error = domainError(kHelperOperationFailed, text);
    d->setHelperProgressResult(error.get());
}

} // namespace app
