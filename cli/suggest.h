#pragma once
// kolibri-analyze --suggest: the panel setting that locks onto each track of a list, the one
// setting for the whole list, in parallel on all cores.

#include <string>
#include <vector>

#include "core/simulation.h"

namespace kolibri {

struct SuggestOptions {
  SimulationSettings base;          // mode and pattern as given; the panel fields are searched
  std::string extraOptions;         // the mode and pattern options as given, e.g. " --direct"
  std::vector<std::string> inputs;  // files, and folders searched for sound files
  bool json = false;
};

// Prints one block per file and, for more than one file, the setting for the whole list.
// Returns the exit status: 0 when every file was analysed, 1 when any could not be read.
int RunSuggest(const SuggestOptions& options);

}  // namespace kolibri
