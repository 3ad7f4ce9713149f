#include "settings/settings_file.h"

#include <algorithm>

namespace kolibri {

namespace {

constexpr std::string_view kBlanks = " \t\r";

std::string_view Trim(std::string_view text) {
  const size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

std::string Numbered(int line, std::string_view message) {
  return "line " + std::to_string(line) + ": " + std::string(message);
}

// A value as written after '=': quoted parts are taken as they stand (with \" and \\ inside),
// ';' outside quotes starts a comment, blanks around the value are dropped. False for a quote
// that is not closed.
bool UnquoteValue(std::string_view raw, std::string& value) {
  value.clear();
  raw = Trim(raw);
  size_t keep = 0;  // blanks before here were quoted and stay
  bool quoted = false;
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (quoted) {
      if (c == '\\' && i + 1 < raw.size() && (raw[i + 1] == '"' || raw[i + 1] == '\\')) {
        value += raw[++i];
      } else if (c == '"') {
        quoted = false;
        keep = value.size();
      } else {
        value += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ';') {
      break;
    } else {
      value += c;
    }
  }
  if (quoted) return false;
  const size_t end = value.find_last_not_of(kBlanks);
  value.resize(std::max(keep, end == std::string::npos ? 0 : end + 1));
  return true;
}

}  // namespace

SettingsText ParseSettingsText(std::string_view text) {
  SettingsText result;
  // Some editors put a byte-order mark at the start of UTF-8 files: it is no text.
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());

  SettingsGroup* group = nullptr;
  bool lostGroup = false;  // after a broken header: its lines are covered by its mistake
  int number = 0;
  for (size_t start = 0; start <= text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = Trim(text.substr(start, end - start));
    start = end + 1;
    ++number;
    if (line.empty() || line.front() == ';' || line.front() == '#') continue;

    const auto fail = [&](std::string_view message) {
      SettingsMistake mistake{number, Numbered(number, message)};
      if (group != nullptr) {
        group->mistakes.push_back(std::move(mistake));
      } else if (!lostGroup) {
        result.mistakes.push_back(std::move(mistake));
      }
    };
    if (line.front() == '[') {
      const size_t close = line.find(']');
      const std::string_view rest = close == line.npos ? "" : Trim(line.substr(close + 1));
      if (close == line.npos || !(rest.empty() || rest.front() == ';' || rest.front() == '#')) {
        group = nullptr;
        lostGroup = false;
        fail("'" + std::string(line) + "' is not a group header [NAME]");
        lostGroup = true;
        continue;
      }
      const std::string name(Trim(line.substr(1, close - 1)));
      auto it = std::find_if(result.groups.begin(), result.groups.end(),
                             [&name](const SettingsGroup& g) { return g.name == name; });
      if (it == result.groups.end()) {
        result.groups.push_back({name, number, {}, {}});
        it = result.groups.end() - 1;
      }
      group = &*it;
      lostGroup = false;
      continue;
    }
    const size_t equals = line.find('=');
    if (equals == line.npos) {
      fail("'" + std::string(line) + "' is not KEY = VALUE");
      continue;
    }
    SettingsEntry entry{number, std::string(Trim(line.substr(0, equals))), {}};
    if (entry.key.empty()) {
      fail("'" + std::string(line) + "' has no key before '='");
      continue;
    }
    if (!UnquoteValue(line.substr(equals + 1), entry.value)) {
      fail(entry.key + ": a '\"' is not closed");
      continue;
    }
    if (group == nullptr) {
      fail("'" + entry.key + "' stands before any group");
      continue;
    }
    group->entries.push_back(std::move(entry));
  }
  return result;
}

void GroupMistakes::Add(const SettingsEntry& entry, std::string_view message) {
  mistakes_.push_back({entry.line, Numbered(entry.line, "[" + group_ + "] " + entry.key + ": " +
                                                            std::string(message))});
}

SettingsReport ReadSettings(const SettingsText& text, const std::vector<SettingsGroupSpec>& specs) {
  SettingsReport report;
  std::vector<SettingsMistake> all = text.mistakes;
  for (const SettingsGroup& group : text.groups) {
    const auto spec =
        std::find_if(specs.begin(), specs.end(),
                     [&group](const SettingsGroupSpec& s) { return s.name == group.name; });
    if (spec == specs.end()) {
      std::string known;
      for (const SettingsGroupSpec& s : specs)
        known += (known.empty() ? "[" : ", [") + s.name + "]";
      all.push_back({group.line, Numbered(group.line, "unknown group [" + group.name +
                                                          "] (the groups are " + known + ")")});
      report.leftOut.push_back("[" + group.name + "]");
      continue;
    }
    GroupMistakes mistakes(group.name);
    for (const SettingsMistake& mistake : group.mistakes) mistakes.Add(mistake);
    for (size_t i = 0; i < group.entries.size(); ++i) {
      const SettingsEntry& entry = group.entries[i];
      if (std::find(spec->keys.begin(), spec->keys.end(), entry.key) == spec->keys.end()) {
        std::string known;
        for (const std::string& key : spec->keys) known += (known.empty() ? "" : ", ") + key;
        mistakes.Add(entry, "unknown key (the keys of [" + group.name + "] are " + known + ")");
        continue;
      }
      for (size_t j = 0; j < i; ++j) {
        if (group.entries[j].key == entry.key) {
          mistakes.Add(entry,
                       "given twice (first on line " + std::to_string(group.entries[j].line) + ")");
          break;
        }
      }
    }
    if (mistakes.Empty()) spec->read(group, mistakes);
    if (!mistakes.Empty()) {
      all.insert(all.end(), mistakes.Mistakes().begin(), mistakes.Mistakes().end());
      report.leftOut.push_back("[" + group.name + "]");
    }
  }
  std::stable_sort(all.begin(), all.end(), [](const SettingsMistake& a, const SettingsMistake& b) {
    return a.line < b.line;
  });
  for (SettingsMistake& mistake : all) report.mistakes.push_back(std::move(mistake.text));
  return report;
}

bool ParseSettingsSwitch(std::string_view text, bool& value) {
  static constexpr std::string_view kOn[] = {"true", "yes", "on", "1"};
  static constexpr std::string_view kOff[] = {"false", "no", "off", "0"};
  if (std::find(std::begin(kOn), std::end(kOn), text) != std::end(kOn)) {
    value = true;
    return true;
  }
  if (std::find(std::begin(kOff), std::end(kOff), text) != std::end(kOff)) {
    value = false;
    return true;
  }
  return false;
}

}  // namespace kolibri
