/*
 * Tests the screen that takes the user from an APFS container to a backstore volume, then to a
 * confirmation tick and Convert. The registry fixture supplies the containers and the mount
 * fixture supplies the volumes; the controller combines the two into its pop-up lists and rebuilds
 * them when mounts change. A test therefore puts volumes, drains the main queue, picks in step 1
 * before step 2, and reads lists, icons and results back. The last test calls the selection rules
 * directly with exact byte counts.
 */
#include <gtest/gtest.h>
#include <sys/vfs.h>
#include <unistd.h>
#include <fstream>
#include <string>
#include "app/VolumeSelectionController.h"
#include "fixtures.h"
#include "platform/oslog.h"
#include "scratch.h"

namespace {

using app::MountInfo;
using app::VolumeSelectionController;
using apptest::container;
using apptest::drainMain;
using apptest::put;
using Result = VolumeSelectionController::Result;

// The running system is disk1s1 "Macintosh HD" for the whole program: it
// is computed once, before any test.
struct SystemVolumeEnvironment : testing::Environment {
    // The system volume is cached at its first use, so that use has to happen here, while the
    // fixture describes "/" as disk1s1. Otherwise the first test to need it would fix some other
    // value for the rest of the run.
    void SetUp() override {
        platform::da::useFixture(true);
        put("disk1s1", "/", "Macintosh HD", 500000000000, true);
        app::systemVolume();
        platform::da::useFixture(false);
    }
};
// Registered during static initialisation, before the tests are run. GoogleTest takes ownership of
// the object and deletes it.
const auto* const g_env = testing::AddGlobalTestEnvironment(new SystemVolumeEnvironment);

// Three containers: disk1, disk3 and disk5. The third string of a volume is its role. disk1 and
// disk3 each have one volume without a role and can be offered, while disk5 has only a Recovery
// volume and cannot.
std::vector<platform::iokit::FixtureObject> machine() {
    return {container("disk0s2", "disk1", 500000000000,
                      {{"Macintosh HD", "disk1s1", ""}, {"Preboot", "disk1s2", "Preboot"}}),
            container("disk2s2", "disk3", 100000000000, {{"Data", "disk3s1", ""}, {"VM", "disk3s2", "VM"}}),
            container("disk4s2", "disk5", 1000, {{"Recovery", "disk5s1", "Recovery"}})};
}

const char* kNowhere = "/nonexistent/volume"; // statfs fails: used 0

// The member order matters. The registry and mounts are set up before the controller is made and
// are destroyed after it, and results outlives the callback that writes to it. That callback
// captures this, so a Screen must stay where it was built.
struct Screen {
    apptest::Registry registry{machine()};
    apptest::Mounts mounts;
    std::vector<Result> results;
    std::shared_ptr<appkit::Window> window = std::make_shared<appkit::Window>();
    std::shared_ptr<VolumeSelectionController> c =
        VolumeSelectionController::make([this](const Result& r) { results.push_back(r); });

