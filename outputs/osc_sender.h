#pragma once
// Beats, ticks, output steps and retunes as OSC messages over UDP to any number of targets.
//
//   /kolibri/beat    i i          interval in ms, BPM figure as shown
//   /kolibri/tick    i            period of the tempo clock in ms
//   /kolibri/lights  i i*8        light byte, then channels 1..8 as 0 or 1
//   /kolibri/tempo   i f          new period in ms, its tempo 60000/period in BPM
//
// Each message is one datagram, sent at once from the caller's thread through a non-blocking
// socket connected to the target: a full socket buffer drops the message, and a target nobody
// listens on costs a send call and nothing more. Host names are looked up on a thread of the
// sender's own, so an unreachable name server never holds the caller. A name's IPv4 addresses
// are tried before its IPv6 ones (a receiver bound to 0.0.0.0 is the usual kind, and "localhost"
// lists ::1 first on many systems); when the system reports that nobody receives at the address
// in use (a port unreachable message comes back), the next address is taken, and when none is
// left the name is looked up again (a console that got a new address is found again).

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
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

// One address of a target, as the resolver gives it.
struct OscAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
  int Family() const { return storage.ss_family; }
  // "127.0.0.1:7700", "[::1]:7700"
  std::string Text() const;
  bool operator==(const OscAddress& other) const;
};

// The addresses of HOST for UDP to PORT through the system's resolver (getaddrinfo); empty with
// a message in `error` when there are none.
std::vector<OscAddress> LookUpOscTarget(const OscTarget& target, std::string& error);

struct OscSenderOptions {
  // LookUpOscTarget when unset; called on the sender's lookup thread.
  std::function<std::vector<OscAddress>(const OscTarget&, std::string& error)> resolve;
  // Where the messages go, changes of it and failed lookups, one line each; stderr when
  // unset. Called on the thread that sends (or calls Update).
  std::function<void(const std::string&)> log;
  // The least time between two lookups of one name.
  std::chrono::milliseconds lookUpAgainAfter{5000};
};

class OscSender : public TempoListener {
 public:
  using Options = OscSenderOptions;
  using Resolver = decltype(OscSenderOptions::resolve);

  // Targets given as addresses are used at once; names are looked up in the background, and
  // messages for them are dropped until the first answer.
  explicit OscSender(const std::vector<OscTarget>& targets, Options options = {});
  // Never waits for a lookup under way.
  ~OscSender() override;
  OscSender(const OscSender&) = delete;
  OscSender& operator=(const OscSender&) = delete;

  size_t Targets() const { return targets_.size(); }

  // Readable when lookups have finished; Update() takes their results (sending does as well).
  int LookupDescriptor() const;
  void Update();

  void Beat(int32_t intervalMs, int32_t bpm) override;
  void Tick(uint32_t periodMs) override;
  void Lights(uint8_t value) override;
  void Retune(int32_t periodMs) override;

 private:
  struct Target {
    OscTarget name;
    bool numeric = false;
    std::vector<OscAddress> addresses;  // IPv4 first
    size_t current = 0;
    int socket = -1;                    // connected to addresses[current]
    std::vector<OscAddress> announced;  // addresses already named in a line
    bool lookingUp = false;
    bool lookupFailed = false;  // the last lookup found nothing (said once)
    std::chrono::steady_clock::time_point lastLookUp{};
  };
  struct Lookups;

  void Send(std::string_view address, std::span<const OscArgument> arguments);
  void SendTo(Target& target, const uint8_t* packet, size_t size);
  void Use(Target& target, size_t index);
  void LookUp(size_t index);
  void Log(const std::string& line) const;

  Options options_;
  std::vector<Target> targets_;
  std::shared_ptr<Lookups> lookups_;
};

}  // namespace kolibri
