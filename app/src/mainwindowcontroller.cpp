/*
 * Moves the main window from the license through the choice of a volume or recovery medium to a
 * progress screen and then a result screen. Slow work, such as looking for Recovery HD or
 * attaching the helper, runs on a global queue under a wait sheet, and its outcome returns to the
 * main queue, where the screens are changed. A running operation is tied to a delegate that the
 * window holds from showProgress until finishOperation. The helper's result reaches the window
 * through that delegate's callback.
 */
#include "app/MainWindowController.h"
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include "app/EULAViewController.h"
#include "app/ProgressViewController.h"
#include "app/RMBMediaSelectionController.h"
#include "app/ResultViewController.h"
#include "nibs.h"
#include "platform/dispatch.h"
#include "platform/oslog.h"

namespace app {

bool isRecoveryEnvironment() {
    // The environment is read once, on the first call, so later changes go unseen. The variable
    // counts when it is set, even to an empty value.
    static const bool recovery = getenv("__OSINSTALL_ENVIRONMENT") != nullptr;
    return recovery;
}

namespace {

void logWithText(os_log_type_t type, const char* format, const std::string& text) {
    // The %@ in the format takes an object, so the text has to become a CFString first. It is
    // released after the log call has used it.
    CFStringRef s = CFStringCreateWithCString(nullptr, text.c_str(), kCFStringEncodingUTF8);
    os_log_with_type(OS_LOG_DEFAULT, type, format, s);
    CFRelease(s);
}

void printLine(const std::string& line) {
    fputs((line + "\n").c_str(), stdout);
    // Standard output is block buffered when it is a pipe or a file. The flush lets a reader see
    // each status line as it happens.
    fflush(stdout);
}

} // namespace

// Receives the helper's messages for one operation and drives its progress
// screen; holds the attached client as long as the operation runs.
class ConversionProgressDelegate : public HelperOperationDelegate, public ProgressViewControllerDelegate {
public:
    std::shared_ptr<ProgressViewController> progressViewController;
    // Keeps the attached helper alive for the length of the operation and gives the cancel button
    // something to call.
    std::shared_ptr<AttachedHelper> helper;
    // Gets an empty optional on success and the error text on failure.
    std::function<void(const std::optional<std::string>&)> callback;

    // Normally showProgress has already set the screen, and the branch that makes one covers a
    // delegate used without it. view() is called before a caller touches a label or the bar, as
    // showProgress does too.
    ProgressViewController& progress(const std::shared_ptr<ConversionProgressDelegate>& self) {
        if (!progressViewController) {
            progressViewController = ProgressViewController::make();
            progressViewController->delegate = self;
        }
        progressViewController->view();
        return *progressViewController;
    }

    void setHelperProgressStatus(const std::string& text) override {
        progress(self()).statusLabel()->setStringValue(text);
        printLine("status: " + text);
    }
    void setHelperProgressPercents(double fraction) override { progress(self()).showProgress(fraction); }
    void setHelperProgressResult(const std::optional<std::string>& error) override {
        printLine(error ? "error: Optional(" + *error + ")" : "error: nil");
        // The callback is a member of this object. If the last reference went away inside it, the
        // function would be destroyed while still running.
        auto keep = self(); // the callback clears the window's reference
        if (callback) callback(error);
    }
    void progressViewControllerDidCancel(ProgressViewController& controller) override {
        // Blocks a second cancel request. The screen stays up until the helper reports a result,
        // since cancelling does not itself end the operation here.
        controller.cancelButton()->setEnabled(false);
        if (helper) helper->cancelOperation();
    }

