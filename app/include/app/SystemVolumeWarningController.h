// The sheet shown when the chosen container holds the running system: it
// names the volume and reports which button ended it (0 cancel, -1002
// create the recovery disk).
#pragma once
#include <functional>
#include <memory>
#include <string>
#include "platform/AppKit.h"

namespace app {

class SystemVolumeWarningController : public appkit::WindowController {
public:
    static void beginSheet(const std::string& volumeName, appkit::Window& parent,
                           std::function<void(appkit::ModalResponse)> completion);

    void cancelPressed(appkit::View* sender);
    void createRecoveryPressed(appkit::View* sender);

    const std::shared_ptr<appkit::View>& contentView() const { return contentView_; }
    void setContentView(std::shared_ptr<appkit::View> v) { contentView_ = std::move(v); }
    const std::shared_ptr<appkit::TextField>& titleLabel() const { return titleLabel_; }
    void setTitleLabel(std::shared_ptr<appkit::TextField> v) { titleLabel_ = std::move(v); }

    SystemVolumeWarningController();

private:
    void end(appkit::ModalResponse response);
    std::shared_ptr<appkit::View> contentView_;
    std::shared_ptr<appkit::TextField> titleLabel_;
};

} // namespace app
