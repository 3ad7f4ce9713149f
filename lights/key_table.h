#pragma once
// The main window's keys as virtual-key codes and what each one does to the lights.

#include <cstdint>

namespace kolibri {

namespace vk {
inline constexpr uint16_t CLEAR = 12, PRIOR = 33, NEXT = 34, END = 35, HOME = 36, LEFT = 37,
                          UP = 38, RIGHT = 39, DOWN = 40, INSERT = 45, NUMPAD0 = 96,
                          NUMPAD9 = 105, NUMLOCK = 144;
}

enum class KeyAction { None, Toggle, AllOn, AllOff, ChoosePattern, NumLock };

struct KeyRule {
  KeyAction action = KeyAction::None;
  uint8_t value = 0;  // the channel mask for Toggle, the digit for ChoosePattern
};

KeyRule LookupKey(uint16_t code);

}  // namespace kolibri