    // Has to be set right after construction, as showProgress does, because self() returns null
    // without it. A strong pointer here would keep the object alive forever.
    std::weak_ptr<ConversionProgressDelegate> weakSelf;

private:
    std::shared_ptr<ConversionProgressDelegate> self() { return weakSelf.lock(); }
};

MainWindowController::MainWindowController(HelperServices services)
    : appkit::WindowController("MainWindowController"), services_(std::move(services)),
      defaults_(kBundleIdentifier) {
    // The outlet and action names below have to match, letter for letter, the strings used in
    // nibs::mainWindowController.
    nibs::ensure("MainWindowController", nibs::mainWindowController);
    outlet("emptyToolbar", emptyToolbar_);
    outlet("operationsToolbar", operationsToolbar_);
    outlet("waitView", waitView_);
    outlet("waitStatus", waitStatus_);
    outlet("waitProgressIndicator", waitProgressIndicator_);
    outlet("segmentedControl", segmentedControl_);
    action("segmentedContolPressed:", [this](appkit::View* s) { segmentedContolPressed(s); });
    action("startNewConversionPressed:", [this](appkit::View* s) { startNewConversionPressed(s); });
    action("createRecoveryPressed:", [this](appkit::View* s) { createRecoveryPressed(s); });
}

MainWindowController::~MainWindowController() = default;

std::shared_ptr<MainWindowController> MainWindowController::make(HelperServices services) {
    return std::make_shared<MainWindowController>(std::move(services));
}

void MainWindowController::windowDidLoad() {
    appkit::WindowController::windowDidLoad();
    window()->setTitleHidden(true);
    waitWindow_ = std::make_shared<appkit::Window>();
    waitWindow_->setContentView(waitView_);
    // An empty service function counts as not being in the recovery environment.
    bool recovery = services_.isRecoveryEnvironment && services_.isRecoveryEnvironment();
    // Segment 1 creates a recovery disk, which is not offered inside the recovery environment.
    if (recovery) segmentedControl_->setEnabled(false, 1);
    // In the recovery environment a stored acceptance is ignored, so the license is shown on each
    // start there.
    bool accepted = !recovery && defaults_.boolForKey(kAcceptedLicenseAgreement);
    if (accepted) {
        window()->setToolbar(operationsToolbar_);
        showVolumeSelection();
    } else {
        window()->setToolbar(emptyToolbar_);
        // The screen stores this callback and the window holds the screen. A weak reference keeps
        // that chain from owning the controller, and a late call finds nothing and does nothing.
        std::weak_ptr<Responder> weak = weak_from_this();
        setContentViewController(EULAViewController::make([weak](bool agreed) {
            if (auto self = weak.lock()) static_cast<MainWindowController&>(*self).agreementDidFinish(agreed);
        }));
    }
}

void MainWindowController::showVolumeSelection() {
    std::weak_ptr<Responder> weak = weak_from_this();
    setContentViewController(VolumeSelectionController::make([weak](const VolumeSelectionController::Result& r) {
        if (auto self = weak.lock()) static_cast<MainWindowController&>(*self).volumeSelectionDidFinish(r);
    }));
}

// Refusing ends the application and stores nothing, so the license comes up again next time.
// Agreeing is stored before the toolbar and the first working screen appear.
void MainWindowController::agreementDidFinish(bool agreed) {
    if (!agreed) {
        appkit::Application::shared().terminate();
        return;
    }
    defaults_.setBool(true, kAcceptedLicenseAgreement);
    window()->setToolbar(operationsToolbar_);
    showVolumeSelection();
}

void MainWindowController::segmentedContolPressed(appkit::View*) {
    switch (segmentedControl_->selectedSegment()) {
    case 1:
        // Holding Option while choosing this segment asks the media screen to show all disks. The
        // other routes to lookForRecoveryHD pass false.
        lookForRecoveryHD((appkit::Application::shared().currentModifierFlags() & appkit::EventModifierFlagOption) != 0);
        break;
    case 0:
        showVolumeSelection();
        break;
    default:
        break;
    }
}

void MainWindowController::startNewConversionPressed(appkit::View*) { showVolumeSelection(); }

void MainWindowController::createRecoveryPressed(appkit::View*) { lookForRecoveryHD(false); }

void MainWindowController::volumeSelectionDidFinish(const VolumeSelectionController::Result& result) {
    if (result.kind == VolumeSelectionController::Result::Kind::CreateRecovery) {
        // This route did not come through the segmented control, so its selection is brought into
        // line by hand.
        segmentedControl_->setSelectedSegment(1);
        lookForRecoveryHD(false);
    } else {
        startConversion(result.container, result.backstore);
    }
}

// The same sheet window serves each wait, so every call needs its endWaitSheet before the next
// begins. lookForRecoveryHD closes its sheet before the media screen can lead to
// beginHelperOperation, which opens it again.
void MainWindowController::beginWaitSheet(const std::string& text) {
    waitStatus_->setStringValue(text);
    waitProgressIndicator_->startAnimation();
    window()->beginSheet(waitWindow_, nullptr);
}

void MainWindowController::endWaitSheet() {
    window()->endSheet(waitWindow_.get(), appkit::ModalResponseContinue);
    waitProgressIndicator_->stopAnimation();
}

void MainWindowController::lookForRecoveryHD(bool showAllDisks) {
    beginWaitSheet("Looking for Recovery HD");
    std::weak_ptr<Responder> weak = weak_from_this();
    // Copied on the calling thread so that the background block does not touch the controller.
    auto look = services_.isRecoveryHDAvailable;
    dispatch_async(dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0), [weak, look, showAllDisks] {
        // With no service function the answer is "not found".
        bool found = look && look();
        dispatch_async(dispatch_get_main_queue(), [weak, found, showAllDisks] {
            auto self = std::static_pointer_cast<MainWindowController>(weak.lock());
            if (!self) return;
            self->endWaitSheet();
            if (!found) {
                // The current screen is left in place and just the selection goes back to Convert
                // Volume.
                self->segmentedControl_->setSelectedSegment(0);
                return;
            }
            std::weak_ptr<Responder> w = self;
            self->setContentViewController(RMBMediaSelectionController::make(showAllDisks, [w](const std::string& d) {
                if (auto s = w.lock()) static_cast<MainWindowController&>(*s).startRecoveryDiskCreation(d);
            }));
        });
    });
}

