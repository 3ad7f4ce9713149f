#include "settings/panel_options.h"

#include <charconv>

namespace kolibri {

namespace {

// A whole number written with decimal digits only.
std::optional<int> Digits(std::string_view text) {
  int value = 0;
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  if (result.ec != std::errc{} || result.ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

// The checks of the values, shared by the options and the file. Each returns what is wrong
// ("needs ..."), empty when the value is taken.
std::string ParseBand(std::string_view text, PanelOptions& options) {
  const size_t dash = text.find('-');
  std::optional<int> first, last;
  if (dash != std::string_view::npos) {
    first = Digits(text.substr(0, dash));
    last = Digits(text.substr(dash + 1));
  }
  if (!first || !last || *first < 1 || *first > *last || *last > 127) {
    return "needs FIRST-LAST with 1 <= FIRST <= LAST <= 127, not '" + std::string(text) + "'";
  }
  options.band = true;
  options.setting.startKan = *first;
  options.setting.endKan = *last;
  return {};
}

std::string ParseBounds(std::string_view text, PanelOptions& options) {
  const size_t first = text.find(',');
  const size_t second = first == std::string_view::npos ? first : text.find(',', first + 1);
  if (second == std::string_view::npos || text.find(',', second + 1) != std::string_view::npos) {
    return "needs three texts MIN,MAX,STD, not '" + std::string(text) + "'";
  }
  options.bounds = true;
  options.setting.minBer = text.substr(0, first);
  options.setting.maxBer = text.substr(first + 1, second - first - 1);
  options.setting.stdBer = text.substr(second + 1);
  return {};
}

std::string ParsePattern(std::string_view text, PanelOptions& options) {
  const std::optional<int> digit = Digits(text);
  if (!digit || *digit > 9) return "needs a digit 0 to 9, not '" + std::string(text) + "'";
  options.setting.pattern = *digit;
  return {};
}

}  // namespace

PanelOptions PanelOptions::Over(const PanelOptions& below) const {
  PanelOptions result = DetectionGiven() ? *this : below;
  const PanelOptions& mode = direct ? *this : below;
  result.direct = mode.direct;
  result.setting.directMode = mode.setting.directMode;
  result.setting.pattern = setting.pattern ? setting.pattern : below.setting.pattern;
  return result;
}

std::optional<std::string> TakePanelOption(const std::vector<std::string>& arguments, size_t& i,
                                           PanelOptions& options) {
  const std::string_view argument = arguments[i];
  // --name=value or --name value.
  std::string_view name = argument;
  std::optional<std::string_view> inlineValue;
  if (const size_t equals = argument.find('='); equals != argument.npos) {
    name = argument.substr(0, equals);
    inlineValue = argument.substr(equals + 1);
  }
  const bool flag = name == "--auto" || name == "--direct";
  if (!flag && name != "--band" && name != "--min-interval" && name != "--bounds" &&
      name != "--pattern") {
    return std::nullopt;
  }
  if (flag) {
    if (inlineValue) return "option " + std::string(name) + " takes no value";
    if (name == "--auto") {
      options.autoOn = options.setting.autoChecked = true;
    } else {
      options.direct = options.setting.directMode = true;
    }
    return std::string();
  }
  if (!inlineValue && i + 1 >= arguments.size()) {
    return "option " + std::string(name) + " needs a value";
  }
  const std::string_view value = inlineValue ? *inlineValue : std::string_view(arguments[++i]);
  std::string mistake;
  if (name == "--band") {
    mistake = ParseBand(value, options);
  } else if (name == "--min-interval") {
    options.minInterval = true;
    options.setting.minBPM = value;
  } else if (name == "--bounds") {
    mistake = ParseBounds(value, options);
  } else {
    mistake = ParsePattern(value, options);
  }
  return mistake.empty() ? mistake : std::string(name) + " " + mistake;
}

SettingsGroupSpec PanelGroup(PanelOptions& options) {
  return {"panel",
          {"band", "min_interval", "auto", "bounds", "direct", "pattern"},
          [&options](const SettingsGroup& group, GroupMistakes& mistakes) {
            PanelOptions read;
            for (const SettingsEntry& entry : group.entries) {
              std::string mistake;
              const auto toggle = [&](bool& given, bool& value) {
                bool on = false;
                if (ParseSettingsSwitch(entry.value, on)) {
                  given = true;
                  value = on;
                } else {
                  mistake = "is '" + entry.value + "', not true or false";
                }
              };
              if (entry.key == "band") {
                mistake = ParseBand(entry.value, read);
              } else if (entry.key == "min_interval") {
                read.minInterval = true;
                read.setting.minBPM = entry.value;
              } else if (entry.key == "auto") {
                toggle(read.autoOn, read.setting.autoChecked);
              } else if (entry.key == "bounds") {
                mistake = ParseBounds(entry.value, read);
              } else if (entry.key == "direct") {
                toggle(read.direct, read.setting.directMode);
              } else if (entry.key == "pattern") {
                mistake = ParsePattern(entry.value, read);
              }
              if (!mistake.empty()) mistakes.Add(entry, mistake);
            }
            if (mistakes.Empty()) options = read;
          }};
}

}  // namespace kolibri
