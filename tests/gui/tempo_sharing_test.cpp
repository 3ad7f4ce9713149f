// Tempo sharing's options: the command line and the settings file.

#include "app/tempo_sharing.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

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

TEST(TempoSharingSettings, FileUnlessTheCommandLineSaysOtherwise) {
  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("Kolibri.conf"));
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write("[osc]\ntargets=127.0.0.1:9000, console:7700, nonsense\n[link]\nmode=lead\n");
  file.close();

  std::vector<std::string> errors;
  TempoSharingOptions options = ReadTempoSharing(CommandLine{}, path, errors);
  EXPECT_EQ(options.osc, (std::vector<OscTarget>{{"127.0.0.1", 9000}, {"console", 7700}}));
  EXPECT_EQ(options.link, LinkSession::Role::Lead);
  ASSERT_EQ(errors.size(), 1u);  // the bad target, named with the file
  EXPECT_NE(errors[0].find("nonsense"), std::string::npos);
  EXPECT_NE(errors[0].find("Kolibri.conf"), std::string::npos);

  CommandLine line;
  line.oscTargets = {"10.0.0.2:8000"};
  line.linkMode = "off";
  errors.clear();
  options = ReadTempoSharing(line, path, errors);
  EXPECT_EQ(options.osc, (std::vector<OscTarget>{{"10.0.0.2", 8000}}));
  EXPECT_FALSE(options.link);
  EXPECT_TRUE(errors.empty());

  // No file: nothing shared, nothing to complain about.
  errors.clear();
  options = ReadTempoSharing(CommandLine{}, dir.filePath(QStringLiteral("none.conf")), errors);
  EXPECT_TRUE(options.osc.empty());
  EXPECT_FALSE(options.link);
  EXPECT_TRUE(errors.empty());

  ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
  file.write("[link]\nmode=sometimes\n");
  file.close();
  errors.clear();
  options = ReadTempoSharing(CommandLine{}, path, errors);
  EXPECT_FALSE(options.link);
  EXPECT_EQ(errors.size(), 1u);
}

}  // namespace
}  // namespace kolibri
