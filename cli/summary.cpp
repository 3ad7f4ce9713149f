#include "cli/summary.h"

#include <algorithm>
#include <cstdio>

namespace kolibri {

SourceInfo SourceInfo::Of(const AudioFileReader& reader) {
  return {reader.Native(), reader.SourceRate(), reader.SourceChannels(), reader.FramesDecoded()};
}

namespace {

template <typename... Args>
void Line(std::string& out, const char* format, Args... args) {
  char line[256];
  const int n = std::snprintf(line, sizeof line, format, args...);
  if (n > 0) out.append(line, static_cast<size_t>(std::min<int>(n, sizeof line - 1)));
}

// "Too quiet: ..." with the level measured, or nothing when the sound is loud enough (or silent)
// or the run found its beats nevertheless.
std::string QuietLine(const InputLevel& level, int64_t beats) {
  if (!level.TooQuietForBeats(beats)) return {};
  std::string out;
  Line(out,
       "Too quiet:     loud peak %.1f dBFS; beats take about %.0f dBFS, a steady tempo about "
       "%.0f dBFS (Kolibri has no gain: raise the level of the sound)\n",
       level.LoudPeakDbfs(), InputLevel::Dbfs(InputLevel::kQuietPeak),
       InputLevel::Dbfs(InputLevel::kSteadyPeak));
  return out;
}

}  // namespace

std::string SummaryText(const std::string& file, const SourceInfo& source,
                        const Simulation& simulation, const InputLevel& level) {
  const int64_t ms = source.frames * 1000 / AudioFileReader::kFrameRate;
  std::string from = "capture format, used as it stands";
  if (!source.native) {
    from = "converted from " + std::to_string(source.rate) + " Hz, " +
           std::to_string(source.channels) + (source.channels == 1 ? " channel" : " channels");
  }
  const std::string& bpm = simulation.Panel().BPM();
  // The file name may be longer than any line buffer.
  std::string out = "File:          " + file + " (" + from + ")\n";
  Line(out, "Duration:      %lld.%03lld s\n", static_cast<long long>(ms / 1000),
       static_cast<long long>(ms % 1000));
  Line(out, "Buffers:       %lld\n", static_cast<long long>(simulation.Buffers()));
  Line(out, "Beats:         %lld\n", static_cast<long long>(simulation.Beats()));
  out += "BPM:           " + (bpm.empty() ? std::string("(no beat)") : bpm) + "\n";
  out += "Accuracy:      " + simulation.View().AccuracyText() + "\n";
  if (simulation.ClockRunning()) {
    Line(out, "Clock period:  %u ms\n", simulation.ClockPeriod());
  } else {
    out += "Clock period:  (clock not started)\n";
  }
  Line(out, "Retunes:       %lld\n", static_cast<long long>(simulation.Retunes()));
  if (const LiveBeatTracker* tracker = simulation.Organ().Tracker()) {
    if (tracker->Locked()) {
      Line(out, "Tracker:       %.1f BPM, confidence %d/10\n", tracker->Bpm(),
           tracker->Confidence());
    } else {
      out += "Tracker:       (no beat at the end)\n";
    }
    Line(out, "Steps:         %lld\n", static_cast<long long>(simulation.Steps()));
  }
  Line(out, "Errors:        %lld\n", static_cast<long long>(simulation.Errors()));
  return out + QuietLine(level, simulation.Beats());
}

}  // namespace kolibri
