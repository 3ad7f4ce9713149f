#pragma once
// Whether the windows can open, decided before the toolkit starts: with no display at all, or
// an X display that does not answer (a stale DISPLAY), Qt would abort the program instead.

#include <optional>
#include <string>

namespace kolibri {

// Reads DISPLAY, WAYLAND_DISPLAY and QT_QPA_PLATFORM; on a Wayland session that also offers
// X11 it sets QT_QPA_PLATFORM=xcb (placing the panel and reading NumLock need X11). Where the
// platform will be X11, it connects to the display once. Returns the one line to print on
// standard error when the windows cannot open; nothing when they can.
std::optional<std::string> CheckDisplay();

}  // namespace kolibri
