#pragma once
// Qt's key events as the virtual-key codes of the main window's key table.

#include <Qt>
#include <cstdint>

namespace kolibri {

// The virtual-key code of a Qt key, or 0 for a key without one. The keypad's keys carry
// Qt::KeypadModifier: with NumLock on its digits are the keypad codes 96..105, with NumLock
// off they arrive as navigation keys and get the same codes as the dedicated ones. Shift,
// Ctrl and Alt do not change the code.
uint16_t VirtualKeyCode(int key, Qt::KeyboardModifiers modifiers);

}  // namespace kolibri
