/*
 * Registers a nib builder once; later calls with the same name do nothing.
 */
#include "nibs.h"

namespace app::nibs {

void ensure(const char* name, void (*builder)(appkit::NibLoader&)) {
    if (!appkit::hasNib(name)) appkit::registerNib(name, builder);
}

} // namespace app::nibs
