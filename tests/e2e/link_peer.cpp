// A Link peer of the test's own beside the program, which also receives the program's OSC
// messages on loopback: it sees the session and the program's ticks at the same moments, on
// Link's clock. Run it only inside a private network namespace (link_session.sh makes one):
// a Link peer announces itself on every interface that is up.
//
//   link_peer lead PORT SECONDS JOIN_AFTER [LEAD_MS]
//       The program leads; the peer (at 90 BPM) joins after JOIN_AFTER seconds, when the
//       program's clock runs. Passes when the session's tempo ends within 2 % of the
//       program's clock and of 120 BPM, and the program's ticks fall on the session's beats
//       (LEAD_MS before them: the beat tracker's steps go out that much ahead of its beats).
//   link_peer follow PORT BPM SECONDS LEAVE_AFTER
//       The peer sets BPM once the program is in the session, leaves after LEAVE_AFTER
//       seconds. Passes when the lamps stepped on the session's beats (median within 5 ms) while it
//       was there, and the program's own clock took over at once when it left.
//   link_peer watch
//       Stays in the session and prints "TIME peers N" (milliseconds of CLOCK_MONOTONIC)
//       whenever the number of other peers changes, until SIGTERM or SIGINT.
//
// Prints its figures and "PASS" or "FAIL"; the line "RESULT phase ..." gives the phase
// error of the output steps in follow mode for the measurements in bench/.

#include <lo/lo.h>

#include <ableton/Link.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "monotonic_ms.h"

namespace {

using Micros = std::chrono::microseconds;

struct Message {
  int64_t us;  // arrival on Link's clock
  std::string path;
  std::vector<int32_t> ints;
  double phaseMs;   // distance to the nearest session beat at arrival, in ms
  double signedMs;  // the same, negative before the beat
  double tempo;     // the session's tempo then
  bool inSession;   // the peer was in the session with the program
};

struct Peer {
  ableton::Link link{90.0};
  std::mutex mutex;
  std::vector<Message> messages;
  std::atomic<bool> joined{true};
};

int OnMessage(const char* path, const char* types, lo_arg** argv, int argc, lo_message,
              void* data) {
  auto& peer = *static_cast<Peer*>(data);
  Message m;
  m.us = peer.link.clock().micros().count();
  m.path = path;
  for (int i = 0; i < argc; ++i) {
    if (types[i] == 'i') m.ints.push_back(argv[i]->i);
  }
  const auto state = peer.link.captureAppSessionState();
  const double phase = state.phaseAtTime(Micros(m.us), 1.0);
  m.tempo = state.tempo();
  m.phaseMs = std::min(phase, 1.0 - phase) * 60000.0 / m.tempo;
  m.signedMs = (phase <= 0.5 ? phase : phase - 1.0) * 60000.0 / m.tempo;
  m.inSession = peer.joined && peer.link.numPeers() > 0;
  std::lock_guard lock(peer.mutex);
  peer.messages.push_back(std::move(m));
  return 0;
}

// The bound on the slowest tenth of the steps (ms). The steps' median must stay within 5 ms of
// the session's beats; single steps may come late on a busy machine.
constexpr double kTailMs = 25;

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5)];
}

int64_t Now(Peer& peer) {
  return peer.link.clock().micros().count();
}

