/*
 * Drives the main window from the licence agreement through conversion and recovery disk creation
 * to the result screen, with a fake helper behind it. The fixture gives the window its callbacks;
 * attach hands out the fake, which records the request and keeps the delegate. The test then plays
 * the helper, sending status, percents and a result to that delegate, and checks which view
 * controller the window shows. Attaching and the recovery lookup finish later, so the tests run
 * the main queue until the effect is seen.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <optional>
#include "app/AppDelegate.h"
#include "app/EULAViewController.h"
#include "app/ProgressViewController.h"
#include "app/RMBMediaSelectionController.h"
#include "app/ResultViewController.h"
#include "fixtures.h"
#include "platform/AppKitGtk.h"
#include "scratch.h"
#include "xvfb.h"
#ifdef BC_HAVE_GTK
#endif

namespace {

using app::MainWindowController;

// Records each request as text, such as "convert disk2 disk5s1", and does no work, so an operation
// lasts until the test sends a result through the delegate. The delegate is held weakly so that
// the fake does not keep the operation's objects alive; the log is held strongly so that its
// descriptor can be examined.
struct FakeHelper : app::AttachedHelper {
    std::vector<std::string> calls;
    std::weak_ptr<app::HelperOperationDelegate> delegate;
    std::shared_ptr<app::LogFile> log;
    int cancels = 0;
    void convertVolume(const std::string& c, const std::string& b, std::shared_ptr<app::LogFile> l,
                       std::weak_ptr<app::HelperOperationDelegate> d) override {
        calls.push_back("convert " + c + " " + b);
        log = std::move(l);
        delegate = std::move(d);
    }
    void createRecoveryMedia(const std::string& device, std::weak_ptr<app::HelperOperationDelegate> d) override {
        calls.push_back("recovery " + device);
        delegate = std::move(d);
    }
    void cancelOperation() override { ++cancels; }
};

// A home and config folder of its own, the application object fresh, the
// mount picture and registry empty.
struct Flow : testing::Test {
    apptest::Registry registry;
    apptest::Mounts mounts;
    std::string home;
    std::shared_ptr<FakeHelper> helper = std::make_shared<FakeHelper>();
    // While this is empty the attach succeeds; otherwise it fails with this text.
    std::string attachError;
    // Atomic because the attach callback counts from a background thread while the test reads from
    // its own.
    std::atomic<int> attaches{0};
    bool recoveryFound = true;
    bool recoveryEnvironment = false;

    void SetUp() override {
        // One home per process: the logs folder is found once per process.
        home = apptest::tempDir() + "/flow-home-" + std::to_string(getpid());
        // The home is shared by every test of the process: it goes when the process ends.
        static const testsupport::RemovedAtEnd gone(home);
        setenv("HOME", home.c_str(), 1);
        setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
        // The accepted agreement is stored in this file and the home is shared, so removing it
        // makes each test begin as a first start.
        unlink(platform::foundation::UserDefaults(app::kBundleIdentifier).path().c_str());
        // Both are shared by the whole process; termination, the delegate or revealed folders must
        // not carry over from the test before.
        appkit::Application::shared().reset();
        appkit::Workspace::shared().reset();
    }
    void TearDown() override { appkit::Application::shared().reset(); }

    // The callbacks capture the fixture and read its fields when called, so a test can change
    // recoveryFound or attachError after the window was made. A controller built from them must
    // not call them once the fixture is gone.
    app::HelperServices services() {
        app::HelperServices s;
        // Failure is a null helper together with the reason in error.
        s.attach = [this](std::string& error) -> std::shared_ptr<app::AttachedHelper> {
            ++attaches;
            if (!attachError.empty()) {
                error = attachError;
                return nullptr;
            }
            return helper;
        };
        s.isRecoveryHDAvailable = [this] { return recoveryFound; };
        s.isRecoveryEnvironment = [this] { return recoveryEnvironment; };
        return s;
    }
    // Writes the same key as the Agree button, so outside the recovery environment the window
    // opens on volume selection.
    void accept() { platform::foundation::UserDefaults(app::kBundleIdentifier).setBool(true, "AcceptedLicenseAgreement"); }
    // Runs the main queue until the predicate holds, for up to 10 seconds. It returns void because
    // ASSERT_TRUE needs that, and a timeout ends this function, not the calling test.
    static void until(const std::function<bool()>& pred) {
        ASSERT_TRUE(platform::dispatch::runMainUntil(pred, 10000));
    }
    // Null when the window shows a controller of another type, so it also serves as the check for
    // which screen is up.
    template <typename T>
    static std::shared_ptr<T> content(MainWindowController& c) {
        return std::dynamic_pointer_cast<T>(c.contentViewController());
    }
    // Searches depth first and returns the first button with exactly this title, or null. The view
    // tree keeps ownership.
    static appkit::Button* button(appkit::View* v, const std::string& title) {
        if (auto* b = dynamic_cast<appkit::Button*>(v); b && b->title() == title) return b;
        for (const auto& s : v->subviews())
            if (auto* b = button(s.get(), title)) return b;
        return nullptr;
    }
};

TEST_F(Flow, FirstStartShowsTheAgreementUntilAcceptedNextStartDoesNot) {
    auto c = MainWindowController::make(services());
    c->window();
    EXPECT_TRUE(c->window()->titleHidden());
    EXPECT_EQ(c->window()->toolbar(), c->emptyToolbar());
    auto eula = content<app::EULAViewController>(*c);
    ASSERT_TRUE(eula);
    EXPECT_EQ(eula->contentView()->layer()->backgroundColor, appkit::whiteColor());
    EXPECT_TRUE(c->segmentedControl()->isEnabledForSegment(1));
    button(eula->view().get(), "Agree")->performClick();
    EXPECT_EQ(c->window()->toolbar(), c->operationsToolbar());
    EXPECT_TRUE(content<app::VolumeSelectionController>(*c));
    EXPECT_TRUE(platform::foundation::UserDefaults(app::kBundleIdentifier).boolForKey("AcceptedLicenseAgreement"));

    // A second controller over the same stored defaults plays the next start of the application.
    auto next = MainWindowController::make(services());
    next->window();
    EXPECT_EQ(next->window()->toolbar(), next->operationsToolbar());
    EXPECT_TRUE(content<app::VolumeSelectionController>(*next));
    EXPECT_FALSE(appkit::Application::shared().isTerminated());
}

TEST_F(Flow, CancellingTheAgreementQuits) {
    auto c = MainWindowController::make(services());
    c->window();
    button(c->window()->contentView().get(), "Cancel")->performClick();
    EXPECT_TRUE(appkit::Application::shared().isTerminated());
}

TEST_F(Flow, RecoveryEnvironmentAlwaysShowsTheAgreementAndDisablesSegmentOne) {
    // Accepted beforehand, to show that the recovery environment overrides the stored answer.
    accept();
    recoveryEnvironment = true;
    auto c = MainWindowController::make(services());
    c->window();
    EXPECT_TRUE(content<app::EULAViewController>(*c));
    EXPECT_FALSE(c->segmentedControl()->isEnabledForSegment(1));
    EXPECT_FALSE(c->segmentedControl()->click(1));
}

TEST_F(Flow, TheWindowKeepsItsTopLeftCorner) {
    auto c = MainWindowController::make(services());
    appkit::Rect before = c->window()->frame(); // the agreement is up
    c->setContentViewController(app::ProgressViewController::make());
    appkit::Rect after = c->window()->frame();
    EXPECT_EQ(after.x, before.x);
    // The origin is at the bottom left, so the top edge is y plus height and y has to move when
    // the height changes. A window 500 high at y 100 has its top at 600; at height 400 it must sit
    // at y 200.
    EXPECT_EQ(after.y + after.height, before.y + before.height);
    EXPECT_EQ(after.height, 400);
}

TEST_F(Flow, ConversionFromWaitSheetToProgressToSuccess) {
    accept();
    auto d = app::AppDelegate::make(services());
    // Makes the application ask this delegate, which is how the terminate call below comes to be
    // refused.
    appkit::Application::shared().delegate = d;
    d->applicationDidFinishLaunching();
    auto c = d->mainWindowController();
    ASSERT_TRUE(d->logManager());
    c->volumeSelectionDidFinish({app::VolumeSelectionController::Result::Kind::Convert, "disk2", "disk5s1"});
    // The wait sheet is up at once; the attach runs in the background.
    EXPECT_EQ(c->window()->attachedSheet(), c->waitWindow().get());
    EXPECT_EQ(c->waitStatus()->stringValue(), "Connecting to Helper");
    until([&] { return !helper->calls.empty(); });
    // Not waited for separately: by the time the helper's request is seen, the wait sheet must
    // already be gone.
    EXPECT_EQ(c->window()->attachedSheet(), nullptr);
    EXPECT_EQ(helper->calls, std::vector<std::string>{"convert disk2 disk5s1"});

    // The run's log file is new, in the logs folder and open for writing.
    ASSERT_TRUE(helper->log);
    char path[4096] = {};
    // The link under /proc/self/fd names the file behind an open descriptor. readlink adds no
    // terminator, so the string is built with the returned length.
    ssize_t n = readlink(("/proc/self/fd/" + std::to_string(helper->log->fd())).c_str(), path, sizeof path - 1);
    ASSERT_GT(n, 0);
    std::string p(path, n);
    EXPECT_EQ(p.rfind(home + "/Library/Logs/com.velmora-labs.brindlecast/", 0), 0u) << p;
    // The time stamp in front varies, so just the 12 characters of the ending are compared.
    EXPECT_EQ(p.substr(p.size() - 12), "-Convert.log");

    auto progress = content<app::ProgressViewController>(*c);
    ASSERT_TRUE(progress);
    EXPECT_EQ(progress->titleLabel()->stringValue(), "Converting APFS");
    EXPECT_FALSE(progress->warningView()->isHidden());
    // While the operation runs, the close button, performClose, the segments and terminate must
    // all refuse, or the window could go away under a working helper.
    EXPECT_FALSE(c->window()->closeButton().isEnabled());
    EXPECT_FALSE(c->window()->performClose());
    EXPECT_FALSE(c->segmentedControl()->click(1));
    EXPECT_TRUE(d->denyQuit());
    appkit::Application::shared().terminate();
    EXPECT_FALSE(appkit::Application::shared().isTerminated());

    // Keeps the delegate alive while the test plays the helper. It has to be released again before
    // the expiry check further down.
    auto delegate = helper->delegate.lock();
    ASSERT_TRUE(delegate);
    testing::internal::CaptureStdout();
    delegate->setHelperProgressStatus("Copying files");
    delegate->setHelperProgressPercents(0.25);
    progress->cancelButton()->performClick();
    EXPECT_FALSE(progress->cancelButton()->isEnabled());
    EXPECT_EQ(helper->cancels, 1);
    EXPECT_EQ(content<app::ProgressViewController>(*c), progress); // stays until the result
    // No value means no error. The success screen follows although Cancel was pressed: the result
    // decides the outcome, not the request to cancel.
    delegate->setHelperProgressResult(std::nullopt);
    std::string out = testing::internal::GetCapturedStdout();
    // Two lines for four actions: percents and the cancel request print nothing.
    EXPECT_EQ(out, "status: Copying files\nerror: nil\n");
    // The window has moved on to the result, but the test still holds the progress controller and
    // can read its last state.
    EXPECT_EQ(progress->statusLabel()->stringValue(), "Copying files");
    EXPECT_FALSE(progress->progressBar()->isIndeterminate());
    EXPECT_DOUBLE_EQ(progress->progressBar()->doubleValue(), 0.25);

    auto result = content<app::ResultViewController>(*c);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->titleTextField()->stringValue(), "Converting APFS");
    EXPECT_EQ(result->statusTextField()->stringValue(), "Conversion Completed Successfully!");
    EXPECT_EQ(result->statusImageView()->image()->name, "ico-48-ok");
    const auto& buttons = result->buttonsStackView()->subviews();
    ASSERT_EQ(buttons.size(), 2u);
    // Plain pointers into views owned by result. Holding result keeps them valid, so Quit can
    // still be clicked after the first button has replaced the screen.
    auto* first = dynamic_cast<appkit::Button*>(buttons[0].get());
    auto* quit = dynamic_cast<appkit::Button*>(buttons[1].get());
    EXPECT_EQ(first->title(), "Start New Conversion");
    EXPECT_EQ(first->actionName(), "startNewConversionPressed:");
    EXPECT_EQ(first->keyEquivalent(), "");
    EXPECT_EQ(quit->title(), "Quit");
    EXPECT_EQ(quit->actionName(), "terminate:");
    // Quit is the default button, and the first has no key equivalent, so the Return key does not
    // start another conversion.
    EXPECT_EQ(c->window()->defaultButton(), quit);
    EXPECT_FALSE(c->operationRunning());
    EXPECT_FALSE(d->denyQuit());
    EXPECT_TRUE(c->window()->closeButton().isEnabled());
    EXPECT_TRUE(c->segmentedControl()->isEnabled());
    delegate.reset();
    EXPECT_TRUE(helper->delegate.expired()); // the operation's objects are gone

    first->performClick();
    EXPECT_TRUE(content<app::VolumeSelectionController>(*c));
    // Returning to volume selection must not attach again; the single attach is the one for the
    // conversion.
    EXPECT_EQ(attaches, 1);
    quit->performClick();
    EXPECT_TRUE(appkit::Application::shared().isTerminated());
}

TEST_F(Flow, ConversionFailureOffersRetryAndPrintsTheError) {
    accept();
    auto c = MainWindowController::make(services());
    c->window();
    c->startConversion("disk2", "disk5s1");
    until([&] { return !helper->calls.empty(); });
    // Without a log manager the conversion logs to standard error.
    EXPECT_EQ(helper->log->fd(), STDERR_FILENO);
    testing::internal::CaptureStdout();
    helper->delegate.lock()->setHelperProgressResult(std::string("Error Domain=X Code=5"));
    // An error is printed inside "Optional(...)", while success prints a bare nil.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "error: Optional(Error Domain=X Code=5)\n");
    auto result = content<app::ResultViewController>(*c);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->statusTextField()->stringValue(), "Failed to Convert APFS Volume");
    EXPECT_EQ(result->statusImageView()->image()->name, "ico-48-arrow-error");
    ASSERT_EQ(result->buttonsStackView()->subviews().size(), 1u);
    appkit::Button* retry = c->window()->defaultButton();
    ASSERT_TRUE(retry);
    EXPECT_EQ(retry->title(), "Retry");
    // Retry leads back to choosing a volume; it does not repeat the conversion with the same
    // disks.
    retry->performClick();
    EXPECT_TRUE(content<app::VolumeSelectionController>(*c));
}

TEST_F(Flow, ALogsFolderThatCannotBeMadeLogsToStandardError) {
    accept();
    auto c = MainWindowController::make(services());
    c->window();
    // procfs refuses new folders, so opening the log file throws. The conversion must go ahead all
    // the same.
    c->logManager = std::make_shared<app::LogManager>("/proc/self/no-such-folder");
    c->startConversion("disk2", "disk5s1");
    until([&] { return !helper->calls.empty(); });
    ASSERT_TRUE(helper->log);
    EXPECT_EQ(helper->log->fd(), STDERR_FILENO);
    // The result is sent to finish the operation; capturing just keeps its printed line out of the
    // test's output.
    testing::internal::CaptureStdout();
    helper->delegate.lock()->setHelperProgressResult(std::nullopt);
    testing::internal::GetCapturedStdout();
}

TEST_F(Flow, AttachFailureShowsAnAlertThenQuits) {
    accept();
    attachError = "The helper could not be installed.";
    auto c = MainWindowController::make(services());
    c->window();
    c->startConversion("disk2", "disk5s1");
    // The helper never receives a request in this case, so the alert is what to wait for.
    until([&] { return c->alert() != nullptr; });
    EXPECT_EQ(c->window()->attachedSheet(), c->alert()->window().get());
    EXPECT_EQ(c->alert()->messageText, attachError);
    EXPECT_FALSE(content<app::ProgressViewController>(*c));
    EXPECT_FALSE(appkit::Application::shared().isTerminated());
    // The application is still running until the alert is dismissed, which gives the user time to
    // read the reason.
    c->window()->attachedSheet()->defaultButton()->performClick();
    EXPECT_TRUE(appkit::Application::shared().isTerminated());
}

TEST_F(Flow, RecoveryLookUpWithAndWithoutOptionAndWithoutARecoveryVolume) {
    accept();
    auto c = MainWindowController::make(services());
    c->window();
    auto selection = c->contentViewController();
    // The last case sets a modifier other than Option, to show that not just any held key lists
    // all disks.
    struct Case {
        unsigned long modifiers;
        bool showAll;
    } cases[] = {{0, false}, {appkit::EventModifierFlagOption, true}, {1ul << 17, false}};
    for (const Case& k : cases) {
        appkit::Application::shared().setCurrentModifierFlags(k.modifiers);
        ASSERT_TRUE(c->segmentedControl()->click(1));
        EXPECT_EQ(c->waitStatus()->stringValue(), "Looking for Recovery HD");
        // The sheet closes whether or not a recovery volume was found, so its absence marks the
        // end of the lookup in both cases.
        until([&] { return c->window()->attachedSheet() == nullptr; });
        auto media = content<app::RMBMediaSelectionController>(*c);
        ASSERT_TRUE(media);
        EXPECT_EQ(media->showAllDisks(), k.showAll);
        // Back to the first segment, so that the next round's click on segment 1 is a change
        // again.
        ASSERT_TRUE(c->segmentedControl()->click(0));
        EXPECT_TRUE(content<app::VolumeSelectionController>(*c));
    }
    recoveryFound = false;
    // Taken again because the clicks above replaced the window's content; the comparison below
    // needs the controller that is up now.
    selection = c->contentViewController();
    ASSERT_TRUE(c->segmentedControl()->click(1));
    until([&] { return c->window()->attachedSheet() == nullptr; });
    // With nothing found, the very same controller stays in place and the control springs back to
    // segment 0, keeping the two in step.
    EXPECT_EQ(c->contentViewController(), selection);
    EXPECT_EQ(c->segmentedControl()->selectedSegment(), 0);
}

TEST_F(Flow, RecoveryDiskBuildResultScreens) {
    accept();
    auto c = MainWindowController::make(services());
    c->window();
    for (bool ok : {true, false}) {
        // The second round reuses the window and the helper. Without clearing, the wait below
        // would end at once on the first round's request.
        helper->calls.clear();
        c->startRecoveryDiskCreation("disk4");
        until([&] { return !helper->calls.empty(); });
        EXPECT_EQ(helper->calls, std::vector<std::string>{"recovery disk4"});
        auto progress = content<app::ProgressViewController>(*c);
        ASSERT_TRUE(progress);
        EXPECT_EQ(progress->titleLabel()->stringValue(), "Creating Recovery Disk");
        EXPECT_TRUE(progress->warningView()->isHidden());
        testing::internal::CaptureStdout();
        // The failing branch names the optional type in full because both branches need a common
        // type.
        helper->delegate.lock()->setHelperProgressResult(ok ? std::nullopt : std::optional<std::string>("boom"));
        testing::internal::GetCapturedStdout();
        auto result = content<app::ResultViewController>(*c);
        ASSERT_TRUE(result);
        const auto& buttons = result->buttonsStackView()->subviews();
        if (ok) {
            EXPECT_EQ(result->statusTextField()->stringValue(), "APFS to HFS+ Recovery Disk Created Successfully!");
            ASSERT_EQ(result->customContentView()->subviews().size(), 1u);
            auto image = std::dynamic_pointer_cast<appkit::ImageView>(result->customContentView()->subviews()[0]);
            ASSERT_TRUE(image);
            EXPECT_EQ(image->image()->name, "macOS_Utilities_Recovery");
            ASSERT_EQ(buttons.size(), 2u);
            EXPECT_EQ(dynamic_cast<appkit::Button&>(*buttons[0]).title(), "Convert Volume");
            EXPECT_EQ(dynamic_cast<appkit::Button&>(*buttons[0]).actionName(), "startNewConversionPressed:");
            EXPECT_EQ(c->window()->defaultButton()->title(), "Quit");
        } else {
            EXPECT_EQ(result->statusTextField()->stringValue(), "Failed to Create Recovery Disk");
            EXPECT_TRUE(result->customContentView()->subviews().empty());
            ASSERT_EQ(buttons.size(), 1u);
            EXPECT_EQ(c->window()->defaultButton()->actionName(), "createRecoveryPressed:");
            // Unlike a retried conversion, this starts with the recovery lookup again and ends at
            // the media choice, not at building on disk4.
            c->window()->defaultButton()->performClick();
            EXPECT_EQ(c->waitStatus()->stringValue(), "Looking for Recovery HD");
            until([&] { return content<app::RMBMediaSelectionController>(*c) != nullptr; });
        }
    }
}

TEST_F(Flow, ClosingTheWindowQuitsAndLogsFolderIsRevealed) {
    accept();
    auto d = app::AppDelegate::make(services());
    appkit::Application::shared().delegate = d;
    d->applicationDidFinishLaunching();
    struct stat st {};
    std::string logs = home + "/Library/Logs/com.velmora-labs.brindlecast";
    EXPECT_EQ(stat(logs.c_str(), &st), 0); // made at launch
    EXPECT_TRUE(appkit::Application::shared().performMenuCommand("Show Log Files"));
    EXPECT_EQ(appkit::Workspace::shared().revealed(), std::vector<std::string>{logs});
    EXPECT_TRUE(appkit::Application::shared().isActive());
    // With no operation running the close is accepted and ends the application; during a
    // conversion the same call returns false.
    EXPECT_TRUE(d->mainWindowController()->window()->performClose());
    EXPECT_TRUE(appkit::Application::shared().isTerminated());
}

// Pictures of the screens for a person to look at; the PNG files land in
// $BC_SCREENSHOT_DIR (default: the test scratch folder).
TEST_F(Flow, ScreenshotsUnderXvfb) {
#ifndef BC_HAVE_GTK
    GTEST_SKIP() << "built without the GTK back end";
#else
    // Declared first so that the display is the last local to go, after the window drawn on it.
    bctest::Xvfb x;
    if (!x.ok()) GTEST_SKIP() << "no display and no Xvfb";
    ASSERT_TRUE(appkit::gtk::init());
    // Snapshots are kept only where BC_SCREENSHOT_DIR asks for them.
    const char* env = getenv("BC_SCREENSHOT_DIR");
    // An empty variable counts as unset. The fallback folder carries the process id, so parallel
    // runs do not share one.
    std::string dir = env && *env ? env : apptest::tempDir() + "/screens-" + std::to_string(getpid());
    // Filled just for the fallback folder, so pictures in a folder the user asked for are kept.
    std::optional<testsupport::RemovedAtEnd> gone;
    if (!(env && *env)) {
        // EEXIST is accepted because a repeated run in the same process finds the folder name
        // already used.
        ASSERT_TRUE(mkdir(dir.c_str(), 0755) == 0 || errno == EEXIST) << dir;
        gone.emplace(dir);
    }
    auto d = app::AppDelegate::make(services());
    appkit::Application::shared().delegate = d;
    d->applicationDidFinishLaunching();
    auto c = d->mainWindowController();
    appkit::gtk::show(c->window());
    std::vector<std::string> shots;
    auto shot = [&](const std::string& name) {
        std::string path = dir + "/screen-" + name + ".png";
        ASSERT_TRUE(appkit::gtk::snapshot(*c->window(), path)) << name;
        std::ifstream in(path, std::ios::binary);
        char magic[4] = {};
        in.read(magic, 4);
        // A PNG file starts with one non-text byte followed by the letters PNG, so the comparison
        // begins at the second byte.
        EXPECT_EQ(std::string(magic + 1, 3), "PNG") << name;
        shots.push_back(path);
    };
    shot("agreement");
    button(c->window()->contentView().get(), "Agree")->performClick();
    shot("volume-selection");
    for (bool ok : {true, false}) {
        helper->calls.clear();
        c->startConversion("disk2", "disk5s1");
        until([&] { return !helper->calls.empty(); });
        auto delegate = helper->delegate.lock();
        testing::internal::CaptureStdout();
        delegate->setHelperProgressStatus("Copying files");
        delegate->setHelperProgressPercents(0.4);
        // Both rounds pass through the same progress screen, so one picture is enough.
        if (ok) shot("progress");
        delegate->setHelperProgressResult(ok ? std::nullopt : std::optional<std::string>("failed"));
        testing::internal::GetCapturedStdout();
        shot(ok ? "result-success" : "result-failure");
    }
    // Agreement, volume selection, one progress screen and two results. A shot that fails its
    // ASSERT returns before adding its path, so it is missing here too.
    EXPECT_EQ(shots.size(), 5u);
    appkit::Application::shared().reset();
#endif
}

} // namespace
