#pragma once
// The NumLock key's state for the light organ, as the X server reports it.

#include <cstdint>

#include "app/interfaces.h"

namespace kolibri {

// With an X display (also XWayland): bit 0 while NumLock is toggled on, bit 15 while its key
// is held down, read from the server at every query.
//
// Without one (the offscreen platform, a Wayland session without XWayland) no client can
// read the keyboard's lock state. NumLock then counts as on at start, every NumLock press
// that the main window sees toggles it, and it counts as held between that press and its
// release. A NumLock pressed while another program was active goes unnoticed there.
class NumLockKeyState : public KeyState {
 public:
  NumLockKeyState();
  int16_t NumLockState() const override;

  // The main window's NumLock key events; used only without an X display.
  void KeyPressed(bool autoRepeat);
  void KeyReleased(bool autoRepeat);

  bool ReadsXServer() const { return display_ != nullptr; }

 private:
  void* display_ = nullptr;  // Display*, owned by Qt
  bool toggled_ = true;
  bool held_ = false;
};

}  // namespace kolibri
