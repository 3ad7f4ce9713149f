#pragma once
// The configuration panel's setting: the one form in which the program, kolibri-analyze,
// --suggest and Kolibri.conf hand a panel over. The band and the mode are values; the beat
// detection's texts are kept exactly as typed, since the handlers convert them only at the
// moment they use them (with the specified conversion errors).

#include <cstdint>
#include <optional>
#include <string>

namespace kolibri {

struct PanelSetting {
  int32_t startKan = 1;  // the band, StartKan..EndKan; StartKan <= EndKan as the panel keeps it
  int32_t endKan = 7;
  std::string minBPM = "350";  // "MinBPM:", the minimum interval between beats (ms)
  bool autoChecked = false;    // "Auto": adapt MinBPM to the beats, within min_ber..max_ber
  std::string minBer = "100";  // min_ber
  std::string maxBer = "300";  // max_ber
  std::string stdBer = "200";  // std_ber, MinBPM's text outside the bounds
  bool directMode = false;     // "DirectMode"; otherwise "SyncMode"
  std::optional<int> pattern;  // keypad digit 0..9 pressed after start-up, NumLock on

  bool operator==(const PanelSetting&) const = default;
};

}  // namespace kolibri
