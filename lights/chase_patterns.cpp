#include "lights/chase_patterns.h"

#include <cstddef>

namespace kolibri {

namespace {

struct Transition {
  uint8_t from;
  uint8_t to;
  bool turns;  // the half of the pattern changes with this step
};

// Looks lights up in a half's table; a byte without a row stays, and so does the phase.
template <std::size_t N>
void Walk(const Transition (&table)[N], uint8_t& lights, uint8_t& phase, uint8_t phaseAfterTurn) {
  for (const Transition& t : table) {
    if (t.from == lights) {
      lights = t.to;
      if (t.turns) phase = phaseAfterTurn;
      return;
    }
  }
}

// Pairs moving in and out.
constexpr Transition kPairsOut[] = {
    {0x00, 0x81, false}, {0x81, 0x42, false}, {0x42, 0x24, false},
    {0x24, 0x18, false}, {0x18, 0x24, true},
};
constexpr Transition kPairsBack[] = {{0x24, 0x42, false}, {0x42, 0x81, true}};

// One lamp zig-zagging inward, then back out along the same path.
constexpr Transition kZigZagIn[] = {
    {0x00, 0x80, false}, {0x80, 0x01, false}, {0x01, 0x40, false}, {0x40, 0x02, false},
    {0x02, 0x20, false}, {0x20, 0x04, false}, {0x04, 0x10, false}, {0x10, 0x08, true},
};
constexpr Transition kZigZagOut[] = {
    {0x08, 0x10, false}, {0x10, 0x04, false}, {0x04, 0x20, false}, {0x20, 0x02, false},
    {0x02, 0x40, false}, {0x40, 0x01, false}, {0x01, 0x80, true},
};

}  // namespace

void ApplyPattern(uint8_t mode, uint8_t& lights, uint8_t& phase) {
  switch (mode) {
    case 0:  // running light
      lights = static_cast<uint8_t>(lights << 1);
      if (lights == 0x00) lights = 0x01;
      break;
    case 1:  // all blink
      lights = lights >= 0x80 ? 0x00 : 0xFF;
      break;
    case 2:
      if (phase == 1) {
        Walk(kPairsOut, lights, phase, 2);
      } else {
        Walk(kPairsBack, lights, phase, 1);
      }
      break;
    case 3:
      if (phase == 1) {
        Walk(kZigZagIn, lights, phase, 2);
      } else {
        Walk(kZigZagOut, lights, phase, 1);
      }
      break;
    case 4:  // odd and even channels
      if (lights == 0x00 || lights == 0xAA) {
        lights = 0x55;
      } else if (lights == 0x55) {
        lights = 0xAA;
      }
      break;
    case 5:  // fill, then drain
      if (phase == 1) {
        lights = static_cast<uint8_t>(lights << 1 | 0x01);
        if (lights == 0xFF) phase = 2;
      } else {
        lights = static_cast<uint8_t>(lights << 1);
        if (lights == 0x00) phase = 1;
      }
      break;
    case 6:  // halves
      if (lights == 0x00 || lights == 0x0F) {
        lights = 0xF0;
      } else if (lights == 0xF0) {
        lights = 0x0F;
      }
      break;
    default:  // 7 to 9 hold
      break;
  }
}

}  // namespace kolibri
