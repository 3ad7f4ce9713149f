#pragma once
// The pattern runner: the light byte (Lights), the chosen chase pattern (PatternMode) and its
// phase (PatternPhase), the keys that change them, the pattern step, and the output step that
// puts the byte out to the port (and every light output behind it), the lamps and the observer.
//
// The blackout: while it is held every output step puts out 0x00, to the port, the lamps and
// the observer alike, whatever Lights holds. Patterns and keys go on changing Lights
// underneath, so that releasing shows the current lights. Holding and releasing each run an
// output step at once.

#include <cstdint>

#include "core/interfaces.h"
#include "core/light_organ_observer.h"
#include "lights/key_table.h"

namespace kolibri {

class PatternRunner {
 public:
  static constexpr uint16_t kPortAddress = 0x378;

  PatternRunner(MainView& view, const KeyState& keys, Port& port);

  void SetObserver(LightOrganObserver* observer) { observer_ = observer; }

  // A key of the main window (FormKeyDown's rule for it).
  void PressKey(const KeyRule& rule);
  // All channels off, put out at once (start-up and shutdown).
  void AllOff();
  // One step of the chosen pattern, put out; nothing while NumLock is off (the channels are
  // then under manual control).
  void Step();
  // The output step: value (0x00 under the blackout) to the port, the lamps, the observer.
  void Output(uint8_t value);
  // The lamps show Lights (all off under the blackout).
  void Show();
  void SetBlackout(bool held);

  uint8_t Lights() const { return lights_; }
  uint8_t PatternMode() const { return patternMode_; }
  uint8_t PatternPhase() const { return patternPhase_; }
  bool Blackout() const { return blackout_; }

  // Set-up for tests: the runner as keys and steps would have left it, nothing put out.
  void SetLights(uint8_t lights) { lights_ = lights; }
  void SetPattern(uint8_t mode, uint8_t phase) {
    patternMode_ = mode;
    patternPhase_ = phase;
  }

 private:
  MainView& view_;
  const KeyState& keys_;
  Port& port_;
  LightOrganObserver* observer_ = nullptr;
  uint8_t lights_ = 0;        // Lights
  uint8_t patternMode_ = 0;   // PatternMode
  uint8_t patternPhase_ = 0;  // PatternPhase
  bool blackout_ = false;
};

}  // namespace kolibri
