#include "app/headless_console.h"

#include <cmath>
#include <cstdio>

namespace kolibri {

HeadlessConsole::HeadlessConsole(EngineHost& host) : host_(host) {
  host_.AddView(this);
}

HeadlessConsole::~HeadlessConsole() {
  host_.RemoveView(this);
}

void HeadlessConsole::Started(const StartSettings& settings, const CommandLine& line) {
  const std::string input = !line.inputFile.empty()   ? line.inputFile
                            : settings.source.empty() ? std::string("the default sound input")
                                                      : settings.source;
  std::fprintf(stderr,
               "kolibri: running without a window: pattern %d, \"Auto\", %s, beat tracker %s; "
               "listening to %s\n",
               host_.Snapshot().patternMode, host_.DirectMode() ? "DirectMode" : "SyncMode",
               host_.TrackerMode() ? "on" : "off", input.c_str());
}

void HeadlessConsole::Show(const EngineSnapshot& s) {
  if (s.tracker) {
    if (s.trackerLocked && !locked_) {
      std::fprintf(stderr, "kolibri: beat tracker locked at %.1f BPM\n", s.trackerBpm);
      toldBpm_ = s.trackerBpm;
    } else if (!s.trackerLocked && locked_) {
      std::fprintf(stderr, "kolibri: beat tracker lost the beat\n");
    } else if (s.trackerLocked && toldBpm_ > 0 &&
               std::abs(s.trackerBpm - toldBpm_) > kTempoChange * toldBpm_) {
      std::fprintf(stderr, "kolibri: tempo %.1f BPM (was %.1f)\n", s.trackerBpm, toldBpm_);
      toldBpm_ = s.trackerBpm;
    }
    locked_ = s.trackerLocked;
    toldPeriod_ = 0;
    return;
  }
  locked_ = false;
  // Without the tracker: the tempo clock, once it runs, and when its period moves a lot.
  if (!s.clockRunning || s.clockPeriod == 0) return;
  const double bpm = 60000.0 / s.clockPeriod;
  if (toldPeriod_ == 0) {
    std::fprintf(stderr, "kolibri: tempo clock at %.1f BPM\n", bpm);
  } else {
    const double told = 60000.0 / toldPeriod_;
    if (std::abs(bpm - told) <= kTempoChange * told) return;
    std::fprintf(stderr, "kolibri: tempo clock at %.1f BPM (was %.1f)\n", bpm, told);
  }
  toldPeriod_ = s.clockPeriod;
}

}  // namespace kolibri
