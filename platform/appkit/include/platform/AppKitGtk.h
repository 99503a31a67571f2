// The GTK 3 back end of the UI model: shown windows are mirrored into real
// widgets whenever the model changes, user input goes back into the model,
// and GTK's main loop drives the dispatch main queue.
#pragma once
#include <memory>
#include <string>
#include "platform/AppKit.h"

namespace appkit::gtk {

// Connects to the display; false when there is none.
bool init();
// Shows the window and keeps mirroring it (and its sheets).
void show(const std::shared_ptr<Window>& window);
// Mirrors the shown windows now and handles pending GTK events and main
// queue blocks.
void sync();
// Runs until the application terminates.
void run();
// Writes a PNG picture of the window as shown; false on failure.
bool snapshot(const Window& window, const std::string& path);

} // namespace appkit::gtk
