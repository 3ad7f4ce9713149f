#pragma once
// The NumLock key's state for the light organ, as the X server reports it.

#include <QAbstractNativeEventFilter>
#include <cstdint>
#include <functional>

#include "core/interfaces.h"

namespace kolibri {

// With an X display (also XWayland): bit 0 while NumLock is toggled on, bit 15 while its key
// is held down. The state is read from the server once at start and then followed through
// the keyboard state events the server sends to every client, whichever window has the
// focus; a query costs no request to the server.
//
// Without one (the offscreen platform, a Wayland session without XWayland) no client can
// read the keyboard's lock state. NumLock then counts as on at start, every NumLock press
// that the main window sees toggles it, and it counts as held between that press and its
// release. A NumLock pressed while another program was active goes unnoticed there.
class NumLockKeyState : public KeyState, private QAbstractNativeEventFilter {
 public:
  NumLockKeyState();
  ~NumLockKeyState() override;
  NumLockKeyState(const NumLockKeyState&) = delete;
  NumLockKeyState& operator=(const NumLockKeyState&) = delete;

  int16_t NumLockState() const override;

  // Locks NumLock on or off. With an X display the server's keyboard state changes, as the
  // NumLock key would change it (every program sees it, and the keyboard's lamp); without one
  // only this program's idea of it.
  void Lock(bool on);

  // The main window's NumLock key events; used only without an X display.
  void KeyPressed(bool autoRepeat);
  void KeyReleased(bool autoRepeat);

  bool ReadsXServer() const { return display_ != nullptr; }

  // Called with the new state whenever it changes (a press, a release, a lock, the server's
  // event), so that whoever keeps a copy of it is told at once and not only at its next look.
  void SetOnChange(std::function<void(int16_t)> onChange) { onChange_ = std::move(onChange); }

 private:
  bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;
  // Asks the server for the NumLock modifier, key and state.
  void ReadServer();
  // Calls the change hook when the state differs from the one last told.
  void Notify();

  void* display_ = nullptr;  // Display*, owned by Qt
  int xkbEvent_ = -1;        // the keyboard extension's event code
  unsigned mask_ = 0;        // the modifier NumLock locks
  unsigned keycode_ = 0;     // the NumLock key
  bool toggled_ = true;
  bool held_ = false;
  int16_t told_ = 0x0001;
  std::function<void(int16_t)> onChange_;
};

}  // namespace kolibri