    // The view goes into a window because the system volume warning is attached to that window as
    // a sheet. Draining then delivers the volumes put so far.
    void load() {
        window->setContentView(c->view());
        drainMain();
    }
    // Gives the BSD names in display order, with "-" for an item that has no represented object,
    // such as the placeholder.
    std::vector<std::string> list(const appkit::PopUpButton& p) const {
        std::vector<std::string> out;
        for (const auto& i : p.items()) out.push_back(i.representedObject.value_or("-"));
        return out;
    }
    std::vector<std::string> step1() const { return list(*c->containersListButton()); }
    std::vector<std::string> step2() const { return list(*c->backstoresListButton()); }
    // Returns false if the device is not listed or the button refuses the pick. The sign is tested
    // before the cast, since a negative index would become a huge size_t.
    bool pick1(const std::string& d) {
        long i = c->containersListButton()->indexOfItemWithRepresentedObject(d);
        return i >= 0 && c->containersListButton()->pick(size_t(i));
    }
    bool pick2(const std::string& d) {
        long i = c->backstoresListButton()->indexOfItemWithRepresentedObject(d);
        return i >= 0 && c->backstoresListButton()->pick(size_t(i));
    }
    std::string icon(const std::shared_ptr<appkit::ImageView>& v) const { return v->image() ? v->image()->name : ""; }
};

// Labels are judged by their text colour and other controls by their enabled flag, so the label
// test has to come first. Only direct subviews are looked at, other kinds of view are skipped, and
// an empty stack counts as enabled.
bool enabledControl(const appkit::View* stack) {
    for (const auto& v : stack->subviews()) {
        if (auto* t = dynamic_cast<appkit::TextField*>(v.get())) {
            if (t->textColor() != appkit::controlTextColor()) return false;
        } else if (auto* k = dynamic_cast<appkit::Control*>(v.get())) {
            if (!k->isEnabled()) return false;
        }
    }
    return true;
}
// Not the negation of enabledControl: a stack with some controls on and some off fails both, so a
// half-switched step is caught.
bool disabledControl(const appkit::View* stack) {
    for (const auto& v : stack->subviews()) {
        if (auto* t = dynamic_cast<appkit::TextField*>(v.get())) {
            if (t->textColor() != appkit::disabledControlTextColor()) return false;
        } else if (auto* k = dynamic_cast<appkit::Control*>(v.get())) {
            if (k->isEnabled()) return false;
        }
    }
    return true;
}

TEST(VolumeSelection, StepTable) {
    Screen s;
    put("disk3s1", kNowhere, "Data", 100000000000, true);
    put("disk7s1", kNowhere, "Backstore", 50000000000, true);
    s.load();
    // The rows run in order on one screen, each starting from the state the previous one left. c,
    // b and k stand for steps 1, 2 and 3 being complete. The last two rows show that picking again
    // resets what follows, even when the same item is picked: a backstore clears the tick, a
    // container clears the backstore too.
    struct Row {
        const char* what;
        std::function<void()> act;
        bool c, b, k;
    } rows[] = {
        {"loaded", [] {}, false, false, false},
        {"container", [&] { ASSERT_TRUE(s.pick1("disk3s1")); }, true, false, false},
        {"backstore", [&] { ASSERT_TRUE(s.pick2("disk7s1")); }, true, true, false},
        {"ticked", [&] { s.c->confirmationCheckBox()->performClick(); }, true, true, true},
        {"unticked", [&] { s.c->confirmationCheckBox()->performClick(); }, true, true, false},
        {"ticked again", [&] { s.c->confirmationCheckBox()->performClick(); }, true, true, true},
        {"backstore again", [&] { ASSERT_TRUE(s.pick2("disk7s1")); }, true, true, false},
        {"container again", [&] { ASSERT_TRUE(s.pick1("disk3s1")); }, true, false, false},
    };
    for (Row& r : rows) {
        // An ASSERT that fails inside act leaves only that lambda, so the checks below still run
        // for the row.
        r.act();
        SCOPED_TRACE(r.what);
        EXPECT_EQ(s.icon(s.c->stepOneStatusView()), r.c ? "ico-24-ok" : "ico-24-step1");
        EXPECT_EQ(s.icon(s.c->stepTwoStatusView()), r.b ? "ico-24-ok" : "ico-24-step2");
        EXPECT_EQ(s.icon(s.c->stepThreeStatusView()), r.k ? "ico-24-ok" : "ico-24-step3");
        // Each step's controls depend on the step before: step 2 opens with a container, step 3
        // with a backstore.
        EXPECT_TRUE(r.c ? enabledControl(s.c->stepTwoControls().get()) : disabledControl(s.c->stepTwoControls().get()));
        EXPECT_TRUE(r.b ? enabledControl(s.c->stepThreeControls().get())
                        : disabledControl(s.c->stepThreeControls().get()));
        EXPECT_EQ(s.c->convertButton()->isEnabled(), r.k);
        EXPECT_EQ(s.c->confirmationCheckBox()->state() == appkit::OnState, r.k);
    }
}

TEST(VolumeSelection, ListsFollowTheMountsAndConvert) {
    Screen s;
    std::string tmp = apptest::tempDir();
    std::string log = tmp + "/selection-" + std::to_string(getpid()) + ".log";
    // Clears anything left by an earlier process that had the same id, so the text searched at the
    // end comes from this run.
    std::remove(log.c_str());
    testsupport::RemovedAtEnd gone(log);
    platform::oslog::setCaptureFile(log);
    s.c->view();
    // Right after loading: placeholders only, steps 2 and 3 off.
    EXPECT_EQ(s.step1(), std::vector<std::string>{"-"});
    EXPECT_EQ(s.step2(), std::vector<std::string>{"-"});
    EXPECT_EQ(s.c->containersListButton()->items()[0].title, "- Not Selected -");
    EXPECT_FALSE(s.c->convertButton()->isEnabled());
    EXPECT_TRUE(disabledControl(s.c->stepTwoControls().get()));

    // Every mount point but the scratch directory fails statfs: used 0, so
    // half the container's used bytes is 0 and any free space qualifies
    // (the rule itself is tested with exact numbers below).
    put("disk1s1", kNowhere, "Macintosh HD", 500000000000, true);
    put("disk1s2", kNowhere, "Preboot", 500000000000, false);
    put("disk3s1", kNowhere, "Data", 100000000000, true);
    put("disk3s2", kNowhere, "VM", 100000000000, true);
    put("disk5s1", kNowhere, "Recovery", 1000, false);
    // Writable is false, so this volume is no backstore however large it is.
    put("disk10s1", kNowhere, "Read Only", 9000000000000, false);
    // Size 0 less used 0 leaves 0 bytes free, which is not above half of 0, so this one is refused
    // for lack of space.
    put("disk12s1", kNowhere, "Full", 0, true);
    // The scratch directory has real used bytes that the test cannot know. The size is made huge
    // so that free space stays positive whatever they are.
    put("disk11s1", tmp, "Big", 2000000000000000, true);
    s.load();
    // Containers only through a mounted volume without a role, by BSD name.
    EXPECT_EQ(s.step1(), (std::vector<std::string>{"-", "disk1s1", "disk3s1"}));
    // Index 0 is the placeholder and 1 is disk1s1. The reference points into the button's items,
    // so it is used before anything reloads them.
    const appkit::MenuItem& data = s.c->containersListButton()->items()[2];
    EXPECT_EQ(data.title, "Data (Zero KB used of 100 GB)");
    ASSERT_TRUE(data.image);
    EXPECT_EQ(data.image->name, "icon:" + std::string(kNowhere));
    EXPECT_EQ(data.image->size, (appkit::Size{16, 16}));

    // Backstores: writable, outside the container, free above half the
    // container's used bytes; "/" qualifies for another container.
    ASSERT_TRUE(s.pick1("disk3s1"));
    // Once something is chosen, the placeholder can no longer be picked.
    EXPECT_FALSE(s.c->containersListButton()->items()[0].enabled);
    // The order is again by text: disk11s1 precedes disk1s1 because '1' sorts before 's'. disk3s2
    // is writable but missing, as it lies in the chosen container.
    EXPECT_EQ(s.step2(), (std::vector<std::string>{"-", "disk11s1", "disk1s1"}));
    ASSERT_TRUE(s.pick2("disk11s1"));
    EXPECT_FALSE(s.c->backstoresListButton()->items()[0].enabled);
    s.c->confirmationCheckBox()->performClick();
    s.c->convertButton()->performClick();
    // The user picks the volume disk3s1, but the result names its container, disk3. The backstore
    // keeps its own volume name.
    EXPECT_EQ(s.results, (std::vector<Result>{{Result::Kind::Convert, "disk3", "disk11s1"}}));

    // A reload that keeps both selections keeps the tick and Convert.
    put("disk20s1", kNowhere, "Another", 5000000000, true);
    drainMain();
    EXPECT_EQ(s.c->containersListButton()->selectedItem()->representedObject, "disk3s1");
    EXPECT_EQ(s.c->backstoresListButton()->selectedItem()->representedObject, "disk11s1");
    EXPECT_EQ(s.c->confirmationCheckBox()->state(), appkit::OnState);
    EXPECT_TRUE(s.c->convertButton()->isEnabled());

    // The backstore goes: step 2 back at the placeholder, Convert off; it
    // comes back unselected.
    platform::da::fixtureRemove("disk11s1");
    drainMain();
    EXPECT_FALSE(s.c->backstoresListButton()->selectedItem()->representedObject);
    EXPECT_FALSE(s.c->convertButton()->isEnabled());
    put("disk11s1", tmp, "Big", 2000000000000000, true);
    drainMain();
    EXPECT_EQ(s.step2(), (std::vector<std::string>{"-", "disk11s1", "disk1s1", "disk20s1"}));
    EXPECT_FALSE(s.c->backstoresListButton()->selectedItem()->representedObject);

    // The container's volume goes: both steps back to the start.
    platform::da::fixtureRemove("disk3s1");
    drainMain();
    // disk3s2 is still mounted, but its VM role means it cannot stand for the container, so disk3
    // is no longer offered.
    EXPECT_EQ(s.step1(), (std::vector<std::string>{"-", "disk1s1"}));
    EXPECT_EQ(s.step2(), std::vector<std::string>{"-"});
    EXPECT_EQ(s.icon(s.c->stepOneStatusView()), "ico-24-step1");

    // A failing registry walk offers no container, silently.
    auto failing = machine();
    // One failing object under the first container is enough: the whole walk then yields nothing,
    // so the intact containers disappear from the list too.
    failing[0].children[0].children[0].failParent = KERN_FAILURE;
    s.registry.set(failing);
    // The mount change brings the reload in which the altered registry is read.
    put("disk21s1", kNowhere, "Yet another", 5, true);
    drainMain();
    EXPECT_EQ(s.step1(), std::vector<std::string>{"-"});
    EXPECT_TRUE(s.c->containers().empty());

    platform::oslog::setCaptureFile("");
    std::ifstream in(log);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The newline in the pattern pins the end of the message, so a longer device name would not
    // match.
    EXPECT_NE(text.find("debug: selected target changed: disk3s1\n"), std::string::npos) << text;
    EXPECT_NE(text.find("debug: selected backstore changed: disk11s1\n"), std::string::npos) << text;
}

TEST(VolumeSelection, RunningSystemBringsTheWarning) {
    Screen s;
    // The same device that the environment recorded as the running system, which is what makes
    // this pick bring up the warning.
    put("disk1s1", "/", "Macintosh HD", 500000000000, true);
    put("disk11s1", kNowhere, "Big", 2000000000, true);
    s.load();
    for (appkit::ModalResponse response : {appkit::ModalResponseCancel, appkit::ModalResponseContinue}) {
        // Can be picked again in the second round because the warning leaves step 1 at the
        // placeholder.
        ASSERT_TRUE(s.pick1("disk1s1"));
        EXPECT_EQ(s.c->containersListButton()->indexOfSelectedItem(), 0);
        EXPECT_EQ(s.icon(s.c->stepOneStatusView()), "ico-24-step1");
        appkit::Window* sheet = s.window->attachedSheet();
        ASSERT_TRUE(sheet);
        auto* title = dynamic_cast<appkit::TextField*>(sheet->contentView()->subviews()[0].get());
        EXPECT_EQ(title->stringValue(), "Converting system disk volume \u201CMacintosh HD\u201D");
        // Ends the sheet directly with the response instead of pressing one of its buttons.
        s.window->endSheet(sheet, response);
    }
    // Two rounds but one result: Cancel reports nothing, and only Continue asks for a recovery
    // disk, with both device names empty.
    EXPECT_EQ(s.results, (std::vector<Result>{{Result::Kind::CreateRecovery, "", ""}}));

    // The sheet ending after the screen is gone changes nothing.
    ASSERT_TRUE(s.pick1("disk1s1"));
    // Fetched before the controller goes, since the window keeps the sheet attached. Ending it
    // later still runs the completion, which must cope with the controller being gone.
    appkit::Window* sheet = s.window->attachedSheet();
    s.c.reset();
    s.window->endSheet(sheet, appkit::ModalResponseContinue);
    EXPECT_EQ(s.results.size(), 1u);
}

TEST(VolumeSelection, BackstoreRules) {
    // Only Data has no role, yet both volumes count as the container's own: their used bytes are
    // added up and neither may serve as backstore.
    app::APFSContainerInfo c{"disk3", {{"Data", std::nullopt, "disk3s1"}, {"VM", "VM", "disk3s2"}}, {"disk2s2"}, 0};
    auto rec = [](const char* dev, int64_t size, int64_t used, bool rw) {
        return MountInfo{"/x", "n", size, used, dev, rw};
    };
    // Container volumes use 100 + 50 bytes: half is 75.
    std::vector<MountInfo> records = {rec("disk3s1", 1000, 100, true), rec("disk3s2", 1000, 50, true),
                                      rec("disk4s1", 176, 100, true),  rec("disk5s1", 175, 100, true),
                                      rec("disk6s1", 1000, 0, false),  rec("disk7s1", 1000, 0, true)};
    // 100 + 50 = 150, with the VM volume included despite its role.
    EXPECT_EQ(VolumeSelectionController::containerUsedSpace(records, c), 150);
    // Free space must be strictly above 75. disk4s1 has 176 - 100 = 76 and passes; disk5s1 has 175
    // - 100 = 75 and does not. disk6s1 has room but is read-only.
    auto got = VolumeSelectionController::backstoreCandidates(records, c);
    std::vector<std::string> names;
    for (auto& m : got) names.push_back(m.device);
    EXPECT_EQ(names, (std::vector<std::string>{"disk4s1", "disk7s1"}));
    // No record of the container's volumes: half is 0.
    std::vector<MountInfo> others = {rec("disk4s1", 1, 0, true), rec("disk5s1", 100, 100, true)};
    // Even with half at 0 some free space is needed: disk4s1 has 1 - 0 = 1 and passes, disk5s1 has
    // 100 - 100 = 0 and is left out.
    EXPECT_EQ(VolumeSelectionController::backstoreCandidates(others, c).size(), 1u);
}

} // namespace
