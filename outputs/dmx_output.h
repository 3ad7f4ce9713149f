#pragma once
// The light byte as DMX frames through olad, the Open Lighting Architecture's daemon.
//
// Write() only stores the newest light byte and wakes a sender thread of its own: whatever
// olad does, the caller never waits for it (nor for the callbacks below). The sender sends the
// frames of every patched universe at each new byte and repeats them at least once a second
// (receivers time out without data). It never starts olad itself. It counts olad as there
// only once olad has answered a request, and asks again every few seconds; each attempt to
// connect is bounded (a hung olad costs a few hundred milliseconds, not the system's connect
// time-out of minutes). Without olad it retries every half second and sends the current
// frames as soon as olad answers again. At the end it sends the dark frame and waits for
// olad to take it, and the close waits for the sender at most about a second.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "outputs/dmx_patch.h"
#include "outputs/light_output.h"

namespace kolibri {

class DmxOutput : public Port {
 public:
  enum class State { Connecting, Connected, Unreachable, Lost };
  struct Status {
    State state = State::Connecting;
    // While connected: the patched universes that have no output port in olad (their frames
    // reach no lights), ascending.
    std::vector<uint32_t> withoutOutputPort;
  };
  struct Options {
    uint16_t oladPort = 9010;  // olad's RPC port (127.0.0.1)
    // Called from the sender thread at each change of the status, never after the output's
    // destructor has returned. It must not block.
    std::function<void(const Status&)> onStateChange;
    // One line per change of state (and of the universes without an output port); stderr
    // when unset. Called from the sender thread, after onStateChange.
    std::function<void(const std::string&)> log;
  };

  DmxOutput(const DmxPatch& patch, Options options);
  // Sends the dark frame when connected; returns within about a second whatever olad does.
  ~DmxOutput() override;
  DmxOutput(const DmxOutput&) = delete;
  DmxOutput& operator=(const DmxOutput&) = delete;

  void Write(uint16_t address, uint8_t value) override;

  const std::vector<uint32_t>& Universes() const;
  // "1, 2, 7"
  std::string UniverseList() const;

 private:
  struct Sender;
  std::shared_ptr<Sender> sender_;
  std::thread thread_;
};

// "1, 2, 7"
std::string JoinUniverses(const std::vector<uint32_t>& universes);

}  // namespace kolibri
