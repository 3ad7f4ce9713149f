// Peers on olad's RPC port that are not a working olad, for the DMX connection tests:
//
//   fake_olad backlog [PORT]   listens but never accepts, its queue full: a connect hangs
//   fake_olad hangup [PORT]    accepts every connection and closes it at once
//   fake_olad silent [PORT]    accepts every connection and never answers (a frozen olad)
//
// Listens on 127.0.0.1 (PORT, or one the kernel picks), prints "port N" once it does, and on
// SIGTERM or SIGINT prints "connections N" (how many it accepted) and ends.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

volatile std::sig_atomic_t stopRequested = 0;

int Fail(const char* what) {
  std::fprintf(stderr, "fake_olad: %s: %s\n", what, std::strerror(errno));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode != "backlog" && mode != "hangup" && mode != "silent") {
    std::fprintf(stderr, "usage: fake_olad backlog|hangup|silent [PORT]\n");
    return 2;
  }
  struct sigaction stop {};
  stop.sa_handler = [](int) { stopRequested = 1; };
  sigaction(SIGTERM, &stop, nullptr);
  sigaction(SIGINT, &stop, nullptr);

  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) return Fail("socket");
  const int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(argc > 2 ? std::atoi(argv[2]) : 0));
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    return Fail("bind");
  // A queue of one: the connection below fills it, and the kernel drops every further
  // handshake, so a client's connect() waits for its own time limit (minutes by default).
  if (listen(listener, mode == "backlog" ? 0 : 16) != 0) return Fail("listen");
  socklen_t length = sizeof address;
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  int filler = -1;
  if (mode == "backlog") {
    filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
      return Fail("filling the queue");
  }
  std::printf("port %u\n", ntohs(address.sin_port));
  std::fflush(stdout);

  std::vector<int> held;
  long connections = 0;
  while (stopRequested == 0) {
    pollfd wait{listener, POLLIN, 0};
    if (mode == "backlog" || poll(&wait, 1, 50) <= 0) {
      if (mode == "backlog") usleep(50'000);
      continue;
    }
    const int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    ++connections;
    if (mode == "hangup") {
      close(client);
    } else {
      held.push_back(client);
    }
  }
  std::printf("connections %ld\n", connections);
  for (int fd : held) close(fd);
  if (filler >= 0) close(filler);
  close(listener);
  return 0;
}
