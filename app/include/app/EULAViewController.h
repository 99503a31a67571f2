// The end-user agreement: Agree or Cancel, handed to the completion.
#pragma once
#include <functional>
#include <memory>
#include "platform/AppKit.h"

namespace app {

// Declares a view controller that is given its completion at construction, directly or through
// make, and whose two button actions stand for the two answers, reported as one bool that is true
// for agreement.
class EULAViewController : public appkit::ViewController {
public:
    using Completion = std::function<void(bool agreed)>;
    static std::shared_ptr<EULAViewController> make(Completion completion);
    // Control never comes back to the caller.
    [[noreturn]] static void initWithCoder();
    explicit EULAViewController(Completion completion);

    void viewDidLoad() override;
    void agreePressed(appkit::View* sender);
    void cancelPressed(appkit::View* sender);
    const std::shared_ptr<appkit::View>& contentView() const { return contentView_; }

private:
    std::shared_ptr<appkit::View> contentView_;
    Completion completion_;
};

} // namespace app
