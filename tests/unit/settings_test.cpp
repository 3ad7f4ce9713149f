// The settings file's reader and the panel's options, shared by both programs.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "settings/panel_options.h"
#include "settings/settings_file.h"

namespace kolibri {
namespace {

std::vector<std::string> Texts(const std::vector<SettingsMistake>& mistakes) {
  std::vector<std::string> texts;
  for (const SettingsMistake& mistake : mistakes) texts.push_back(mistake.text);
  return texts;
}

TEST(SettingsText, WhatEarlierFilesHold) {
  // A byte-order mark, both comment forms, blanks, CRLF line ends, quotes, a list, a ';' inside
  // quotes and a group given twice.
  const SettingsText text = ParseSettingsText(
      "\xEF\xBB\xBF; Kolibri's settings\r\n"
      "# written by hand\n"
      "[osc]\n"
      "  targets = 127.0.0.1:7700, console:9000   ; two of them\r\n"
      "\n"
      "[panel]\n"
      "min_interval = \" 400\"\n"
      "bounds=\"a;b\",\"c \\\"d\\\\\"  ; quoted parts keep ';' and blanks\n"
      "[ osc ]\n"
      "extra = x # not a comment here\n"
      "empty =\n");
  EXPECT_TRUE(text.mistakes.empty());
  ASSERT_EQ(text.groups.size(), 2u);
  const SettingsGroup& osc = text.groups[0];
  EXPECT_EQ(osc.name, "osc");
  EXPECT_EQ(osc.line, 3);
  ASSERT_EQ(osc.entries.size(), 3u);
  EXPECT_EQ(osc.entries[0].line, 4);
  EXPECT_EQ(osc.entries[0].key, "targets");
  EXPECT_EQ(osc.entries[0].value, "127.0.0.1:7700, console:9000");
  EXPECT_EQ(osc.entries[1].value, "x # not a comment here");
  EXPECT_EQ(osc.entries[2].value, "");
  const SettingsGroup& panel = text.groups[1];
  ASSERT_EQ(panel.entries.size(), 2u);
  EXPECT_EQ(panel.entries[0].value, " 400");
  EXPECT_EQ(panel.entries[1].value, "a;b,c \"d\\");
  EXPECT_TRUE(osc.mistakes.empty() && panel.mistakes.empty());
}

TEST(SettingsText, LinesThatAreNoEntry) {
  const SettingsText text = ParseSettingsText(
      "olad_port = 9010\n"  // before any group
      "[dmx]\n"
      "olad_port 9010\n"        // no '='
      "= 9010\n"                // no key
      "name = \"open\n"         // quote not closed
      "[link\n"                 // no closing bracket
      "mode = lead\n"           // lost with its header
      "[link] mode = lead\n");  // a header with more behind it
  EXPECT_EQ(
      Texts(text.mistakes),
      (std::vector<std::string>{"line 1: 'olad_port' stands before any group",
                                "line 6: '[link' is not a group header [NAME]",
                                "line 8: '[link] mode = lead' is not a group header [NAME]"}));
  ASSERT_EQ(text.groups.size(), 1u);
  EXPECT_EQ(Texts(text.groups[0].mistakes),
            (std::vector<std::string>{"line 3: 'olad_port 9010' is not KEY = VALUE",
                                      "line 4: '= 9010' has no key before '='",
                                      "line 5: name: a '\"' is not closed"}));
}

// Two groups that record what they were given; "b" refuses the value "bad".
struct Recorded {
  std::vector<std::string> a, b;
};

std::vector<SettingsGroupSpec> Specs(Recorded& recorded) {
  const auto reader = [](std::vector<std::string>& into) {
    return [&into](const SettingsGroup& group, GroupMistakes& mistakes) {
      std::vector<std::string> values;
      for (const SettingsEntry& entry : group.entries) {
        if (entry.value == "bad") mistakes.Add(entry, "is bad");
        values.push_back(entry.key + "=" + entry.value);
      }
      if (mistakes.Empty()) into = values;
    };
  };
  return {{"a", {"x", "y"}, reader(recorded.a)}, {"b", {"x", "y"}, reader(recorded.b)}};
}

TEST(Settings, AGroupWithAMistakeIsLeftOutWhole) {
  struct Case {
    const char* text;
    std::vector<std::string> a, b;  // what each group applied
    std::vector<std::string> mistakes, leftOut;
  };
  const Case cases[] = {
      {"[a]\nx = 1\n[b]\ny = 2\n", {"x=1"}, {"y=2"}, {}, {}},
      {"", {}, {}, {}, {}},
      {"[b]\nx = 1\ny = bad\n[a]\nx = 3\n", {"x=3"}, {}, {"line 3: [b] y: is bad"}, {"[b]"}},
      {"[a]\nx = 1\nz = 2\nx = 3\n[c]\nx = 1\n[b]\ny\n",
       {},
       {},
       {"line 3: [a] z: unknown key (the keys of [a] are x, y)",
        "line 4: [a] x: given twice (first on line 2)",
        "line 5: unknown group [c] (the groups are [a], [b])", "line 8: 'y' is not KEY = VALUE"},
       {"[a]", "[c]", "[b]"}},
      // A mistake outside any group leaves the groups alone.
      {"x = 1\n[a]\ny = 2\n", {"y=2"}, {}, {"line 1: 'x' stands before any group"}, {}},
  };
  for (const Case& c : cases) {
    Recorded recorded;
    const SettingsReport report = ReadSettings(ParseSettingsText(c.text), Specs(recorded));
    EXPECT_EQ(recorded.a, c.a) << c.text;
    EXPECT_EQ(recorded.b, c.b) << c.text;
    EXPECT_EQ(report.mistakes, c.mistakes) << c.text;
    EXPECT_EQ(report.leftOut, c.leftOut) << c.text;
  }
}

PanelOptions ParsePanel(const std::vector<std::string>& arguments, std::string& mistake,
                        std::vector<std::string>& others) {
  PanelOptions options;
  for (size_t i = 0; i < arguments.size(); ++i) {
    if (const auto result = TakePanelOption(arguments, i, options)) {
      if (!result->empty()) mistake = *result;
    } else {
      others.push_back(arguments[i]);
    }
  }
  return options;
}

TEST(PanelOptions, CommandLine) {
  struct Case {
    std::vector<std::string> arguments;
    std::string mistake;
    std::string settings;  // of the panel that results, when there is no mistake
  };
  const auto describe = [](const PanelSetting& s) {
    return std::to_string(s.startKan) + "-" + std::to_string(s.endKan) + " " + s.minBPM +
           (s.autoChecked ? " auto " : " ") + s.minBer + "," + s.maxBer + "," + s.stdBer +
           (s.directMode ? " direct" : " sync") +
           (s.pattern ? " pattern " + std::to_string(*s.pattern) : "");
  };
  const Case cases[] = {
      {{}, "", "1-7 350 100,300,200 sync"},
      {{"--band", "2-4", "--min-interval", "400"}, "", "2-4 400 100,300,200 sync"},
      {{"--band=1-127", "--auto", "--bounds=200,600,300", "--direct", "--pattern", "3"},
       "",
       "1-127 350 auto 200,600,300 direct pattern 3"},
      // Texts as typed: the panel converts them when it uses them.
      {{"--min-interval", "abc", "--bounds", ",x,"}, "", "1-7 abc ,x, sync"},
      {{"--min-interval="}, "", "1-7  100,300,200 sync"},
      {{"--band", "2-1"}, "--band needs FIRST-LAST with 1 <= FIRST <= LAST <= 127, not '2-1'", ""},
      {{"--band", "0-3"}, "--band needs FIRST-LAST with 1 <= FIRST <= LAST <= 127, not '0-3'", ""},
      {{"--band", "1-128"},
       "--band needs FIRST-LAST with 1 <= FIRST <= LAST <= 127, not '1-128'",
       ""},
      {{"--band", "+1-7"},
       "--band needs FIRST-LAST with 1 <= FIRST <= LAST <= 127, not '+1-7'",
       ""},
      {{"--bounds", "1,2"}, "--bounds needs three texts MIN,MAX,STD, not '1,2'", ""},
      {{"--bounds", "1,2,3,4"}, "--bounds needs three texts MIN,MAX,STD, not '1,2,3,4'", ""},
      {{"--pattern", "10"}, "--pattern needs a digit 0 to 9, not '10'", ""},
      {{"--pattern", ""}, "--pattern needs a digit 0 to 9, not ''", ""},
      {{"--pattern"}, "option --pattern needs a value", ""},
      {{"--band"}, "option --band needs a value", ""},
      {{"--auto=yes"}, "option --auto takes no value", ""},
      {{"--direct=1"}, "option --direct takes no value", ""},
  };
  for (const Case& c : cases) {
    std::string mistake;
    std::vector<std::string> others;
    const PanelOptions options = ParsePanel(c.arguments, mistake, others);
    EXPECT_EQ(mistake, c.mistake) << ::testing::PrintToString(c.arguments);
    EXPECT_TRUE(others.empty());
    if (c.mistake.empty()) {
      EXPECT_EQ(describe(options.setting), c.settings) << ::testing::PrintToString(c.arguments);
    }
  }
  // Other arguments are left to the program; a value that looks like an option is a value.
  std::string mistake;
  std::vector<std::string> others;
  const PanelOptions options =
      ParsePanel({"--input", "a.wav", "--min-interval", "--auto", "--bandx"}, mistake, others);
  EXPECT_EQ(others, (std::vector<std::string>{"--input", "a.wav", "--bandx"}));
  EXPECT_TRUE(options.minInterval);
  EXPECT_EQ(options.setting.minBPM, "--auto");
  EXPECT_FALSE(options.autoOn);
  EXPECT_FALSE(options.setting.autoChecked);
}

TEST(PanelOptions, CommandLineOverFile) {
  std::string mistake;
  std::vector<std::string> others;
  const PanelOptions file =
      ParsePanel({"--band", "2-4", "--auto", "--direct", "--pattern", "5"}, mistake, others);
  // A detection option on the command line brings the whole detection setting.
  PanelOptions both = ParsePanel({"--min-interval", "400"}, mistake, others).Over(file);
  ASSERT_TRUE(mistake.empty());
  EXPECT_FALSE(both.band);
  EXPECT_EQ(both.setting.startKan, 1);
  EXPECT_FALSE(both.setting.autoChecked);
  EXPECT_EQ(both.setting.minBPM, "400");
  EXPECT_TRUE(both.direct);
  EXPECT_TRUE(both.setting.directMode);
  EXPECT_EQ(both.setting.pattern, 5);
  // Mode and pattern alone leave the file's detection setting.
  both = ParsePanel({"--pattern", "2"}, mistake, others).Over(file);
  EXPECT_EQ(both.setting.startKan, 2);
  EXPECT_EQ(both.setting.endKan, 4);
  EXPECT_TRUE(both.setting.autoChecked);
  EXPECT_TRUE(both.setting.directMode);
  EXPECT_EQ(both.setting.pattern, 2);
  // Neither: the start-up panel.
  EXPECT_EQ(PanelOptions{}.Over(PanelOptions{}).setting, PanelSetting{});
}

TEST(PanelOptions, FileGroup) {
  struct Case {
    const char* text;
    std::vector<std::string> mistakes;
    bool applied;
  };
  const Case cases[] = {
      {"[panel]\nband = 2-4\nmin_interval = 400\nauto = false\nbounds = 200,600,300\n"
       "direct = yes\npattern = 3\n",
       {},
       true},
      {"[panel]\nband = 2-4\nauto = maybe\npattern = x\n",
       {"line 3: [panel] auto: is 'maybe', not true or false",
        "line 4: [panel] pattern: needs a digit 0 to 9, not 'x'"},
       false},
      {"[panel]\nmin-interval = 400\n",
       {"line 2: [panel] min-interval: unknown key (the keys of [panel] are band, min_interval, "
        "auto, bounds, direct, pattern)"},
       false},
  };
  for (const Case& c : cases) {
    PanelOptions options;
    options.setting.pattern = 9;  // stays unless the group is applied
    const SettingsReport report = ReadSettings(ParseSettingsText(c.text), {PanelGroup(options)});
    EXPECT_EQ(report.mistakes, c.mistakes) << c.text;
    EXPECT_EQ(options.setting.pattern != 9, c.applied) << c.text;
  }
  PanelOptions options;
  ReadSettings(ParseSettingsText(cases[0].text), {PanelGroup(options)});
  EXPECT_TRUE(options.band && options.minInterval && options.autoOn && options.bounds &&
              options.direct);
  const PanelSetting& settings = options.setting;
  EXPECT_EQ(settings.startKan, 2);
  EXPECT_EQ(settings.endKan, 4);
  EXPECT_EQ(settings.minBPM, "400");
  EXPECT_FALSE(settings.autoChecked);
  EXPECT_EQ(settings.maxBer, "600");
  EXPECT_TRUE(settings.directMode);
  EXPECT_EQ(settings.pattern, 3);
}

}  // namespace
}  // namespace kolibri
