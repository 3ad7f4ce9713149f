#include "core/pattern_runner.h"

#include "lights/chase_patterns.h"

namespace kolibri {

PatternRunner::PatternRunner(MainView& view, const KeyState& keys, Port& port)
    : view_(view), keys_(keys), port_(port) {}

void PatternRunner::PressKey(const KeyRule& rule) {
  switch (rule.action) {
    case KeyAction::Toggle:
      lights_ ^= rule.value;
      Output(lights_);
      break;
    case KeyAction::AllOn:
      lights_ = 0xFF;
      Output(lights_);
      break;
    case KeyAction::AllOff:
      lights_ = 0x00;
      Output(lights_);
      break;
    case KeyAction::ChoosePattern:
      // The lamps keep their picture until the pattern's first step.
      patternMode_ = rule.value;
      lights_ = 0x00;
      patternPhase_ = 1;
      break;
    case KeyAction::NumLock:
      lights_ = 0x00;
      patternPhase_ = 1;
      break;
    case KeyAction::None:
      break;
  }
}

void PatternRunner::AllOff() {
  lights_ = 0x00;
  Output(0x00);
}

void PatternRunner::Step() {
  // With NumLock off the channels are under manual control.
  if (keys_.NumLockState() == 0) return;
  ApplyPattern(patternMode_, lights_, patternPhase_);
  Output(lights_);
}

void PatternRunner::Output(uint8_t value) {
  const uint8_t out = blackout_ ? 0x00 : value;
  port_.Write(kPortAddress, out);
  Show();
  if (observer_) observer_->OnLights(out);
}

void PatternRunner::Show() {
  const uint8_t shown = blackout_ ? 0x00 : lights_;
  for (int channel = 1; channel <= 8; ++channel) {
    view_.SetLampFill(channel, (shown >> (channel - 1) & 1) != 0 ? kRed : kWhite);
  }
}

void PatternRunner::SetBlackout(bool held) {
  if (held == blackout_) return;
  blackout_ = held;
  Output(lights_);
}

}  // namespace kolibri
