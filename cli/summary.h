#pragma once
// kolibri-analyze's summary of one run: the lines a person reads after a track.

#include <cstdint>
#include <string>

#include "core/simulation.h"
#include "media/audio_file.h"

namespace kolibri {

// What the summary says about the file itself.
struct SourceInfo {
  bool native = false;
  int rate = 0;
  int channels = 0;
  int64_t frames = 0;  // at 11025 frames/s

  static SourceInfo Of(const AudioFileReader& reader);
};

// File, duration, buffers, beats, BPM, accuracy, clock period, retunes and errors, one a line.
std::string SummaryText(const std::string& file, const SourceInfo& source,
                        const Simulation& simulation);

}  // namespace kolibri
