#pragma once
// Beats, ticks, output steps and retunes as OSC messages over UDP to any number of targets.
//
//   /kolibri/beat    i i          interval in ms, BPM figure as shown
//   /kolibri/tick    i            period of the tempo clock in ms
//   /kolibri/lights  i i*8        light byte, then channels 1..8 as 0 or 1
//   /kolibri/tempo   i f          new period in ms, its tempo 60000/period in BPM
//
// Each message is one datagram, sent at once from the caller's thread through a non-blocking
// socket: a full socket buffer drops the message, and a target nobody listens on costs a
// sendto call and nothing more. Host names are resolved once, when the sender is made.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "outputs/tempo_listener.h"

namespace kolibri {

struct OscTarget {
  std::string host;
  uint16_t port = 0;
  bool operator==(const OscTarget&) const = default;
};

// "HOST:PORT", an IPv6 address in brackets ("[::1]:9000"); port 1..65535. On failure returns
// nothing and says why in `error`.
std::optional<OscTarget> ParseOscTarget(std::string_view text, std::string& error);

// One OSC argument: an int32 ('i') or a float32 ('f').
struct OscArgument {
  char type;
  union {
    int32_t i;
    float f;
  };
  static OscArgument Int(int32_t value) {
    OscArgument a{'i', {}};
    a.i = value;
    return a;
  }
  static OscArgument Float(float value) {
    OscArgument a{'f', {}};
    a.f = value;
    return a;
  }
};

// Writes an OSC message into `out` (address and type tags padded to four bytes, arguments
// big-endian) and returns its size, or 0 when it does not fit.
size_t EncodeOscMessage(std::string_view address, std::span<const OscArgument> arguments,
                        std::span<uint8_t> out);

class OscSender : public TempoListener {
 public:
  // Targets that cannot be resolved are left out; each adds a line to `errors`.
  OscSender(const std::vector<OscTarget>& targets, std::vector<std::string>& errors);
  ~OscSender() override;
  OscSender(const OscSender&) = delete;
  OscSender& operator=(const OscSender&) = delete;

  size_t Targets() const { return addresses_.size(); }

  void Beat(int32_t intervalMs, int32_t bpm) override;
  void Tick(uint32_t periodMs) override;
  void Lights(uint8_t value) override;
  void Retune(int32_t periodMs) override;

 private:
  struct Address {
    int family;
    size_t length;
    alignas(16) uint8_t storage[128];  // a sockaddr_in or sockaddr_in6
  };
  void Send(std::string_view address, std::span<const OscArgument> arguments);

  std::vector<Address> addresses_;
  int socket4_ = -1;
  int socket6_ = -1;
};

}  // namespace kolibri
