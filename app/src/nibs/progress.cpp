/*
 * Lays out the progress screen, with named parts that the window controller and the operation's
 * delegate fill in and switch while the helper works.
 */
#include "nibs.h"

namespace app::nibs {

void progressViewController(appkit::NibLoader& nib) {
    auto root = nib.make<appkit::View>("view");
    root->setFrame({0, 0, 640, 400});
    auto content = nib.make<appkit::View>("contentView");
    root->addSubview(content);
    content->addSubview(nib.make<appkit::TextField>("titleLabel"));
    content->addSubview(nib.make<appkit::TextField>("statusLabel"));
    auto bar = nib.make<appkit::ProgressIndicator>("progressBar");
    bar->setIndeterminate(true);
    // The range is 0 to 1, so a value of 0.5 stands for half done.
    bar->setMinValue(0.0);
    bar->setMaxValue(1.0);
    content->addSubview(bar);
    // Starts visible. showProgress hides it for operations whose configuration sets no warning.
    auto warning = nib.make<appkit::View>("warningView");
    auto text = std::make_shared<appkit::TextField>();
    text->setStringValue("Do not shut down your Mac or disconnect any disk until the operation has finished.");
    warning->addSubview(text);
    content->addSubview(warning);
    // Named so that the delegate can disable it after the first press.
    auto cancel = nib.make<appkit::Button>("cancelButton");
    cancel->setTitle("Cancel");
    nib.wire(*cancel, "cancelPressed:");
    content->addSubview(cancel);
}

} // namespace app::nibs
