/*
 * Owns the main window controller and the log manager and connects them to the application. The
 * constructor builds both, and applicationDidFinishLaunching then links them and fills the menu.
 * That method must run on an object held by a shared_ptr, as make returns.
 */
#include "app/AppDelegate.h"
#include "platform/Directories.h"

namespace app {

AppDelegate::AppDelegate(HelperServices services)
    : mainWindowController_(MainWindowController::make(std::move(services))) {
    action("showLogFiles:", [this](appkit::View* s) { showLogFiles(s); });
    // Without a logs directory logManager_ stays null, and showLogFiles then does nothing.
    if (const auto& dir = LogManager::logsDirectory()) {
        logManager_ = std::make_shared<LogManager>(*dir);
        platform::foundation::createDirectory(*dir);
    }
}

std::shared_ptr<AppDelegate> AppDelegate::make(HelperServices services) {
    return std::make_shared<AppDelegate>(std::move(services));
}

void AppDelegate::applicationDidFinishLaunching() {
    // This link needs shared_from_this, which cannot work inside the constructor, so it is made
    // here.
    mainWindowController_->delegate = std::static_pointer_cast<AppDelegate>(shared_from_this());
    // The main menu: the logs folder and quitting.
    auto& menu = appkit::Application::shared().mainMenu;
    menu.clear();
    menu.push_back({"Show Log Files", shared_from_this(), "showLogFiles:", "l"});
    menu.push_back({"Quit", appkit::Application::sharedPtr(), "terminate:", "q"});
    mainWindowController_->logManager = logManager_;
    mainWindowController_->window()->makeKeyAndOrderFront();
    appkit::Application::shared().activate();
}

appkit::TerminateReply AppDelegate::applicationShouldTerminate() {
    return denyQuit_ ? appkit::TerminateReply::Cancel : appkit::TerminateReply::Now;
}

void AppDelegate::showLogFiles(appkit::View*) {
    if (logManager_) appkit::Workspace::shared().selectFile("", logManager_->url());
}

} // namespace app
