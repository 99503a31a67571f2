/*
 * Shows the outcome of an operation: a status image, texts, buttons and a replaceable custom view.
 * The static make loads the view at once, so callers can fill the outlets straight away, while the
 * two setters also tolerate outlets that are not set yet.
 */
#include "app/ResultViewController.h"
#include "nibs.h"
#include "screen.h"

namespace app {

ResultViewController::ResultViewController() : appkit::ViewController("ResultViewController") {
    nibs::ensure("ResultViewController", nibs::resultViewController);
    outlet("contentView", contentView_);
    outlet("titleTextField", titleTextField_);
    outlet("statusImageView", statusImageView_);
    outlet("statusTextField", statusTextField_);
    outlet("customContentView", customContentView_);
    outlet("auxiliaryButtonsStackView", auxiliaryButtonsStackView_);
    outlet("buttonsStackView", buttonsStackView_);
}

std::shared_ptr<ResultViewController> ResultViewController::make() {
    auto c = std::make_shared<ResultViewController>();
    c->view(); // the outlets are set when the caller gets it
    return c;
}

void ResultViewController::initWithCoder() { screen::initWithCoder(); }

void ResultViewController::viewDidLoad() {
    appkit::ViewController::viewDidLoad();
    screen::whiteBackground(contentView_.get());
}

void ResultViewController::showStatusImage(bool success) {
    if (statusImageView_) statusImageView_->setImage(appkit::imageNamed(success ? "ico-48-ok" : "ico-48-arrow-error"));
}

// Replaces whatever the container holds, so at most one custom view is shown. A null view is
// ignored and leaves the present content in place.
void ResultViewController::setCustomView(const std::shared_ptr<appkit::View>& view) {
    if (!customContentView_ || !view) return;
    while (!customContentView_->subviews().empty()) customContentView_->subviews().back()->removeFromSuperview();
    // The view joins the container before the constraints that tie the two together are added.
    customContentView_->addSubview(view);
    using appkit::LayoutAttribute;
    using appkit::LayoutRelation;
    appkit::View* container = customContentView_.get();
    container->addConstraint({view.get(), LayoutAttribute::Leading, LayoutRelation::Equal, container,
                              LayoutAttribute::Leading, 1, 0});
    container->addConstraint({view.get(), LayoutAttribute::Trailing, LayoutRelation::Equal, container,
                              LayoutAttribute::Trailing, 1, 0});
    // The height is a constant taken from the frame at this moment: a view 120 high stays at 120
    // even if its frame changes later. Callers must therefore size the view before passing it in.
    container->addConstraint({view.get(), LayoutAttribute::Height, LayoutRelation::Equal, nullptr,
                              LayoutAttribute::NotAnAttribute, 1, view->frame().height});
}

} // namespace app
