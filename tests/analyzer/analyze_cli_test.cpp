// kolibri-analyze's command line: bad options, bad files and the help.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "analyzer_support.h"

namespace kolibri::testing {
namespace {

class AnalyzeCliTest : public ::testing::Test {
 protected:
  void SetUp() override { WriteFile(track_, ThumpTrack(50, {22})); }
  ScratchDir dir_;
  std::string track_ = dir_ / "ok.wav";
};

TEST_F(AnalyzeCliTest, BadOptionsGiveOneLineAndStatusTwo) {
  const std::vector<std::vector<std::string>> cases{
      {},                                     // no file
      {"--events"},                           // still no file
      {track_, track_},                       // two files
      {"--frobnicate", track_},               // unknown option
      {"-x", track_},                         // unknown short option
      {track_, "--band"},                     // value missing
      {"--band", "0-7", track_},              // FIRST below 1
      {"--band", "8-7", track_},              // FIRST above LAST
      {"--band", "1-128", track_},            // LAST above 127
      {"--band", "7", track_},                // no dash
      {"--band", "a-b", track_},              // not numbers
      {"--band", "-1-5", track_},             // signed
      {"--pattern", "10", track_},            // not a digit
      {"--pattern", "x", track_},             //
      {"--pattern", "", track_},              //
      {"--bounds", "100,300", track_},        // two texts
      {"--bounds", "100,300,200,1", track_},  // four texts
      {"--events=yes", track_},               // a flag with a value
      {"--tracker", "--suggest", track_},     // the search is for detected beats
      {"--tracker", "--auto", track_},        // the gate does not apply
      {"--tracker", "--min-interval", "400", track_},
      {"--tracker", "--bounds", "1,2,3", track_},
      {"--tracker=1", track_},
      {"--tracker-set", "forwardPhase=1", track_},  // without --tracker
      {"--tracker", track_, "--tracker-set"},
      {"--tracker", "--tracker-set", "forwardPhase", track_},     // no value
      {"--tracker", "--tracker-set", "forwardPhase=2", track_},   // 0 or 1
      {"--tracker", "--tracker-set", "frobnicate=1", track_},     // no such setting
      {"--tracker", "--tracker-set", "hopSeconds=0.01", track_},  // not to be changed
      {"--tracker", "--tracker-set", "priorBpm=", track_},        // no number
      {"--tracker", "--tracker-set", "priorBpm=120x", track_},    // trailing text
      {"--tracker", "--tracker-set", "priorBpm=inf", track_},     // not finite
      {"--tracker", "--tracker-set", "priorBpm=10", track_},      // below its range
      {"--tracker", "--tracker-set", "phaseJump=1", track_},      // above its range
      {"--tracker", "--tracker-set=priorBpm=120,", track_},       // empty item
      {"--tracker", "--tracker-set", "priorBpm=120;continuity=1", track_},
  };
  for (const auto& args : cases) {
    const RunResult run = RunAnalyzer(dir_, args);
    std::string shown;
    for (const auto& arg : args) shown += " '" + arg + "'";
    EXPECT_EQ(run.status, 2) << shown;
    EXPECT_EQ(run.out, "") << shown;
    ASSERT_EQ(run.ErrLines().size(), 1u) << shown << "\n" << run.err;
    EXPECT_EQ(run.err.rfind("kolibri-analyze: ", 0), 0u) << run.err;
  }
}

TEST_F(AnalyzeCliTest, GoodOptionsInBothSpellings) {
  const std::vector<std::vector<std::string>> cases{
      {"--band", "1-127", "--pattern", "9", "--direct", "--auto", track_},
      {"--band=3-3", "--min-interval=", "--bounds=,,", "--pattern=0", track_},
      {"--", track_},
      {"--tracker", "--band", "2-5", "--direct", "--pattern", "3", track_},
      {"--tracker", "--tracker-set", "forwardPhase=0", track_},
      {"--tracker", "--tracker-set=forwardPhase=1,evidenceGain=0.05,phaseJump=0.002",
       "--tracker-set", "priorBpm=120", track_},
  };
  for (const auto& args : cases) {
    const RunResult run = RunAnalyzer(dir_, args);
    EXPECT_EQ(run.status, 0) << args.front() << "\n" << run.err;
    EXPECT_NE(run.out.find("Buffers:       50\n"), std::string::npos) << run.out;
  }
}

TEST_F(AnalyzeCliTest, FilesThatCannotBeReadGiveOneLineNamingThemAndStatusOne) {
  const std::string wav = ReadFile(track_);
  WriteFile(dir_ / "empty.wav", "");
  WriteFile(dir_ / "notes.txt", "These are no sound, just words.\n");
  WriteFile(dir_ / "cut.wav", wav.substr(0, 20));  // cut inside the format chunk
  WriteFile(dir_ / "noise.wav", std::string(4096, '\x5a'));
  std::filesystem::create_directory(dir_ / "folder.wav");

  for (const std::string name :
       {"missing.wav", "empty.wav", "notes.txt", "cut.wav", "noise.wav", "folder.wav"}) {
    const std::string path = dir_ / name;
    for (const auto& mode : std::vector<std::string>{"--events", "--levels"}) {
      const RunResult run = RunAnalyzer(dir_, {mode, path});
      EXPECT_EQ(run.status, 1) << name;
      EXPECT_EQ(run.out, "") << name;
      ASSERT_EQ(run.ErrLines().size(), 1u) << name << "\n" << run.err;
      EXPECT_NE(run.err.find("'" + path + "'"), std::string::npos) << run.err;
    }
  }
}

// Data cut short behind an intact header, or a header claiming nearly 4 GB: the sound that is
// there is analysed, buffer by buffer, and nothing more is expected.
TEST_F(AnalyzeCliTest, ShortDataBehindTheHeaderIsAnalysedAsFarAsItGoes) {
  const std::string wav = ReadFile(track_);  // 50 buffers behind a 44-byte header
  std::string huge = wav;
  for (int i = 0; i < 4; ++i) {
    huge[4 + i] = static_cast<char>(0xFFFFFFF8u >> (8 * i) & 0xFF);   // RIFF size
    huge[40 + i] = static_cast<char>(0xFFFFFFF0u >> (8 * i) & 0xFF);  // data size
  }
  WriteFile(dir_ / "cut.wav", wav.substr(0, 44 + 20 * 512 + 100));
  WriteFile(dir_ / "huge.wav", huge);
  const std::pair<const char*, const char*> cases[] = {{"cut.wav", "Buffers:       20\n"},
                                                       {"huge.wav", "Buffers:       50\n"}};
  for (const auto& [name, buffers] : cases) {
    const RunResult run = RunAnalyzer(dir_, {dir_ / name});
    EXPECT_EQ(run.status, 0) << name << "\n" << run.err;
    EXPECT_NE(run.out.find(buffers), std::string::npos) << name << "\n" << run.out;
  }
}

TEST_F(AnalyzeCliTest, HelpDocumentsOptionsRulesAndEvents) {
  for (const char* option : {"--help", "-h"}) {
    const RunResult run = RunAnalyzer(dir_, {"--band", "3-4", option, "--nonsense"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    for (const char* part :
         {"--band FIRST-LAST", "--min-interval TEXT", "--auto", "--bounds MIN,MAX,STD", "--direct",
          "--pattern N", "--tracker", "--tracker-set NAME=VALUE", "--events", "--levels", "libsoxr",
          "unsigned 8-bit", "512-byte", "floor((n+1)*256000/11025)", "\"ev\":\"beat\"",
          "\"ev\":\"error\"", "Exit status"}) {
      EXPECT_NE(run.out.find(part), std::string::npos) << part;
    }
  }
}

}  // namespace
}  // namespace kolibri::testing
