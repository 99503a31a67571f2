/*
 * Checks which disks the recovery-disk screen offers and what its Continue button hands on, using
 * Disk Arbitration descriptions supplied by a fixture. The first test calls the filter directly on
 * one description at a time. The others put media into the fixture, open the controller in a
 * window and read its collection view back. Disk changes reach the controller through the main
 * queue, so a test has to drain that queue after a change before looking at the screen.
 */
#include <gtest/gtest.h>
#include "app/RMBMediaSelectionController.h"
#include "fixtures.h"

namespace {

using app::RMBMediaInfo;
using app::RMBMediaSelectionController;

// The defaults describe a disk that passes the filter, so a test spells out just what matters to
// it. Tests fill the fields by position: {"disk2s1", "SanDisk", 1, false} means size 1 and whole
// false, so the field order must stay.
struct Medium {
    std::string bsd;
    std::string name; // empty: none
    int64_t size = 16'000'000'000;
    bool whole = true;
    bool writable = true;
    bool internal = false;
    std::string protocol = "USB";
};

// The caller owns the returned dictionary and has to release it.
CFDictionaryRef describe(const Medium& m) {
    apptest::Props p;
    p.text("DAMediaBSDName", m.bsd).number("DAMediaSize", m.size).text("DADeviceProtocol", m.protocol);
    // An empty name leaves the key out altogether, which is the case that yields "Untitled" below.
    if (!m.name.empty()) p.text("DAMediaName", m.name);
    CFDictionarySetValue(p.dict, kDADiskDescriptionMediaWholeKey, m.whole ? kCFBooleanTrue : kCFBooleanFalse);
    CFDictionarySetValue(p.dict, kDADiskDescriptionMediaWritableKey, m.writable ? kCFBooleanTrue : kCFBooleanFalse);
    CFDictionarySetValue(p.dict, kDADiskDescriptionDeviceInternalKey, m.internal ? kCFBooleanTrue : kCFBooleanFalse);
    return p.dict;
}

void put(const Medium& m) {
    CFDictionaryRef d = describe(m);
    platform::da::fixturePut(m.bsd, d);
    CFRelease(d);
}

TEST(MediaInfo, OnlyWholeWritableNonContainerMedia) {
    // Each refused row breaks one condition: not whole, not writable, or bearing the media name
    // AppleAPFSMedia.
    struct Case {
        Medium m;
        bool suitable;
    } cases[] = {
        {{"disk2", "SanDisk"}, true},
        {{"disk2s1", "SanDisk", 1, false}, false},
        {{"disk3", "Locked", 1, true, false}, false},
        {{"disk4", "AppleAPFSMedia"}, false},
    };
    for (const Case& c : cases) {
        CFDictionaryRef d = describe(c.m);
        EXPECT_EQ(RMBMediaInfo::fromDescription(d).has_value(), c.suitable) << c.m.bsd;
        CFRelease(d);
    }
    // Being internal or virtual does not make a medium unsuitable here; both facts are only
    // recorded, and the controller's showAll flag decides about them later.
    Medium plain{"disk5", ""};
    plain.internal = true;
    plain.protocol = "Virtual Interface";
    CFDictionaryRef d = describe(plain);
    auto info = RMBMediaInfo::fromDescription(d);
    // The dictionary is released before info is read, so info has to hold its own values.
    CFRelease(d);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->name, "Untitled");
    EXPECT_TRUE(info->isInternal && info->isVirtual);
    EXPECT_EQ(app::mediumText(*info), "Untitled (16 GB)");
    EXPECT_FALSE(RMBMediaInfo::fromDescription(nullptr));
}

struct MediaScreen : testing::Test {
    apptest::Mounts mounts;
    std::vector<std::string> chosen;
    std::shared_ptr<appkit::Window> window = std::make_shared<appkit::Window>();

    // Drains before returning, so media put earlier are already listed. A second call replaces the
    // first controller in the same window.
    std::shared_ptr<RMBMediaSelectionController> open(bool showAll) {
        auto c = RMBMediaSelectionController::make(showAll, [this](const std::string& b) { chosen.push_back(b); });
        window->setContentViewController(c);
        apptest::drainMain();
        return c;
    }
    static std::vector<std::string> names(const RMBMediaSelectionController& c) {
        std::vector<std::string> out;
        for (const auto& item : c.collectionView()->items()) out.push_back(item->textField->stringValue());
        return out;
    }
};

