// The DMX output alone against whatever listens on olad's RPC port, for the connection tests:
//
//   dmx_probe PORT SECONDS [UNIVERSE...]
//
// Drives channel n to UNIVERSE n, address 1 (universe 1 when none is given), switches every
// channel on, waits SECONDS and closes the output. One line per event on stdout, each starting
// with the milliseconds since the output was made:
//
//   T log TEXT           a line the output would put on standard error
//   T state NAME [U...]  a change of state, with the universes that have no output port
//   T closed             the output has closed (its destructor returned)

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "outputs/dmx_output.h"

namespace {

using Clock = std::chrono::steady_clock;
const Clock::time_point start = Clock::now();

long long SinceStart() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

const char* Name(kolibri::DmxOutput::State state) {
  switch (state) {
    case kolibri::DmxOutput::State::Connecting:
      return "connecting";
    case kolibri::DmxOutput::State::Connected:
      return "connected";
    case kolibri::DmxOutput::State::Unreachable:
      return "unreachable";
    case kolibri::DmxOutput::State::Lost:
      return "lost";
  }
  return "?";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: dmx_probe PORT SECONDS [UNIVERSE...]\n");
    return 2;
  }
  setvbuf(stdout, nullptr, _IOLBF, 0);
  kolibri::DmxPatch patch;
  for (int i = 3; i < argc && i - 3 < kolibri::DmxPatch::kChannels; ++i) {
    patch.channels[i - 3].push_back(
        kolibri::DmxSlot{static_cast<uint32_t>(std::atoi(argv[i])), 1, 255, 0});
  }
  if (argc == 3) patch = kolibri::DmxPatch::Simple(1);

  kolibri::DmxOutput::Options options;
  options.oladPort = static_cast<uint16_t>(std::atoi(argv[1]));
  options.log = [](const std::string& line) {
    std::printf("%lld log %s\n", SinceStart(), line.c_str());
  };
  options.onStateChange = [](const kolibri::DmxOutput::Status& status) {
    std::string universes;
    for (uint32_t u : status.withoutOutputPort) universes += " " + std::to_string(u);
    std::printf("%lld state %s%s\n", SinceStart(), Name(status.state), universes.c_str());
  };
  auto output = std::make_unique<kolibri::DmxOutput>(patch, std::move(options));
  output->Write(0x378, 0xFF);
  std::this_thread::sleep_for(std::chrono::duration<double>(std::atof(argv[2])));
  output.reset();
  std::printf("%lld closed\n", SinceStart());
  return 0;
}
