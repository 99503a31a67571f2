/*
 * Runs the sheet that appears when the user picks the volume the Mac is running from. beginSheet
 * creates a controller and hands it to the sheet's handler; each button calls end with its own
 * response, which the parent window passes to the caller's completion. Cancel gives
 * ModalResponseCancel and the other button ModalResponseContinue.
 */
#include "app/SystemVolumeWarningController.h"
#include "nibs.h"
#include "screen.h"

namespace app {

SystemVolumeWarningController::SystemVolumeWarningController()
    : appkit::WindowController("SystemVolumeWarningController") {
    nibs::ensure("SystemVolumeWarningController", nibs::systemVolumeWarningController);
    outlet("contentView", contentView_);
    outlet("titleLabel", titleLabel_);
    action("cancelPressed:", [this](appkit::View* sender) { cancelPressed(sender); });
    action("createRecoveryPressed:", [this](appkit::View* sender) { createRecoveryPressed(sender); });
}

// Returns while the sheet is still up, so the result arrives through completion, which may be
// empty.
void SystemVolumeWarningController::beginSheet(const std::string& volumeName, appkit::Window& parent,
                                               std::function<void(appkit::ModalResponse)> completion) {
    auto controller = std::make_shared<SystemVolumeWarningController>();
    // Loading the window fills the outlets that are used next.
    std::shared_ptr<appkit::Window> sheet = controller->window();
    screen::whiteBackground(controller->contentView_.get());
    if (controller->titleLabel_)
        controller->titleLabel_->setStringValue("Converting system disk volume \u201C" + volumeName + "\u201D");
    // The handler keeps the controller alive until the sheet ends.
    parent.beginSheet(sheet, [controller, completion = std::move(completion)](appkit::ModalResponse response) {
        if (completion) completion(response);
    });
}

void SystemVolumeWarningController::end(appkit::ModalResponse response) {
    auto self = shared_from_this(); // the sheet's end may drop the last owner
    appkit::Window* sheet = window().get();
    // Does nothing if the window is not attached as a sheet.
    if (appkit::Window* parent = sheet->sheetParent()) parent->endSheet(sheet, response);
}

void SystemVolumeWarningController::cancelPressed(appkit::View*) { end(appkit::ModalResponseCancel); }
void SystemVolumeWarningController::createRecoveryPressed(appkit::View*) { end(appkit::ModalResponseContinue); }

} // namespace app
