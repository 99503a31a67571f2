// The application headless for the tests: the program's own helper services,
// the agreement accepted, then one conversion from the volume selection's
// result to the result screen. Prints what the application prints, then
//   screen: <result status> | alert: <text> | timeout
// Usage: test_flow <container> <backstore>
#include <cstdio>
#include <memory>
#include "app/AppDelegate.h"
#include "app/MainWindowController.h"
#include "app/ResultViewController.h"
#include "platform/UserDefaults.h"
#include "platform/dispatch.h"
#include "../program/services.h"

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc != 3) return 2;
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
            result = std::dynamic_pointer_cast<app::ResultViewController>(window->contentViewController());
            return result || window->alert();
        },
        300000);
    if (result) printf("screen: %s\n", result->statusTextField()->stringValue().c_str());
    else if (window->alert()) printf("alert: %s\n", window->alert()->messageText.c_str());
    else printf("timeout\n");
    return 0;
}