void Sleep(double seconds) {
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

bool Check(bool ok, const char* what) {
  std::printf("%s: %s\n", ok ? "ok" : "FAILED", what);
  return ok;
}

int Lead(Peer& peer, double seconds, double joinAfter, double leadMs) {
  Sleep(joinAfter);
  peer.link.enable(true);
  Sleep(seconds - joinAfter);
  std::vector<Message> messages;
  {
    std::lock_guard lock(peer.mutex);
    messages = peer.messages;
  }
  const double tempo = peer.link.captureAppSessionState().tempo();
  int32_t period = 0;
  int64_t lastRetune = -1'000'000'000;
  std::vector<double> phases;
  for (const Message& m : messages) {
    if (m.path == "/kolibri/tempo" && !m.ints.empty()) {
      period = m.ints[0];
      lastRetune = m.us;
    }
    // The session hears of a retune a little after the program made it: the tick at the
    // retune itself is not counted.
    if (m.path == "/kolibri/tick" && m.inSession && m.us - lastRetune > 50'000) {
      phases.push_back(std::abs(m.signedMs + leadMs));
    }
  }
  const double programTempo = period > 0 ? 60000.0 / period : 0;
  std::printf("peers %zu, session tempo %.2f BPM, program clock %d ms (%.2f BPM)\n",
              peer.link.numPeers(), tempo, period, programTempo);
  std::printf(
      "ticks in the session: %zu, distance to the session's beats: median %.2f ms, "
      "90th percentile %.2f ms, max %.2f ms\n",
      phases.size(), Percentile(phases, 0.5), Percentile(phases, 0.9), Percentile(phases, 1.0));
  std::printf("RESULT lead_phase ticks=%zu median=%.2f p90=%.2f max=%.2f\n", phases.size(),
              Percentile(phases, 0.5), Percentile(phases, 0.9), Percentile(phases, 1.0));
  bool ok = Check(peer.link.numPeers() == 1, "the program is in the session");
  ok &= Check(period > 0 && std::abs(tempo - programTempo) <= 0.02 * programTempo,
              "session tempo within 2 % of the program's clock");
  ok &= Check(std::abs(tempo - 120) <= 0.02 * 120, "session tempo within 2 % of 120 BPM");
  ok &= Check(phases.size() >= 10, "at least ten ticks seen in the session");
  // A wrong phase moves the median; a busy machine only delays single ticks, which the
  // looser bound on the tail allows for.
  ok &= Check(Percentile(phases, 0.5) < 5 && Percentile(phases, 0.9) < kTailMs,
              "ticks on the session's beats (median < 5 ms, 90 % < 25 ms)");
  std::printf("%s\n", ok ? "PASS" : "FAIL");
  return ok ? 0 : 1;
}

int Follow(Peer& peer, double bpm, double seconds, double leaveAfter) {
  // The program joins; then the peer sets the tempo, as a DJ program would.
  const auto start = std::chrono::steady_clock::now();
  while (peer.link.numPeers() == 0 &&
         std::chrono::steady_clock::now() - start < std::chrono::seconds(10)) {
    Sleep(0.01);
  }
  if (peer.link.numPeers() == 0) {
    std::printf("the program never joined the session\nFAIL\n");
    return 1;
  }
  auto state = peer.link.captureAppSessionState();
  state.setTempo(bpm, peer.link.clock().micros());
  peer.link.commitAppSessionState(state);
  const int64_t committed = Now(peer);
  Sleep(leaveAfter);
  peer.joined = false;
  const int64_t left = Now(peer);
  peer.link.enable(false);
  Sleep(seconds - leaveAfter);

  std::vector<Message> messages;
  {
    std::lock_guard lock(peer.mutex);
    messages = peer.messages;
  }
  const int32_t sessionPeriod = static_cast<int32_t>(std::lround(60000.0 / bpm));
  std::vector<double> phases;
  int steps = 0, ticksOffPeriod = 0, retunesWhileFollowing = 0;
  int64_t lastTickBeforeLeave = 0, firstTickAfterLeave = 0;
  int32_t fallbackPeriod = 0;
  for (const Message& m : messages) {
    // From a second after the new tempo until the peer left: the program follows.
    const bool following = m.us > committed + 1'000'000 && m.us < left;
    if (following && m.path == "/kolibri/lights") {
      ++steps;
      phases.push_back(m.phaseMs);
    }
    if (following && m.path == "/kolibri/tick" && (m.ints.empty() || m.ints[0] != sessionPeriod)) {
      ++ticksOffPeriod;
    }
    if (following && m.path == "/kolibri/tempo") ++retunesWhileFollowing;
    if (m.path == "/kolibri/tick") {
      if (m.us <= left) lastTickBeforeLeave = m.us;
      if (m.us > left && firstTickAfterLeave == 0) firstTickAfterLeave = m.us;
    }
    if (m.us > left && m.path == "/kolibri/tempo" && fallbackPeriod == 0 && !m.ints.empty()) {
      fallbackPeriod = m.ints[0];
    }
  }
  // The beat goes on across the leaving: no tick is missed.
  const double gapMs = firstTickAfterLeave > 0 && lastTickBeforeLeave > 0
                           ? static_cast<double>(firstTickAfterLeave - lastTickBeforeLeave) / 1000
                           : -1;
  const double expectedSteps =
      static_cast<double>(left - committed - 1'000'000) / 1000.0 / (60000.0 / bpm);
  const size_t within5 = static_cast<size_t>(
      std::count_if(phases.begin(), phases.end(), [](double p) { return p <= 5.0; }));
  const size_t withinTail = static_cast<size_t>(
      std::count_if(phases.begin(), phases.end(), [](double p) { return p < kTailMs; }));
  std::printf(
      "following: %d output steps (%.1f session beats), ticks off the session's period: "
      "%d, retunes: %d\n",
      steps, expectedSteps, ticksOffPeriod, retunesWhileFollowing);
  std::printf("RESULT phase steps=%zu median=%.2f p90=%.2f max=%.2f within5=%zu\n", phases.size(),
              Percentile(phases, 0.5), Percentile(phases, 0.9), Percentile(phases, 1.0), within5);
  std::printf("leaving: %.0f ms between the ticks around it; first retune after it to %d ms\n",
              gapMs, fallbackPeriod);
  bool ok = Check(steps >= 10 && std::abs(steps - expectedSteps) <= 2,
                  "one output step per session beat");
  ok &=
      Check(!phases.empty() && withinTail >= phases.size() * 9 / 10 && Percentile(phases, 0.5) < 5,
            "steps on the session's beats (median < 5 ms, 90 % < 25 ms)");
  ok &= Check(ticksOffPeriod == 0, "ticks report the session's period");
  ok &= Check(retunesWhileFollowing == 0, "no retunes from the sound while following");
  ok &= Check(gapMs > 0 && gapMs < 1.25 * sessionPeriod,
              "the clock ticks on without a gap when the peer leaves");
  ok &= Check(fallbackPeriod >= 490 && fallbackPeriod <= 510,
              "the clock retunes from the sound after the peer left (120 BPM)");
  std::printf("%s\n", ok ? "PASS" : "FAIL");
  return ok ? 0 : 1;
}

volatile std::sig_atomic_t stopRequested = 0;

int Watch() {
  struct sigaction stop {};
  stop.sa_handler = [](int) { stopRequested = 1; };
  sigaction(SIGTERM, &stop, nullptr);
  sigaction(SIGINT, &stop, nullptr);
  std::atomic<size_t> peers{0};
  ableton::Link link{120.0};
  link.setNumPeersCallback([&peers](std::size_t n) { peers = n; });
  link.enable(true);
  std::printf("ready\n");
  size_t shown = 0;
  while (stopRequested == 0) {
    if (peers != shown) {
      shown = peers;
      std::printf("%.3f peers %zu\n", kolibri::probe::MonotonicMs(), shown);
    }
    Sleep(0.005);
  }
  link.enable(false);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "watch") return Watch();
  if (!((mode == "lead" && (argc == 5 || argc == 6)) || (mode == "follow" && argc == 6))) {
    std::fprintf(stderr,
                 "usage: link_peer lead PORT SECONDS JOIN_AFTER [LEAD_MS] | follow PORT BPM "
                 "SECONDS LEAVE_AFTER | watch\n");
    return 2;
  }
  Peer peer;
  lo_server_thread server = lo_server_thread_new_with_proto(argv[2], LO_UDP, nullptr);
  if (server == nullptr) {
    std::fprintf(stderr, "link_peer: cannot listen on UDP port %s\n", argv[2]);
    return 2;
  }
  lo_server_thread_add_method(server, nullptr, nullptr, OnMessage, &peer);
  lo_server_thread_start(server);
  if (mode == "follow") peer.link.enable(true);
  std::printf("ready\n");
  int status;
  if (mode == "lead") {
    status = Lead(peer, std::atof(argv[3]), std::atof(argv[4]), argc == 6 ? std::atof(argv[5]) : 0);
  } else {
    status = Follow(peer, std::atof(argv[3]), std::atof(argv[4]), std::atof(argv[5]));
  }
  lo_server_thread_stop(server);
  lo_server_thread_free(server);
  peer.link.enable(false);
  return status;
}
