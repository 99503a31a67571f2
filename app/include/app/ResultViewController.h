// The screen that shows an operation's outcome: a status image, the
// operation's title, a status text, an optional custom view and a row of
// buttons filled by the window controller.
#pragma once
#include <memory>
#include "platform/AppKit.h"

namespace app {

class ResultViewController : public appkit::ViewController {
public:
    // The only way to make one; the view is loaded before it returns.
    static std::shared_ptr<ResultViewController> make();
    [[noreturn]] static void initWithCoder();

    void viewDidLoad() override;
    // "ico-48-ok" for success, "ico-48-arrow-error" for failure.
    void showStatusImage(bool success);
    // view becomes the only subview of customContentView, as wide as it and
    // as high as view's frame is now.
    void setCustomView(const std::shared_ptr<appkit::View>& view);

    const std::shared_ptr<appkit::View>& contentView() const { return contentView_; }
    void setContentView(std::shared_ptr<appkit::View> v) { contentView_ = std::move(v); }
    const std::shared_ptr<appkit::TextField>& titleTextField() const { return titleTextField_; }
    void setTitleTextField(std::shared_ptr<appkit::TextField> v) { titleTextField_ = std::move(v); }
    const std::shared_ptr<appkit::ImageView>& statusImageView() const { return statusImageView_; }
    void setStatusImageView(std::shared_ptr<appkit::ImageView> v) { statusImageView_ = std::move(v); }
    const std::shared_ptr<appkit::TextField>& statusTextField() const { return statusTextField_; }
    void setStatusTextField(std::shared_ptr<appkit::TextField> v) { statusTextField_ = std::move(v); }
    const std::shared_ptr<appkit::View>& customContentView() const { return customContentView_; }
    void setCustomContentView(std::shared_ptr<appkit::View> v) { customContentView_ = std::move(v); }
    const std::shared_ptr<appkit::StackView>& auxiliaryButtonsStackView() const { return auxiliaryButtonsStackView_; }
    void setAuxiliaryButtonsStackView(std::shared_ptr<appkit::StackView> v) {
        auxiliaryButtonsStackView_ = std::move(v);
    }
    const std::shared_ptr<appkit::StackView>& buttonsStackView() const { return buttonsStackView_; }
    void setButtonsStackView(std::shared_ptr<appkit::StackView> v) { buttonsStackView_ = std::move(v); }

    ResultViewController();

private:
    std::shared_ptr<appkit::View> contentView_;
    std::shared_ptr<appkit::TextField> titleTextField_;
    std::shared_ptr<appkit::ImageView> statusImageView_;
    std::shared_ptr<appkit::TextField> statusTextField_;
    std::shared_ptr<appkit::View> customContentView_;
    std::shared_ptr<appkit::StackView> auxiliaryButtonsStackView_;
    std::shared_ptr<appkit::StackView> buttonsStackView_;
};

} // namespace app
