// Small pieces shared by the application's screens.
#pragma once
#include <cstdio>
#include <cstdlib>
#include "platform/AppKit.h"

namespace app::screen {

// The screens' background: layer-backed and white.
inline void whiteBackground(appkit::View* view) {
    if (!view) return;
    view->setWantsLayer(true);
    view->layer()->backgroundColor = appkit::whiteColor();
}

// Screens are made by their own initializers only, never from an archive.
[[noreturn]] inline void initWithCoder() {
    fputs("Fatal error: init(coder:) has not been implemented\n", stderr);
    abort();
}

} // namespace app::screen
