#include "app/numlock_state.h"

#include <QGuiApplication>

// Xlib after Qt: its macros (None, Bool, KeyPress, ...) would break Qt's headers.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace kolibri {

NumLockKeyState::NumLockKeyState() {
  // The offscreen platform has the X11 interface too, but without a display.
  if (auto* x11 =
          qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr) {
    display_ = x11->display();
  }
}

int16_t NumLockKeyState::NumLockState() const {
  uint16_t state = 0;
  if (display_ != nullptr) {
    auto* display = static_cast<Display*>(display_);
    XkbStateRec xkb{};
    if (XkbGetState(display, XkbUseCoreKbd, &xkb) == Success &&
        (xkb.locked_mods & XkbKeysymToModifiers(display, XK_Num_Lock)) != 0) {
      state |= 0x0001;
    }
    const KeyCode code = XKeysymToKeycode(display, XK_Num_Lock);
    char keys[32] = {};
    XQueryKeymap(display, keys);
    if (code != 0 && (keys[code / 8] & (1 << (code % 8))) != 0) state |= 0x8000;
  } else {
    if (toggled_) state |= 0x0001;
    if (held_) state |= 0x8000;
  }
  return static_cast<int16_t>(state);
}

void NumLockKeyState::KeyPressed(bool autoRepeat) {
  if (autoRepeat) return;
  toggled_ = !toggled_;
  held_ = true;
}

void NumLockKeyState::KeyReleased(bool autoRepeat) {
  if (autoRepeat) return;
  held_ = false;
}

}  // namespace kolibri
