// The desktop program's command line, parsed without any window: every option's accepted forms
// and its mistakes, in one table.

#include "app/command_line.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kolibri {
namespace {

using Action = CommandLine::Action;

// What a run is started with; options that are not given keep these values.
struct Run {
  std::string input{};
  std::vector<std::string> osc{};
  std::string link{};
  std::optional<DmxPatch> dmx{};
  bool tracker = false;
  std::string web{};
  bool headless = false;
};

struct Case {
  std::vector<std::string> arguments;
  Action action;
  Run run{};
  std::string mentions{};  // the error names this option
};

const Case kCases[] = {
    {{}, Action::Run},
    {{"--help"}, Action::Help},
    {{"--input", "a.wav", "--version"}, Action::Version},
    {{"-platform", "xcb"}, Action::Error},
    {{"track.wav"}, Action::Error},

    // --input FILE
    {{"--input", "a.wav"}, Action::Run, {.input = "a.wav"}},
    {{"--input=b c.flac"}, Action::Run, {.input = "b c.flac"}},
    {{"--input", "-odd name"}, Action::Run, {.input = "-odd name"}},
    {{"--input"}, Action::Error},
    {{"--input="}, Action::Error},
    {{"--input", "a", "--input", "b"}, Action::Error},
    {{"--inputs"}, Action::Error},

    // --dmx UNIVERSE[:ADDRESS]: a value that cannot give eight slots is refused at once, and the
    // patch read there is what the program runs with.
    {{"--dmx", "1"}, Action::Run, {.dmx = DmxPatch::Simple(1, 1)}},
    {{"--dmx=2:505", "--input", "a.wav"},
     Action::Run,
     {.input = "a.wav", .dmx = DmxPatch::Simple(2, 505)}},
    {{"--dmx"}, Action::Error},
    {{"--dmx", "1:506"}, Action::Error},
    {{"--dmx=x"}, Action::Error},
    {{"--dmx", "1", "--dmx", "2"}, Action::Error},

    // --osc HOST:PORT (any number of times), --link lead|follow|off
    {{"--osc", "127.0.0.1:9000"}, Action::Run, {.osc = {"127.0.0.1:9000"}}},
    {{"--osc=a:1", "--input", "t.wav", "--osc", "[::1]:2"},
     Action::Run,
     {.input = "t.wav", .osc = {"a:1", "[::1]:2"}}},
    {{"--link", "lead"}, Action::Run, {.link = "lead"}},
    {{"--link=follow", "--osc", "b:3"}, Action::Run, {.osc = {"b:3"}, .link = "follow"}},
    {{"--link", "off"}, Action::Run, {.link = "off"}},
    {{"--osc"}, Action::Error},
    {{"--osc", "nohost"}, Action::Error},
    {{"--osc", "a:99999"}, Action::Error},
    {{"--osc="}, Action::Error},
    {{"--link"}, Action::Error},
    {{"--link", "LEAD"}, Action::Error},
    {{"--link", "lead", "--link", "follow"}, Action::Error},
    {{"--oscx", "a:1"}, Action::Error},

    // --tracker
    {{"--tracker"}, Action::Run, {.tracker = true}},
    {{"--input", "a.wav", "--tracker", "--link", "lead"},
     Action::Run,
     {.input = "a.wav", .link = "lead", .tracker = true}},
    {{"--tracker=yes"}, Action::Error},
    // --headless
    {{"--headless"}, Action::Run, {.headless = true}},
    {{"--headless", "--config", "/etc/kolibri/Kolibri.conf"}, Action::Run, {.headless = true}},
    {{"--headless=yes"}, Action::Error},
    {{"--trackers"}, Action::Error},

    // --web [ADDRESS:]PORT or off
    {{"--web", "8080"}, Action::Run, {.web = "8080"}},
    {{"--web=*:8080"}, Action::Run, {.web = "*:8080"}},
    {{"--web", "[::1]:80", "--input", "x.wav"}, Action::Run, {.input = "x.wav", .web = "[::1]:80"}},
    {{"--web", "off"}, Action::Run, {.web = "off"}},
    {{"--web"}, Action::Error, {}, "--web"},
    {{"--web", "0"}, Action::Error, {}, "--web"},
    {{"--web", "host.example:80"}, Action::Error, {}, "--web"},
    {{"--web", "80", "--web", "81"}, Action::Error, {}, "--web"},
};

TEST(CommandLine, EveryOptionItsFormsAndItsMistakes) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    const CommandLine line = ParseCommandLine(c.arguments);
    EXPECT_EQ(line.action, c.action);
    // An error is one line, and only an error has one.
    EXPECT_EQ(line.error.empty(), c.action != Action::Error) << line.error;
    EXPECT_EQ(line.error.find('\n'), std::string::npos) << line.error;
    EXPECT_NE(line.error.find(c.mentions), std::string::npos) << line.error;
    if (c.action != Action::Run) continue;
    EXPECT_EQ(line.inputFile, c.run.input);
    EXPECT_EQ(line.oscTargets, c.run.osc);
    EXPECT_EQ(line.linkMode, c.run.link);
    EXPECT_EQ(line.dmx, c.run.dmx);
    EXPECT_EQ(line.tracker, c.run.tracker);
    EXPECT_EQ(line.headless, c.run.headless);
    EXPECT_EQ(line.web, c.run.web);
  }
}

}  // namespace
}  // namespace kolibri