TEST_F(MediaScreen, InternalAndVirtualOnlyWithAllDisksAndSortedByName) {
    put({"disk2", "Two", 2'000'000'000});
    put({"disk10", "Ten", 10'000'000'000});
    Medium internal{"disk0", "Internal SSD"};
    internal.internal = true;
    put(internal);
    Medium image{"disk3", "Image"};
    image.protocol = "Virtual Interface";
    put(image);
    put({"disk4", "AppleAPFSMedia"});
    auto some = open(false);
    // The order is that of the BSD names compared as text, not of the titles: "disk10" precedes
    // "disk2" because '1' sorts before '2'. That is also why Image, on disk3, comes last in the
    // full list.
    EXPECT_EQ(names(*some), (std::vector<std::string>{"Ten (10 GB)", "Two (2 GB)"}));
    auto all = open(true);
    EXPECT_EQ(names(*all), (std::vector<std::string>{"Internal SSD (16 GB)", "Ten (10 GB)", "Two (2 GB)",
                                                     "Image (16 GB)"}));
    EXPECT_EQ(all->medias().size(), all->collectionView()->items().size());
    EXPECT_EQ(all->contentView()->layer()->backgroundColor, appkit::whiteColor());
}

TEST_F(MediaScreen, RenameReloadsInPlaceAndRemovalClearsTheSelection) {
    put({"disk2", "Stick"});
    put({"disk3", "Card"});
    auto c = open(false);
    EXPECT_FALSE(c->continueButton()->isEnabled());
    c->collectionView()->clickItem(0);
    ASSERT_TRUE(c->selectedMedia());
    EXPECT_EQ(c->selectedMedia()->BSDName, "disk2");
    EXPECT_TRUE(c->continueButton()->isEnabled());
    EXPECT_TRUE(c->collectionView()->items()[0]->isSelected());

    // Putting a known BSD name again replaces its description. The selection survives the reload
    // and shows the new name.
    put({"disk2", "Renamed"});
    apptest::drainMain();
    EXPECT_EQ(names(*c), (std::vector<std::string>{"Renamed (16 GB)", "Card (16 GB)"}));
    EXPECT_EQ(c->selectedMedia()->name, "Renamed");

    platform::da::fixtureRemove("disk2");
    apptest::drainMain();
    // Card moves up to index 0, yet it must not inherit the selection.
    EXPECT_FALSE(c->selectedMedia());
    EXPECT_FALSE(c->continueButton()->isEnabled());
    EXPECT_EQ(names(*c), std::vector<std::string>{"Card (16 GB)"});
    platform::da::fixtureRemove("disk9"); // unknown: nothing happens
    apptest::drainMain();
    EXPECT_EQ(c->medias().size(), 1u);
}

TEST_F(MediaScreen, ContinueAsksAndOnlyYesHandsOverTheDevice) {
    put({"disk2", "Stick", 8'000'000'000});
    auto c = open(false);
    c->continueButton()->performClick(); // nothing selected: inert
    EXPECT_FALSE(window->attachedSheet());
    c->collectionView()->clickItem(0);
    c->continueButton()->performClick();
    ASSERT_TRUE(c->warning());
    EXPECT_EQ(window->attachedSheet(), c->warning()->window().get());
    EXPECT_EQ(c->warning()->titleLabel()->stringValue(),
              "Are you sure you want to use Stick (8 GB) for creating APFS to HFS+ Recovery Disk?");
    EXPECT_EQ(c->warning()->descriptionLabel()->stringValue(), "All data on Stick (8 GB) will be lost.");
    c->warning()->noPressed(nullptr);
    EXPECT_FALSE(window->attachedSheet());
    EXPECT_TRUE(chosen.empty());
    EXPECT_EQ(window->contentViewController(), c);
    // Works without another click on the item, because answering No kept the selection.
    c->continueButton()->performClick();
    c->warning()->yesPressed(nullptr);
    // One entry in all, although the question was asked twice.
    EXPECT_EQ(chosen, std::vector<std::string>{"disk2"});
}

} // namespace