// Texts and buttons for both outcomes are fixed before the operation starts. The "\r" key
// equivalent ties a button to Return: Quit after success, Retry after failure. Retry leads back to
// the volume list and does not repeat the conversion with the same volume.
ProgressConfiguration MainWindowController::conversionConfiguration() {
    auto me = shared_from_this();
    auto app = appkit::Application::sharedPtr();
    ProgressConfiguration c;
    c.title = "Converting APFS";
    c.showWarning = true;
    c.success.status = "Conversion Completed Successfully!";
    c.success.buttons = {{"Start New Conversion", me, "startNewConversionPressed:", ""},
                         {"Quit", app, "terminate:", "\r"}};
    c.failure.status = "Failed to Convert APFS Volume";
    c.failure.buttons = {{"Retry", me, "startNewConversionPressed:", "\r"}};
    return c;
}

// Retry goes through createRecoveryPressed:, so Recovery HD is looked for again and the medium
// chosen anew. The success screen also carries an image, shown at its own size.
ProgressConfiguration MainWindowController::recoveryConfiguration() {
    auto me = shared_from_this();
    auto app = appkit::Application::sharedPtr();
    ProgressConfiguration c;
    c.title = "Creating Recovery Disk";
    c.showWarning = false;
    c.success.status = "APFS to HFS+ Recovery Disk Created Successfully!";
    c.success.buttons = {{"Convert Volume", me, "startNewConversionPressed:", ""}, {"Quit", app, "terminate:", "\r"}};
    auto image = std::make_shared<appkit::ImageView>();
    image->setImage(appkit::imageNamed("macOS_Utilities_Recovery"));
    image->setFrame({0, 0, image->image()->size.width, image->image()->size.height});
    c.success.customView = image;
    c.failure.status = "Failed to Create Recovery Disk";
    c.failure.buttons = {{"Retry", me, "createRecoveryPressed:", "\r"}};
    return c;
}

// A log file is wanted but not required: without a log manager, or when the file cannot be
// created, the helper logs to standard error and the conversion still runs. The file is created
// once the helper is attached, so a failed connection leaves no empty log behind.
void MainWindowController::startConversion(const std::string& container, const std::string& backstore) {
    auto lm = logManager;
    beginHelperOperation(conversionConfiguration(), [container, backstore, lm](AttachedHelper& helper,
                                                                             const std::shared_ptr<ConversionProgressDelegate>& d) {
        std::shared_ptr<LogFile> log;
        if (lm) {
            try {
                log = lm->createLogFile("Convert");
            } catch (const std::system_error&) {
                log = nullptr;
            }
        }
        if (!log) log = LogFile::standardError();
        helper.convertVolume(container, backstore, log, d);
    });
}

void MainWindowController::startRecoveryDiskCreation(const std::string& device) {
    logWithText(OS_LOG_TYPE_DEFAULT, "create recovery disk on %{public}@", device);
    beginHelperOperation(recoveryConfiguration(),
                         [device](AttachedHelper& helper, const std::shared_ptr<ConversionProgressDelegate>& d) {
                             helper.createRecoveryMedia(device, d);
                         });
}

