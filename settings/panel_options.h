#pragma once
// The panel's settings as the programs take them before start: the options --band,
// --min-interval, --auto, --bounds, --direct and --pattern (the same in kolibri and
// kolibri-analyze, with the same checks and messages) and the [panel] group of Kolibri.conf.
//
// The first four are the beat detection's setting and go together, as kolibri-analyze
// --suggest prints them: when the command line gives any of them, it gives the whole setting
// (what it leaves out stands at its start-up value) and the file's are not used. --direct and
// --pattern each win over the file on their own.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/panel_setting.h"
#include "settings/settings_file.h"

namespace kolibri {

struct PanelOptions {
  // The values given, the start-up panel's where none was: the band, "MinBPM:", "Auto", the
  // bounds (min_ber, max_ber, std_ber as typed), "DirectMode", and the pattern key (given when
  // it holds a digit).
  PanelSetting setting;
  // Which of the others were given.
  bool band = false;
  bool minInterval = false;
  bool autoOn = false;
  bool bounds = false;
  bool direct = false;

  // True when any of --band, --min-interval, --auto or --bounds is given.
  bool DetectionGiven() const { return band || minInterval || autoOn || bounds; }
  // These options over `below`: the detection setting as a whole, the mode and the pattern
  // each on their own.
  PanelOptions Over(const PanelOptions& below) const;
};

// One argument of a command line, at arguments[i]: a panel option, with its value after '='
// or as the next argument (then i moves on to it). Returns nothing when the argument is no
// panel option, else the mistake in one line, empty when the option was taken.
std::optional<std::string> TakePanelOption(const std::vector<std::string>& arguments, size_t& i,
                                           PanelOptions& options);

// The [panel] group of Kolibri.conf: band, min_interval, auto, bounds, direct and pattern with
// the values of the options. Applied to `options` only when the whole group is right.
SettingsGroupSpec PanelGroup(PanelOptions& options);

}  // namespace kolibri
