// Tempo sharing's options on the command line (the settings file: start_settings_test.cpp).

#include <gtest/gtest.h>

#include "app/command_line.h"

namespace kolibri {
namespace {

TEST(CommandLine, TempoSharingOptions) {
  using Action = CommandLine::Action;
  struct Case {
    std::vector<std::string> arguments;
    Action action;
    std::vector<std::string> osc;
    std::string link;
  };
  const Case cases[] = {
      {{"--osc", "127.0.0.1:9000"}, Action::Run, {"127.0.0.1:9000"}, ""},
      {{"--osc=a:1", "--input", "t.wav", "--osc", "[::1]:2"}, Action::Run, {"a:1", "[::1]:2"}, ""},
      {{"--link", "lead"}, Action::Run, {}, "lead"},
      {{"--link=follow", "--osc", "b:3"}, Action::Run, {"b:3"}, "follow"},
      {{"--link", "off"}, Action::Run, {}, "off"},
      {{"--osc"}, Action::Error, {}, ""},
      {{"--osc", "nohost"}, Action::Error, {}, ""},
      {{"--osc", "a:99999"}, Action::Error, {}, ""},
      {{"--osc="}, Action::Error, {}, ""},
      {{"--link"}, Action::Error, {}, ""},
      {{"--link", "LEAD"}, Action::Error, {}, ""},
      {{"--link", "lead", "--link", "follow"}, Action::Error, {}, ""},
      {{"--oscx", "a:1"}, Action::Error, {}, ""},
  };
  for (const Case& c : cases) {
    const CommandLine line = ParseCommandLine(c.arguments);
    EXPECT_EQ(line.action, c.action) << ::testing::PrintToString(c.arguments);
    if (c.action == Action::Run) {
      EXPECT_EQ(line.oscTargets, c.osc);
      EXPECT_EQ(line.linkMode, c.link);
    }
    EXPECT_EQ(line.error.empty(), c.action != Action::Error) << line.error;
  }
}

}  // namespace
}  // namespace kolibri
