#include "outputs/osc_sender.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstring>

namespace kolibri {

std::optional<OscTarget> ParseOscTarget(std::string_view text, std::string& error) {
  OscTarget target;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      error = "'" + std::string(text) + "' is not HOST:PORT";
      return std::nullopt;
    }
    target.host = std::string(text.substr(1, close - 1));
    port = text.substr(close + 2);
  } else {
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos || text.find(':') != colon) {
      error = "'" + std::string(text) + "' is not HOST:PORT";
      return std::nullopt;
    }
    target.host = std::string(text.substr(0, colon));
    port = text.substr(colon + 1);
  }
  if (target.host.empty()) {
    error = "'" + std::string(text) + "' names no host";
    return std::nullopt;
  }
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value < 1 ||
      value > 65535) {
    error = "'" + std::string(text) + "': the port must be a number from 1 to 65535";
    return std::nullopt;
  }
  target.port = static_cast<uint16_t>(value);
  return target;
}

namespace {

class Writer {
 public:
  explicit Writer(std::span<uint8_t> out) : out_(out) {}
  void Padded(std::string_view text) {
    // At least one zero byte, up to a multiple of four.
    const size_t padded = (text.size() + 4) & ~size_t{3};
    if (!Fits(padded)) return;
    std::memcpy(out_.data() + size_, text.data(), text.size());
    std::memset(out_.data() + size_ + text.size(), 0, padded - text.size());
    size_ += padded;
  }
  void Word(uint32_t value) {
    if (!Fits(4)) return;
    for (int shift = 24; shift >= 0; shift -= 8)
      out_[size_++] = static_cast<uint8_t>(value >> shift);
  }
  size_t Size() const { return failed_ ? 0 : size_; }

 private:
  bool Fits(size_t bytes) {
    if (size_ + bytes > out_.size()) failed_ = true;
    return !failed_;
  }
  std::span<uint8_t> out_;
  size_t size_ = 0;
  bool failed_ = false;
};

}  // namespace

size_t EncodeOscMessage(std::string_view address, std::span<const OscArgument> arguments,
                        std::span<uint8_t> out) {
  std::array<char, 16> tags{','};
  if (arguments.size() + 1 > tags.size()) return 0;
  for (size_t n = 0; n < arguments.size(); ++n) tags[n + 1] = arguments[n].type;
  Writer writer(out);
  writer.Padded(address);
  writer.Padded({tags.data(), arguments.size() + 1});
  for (const OscArgument& argument : arguments) {
    writer.Word(argument.type == 'f' ? std::bit_cast<uint32_t>(argument.f)
                                     : static_cast<uint32_t>(argument.i));
  }
  return writer.Size();
}

OscSender::OscSender(const std::vector<OscTarget>& targets, std::vector<std::string>& errors) {
  for (const OscTarget& target : targets) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(target.port);
    const int status = getaddrinfo(target.host.c_str(), port.c_str(), &hints, &found);
    if (status != 0 || found == nullptr) {
      errors.push_back("OSC target " + target.host + ":" + port + ": " + gai_strerror(status));
      continue;
    }
    // The first address the resolver prefers, as a client connecting would take it.
    Address address{};
    address.family = found->ai_family;
    address.length = found->ai_addrlen;
    std::memcpy(address.storage, found->ai_addr,
                std::min<size_t>(found->ai_addrlen, sizeof address.storage));
    freeaddrinfo(found);
    int& socket = address.family == AF_INET6 ? socket6_ : socket4_;
    if (socket < 0) {
      socket = ::socket(address.family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (socket < 0) {
        errors.push_back("OSC target " + target.host + ":" + port +
                         ": no socket: " + std::strerror(errno));
        continue;
      }
    }
    addresses_.push_back(address);
  }
}

OscSender::~OscSender() {
  if (socket4_ >= 0) close(socket4_);
  if (socket6_ >= 0) close(socket6_);
}

void OscSender::Send(std::string_view address, std::span<const OscArgument> arguments) {
  std::array<uint8_t, 128> packet;
  const size_t size = EncodeOscMessage(address, arguments, packet);
  if (size == 0) return;
  for (const Address& target : addresses_) {
    const int socket = target.family == AF_INET6 ? socket6_ : socket4_;
    // Nothing to do about a failure: the next message goes out anyway.
    (void)sendto(socket, packet.data(), size, MSG_DONTWAIT | MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(target.storage),
                 static_cast<socklen_t>(target.length));
  }
}

void OscSender::Beat(int32_t intervalMs, int32_t bpm) {
  const OscArgument arguments[] = {OscArgument::Int(intervalMs), OscArgument::Int(bpm)};
  Send("/kolibri/beat", arguments);
}

void OscSender::Tick(uint32_t periodMs) {
  const OscArgument arguments[] = {OscArgument::Int(static_cast<int32_t>(periodMs))};
  Send("/kolibri/tick", arguments);
}

void OscSender::Lights(uint8_t value) {
  std::array<OscArgument, 9> arguments;
  arguments[0] = OscArgument::Int(value);
  for (int channel = 1; channel <= 8; ++channel) {
    arguments[static_cast<size_t>(channel)] = OscArgument::Int(value >> (channel - 1) & 1);
  }
  Send("/kolibri/lights", arguments);
}

void OscSender::Retune(int32_t periodMs) {
  const OscArgument arguments[] = {
      OscArgument::Int(periodMs),
      OscArgument::Float(periodMs > 0 ? static_cast<float>(60000.0 / periodMs) : 0.0f)};
  Send("/kolibri/tempo", arguments);
}

}  // namespace kolibri
