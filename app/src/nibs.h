// The layouts of the application's screens, registered as nibs by the
// name of their controller class.
#pragma once
#include "platform/AppKit.h"

namespace app::nibs {

void progressViewController(appkit::NibLoader& nib);
void resultViewController(appkit::NibLoader& nib);
void systemVolumeWarningController(appkit::NibLoader& nib);
void volumeSelectionController(appkit::NibLoader& nib);

// Registers builder under name once.
void ensure(const char* name, void (*builder)(appkit::NibLoader&));

} // namespace app::nibs
