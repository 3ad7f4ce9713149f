#pragma once
// Where the light byte goes at every output step. Every light output (the parallel port,
// DMX) implements this one interface; the hub knows nothing else of them.

#include <cstdint>

namespace kolibri {

// Receives the light byte together with the port address at every output step.
class Port {
 public:
  virtual ~Port() = default;
  virtual void Write(uint16_t address, uint8_t value) = 0;
};

}  // namespace kolibri
