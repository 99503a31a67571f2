/*
 * Builds the sheet that explains why the running system's volume cannot be converted and offers a
 * recovery disk instead. SystemVolumeWarningController fills in titleLabel later with the volume's
 * name.
 */
#include "nibs.h"

namespace app::nibs {

void systemVolumeWarningController(appkit::NibLoader& nib) {
    nib.window = std::make_shared<appkit::Window>();
    auto content = nib.make<appkit::View>("contentView");
    content->setFrame({0, 0, 480, 200});
    nib.window->setContentView(content);
    content->addSubview(nib.make<appkit::TextField>("titleLabel"));
    auto text = std::make_shared<appkit::TextField>();
    text->setStringValue("The Mac is running from this volume, so it cannot be converted now. Create a recovery "
                         "disk, start the Mac from it and convert the volume from there.");
    content->addSubview(text);
    // Both buttons are anonymous; the action strings are their link to the controller and must
    // match the ones it registers.
    auto cancel = std::make_shared<appkit::Button>();
    cancel->setTitle("Cancel");
    nib.wire(*cancel, "cancelPressed:");
    content->addSubview(cancel);
    auto create = std::make_shared<appkit::Button>();
    create->setTitle("Create Recovery Disk");
    nib.wire(*create, "createRecoveryPressed:");
    content->addSubview(create);
}

} // namespace app::nibs
