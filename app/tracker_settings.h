#pragma once
// The beat tracker's settings at start: `--tracker` on the command line, and the [tempo] group
// of Kolibri.conf:
//
//   [tempo]
//   tracker=true      ; start with the beat tracker driving the tempo clock (default false)
//   lead_ms=2         ; how far ahead of the predicted beat the steps go out (0 to 200)
//
// --tracker switches the tracker on whatever the file says. An entry that makes no sense is
// left out (its default holds) with a line in `errors` naming the file and the entry.

#include <QString>
#include <cstdint>
#include <string>
#include <vector>

#include "app/command_line.h"

namespace kolibri {

struct TrackerOptions {
  // The steps are placed by the earliest arrival of the sound, which leaves out most of the
  // capture's delay: without a lead the DMX frame came 0.5 ms before the beat on PulseAudio
  // and 3.6 ms after it on PipeWire (median; the README's performance section). 2 ms sits
  // between the two.
  static constexpr int32_t kDefaultLeadMs = 2;
  static constexpr int32_t kMaxLeadMs = 200;

  bool on = false;
  int32_t leadMs = kDefaultLeadMs;
};

TrackerOptions ReadTrackerOptions(const CommandLine& line, const QString& settingsFile,
                                  std::vector<std::string>& errors);

}  // namespace kolibri