// Common path for both operations. The helper is attached on a global queue because that may
// block, and the rest happens on the main queue. The operation is called there at most once, and
// not at all if attaching fails.
void MainWindowController::beginHelperOperation(ProgressConfiguration configuration, Operation operation) {
    beginWaitSheet("Connecting to Helper");
    std::weak_ptr<Responder> weak = weak_from_this();
    auto attach = services_.attach;
    dispatch_async(dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0), [=] {
        std::string error;
        std::shared_ptr<AttachedHelper> helper;
        if (attach) helper = attach(error);
        else error = "no helper client";
        // Gives the alert and the log line a text when attach fails without explaining why.
        if (!helper && error.empty()) error = "the helper could not be attached";
        dispatch_async(dispatch_get_main_queue(), [=] {
            auto self = std::static_pointer_cast<MainWindowController>(weak.lock());
            // If the window controller is gone, the helper is dropped here and the operation does
            // not start.
            if (!self) return;
            self->endWaitSheet();
            if (helper) {
                // Has to come before the operation, since it creates the delegate that is read
                // from progressDelegate_ just below.
                self->showProgress(helper, configuration);
                os_log(OS_LOG_DEFAULT, "will begin helper operation");
                // A local reference keeps the delegate alive through the call, even if the helper
                // reports its result at once and finishOperation clears the member.
                auto d = self->progressDelegate_;
                operation(*helper, d);
                return;
            }
            logWithText(OS_LOG_TYPE_ERROR, "failed to begin helper operation: %{public}@", error);
            // Held in a member so that the alert outlives this block while its sheet is open.
            // Dismissing it ends the application.
            self->alert_ = appkit::Alert::fromError(error);
            self->alert_->beginSheetModal(*self->window(), [weak](appkit::ModalResponse) {
                if (auto s = std::static_pointer_cast<MainWindowController>(weak.lock())) s->alert_.reset();
                appkit::Application::shared().terminate();
            });
        });
    });
}

// Builds the delegate and the progress screen, links them to each other and locks the window for
// the run. finishOperation undoes the locking.
void MainWindowController::showProgress(const std::shared_ptr<AttachedHelper>& helper,
                                        const ProgressConfiguration& configuration) {
    auto d = std::make_shared<ConversionProgressDelegate>();
    d->weakSelf = d;
    d->helper = helper;
    std::weak_ptr<Responder> weak = weak_from_this();
    // The configuration is copied into the callback because the result screen needs it long after
    // this call has returned.
    d->callback = [weak, configuration](const std::optional<std::string>& error) {
        auto self = std::static_pointer_cast<MainWindowController>(weak.lock());
        if (!self) return;
        // The window is unlocked and the delegate dropped before the result appears, so its
        // buttons can start a new operation from a clear state.
        self->finishOperation();
        self->showResult(configuration, error);
    };
    auto progress = ProgressViewController::make();
    progress->delegate = d;
    d->progressViewController = progress;
    setContentViewController(progress);
    progress->view();
    progress->titleLabel()->setStringValue(configuration.title);
    progress->warningView()->setHidden(!configuration.showWarning);
    progressDelegate_ = d;
    if (auto del = delegate.lock()) del->mainWindowControllerDidStartOperation(*this);
    // With closing and switching disabled, the user cannot leave the progress screen or begin a
    // second operation from the toolbar.
    window()->closeButton().setEnabled(false);
    segmentedControl_->setEnabled(false);
}

void MainWindowController::finishOperation() {
    window()->closeButton().setEnabled(true);
    segmentedControl_->setEnabled(true);
    if (auto del = delegate.lock()) del->mainWindowControllerDidFinishOperation(*this);
    // Drops the window's reference to the delegate, and with it the delegate's hold on the helper.
    // The caller may be running inside that delegate, which protects itself in
    // setHelperProgressResult.
    progressDelegate_.reset();
}

void MainWindowController::showResult(const ProgressConfiguration& configuration,
                                      const std::optional<std::string>& error) {
    auto result = ResultViewController::make();
    result->titleTextField()->setStringValue(configuration.title);
    result->showStatusImage(!error);
    // Any error text, even an empty one, selects the failure side, because the test is whether the
    // optional holds a value.
    const ResultConfiguration& chosen = error ? configuration.failure : configuration.success;
    result->statusTextField()->setStringValue(chosen.status);
    if (chosen.customView) result->setCustomView(chosen.customView);
    for (const ResultButton& b : chosen.buttons) {
        auto button = std::make_shared<appkit::Button>();
        button->setTitle(b.title);
        // Targets are held weakly. If one has gone, its button still appears but has no action.
        if (auto t = b.target.lock()) button->setTarget(t, b.action);
        button->setKeyEquivalent(b.keyEquivalent);
        result->buttonsStackView()->addArrangedSubview(button);
    }
    setContentViewController(result);
}

// Window coordinates start at the bottom left, so a change of height would move the top edge. The
// old top is put back: a frame at y 300 and 480 high has its top at 780, and if the new content
// makes it 400 high, its origin becomes 380. The old frame must be read before the content is
// replaced.
void MainWindowController::setContentViewController(std::shared_ptr<appkit::ViewController> controller) {
    appkit::Window* w = window().get();
    appkit::Rect before = w->frame();
    w->setContentViewController(std::move(controller));
    w->setFrameTopLeftPoint(before.x, before.y + before.height);
}

const std::shared_ptr<appkit::ViewController>& MainWindowController::contentViewController() {
    return window()->contentViewController();
}

} // namespace app
