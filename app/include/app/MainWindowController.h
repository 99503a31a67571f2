// The application's only window and the flow between its screens:
// agreement, volume selection or recovery-media selection, the wait sheet
// while the helper is attached, progress and result.
#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include "app/HelperOperations.h"
#include "app/LogManager.h"
#include "app/VolumeSelectionController.h"
#include "platform/AppKit.h"
#include "platform/UserDefaults.h"

namespace app {

// Declares the window controller that moves between screens and runs the helper operations. A
// screen's completion enters through one of the public flow steps with the user's choice. An
// operation is described by a ProgressConfiguration, which holds the texts and buttons for both
// outcomes before the outcome is known, and by a callback that receives the attached client. The
// progress delegate held here marks an operation as running.
class MainWindowController;

class MainWindowControllerDelegate {
public:
    virtual ~MainWindowControllerDelegate() = default;
    // AppDelegate refuses to quit from this message until the finish message, so each start needs
    // its finish, after failures too, or the application can't be quit normally.
    virtual void mainWindowControllerDidStartOperation(MainWindowController& controller) = 0;
    virtual void mainWindowControllerDidFinishOperation(MainWindowController& controller) = 0;
};

struct ResultButton {
    std::string title;
    // Weak, so a button does not keep its target alive; lock it and expect null once the target is
    // gone.
    std::weak_ptr<appkit::Responder> target;
    std::string action;
    std::string keyEquivalent;
};

struct ResultConfiguration {
    std::string status;
    std::vector<ResultButton> buttons;
    std::shared_ptr<appkit::View> customView;
};

struct ProgressConfiguration {
    std::string title;
    bool showWarning = false;
    ResultConfiguration success;
    ResultConfiguration failure;
};

// An incomplete type is enough here, since the header names it only in shared pointers and a
// friend declaration.
class ConversionProgressDelegate;

class MainWindowController : public appkit::WindowController {
public:
    static constexpr const char* kAcceptedLicenseAgreement = "AcceptedLicenseAgreement";

    static std::shared_ptr<MainWindowController> make(HelperServices services);
    explicit MainWindowController(HelperServices services);
    ~MainWindowController() override;

    // Weak because AppDelegate owns this controller through a shared pointer; a strong pointer
    // back would form a cycle and neither would be freed.
    std::weak_ptr<MainWindowControllerDelegate> delegate;
    std::shared_ptr<LogManager> logManager;

    void windowDidLoad() override;
    void segmentedContolPressed(appkit::View* sender);
    void startNewConversionPressed(appkit::View* sender);
    void createRecoveryPressed(appkit::View* sender);
    // Keeps the window's top-left corner where it was.
    void setContentViewController(std::shared_ptr<appkit::ViewController> controller);
    const std::shared_ptr<appkit::ViewController>& contentViewController();

    ProgressConfiguration conversionConfiguration();
    ProgressConfiguration recoveryConfiguration();

    const std::shared_ptr<appkit::Toolbar>& emptyToolbar() const { return emptyToolbar_; }
    const std::shared_ptr<appkit::Toolbar>& operationsToolbar() const { return operationsToolbar_; }
    const std::shared_ptr<appkit::Window>& waitWindow() const { return waitWindow_; }
    const std::shared_ptr<appkit::TextField>& waitStatus() const { return waitStatus_; }
    const std::shared_ptr<appkit::ProgressIndicator>& waitProgressIndicator() const { return waitProgressIndicator_; }
    const std::shared_ptr<appkit::SegmentedControl>& segmentedControl() const { return segmentedControl_; }
    // Derived from the pointer, with no flag of its own, so resetting progressDelegate_ is what
    // ends the running state.
    bool operationRunning() const { return progressDelegate_ != nullptr; }
    // The alert shown when attaching the helper failed, while it is up.
    const std::shared_ptr<appkit::Alert>& alert() const { return alert_; }

    // Steps of the flow, reachable for the screens' completions.
    void agreementDidFinish(bool agreed);
    void volumeSelectionDidFinish(const VolumeSelectionController::Result& result);
    void lookForRecoveryHD(bool showAllDisks);
    // Both arguments are plain strings, so swapping them still compiles; keep the order of
    // AttachedHelper::convertVolume, container first.
    void startConversion(const std::string& container, const std::string& backstore);
    void startRecoveryDiskCreation(const std::string& device);

private:
    friend class ConversionProgressDelegate;
    using Operation = std::function<void(AttachedHelper&, const std::shared_ptr<ConversionProgressDelegate>&)>;
    // The operation takes the client by reference, so it can run only after attaching has
    // succeeded.
    void beginHelperOperation(ProgressConfiguration configuration, Operation operation);
    void beginWaitSheet(const std::string& text);
    void endWaitSheet();
    void showProgress(const std::shared_ptr<AttachedHelper>& helper, const ProgressConfiguration& configuration);
    void finishOperation();
    // As in setHelperProgressResult, no value means success, so test for a value and not for an
    // empty text.
    void showResult(const ProgressConfiguration& configuration, const std::optional<std::string>& error);
    void showVolumeSelection();

    // attach and isRecoveryHDAvailable run on a background queue, so their results must return to
    // the main queue before any view is touched.
    HelperServices services_;
    platform::foundation::UserDefaults defaults_;
    std::shared_ptr<appkit::Toolbar> emptyToolbar_;
    std::shared_ptr<appkit::Toolbar> operationsToolbar_;
    std::shared_ptr<appkit::View> waitView_;
    std::shared_ptr<appkit::Window> waitWindow_;
    std::shared_ptr<appkit::TextField> waitStatus_;
    std::shared_ptr<appkit::ProgressIndicator> waitProgressIndicator_;
    std::shared_ptr<appkit::SegmentedControl> segmentedControl_;
    // AttachedHelper takes its delegate weakly, so this strong reference is what keeps the
    // helper's messages arriving during an operation.
    std::shared_ptr<ConversionProgressDelegate> progressDelegate_;
    std::shared_ptr<appkit::Alert> alert_;
};

} // namespace app
