/*
 * Runs the GTK back end end to end: it builds a small model window, shows it, and saves pictures
 * before and after a label change. It is skipped without a display.
 */
#include <gtest/gtest.h>
#include <unistd.h>
#include <fstream>
#include "platform/AppKitGtk.h"
#include "scratch.h"
#include "xvfb.h"

namespace {

struct Clicks : appkit::Responder {
    int pressed = 0;
    Clicks() {
        action("pressed:", [this](appkit::View*) { ++pressed; });
    }
};

TEST(GtkBackend, MirrorsAWindowAndWritesAPicture) {
    bctest::Xvfb x;
    if (!x.ok()) GTEST_SKIP() << "no display and no Xvfb";
    ASSERT_TRUE(appkit::gtk::init());
    auto window = std::make_shared<appkit::Window>();
    window->setFrame({0, 0, 400, 200});
    auto content = std::make_shared<appkit::View>();
    auto label = std::make_shared<appkit::TextField>();
    label->setStringValue("Hello from the model");
    content->addSubview(label);
    // Buttons hold their target weakly, so this local variable keeps it alive.
    auto target = std::make_shared<Clicks>();
    auto button = std::make_shared<appkit::Button>();
    button->setTitle("Press");
    button->setTarget(target, "pressed:");
    content->addSubview(button);
    auto bar = std::make_shared<appkit::ProgressIndicator>();
    // An indeterminate bar reports fraction 0; switched off, 40 of 0 to 100 gives 0.4.
    bar->setIndeterminate(false);
    bar->setDoubleValue(40);
    content->addSubview(bar);
    window->setContentView(content);
    window->makeKeyAndOrderFront();
    appkit::gtk::show(window);
    std::string path = testing::TempDir() + "gtk-window-" + std::to_string(getpid()) + ".png";
    const testsupport::RemovedAtEnd gone(path);
    ASSERT_TRUE(appkit::gtk::snapshot(*window, path));
    std::ifstream in(path, std::ios::binary);
    char magic[8] = {};
    in.read(magic, 8);
    // A PNG file starts with one non-text byte followed by these three letters.
    EXPECT_EQ(std::string(magic + 1, 3), "PNG");
    // The second picture has to pass through a rebuild of the existing window.
    label->setStringValue("Changed");
    ASSERT_TRUE(appkit::gtk::snapshot(*window, path));
}

} // namespace
