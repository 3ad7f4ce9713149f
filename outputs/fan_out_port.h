#pragma once
// Several light outputs at once (the parallel port and DMX): every write goes to each.

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "outputs/light_output.h"

namespace kolibri {

class FanOutPort : public Port {
 public:
  // Null entries are skipped, so an output that is switched off can be passed as it is.
  FanOutPort(std::initializer_list<Port*> ports) {
    for (Port* port : ports)
      if (port != nullptr) ports_.push_back(port);
  }
  void Write(uint16_t address, uint8_t value) override {
    for (Port* port : ports_) port->Write(address, value);
  }

 private:
  std::vector<Port*> ports_;
};

}  // namespace kolibri
