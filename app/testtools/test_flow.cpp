// The application headless for the tests: the program's own helper services,
// the agreement accepted, then one conversion from the volume selection's
// result to the result screen. Prints what the application prints, then
//   screen: <result status> | alert: <text> | timeout
// Usage: test_flow <container> <backstore> [cancel]
// (cancel: press Cancel as soon as the progress screen is up, while the
// helper prepares the disk)
#include <cstdio>
#include <memory>
#include <string>
#include "app/AppDelegate.h"
#include "app/MainWindowController.h"
#include "app/ProgressViewController.h"
#include "app/ResultViewController.h"
#include "platform/UserDefaults.h"
#include "platform/dispatch.h"
#include "../program/services.h"

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc != 3 && argc != 4) return 2;
    bool cancel = argc == 4 && std::string(argv[3]) == "cancel";
    platform::foundation::UserDefaults(app::kBundleIdentifier)
        .setBool(true, app::MainWindowController::kAcceptedLicenseAgreement);
    auto delegate = app::AppDelegate::make(app::programHelperServices());
    appkit::Application::shared().delegate = delegate;
    delegate->applicationDidFinishLaunching();
    auto window = delegate->mainWindowController();
    window->volumeSelectionDidFinish({app::VolumeSelectionController::Result::Kind::Convert, argv[1], argv[2]});
    std::shared_ptr<app::ResultViewController> result;
    platform::dispatch::runMainUntil(
        [&] {
            auto progress = std::dynamic_pointer_cast<app::ProgressViewController>(window->contentViewController());
            if (cancel && progress) {
                printf("cancel\n");
                progress->cancelButton()->performClick();
                cancel = false;
            }
            result = std::dynamic_pointer_cast<app::ResultViewController>(window->contentViewController());
            return result || window->alert();
        },
        300000);
    if (result) printf("screen: %s\n", result->statusTextField()->stringValue().c_str());
    else if (window->alert()) printf("alert: %s\n", window->alert()->messageText.c_str());
    else printf("timeout\n");
    return 0;
}
