/*
 * Builds the main window with its two toolbars and wait view, and the license screen, out of plain
 * view objects. Parts that a controller needs are made under a name, and buttons are wired to
 * action strings. MainWindowController looks up the same names and strings, so both sides have to
 * change together.
 */
#include "nibs.h"

namespace app::nibs {

void mainWindowController(appkit::NibLoader& nib) {
    nib.window = std::make_shared<appkit::Window>();
    nib.window->setFrame({200, 300, 640, 480});
    nib.window->setTitle("APFS to HFS+");
    // Shown while the license is open, so that no operation can be chosen before it is accepted.
    nib.make<appkit::Toolbar>("emptyToolbar")->identifier = "empty";
    auto ops = nib.make<appkit::Toolbar>("operationsToolbar");
    ops->identifier = "operations";
    auto segments = nib.make<appkit::SegmentedControl>("segmentedControl");
    // The segment order is relied on elsewhere: segmentedContolPressed and windowDidLoad use 0 for
    // converting and 1 for the recovery disk.
    segments->setSegmentCount(2);
    segments->setLabel("Convert Volume", 0);
    segments->setLabel("Create Recovery Disk", 1);
    segments->setSelectedSegment(0);
    nib.wire(*segments, "segmentedContolPressed:");
    ops->addSubview(segments);

    // Not added to the window here. windowDidLoad places it in a separate window that is used as
    // the wait sheet.
    auto wait = nib.make<appkit::View>("waitView");
    wait->setFrame({0, 0, 320, 90});
    wait->addSubview(nib.make<appkit::TextField>("waitStatus"));
    auto spinner = nib.make<appkit::ProgressIndicator>("waitProgressIndicator");
    spinner->setIndeterminate(true);
    wait->addSubview(spinner);
}

void eulaViewController(appkit::NibLoader& nib) {
    auto root = nib.make<appkit::View>("view");
    root->setFrame({0, 0, 640, 480});
    auto content = nib.make<appkit::View>("contentView");
    root->addSubview(content);
    // Made without a name because its text is fixed here.
    auto title = std::make_shared<appkit::TextField>();
    title->setStringValue("End-User License Agreement");
    content->addSubview(title);
    auto text = std::make_shared<appkit::TextField>();
    text->setStringValue(
        "This software rewrites the file system of a volume in place. Back up your data before you use it. "
        "The software is provided as is, without warranty of any kind. By clicking Agree you accept these terms.");
    content->addSubview(text);
    auto buttons = std::make_shared<appkit::StackView>();
    auto cancel = std::make_shared<appkit::Button>();
    cancel->setTitle("Cancel");
    nib.wire(*cancel, "cancelPressed:");
    buttons->addArrangedSubview(cancel);
    auto agree = std::make_shared<appkit::Button>();
    agree->setTitle("Agree");
    // Return agrees, while Cancel has no key of its own.
    agree->setKeyEquivalent("\r");
    nib.wire(*agree, "agreePressed:");
    buttons->addArrangedSubview(agree);
    content->addSubview(buttons);
}

} // namespace app::nibs
