#pragma once
// The settings file Kolibri.conf: INI text read with the number of every line, so that each
// mistake can be named by its line, and read group by group, so that a group with a mistake is
// left out whole instead of being half applied.
//
//   ; a comment ('#' too, at the start of a line)
//   [osc]
//   targets = 127.0.0.1:7700, console.local:9000   ; ';' starts a comment after a value too
//   [panel]
//   min_interval = "400"                           ; a value may stand in double quotes
//
// The reader accepts what earlier versions (which read the file with Qt's settings) accepted
// in files that users may have: comments, lists as "a:1, b:2", quoted values (a backslash
// before '"' or another backslash keeps it), a byte-order mark at the start, and a group given
// twice (its keys are merged).

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kolibri {

// One mistake: its line and its text for the user, "line N: ...".
struct SettingsMistake {
  int line = 0;
  std::string text;
};

struct SettingsEntry {
  int line = 0;
  std::string key;
  std::string value;  // without its quotes and without a comment
};

struct SettingsGroup {
  std::string name;
  int line = 0;  // of the group's first header
  std::vector<SettingsEntry> entries;
  std::vector<SettingsMistake> mistakes;  // lines in the group that are no entry
};

struct SettingsText {
  std::vector<SettingsGroup> groups;      // each name once, in the order of first appearance
  std::vector<SettingsMistake> mistakes;  // lines outside any group
};

SettingsText ParseSettingsText(std::string_view text);

// The mistakes of one group's values, each named by its line, group and key.
class GroupMistakes {
 public:
  explicit GroupMistakes(std::string group) : group_(std::move(group)) {}
  // "line N: [group] key: message"
  void Add(const SettingsEntry& entry, std::string_view message);
  void Add(SettingsMistake mistake) { mistakes_.push_back(std::move(mistake)); }
  bool Empty() const { return mistakes_.empty(); }
  const std::vector<SettingsMistake>& Mistakes() const { return mistakes_; }

 private:
  std::string group_;
  std::vector<SettingsMistake> mistakes_;
};

// What the program knows of one group: its keys, and the reader that checks their values and,
// only when it found no mistake, applies them.
struct SettingsGroupSpec {
  std::string name;
  std::vector<std::string> keys;
  std::function<void(const SettingsGroup&, GroupMistakes&)> read;
};

struct SettingsReport {
  std::vector<std::string> mistakes;  // "line N: ...", in line order
  std::vector<std::string> leftOut;   // the groups not applied, as "[name]", in file order
};

// Reads every group of the text with its spec. A group with a mistake (a line that is no
// entry, a key it does not know or given twice, a value its reader refuses) is left out whole:
// its reader applies nothing. A group that no spec names is a mistake too.
SettingsReport ReadSettings(const SettingsText& text, const std::vector<SettingsGroupSpec>& specs);

// The value of a yes-or-no setting: true, false, yes, no, on, off, 1 or 0.
bool ParseSettingsSwitch(std::string_view text, bool& value);

}  // namespace kolibri
