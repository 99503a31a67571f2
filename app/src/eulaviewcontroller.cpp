/*
 * Shows the agreement screen and reports the answer through one completion: true for agreeing,
 * false for cancelling. The constructor ties the outlet and both button actions to their names.
 */
#include "app/EULAViewController.h"
#include "nibs.h"
#include "screen.h"

namespace app {

EULAViewController::EULAViewController(Completion completion)
    : appkit::ViewController("EULAViewController"), completion_(std::move(completion)) {
    nibs::ensure("EULAViewController", nibs::eulaViewController);
    outlet("contentView", contentView_);
    action("agreePressed:", [this](appkit::View* s) { agreePressed(s); });
    action("cancelPressed:", [this](appkit::View* s) { cancelPressed(s); });
}

std::shared_ptr<EULAViewController> EULAViewController::make(Completion completion) {
    return std::make_shared<EULAViewController>(std::move(completion));
}

void EULAViewController::initWithCoder() { screen::initWithCoder(); }

void EULAViewController::viewDidLoad() {
    appkit::ViewController::viewDidLoad();
    // contentView_ is bound as an outlet, so it is styled here and not in the constructor.
    screen::whiteBackground(contentView_.get());
}

void EULAViewController::agreePressed(appkit::View*) {
    // Calling an empty std::function would throw, so a missing completion is skipped.
    if (completion_) completion_(true);
}

void EULAViewController::cancelPressed(appkit::View*) {
    if (completion_) completion_(false);
}

} // namespace app
