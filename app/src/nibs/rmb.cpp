/*
 * Builds the disk selection screen and the warning sheet that is shown over it. Apart from the
 * root "view", the names passed to make match outlets of RMBMediaSelectionController and
 * RMBWarningController, and the strings passed to wire match their actions.
 */
#include "nibs.h"

namespace app::nibs {

void rmbMediaSelectionController(appkit::NibLoader& nib) {
    auto root = nib.make<appkit::View>("view");
    root->setFrame({0, 0, 640, 400});
    auto content = nib.make<appkit::View>("contentView");
    root->addSubview(content);
    auto title = std::make_shared<appkit::TextField>();
    title->setStringValue("Select the disk for the APFS to HFS+ Recovery Disk");
    content->addSubview(title);
    content->addSubview(nib.make<appkit::CollectionView>("collectionView"));
    auto next = nib.make<appkit::Button>("continueButton");
    next->setTitle("Continue");
    // Makes the Return key press this button.
    next->setKeyEquivalent("\r");
    nib.wire(*next, "continuePressed:");
    content->addSubview(next);
}

void rmbWarningController(appkit::NibLoader& nib) {
    nib.window = std::make_shared<appkit::Window>();
    nib.window->setFrame({0, 0, 480, 160});
    auto root = std::make_shared<appkit::View>();
    auto description = nib.make<appkit::View>("descriptionContentView");
    description->addSubview(nib.make<appkit::TextField>("titleLabel"));
    description->addSubview(nib.make<appkit::TextField>("descriptionLabel"));
    root->addSubview(description);
    // Neither button gets an outlet name, because the controller deals with them through their
    // actions alone.
    auto no = std::make_shared<appkit::Button>();
    no->setTitle("No");
    nib.wire(*no, "noPressed:");
    root->addSubview(no);
    auto yes = std::make_shared<appkit::Button>();
    yes->setTitle("Yes");
    nib.wire(*yes, "yesPressed:");
    root->addSubview(yes);
    nib.window->setContentView(root);
}

} // namespace app::nibs
