/*
 * Shows the progress of a running job and passes a press of Cancel on to a delegate. The bar
 * starts out animated when the view loads and turns into a measured bar on the first call of
 * showProgress.
 */
#include "app/ProgressViewController.h"
#include "nibs.h"
#include "screen.h"

namespace app {

ProgressViewController::ProgressViewController() : appkit::ViewController("ProgressViewController") {
    nibs::ensure("ProgressViewController", nibs::progressViewController);
    outlet("titleLabel", titleLabel_);
    outlet("contentView", contentView_);
    outlet("statusLabel", statusLabel_);
    outlet("progressBar", progressBar_);
    outlet("warningView", warningView_);
    outlet("cancelButton", cancelButton_);
    action("cancelPressed:", [this](appkit::View* sender) { cancelPressed(sender); });
}

std::shared_ptr<ProgressViewController> ProgressViewController::make() {
    return std::make_shared<ProgressViewController>();
}

void ProgressViewController::initWithCoder() { screen::initWithCoder(); }

void ProgressViewController::viewDidLoad() {
    appkit::ViewController::viewDidLoad();
    screen::whiteBackground(contentView_.get());
    if (progressBar_) progressBar_->startAnimation();
}

// The delegate is held weakly: if it is already gone, the press has no effect.
void ProgressViewController::cancelPressed(appkit::View*) {
    if (auto d = delegate.lock()) d->progressViewControllerDidCancel(*this);
}

// The switch from indeterminate to measured happens once; later calls just move the bar. Before
// the outlet is set the call is dropped, and that fraction is not kept.
void ProgressViewController::showProgress(double fraction) {
    if (!progressBar_) return;
    if (progressBar_->isIndeterminate()) {
        progressBar_->stopAnimation();
        progressBar_->setIndeterminate(false);
    }
    progressBar_->setDoubleValue(fraction);
}

} // namespace app
