// The application's frame: creates the main window, refuses to quit while
// a helper operation runs, quits when the window closes and reveals the
// logs folder on request.
#pragma once
#include <memory>
#include "app/LogManager.h"
#include "app/MainWindowController.h"
#include "platform/AppKit.h"

namespace app {

class AppDelegate : public appkit::Responder,
                    public appkit::ApplicationDelegate,
                    public MainWindowControllerDelegate {
public:
    // Creates the window controller and the logs folder (a failure to make
    // the folder is ignored).
    explicit AppDelegate(HelperServices services);
    static std::shared_ptr<AppDelegate> make(HelperServices services);

    void applicationDidFinishLaunching();
    bool applicationShouldTerminateAfterLastWindowClosed() override { return true; }
    appkit::TerminateReply applicationShouldTerminate() override;
    void showLogFiles(appkit::View* sender);

    void mainWindowControllerDidStartOperation(MainWindowController&) override { denyQuit_ = true; }
    void mainWindowControllerDidFinishOperation(MainWindowController&) override { denyQuit_ = false; }

    const std::shared_ptr<MainWindowController>& mainWindowController() const { return mainWindowController_; }
    bool denyQuit() const { return denyQuit_; }
    const std::shared_ptr<LogManager>& logManager() const { return logManager_; }

private:
    std::shared_ptr<MainWindowController> mainWindowController_;
    bool denyQuit_ = false;
    std::shared_ptr<LogManager> logManager_;
};

} // namespace app
