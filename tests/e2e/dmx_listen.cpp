// A second OLA client that prints every DMX frame olad passes on, for the DMX tests and the
// latency measurement:
//
//   dmx_listen RPC_PORT UNIVERSE...
//   dmx_listen --fetch RPC_PORT UNIVERSE    olad's current frame of UNIVERSE, once
//
// One line per frame on stdout: "TIME UNIVERSE v,v,v,..." with TIME in milliseconds of
// CLOCK_MONOTONIC (comparable with other processes' stamps). "connected" when registered.
// When olad goes away it reconnects every 50 ms; SIGTERM or SIGINT ends it.

#include <ola/DmxBuffer.h>
#include <ola/client/OlaClient.h>
#include <ola/io/SelectServer.h>
#include <ola/network/IPV4Address.h>
#include <ola/network/SocketAddress.h>
#include <ola/network/TCPSocket.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "monotonic_ms.h"

namespace {

volatile std::sig_atomic_t stopRequested = 0;

void OnFrame(const ola::client::DMXMetadata& metadata, const ola::DmxBuffer& data) {
  std::string values;
  for (unsigned int i = 0; i < data.Size(); ++i) {
    if (i > 0) values += ',';
    values += std::to_string(data.Get(i));
  }
  std::printf("%.3f %u %s\n", kolibri::probe::MonotonicMs(), metadata.universe, values.c_str());
  std::fflush(stdout);
}

void OnRegistered(const ola::client::Result& result) {
  if (!result.Success()) std::fprintf(stderr, "dmx_listen: %s\n", result.Error().c_str());
}

void OnFetched(ola::io::SelectServer* server, int* status, const ola::client::Result& result,
               const ola::client::DMXMetadata& metadata, const ola::DmxBuffer& data) {
  if (result.Success()) {
    OnFrame(metadata, data);
    *status = 0;
  } else {
    std::fprintf(stderr, "dmx_listen: %s\n", result.Error().c_str());
  }
  server->Terminate();
}

int Fetch(uint16_t port, unsigned int universe) {
  std::unique_ptr<ola::network::TCPSocket> socket(ola::network::TCPSocket::Connect(
      ola::network::IPV4SocketAddress(ola::network::IPV4Address::Loopback(), port)));
  if (!socket) {
    std::fprintf(stderr, "dmx_listen: no olad on port %u\n", port);
    return 1;
  }
  ola::io::SelectServer server;
  ola::client::OlaClient client(socket.get());
  if (!client.Setup()) return 1;
  server.AddReadDescriptor(socket.get());
  int status = 1;
  client.FetchDMX(universe, ola::NewSingleCallback(&OnFetched, &server, &status));
  server.RegisterSingleTimeout(2000,
                               ola::NewSingleCallback(&server, &ola::io::SelectServer::Terminate));
  server.Run();
  server.RemoveReadDescriptor(socket.get());
  client.Stop();
  return status;
}

// Ends the select loop once a stop was asked for.
struct StopWatch {
  ola::io::SelectServer* server;
  bool Check() {
    if (stopRequested != 0) server->Terminate();
    return stopRequested == 0;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--fetch")
    return Fetch(static_cast<uint16_t>(std::atoi(argv[2])),
                 static_cast<unsigned int>(std::atoi(argv[3])));
  if (argc < 3) {
    std::fprintf(stderr, "usage: dmx_listen RPC_PORT UNIVERSE...\n");
    return 2;
  }
  const auto port = static_cast<uint16_t>(std::atoi(argv[1]));
  std::vector<unsigned int> universes;
  for (int i = 2; i < argc; ++i) universes.push_back(static_cast<unsigned int>(std::atoi(argv[i])));
  std::signal(SIGTERM, [](int) { stopRequested = 1; });
  std::signal(SIGINT, [](int) { stopRequested = 1; });
  std::signal(SIGPIPE, SIG_IGN);

  while (stopRequested == 0) {
    std::unique_ptr<ola::network::TCPSocket> socket(ola::network::TCPSocket::Connect(
        ola::network::IPV4SocketAddress(ola::network::IPV4Address::Loopback(), port)));
    if (!socket) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    ola::io::SelectServer server;
    ola::client::OlaClient client(socket.get());
    if (!client.Setup()) continue;
    client.SetDMXCallback(ola::NewCallback(&OnFrame));
    for (unsigned int universe : universes)
      client.RegisterUniverse(universe, ola::client::REGISTER,
                              ola::NewSingleCallback(&OnRegistered));
    socket->SetOnClose(ola::NewSingleCallback(&server, &ola::io::SelectServer::Terminate));
    server.AddReadDescriptor(socket.get());
    StopWatch watch{&server};
    server.RegisterRepeatingTimeout(20, ola::NewCallback(&watch, &StopWatch::Check));
    std::printf("connected %.3f\n", kolibri::probe::MonotonicMs());
    std::fflush(stdout);
    server.Run();
    server.RemoveReadDescriptor(socket.get());
    client.Stop();
  }
  return 0;
}
