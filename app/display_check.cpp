#include "app/display_check.h"

#include <xcb/xcb.h>

#include <cstdlib>

namespace kolibri {

namespace {

std::string Variable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

}  // namespace

std::optional<std::string> CheckDisplay() {
  const std::string display = Variable("DISPLAY");
  const std::string wayland = Variable("WAYLAND_DISPLAY");
  std::string platform = Variable("QT_QPA_PLATFORM");
  if (platform.empty()) {
    if (display.empty() && wayland.empty()) {
      return "kolibri: no graphical display (neither DISPLAY nor WAYLAND_DISPLAY is set); start "
             "it from a desktop session, or run it without a window on a machine without a screen: "
             "kolibri --headless";
    }
    if (!display.empty()) {
      // Through XWayland on a Wayland session; X11 is Qt's own choice otherwise.
      if (!wayland.empty()) setenv("QT_QPA_PLATFORM", "xcb", 1);
      platform = "xcb";
    }
  }
  // "xcb" or "xcb:OPTIONS".
  if (platform.rfind("xcb", 0) != 0 || (platform.size() > 3 && platform[3] != ':')) {
    return std::nullopt;
  }
  xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
  const bool failed = xcb_connection_has_error(connection) != 0;
  xcb_disconnect(connection);
  if (!failed) return std::nullopt;
  return display.empty()
             ? "kolibri: the X11 platform was asked for (QT_QPA_PLATFORM=" + platform +
                   "), but DISPLAY is not set; without a window: kolibri --headless"
             : "kolibri: cannot connect to the X display '" + display +
                   "' (DISPLAY): no X server answers there, or it refuses this user; start "
                   "Kolibri from the desktop session, point DISPLAY at a running X server, or "
                   "run it without a window: kolibri --headless";
}

}  // namespace kolibri
