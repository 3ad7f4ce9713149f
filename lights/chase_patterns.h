#pragma once
// The ten chase patterns as rules on the light byte and the pattern phase.

#include <cstdint>

namespace kolibri {

// One step of pattern mode (0..9) on lights and phase. Bytes a pattern has no rule for stay.
void ApplyPattern(uint8_t mode, uint8_t& lights, uint8_t& phase);

}  // namespace kolibri
