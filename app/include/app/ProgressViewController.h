// The screen shown while the helper works: the operation's title, the
// helper's latest status, a progress bar, an optional warning and Cancel.
#pragma once
#include <memory>
#include "platform/AppKit.h"

namespace app {

class ProgressViewController;

class ProgressViewControllerDelegate {
public:
    virtual ~ProgressViewControllerDelegate() = default;
    virtual void progressViewControllerDidCancel(ProgressViewController& controller) = 0;
};

class ProgressViewController : public appkit::ViewController {
public:
    // The only way to make one; the view loads from the nib on first use.
    static std::shared_ptr<ProgressViewController> make();
    // Making one from an archive stops the program.
    [[noreturn]] static void initWithCoder();

    std::weak_ptr<ProgressViewControllerDelegate> delegate;

    void viewDidLoad() override;
    void cancelPressed(appkit::View* sender);
    // A percent message: the bar becomes determinate and shows fraction
    // (0.0 to 1.0).
    void showProgress(double fraction);

    const std::shared_ptr<appkit::TextField>& titleLabel() const { return titleLabel_; }
    void setTitleLabel(std::shared_ptr<appkit::TextField> v) { titleLabel_ = std::move(v); }
    const std::shared_ptr<appkit::View>& contentView() const { return contentView_; }
    void setContentView(std::shared_ptr<appkit::View> v) { contentView_ = std::move(v); }
    const std::shared_ptr<appkit::TextField>& statusLabel() const { return statusLabel_; }
    void setStatusLabel(std::shared_ptr<appkit::TextField> v) { statusLabel_ = std::move(v); }
    const std::shared_ptr<appkit::ProgressIndicator>& progressBar() const { return progressBar_; }
    void setProgressBar(std::shared_ptr<appkit::ProgressIndicator> v) { progressBar_ = std::move(v); }
    const std::shared_ptr<appkit::View>& warningView() const { return warningView_; }
    void setWarningView(std::shared_ptr<appkit::View> v) { warningView_ = std::move(v); }
    const std::shared_ptr<appkit::Button>& cancelButton() const { return cancelButton_; }
    void setCancelButton(std::shared_ptr<appkit::Button> v) { cancelButton_ = std::move(v); }

    ProgressViewController();

private:
    std::shared_ptr<appkit::TextField> titleLabel_;
    std::shared_ptr<appkit::View> contentView_;
    std::shared_ptr<appkit::TextField> statusLabel_;
    std::shared_ptr<appkit::ProgressIndicator> progressBar_;
    std::shared_ptr<appkit::View> warningView_;
    std::shared_ptr<appkit::Button> cancelButton_;
};

} // namespace app
