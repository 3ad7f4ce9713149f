#pragma once
// The light byte as DMX frames through olad, the Open Lighting Architecture's daemon.
//
// Write() only stores the newest light byte and wakes a sender thread of its own: whatever
// olad does, the caller never waits for it. The sender sends the frames of every patched
// universe at each new byte and repeats them at least once a second (receivers time out
// without data). It never starts olad itself; without olad it retries quietly every half
// second and sends the current frames as soon as olad answers again. At the end it sends
// the dark frame and stays connected long enough for olad to pass it on.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "outputs/dmx_patch.h"
#include "outputs/light_output.h"

namespace kolibri {

class DmxOutput : public Port {
 public:
  enum class State { Connecting, Connected, Unreachable, Lost };
  struct Options {
    uint16_t oladPort = 9010;  // olad's RPC port (127.0.0.1)
    // Called from the sender thread at each change of the connection state.
    std::function<void(State)> onStateChange;
    // One line per change of state; stderr when unset.
    std::function<void(const std::string&)> log;
  };

  DmxOutput(const DmxPatch& patch, Options options);
  ~DmxOutput() override;
  DmxOutput(const DmxOutput&) = delete;
  DmxOutput& operator=(const DmxOutput&) = delete;

  void Write(uint16_t address, uint8_t value) override;

  const std::vector<uint32_t>& Universes() const;
  // "1, 2, 7"
  std::string UniverseList() const;

 private:
  struct Sender;
  std::unique_ptr<Sender> sender_;
};

}  // namespace kolibri
