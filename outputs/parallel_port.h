#pragma once
// The light byte on the data register of the parallel port, through Linux's user-space
// parallel-port interface (ppdev). Without a usable device it does nothing, silently.

#include <cstdint>
#include <string>

#include "outputs/light_output.h"

namespace kolibri {

class ParallelPort : public Port {
 public:
  static constexpr uint16_t kDataRegister = 0x378;

  // Opens and claims the device; a missing or unusable device leaves the port closed.
  explicit ParallelPort(const std::string& device = "/dev/parport0");
  ~ParallelPort() override;
  ParallelPort(const ParallelPort&) = delete;
  ParallelPort& operator=(const ParallelPort&) = delete;

  void Write(uint16_t address, uint8_t value) override;
  bool IsOpen() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace kolibri
