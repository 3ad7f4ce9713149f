#pragma once
// kolibri-analyze's summary of one run: the lines a person reads after a track.

#include <cstdint>
#include <string>

#include "analysis/input_level.h"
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

// File, duration, buffers, beats, BPM, accuracy, clock period, retunes and errors, one a line;
// then, when the sound was too quiet to find beats (and the run found hardly any), a line that
// says so.
std::string SummaryText(const std::string& file, const SourceInfo& source,
                        const Simulation& simulation, const InputLevel& level);

}  // namespace kolibri
