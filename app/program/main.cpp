// The application's entry: the GTK back end, the application delegate and
// the main window, then the main loop until the application terminates.
#include <cstdio>
#include "app/AppDelegate.h"
#include "platform/AppKitGtk.h"
#include "services.h"

int main() {
    if (!appkit::gtk::init()) {
        fputs("cannot open the display\n", stderr);
        return 1;
    }
    auto delegate = app::AppDelegate::make(app::programHelperServices());
    appkit::Application::shared().delegate = delegate;
    delegate->applicationDidFinishLaunching();
    appkit::gtk::show(delegate->mainWindowController()->window());
    appkit::gtk::run();
    return 0;
}
