#include "app/numlock_state.h"

#include <QCoreApplication>
#include <QGuiApplication>

// Xlib after Qt: its macros (None, Bool, KeyPress, ...) would break Qt's headers.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <xcb/xcb.h>
// The keyboard extension's header names a field 'explicit', a C++ keyword.
#define explicit xkb_explicit
#include <xcb/xkb.h>
#undef explicit

namespace kolibri {

NumLockKeyState::NumLockKeyState() {
  // The offscreen platform has the X11 interface too, but without a display.
  auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  if (x11 == nullptr || x11->display() == nullptr || x11->connection() == nullptr) return;
  auto* connection = x11->connection();
  const xcb_query_extension_reply_t* xkb = xcb_get_extension_data(connection, &xcb_xkb_id);
  if (xkb == nullptr || !xkb->present) return;
  display_ = x11->display();
  xkbEvent_ = xkb->first_event;

  // Qt follows the keyboard state itself and has asked for these events already; asking for
  // the base and locked modifiers again adds to its choice without taking anything away.
  xcb_xkb_select_events_details_t details{};
  details.affectState = XCB_XKB_STATE_PART_MODIFIER_BASE | XCB_XKB_STATE_PART_MODIFIER_LOCK;
  details.stateDetails = details.affectState;
  xcb_xkb_select_events_aux(connection, XCB_XKB_ID_USE_CORE_KBD, XCB_XKB_EVENT_TYPE_STATE_NOTIFY, 0,
                            0, 0, 0, &details);
  ReadServer();
  told_ = NumLockState();
  QCoreApplication::instance()->installNativeEventFilter(this);
}

NumLockKeyState::~NumLockKeyState() {
  if (display_ != nullptr && QCoreApplication::instance() != nullptr) {
    QCoreApplication::instance()->removeNativeEventFilter(this);
  }
}

void NumLockKeyState::ReadServer() {
  auto* display = static_cast<Display*>(display_);
  mask_ = XkbKeysymToModifiers(display, XK_Num_Lock);
  keycode_ = XKeysymToKeycode(display, XK_Num_Lock);
  XkbStateRec xkb{};
  toggled_ = XkbGetState(display, XkbUseCoreKbd, &xkb) == Success && (xkb.locked_mods & mask_) != 0;
  char keys[32] = {};
  XQueryKeymap(display, keys);
  held_ = keycode_ != 0 && (keys[keycode_ / 8] & (1 << (keycode_ % 8))) != 0;
}

bool NumLockKeyState::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) {
  if (eventType != "xcb_generic_event_t") return false;
  const auto* event = static_cast<const xcb_generic_event_t*>(message);
  if ((event->response_type & 0x7f) != xkbEvent_) return false;
  // Every keyboard extension event shares the first bytes of this one.
  const auto* xkb = static_cast<const xcb_xkb_state_notify_event_t*>(message);
  switch (xkb->xkbType) {
    case XCB_XKB_STATE_NOTIFY:
      toggled_ = (xkb->lockedMods & mask_) != 0;
      if (keycode_ != 0 && xkb->keycode == keycode_) {
        if (xkb->eventType == XCB_KEY_PRESS) held_ = true;
        if (xkb->eventType == XCB_KEY_RELEASE) held_ = false;
      }
      Notify();
      break;
    case XCB_XKB_NEW_KEYBOARD_NOTIFY:
    case XCB_XKB_MAP_NOTIFY:
      // Another keyboard or layout: the NumLock key or modifier may have moved.
      ReadServer();
      Notify();
      break;
    default:
      break;
  }
  return false;  // Qt still needs every event
}

int16_t NumLockKeyState::NumLockState() const {
  uint16_t state = 0;
  if (toggled_) state |= 0x0001;
  if (held_) state |= 0x8000;
  return static_cast<int16_t>(state);
}

void NumLockKeyState::Notify() {
  const int16_t state = NumLockState();
  if (state == told_) return;
  told_ = state;
  if (onChange_) onChange_(state);
}

void NumLockKeyState::Lock(bool on) {
  // At once, not only when the server's state event comes back: a step in between already
  // sees the new state, as after the key.
  toggled_ = on;
  Notify();
  if (display_ == nullptr || mask_ == 0) return;
  auto* display = static_cast<Display*>(display_);
  XkbLockModifiers(display, XkbUseCoreKbd, mask_, on ? mask_ : 0);
  XFlush(display);
}

void NumLockKeyState::KeyPressed(bool autoRepeat) {
  if (display_ != nullptr || autoRepeat) return;
  toggled_ = !toggled_;
  held_ = true;
  Notify();
}

void NumLockKeyState::KeyReleased(bool autoRepeat) {
  if (display_ != nullptr || autoRepeat) return;
  held_ = false;
  Notify();
}

}  // namespace kolibri
