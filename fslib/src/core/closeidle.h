// Closing what is left open below a directory that is about to close.
#pragma once
#include "fslib/fsobject.h"

namespace VORN {

// Closes the open objects below dir, files first, deepest first: for a
// directory about to close that holds nothing referenced below, so that
// none is left without its parent, out of every close. OK for a file.
api::status_t CloseIdleBelow(CFSObject* dir);

} // namespace VORN
