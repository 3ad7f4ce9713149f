// Plays a steady drum beat into the default sink of the test's sound server while the program
// (started by tracker_tests.sh with its beat tracker on, DMX to a private olad and OSC to this
// player) listens, and checks where the program's steps fall against the beats of the sound as
// the server plays it:
//
//   tracker_player BPM SECONDS OSC_PORT LISTEN_LOG
//
// The steps are the changed DMX frames a second OLA client received (LISTEN_LOG, written by
// dmx_listen, stamped with CLOCK_MONOTONIC) and the /kolibri/lights messages received here.
// From 10 s into the track on (the tracker has locked by then), most steps of each must lie
// within 70 ms of a beat, about one per beat, and OSC must have had as many steps as DMX.
// Prints its figures and PASS or FAIL.

#include <lo/lo.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "steady_beat.h"

namespace {

using kolibri::probe::MedianOf;
using kolibri::probe::OffsetsToBeats;
using kolibri::probe::SteadyNowNs;

struct Received {
  std::mutex mutex;
  std::vector<double> lightsMs;
};

int OnLights(const char*, const char*, lo_arg**, int, lo_message, void* data) {
  auto& received = *static_cast<Received*>(data);
  const double now = static_cast<double>(SteadyNowNs()) / 1e6;
  std::lock_guard lock(received.mutex);
  received.lightsMs.push_back(now);
  return 0;
}

int failures = 0;
void Check(bool ok, const std::string& what) {
  std::printf("%s: %s\n", ok ? "ok" : "FAILED", what.c_str());
  if (!ok) ++failures;
}

// Checks one kind of step against the beats; returns how many steps there were.
size_t Judge(const char* what, const std::vector<double>& steps,
             const kolibri::probe::JudgedBeats& judged) {
  const std::vector<double> offsets =
      OffsetsToBeats(steps, judged.beatsMs, judged.fromMs, judged.toMs);
  size_t beatsThere = 0;
  for (double b : judged.beatsMs) beatsThere += b >= judged.fromMs && b < judged.toMs;
  size_t within = 0;
  std::vector<double> absolute;
  for (double o : offsets) {
    within += std::abs(o) <= 70.0;
    absolute.push_back(std::abs(o));
  }
  std::printf(
      "%s: %zu steps for %zu beats, %zu within 70 ms; median offset %+.1f ms, median "
      "|offset| %.1f ms\n",
      what, offsets.size(), beatsThere, within, MedianOf(offsets), MedianOf(absolute));
  std::string each;
  for (double o : offsets) each += " " + std::to_string(static_cast<int>(std::lround(o)));
  std::printf("%s: each step's offset in ms:%s\n", what, each.c_str());
  std::printf("RESULT %s steps=%zu beats=%zu within70=%zu median=%.1f median_abs=%.1f\n", what,
              offsets.size(), beatsThere, within, MedianOf(offsets), MedianOf(absolute));
  const double n = static_cast<double>(beatsThere);
  Check(static_cast<double>(offsets.size()) >= 0.8 * n &&
            static_cast<double>(offsets.size()) <= 1.1 * n + 1,
        std::string(what) + ": about one step per beat");
  Check(static_cast<double>(within) >= 0.8 * static_cast<double>(offsets.size()) && within > 0,
        std::string(what) + ": at least 80 % of the steps within 70 ms of a beat");
  return offsets.size();
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc != 5) {
    std::fprintf(stderr, "usage: tracker_player BPM SECONDS OSC_PORT LISTEN_LOG\n");
    return 2;
  }
  const double bpm = std::atof(argv[1]);
  const double seconds = std::atof(argv[2]);
  const std::string listenLog = argv[4];

  Received received;
  lo_server_thread osc = lo_server_thread_new_with_proto(argv[3], LO_UDP, nullptr);
  if (osc == nullptr) {
    std::fprintf(stderr, "tracker_player: cannot listen on UDP port %s\n", argv[3]);
    return 2;
  }
  lo_server_thread_add_method(osc, "/kolibri/lights", nullptr, OnLights, &received);
  lo_server_thread_start(osc);

  const kolibri::probe::SteadyBeat track = kolibri::probe::MakeSteadyBeat(bpm, seconds);
  int error = 0;
  pa_simple* out = kolibri::probe::OpenPlayer(100, error);
  if (out == nullptr) {
    std::fprintf(stderr, "tracker_player: no playback: %s\n", pa_strerror(error));
    return 2;
  }
  kolibri::probe::PlayClock clock;
  const std::atomic<bool> quit{false};
  std::printf("playing %.1f s at %.1f BPM\n", seconds, bpm);
  const bool played = kolibri::probe::PlaySteadyBeat(out, track, clock, quit);
  pa_simple_drain(out, &error);
  pa_simple_free(out);
  // The last steps' frames and messages on their way.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  lo_server_thread_stop(osc);
  lo_server_thread_free(osc);
  if (!played || !clock.Known()) {
    std::printf("the server refused the track\nFAIL\n");
    return 1;
  }

  const kolibri::probe::JudgedBeats judged = kolibri::probe::BeatsToJudge(clock, track);
  std::printf("track plays from %.1f ms (server's figures scatter %.1f ms)\n", clock.ZeroMs(),
              clock.SpreadMs());
  const size_t dmx = Judge("dmx", kolibri::probe::ChangedFramesMs(listenLog, 1), judged);
  std::vector<double> lights;
  {
    std::lock_guard lock(received.mutex);
    lights = received.lightsMs;
  }
  const size_t messages = Judge("osc", lights, judged);
  Check(dmx + 2 >= messages && messages + 2 >= dmx, "OSC had the steps DMX had");
  std::printf("%s\n", failures == 0 ? "PASS" : "FAIL");
  return failures == 0 ? 0 : 1;
}
