// A plain OSC receiver on one address, for tests of the real program:
//
//   osc_listen ADDRESS PORT      ADDRESS 127.0.0.1, 0.0.0.0, ::1 (IPv6 only), ...; PORT 0: any
//
// Prints "port N" once it listens, then one line per message: the milliseconds of
// CLOCK_MONOTONIC, the OSC address and the int32 arguments ("1234.5 /kolibri/lights 255 1 1 1 1
// 1 1 1 1"). SIGTERM or SIGINT ends it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "monotonic_ms.h"

namespace {

volatile std::sig_atomic_t stopRequested = 0;

// OSC strings are padded with zeros to a multiple of four bytes.
size_t Padded(size_t length) {
  return (length + 4) & ~size_t{3};
}

void Print(const uint8_t* data, size_t size) {
  const std::string address(reinterpret_cast<const char*>(data),
                            strnlen(reinterpret_cast<const char*>(data), size));
  size_t at = Padded(address.size());
  std::string line = address;
  if (at < size && data[at] == ',') {
    const std::string tags(reinterpret_cast<const char*>(data + at),
                           strnlen(reinterpret_cast<const char*>(data + at), size - at));
    at += Padded(tags.size());
    for (size_t i = 1; i < tags.size() && at + 4 <= size; ++i, at += 4) {
      const uint32_t word = static_cast<uint32_t>(data[at]) << 24 |
                            static_cast<uint32_t>(data[at + 1]) << 16 |
                            static_cast<uint32_t>(data[at + 2]) << 8 | data[at + 3];
      if (tags[i] == 'i') line += " " + std::to_string(static_cast<int32_t>(word));
      if (tags[i] == 'f') {
        float value;
        std::memcpy(&value, &word, sizeof value);
        line += " " + std::to_string(value);
      }
    }
  }
  std::printf("%.3f %s\n", kolibri::probe::MonotonicMs(), line.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: osc_listen ADDRESS PORT\n");
    return 2;
  }
  setvbuf(stdout, nullptr, _IOLBF, 0);
  struct sigaction stop {};
  stop.sa_handler = [](int) { stopRequested = 1; };
  sigaction(SIGTERM, &stop, nullptr);
  sigaction(SIGINT, &stop, nullptr);

  const std::string host = argv[1];
  const auto port = static_cast<uint16_t>(std::atoi(argv[2]));
  sockaddr_storage storage{};
  socklen_t length;
  const bool v6 = host.find(':') != std::string::npos;
  if (v6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    if (inet_pton(AF_INET6, host.c_str(), &in6->sin6_addr) != 1) return 2;
    length = sizeof *in6;
  } else {
    auto* in = reinterpret_cast<sockaddr_in*>(&storage);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    if (inet_pton(AF_INET, host.c_str(), &in->sin_addr) != 1) return 2;
    length = sizeof *in;
  }
  const int fd = socket(storage.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  if (v6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
    std::fprintf(stderr, "osc_listen: %s:%u: %s\n", host.c_str(), port, std::strerror(errno));
    return 1;
  }
  getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length);
  std::printf("port %u\n", ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                                    : reinterpret_cast<sockaddr_in*>(&storage)->sin_port));
  while (stopRequested == 0) {
    pollfd ready{fd, POLLIN, 0};
    if (poll(&ready, 1, 50) <= 0) continue;
    uint8_t packet[1024];
    const ssize_t size = recv(fd, packet, sizeof packet, 0);
    if (size > 0) Print(packet, static_cast<size_t>(size));
  }
  close(fd);
  return 0;
}
