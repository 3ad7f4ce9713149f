/*
 * Translates a virtual-key code into the action the lights should take and the value that goes
 * with it.
 */
#include "lights/key_table.h"

namespace kolibri {

KeyRule LookupKey(uint16_t code) {
  switch (code) {
    case vk::CLEAR: return {KeyAction::Toggle, 0x10};
    case vk::PRIOR: return {KeyAction::AllOn, 0xFF};
    case vk::NEXT: return {KeyAction::Toggle, 0x04};
    case vk::END: return {KeyAction::Toggle, 0x01};
    case vk::HOME: return {KeyAction::Toggle, 0x40};
    case vk::LEFT: return {KeyAction::Toggle, 0x08};
    case vk::UP: return {KeyAction::Toggle, 0x80};
    case vk::RIGHT: return {KeyAction::Toggle, 0x20};
    case vk::DOWN: return {KeyAction::Toggle, 0x02};
    case vk::INSERT: return {KeyAction::AllOff, 0x00};
    case vk::NUMLOCK: return {KeyAction::NumLock, 0};
    default: break;
  }
  // The digit is the offset from NUMPAD0: code 103 gives 103 - 96 = 7.
  if (code >= vk::NUMPAD0 && code <= vk::NUMPAD9) {
    return {KeyAction::ChoosePattern, static_cast<uint8_t>(code - vk::NUMPAD0)};
  }
  // Codes without a rule get KeyRule's defaults, None and 0.
  return {};
}

}  // namespace kolibri
