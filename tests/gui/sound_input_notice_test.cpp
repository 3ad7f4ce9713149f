// What the desktop program tells about its sound input: its loud level in the band-level
// gauge's tooltip, once on standard error when it is too quiet to find beats, and the end of a
// file played in with --input.

#include <fcntl.h>
#include <unistd.h>

#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <array>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <numbers>

#include "app/file_audio_input.h"
#include "gui_support.h"

namespace kolibri::testing {
namespace {

using Buffer = std::array<uint8_t, 512>;

// A sine wave of `periods` periods a buffer (bin `periods`), `amplitude` steps from silence.
Buffer Tone(int periods, double amplitude) {
  Buffer buffer;
  for (int frame = 0; frame < 256; ++frame) {
    const auto value = static_cast<uint8_t>(
        128 + std::lround(amplitude * std::sin(2 * std::numbers::pi * periods * frame / 256)));
    buffer[2 * frame] = buffer[2 * frame + 1] = value;
  }
  return buffer;
}

// What the code writes on standard error.
std::string StandardErrorOf(const std::function<void()>& run) {
  std::fflush(stderr);
  char path[] = "/tmp/kolibri-stderr-XXXXXX";
  const int file = mkstemp(path);
  const int saved = dup(STDERR_FILENO);
  dup2(file, STDERR_FILENO);
  run();
  std::fflush(stderr);
  dup2(saved, STDERR_FILENO);
  close(saved);
  close(file);
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  unlink(path);
  return text;
}

class SoundInputNoticeTest : public WindowsTest {
 protected:
  std::string GaugeTip() const { return Find<QWidget>(&Main(), "BDBar")->toolTip().toStdString(); }
  void Feed(const Buffer& buffer, int count) {
    for (int i = 0; i < count; ++i) Main().BufferFilled(buffer.data(), 512);
  }
};

TEST_F(SoundInputNoticeTest, TheGaugeTellsTheLevelAndWhenItIsTooQuiet) {
  // Bin 3 in the start-up band; 10 steps is a loud peak of -22.1 dBFS.
  const Buffer loud = Tone(3, 100), quiet = Tone(3, 10), silence = Tone(3, 0);
  EXPECT_EQ(GaugeTip(), "Band level");
  std::string err = StandardErrorOf([&] { Feed(loud, 430); });
  EXPECT_EQ(GaugeTip(), "Band level. Sound input: loud peak -2.1 dBFS");
  EXPECT_EQ(err, "");

  // Ten seconds of quiet sound: the loud sound has left the window.
  err = StandardErrorOf([&] { Feed(quiet, 430); });
  EXPECT_EQ(GaugeTip(),
            "Band level. Sound input: loud peak -22.1 dBFS\n"
            "Too quiet to find beats: they take about -18 dBFS. Kolibri has no gain: raise the "
            "level of the sound.");
  EXPECT_EQ(err,
            "kolibri: the sound input is too quiet to find beats: loud peak -22.1 dBFS over the "
            "last 10 s, beats take about -18 dBFS (Kolibri has no gain: raise the level of the "
            "sound)\n");
  // Said once on standard error; the tooltip follows the sound.
  err = StandardErrorOf([&] {
    Feed(silence, 430);
    EXPECT_EQ(GaugeTip(), "Band level. Sound input: silent");
    Feed(quiet, 430);
  });
  EXPECT_EQ(err, "");
  EXPECT_NE(GaugeTip().find("Too quiet"), std::string::npos);
  Feed(loud, 43);  // one second of it is enough to lift the level of the last ten
  EXPECT_EQ(GaugeTip(), "Band level. Sound input: loud peak -2.1 dBFS");
}

// A quiet bare kick that a single low bin hears: beats come, so it is not called too quiet.
TEST_F(SoundInputNoticeTest, NotTooQuietWhileBeatsComeIn) {
  const CommandLine line = ParseCommandLine({"--band", "3-3", "--min-interval", "0"});
  windows->TakePanelSettings(line.panel.setting);
  const Buffer quiet = Tone(3, 10), silence = Tone(3, 0);
  const std::string err = StandardErrorOf([&] {
    for (int i = 0; i < 430; ++i) {
      Main().BufferFilled((i % 10 == 0 ? quiet : silence).data(), 512);
    }
  });
  EXPECT_EQ(err, "");
  EXPECT_EQ(GaugeTip().find("Too quiet"), std::string::npos) << GaugeTip();
}

// A capture-format WAV of `seconds` of a kick at 120 BPM, `amplitude` steps at most.
QString KickTrack(const QTemporaryDir& dir, const char* name, double seconds, double amplitude) {
  const QString path = dir.filePath(QString::fromLatin1(name));
  WriteCaptureWav(path.toStdString(), KickData(120, seconds, amplitude));
  return path;
}

TEST_F(SoundInputNoticeTest, TheEndOfAFilePlayedIn) {
  QTemporaryDir dir;
  const QString track = KickTrack(dir, "short.wav", 1.5, 100);
  int handled = 0;
  FileAudioInput input(std::make_unique<AudioFileReader>(track.toStdString()),
                       [&](const uint8_t* data, int size) {
                         ++handled;
                         Main().BufferFilled(data, size);
                       });
  bool ended = false;
  int handledAtEnd = -1;
  input.SetOnEnd([&] {
    ended = true;
    handledAtEnd = handled;
    AnnounceInputEnd(input, "short.wav", &windows->Host());
  });
  std::string err;
  err = StandardErrorOf([&] {
    input.Start();
    EXPECT_TRUE(QTest::qWaitFor([&] { return ended; }, 10000));
  });
  input.Stop();
  EXPECT_EQ(handledAtEnd, 64);  // every whole buffer of 1.5 s came before the end
  EXPECT_EQ(err, "kolibri: short.wav: played to its end (0:01)\n");
  EXPECT_EQ(Find<QWidget>(&Main(), "PaintBox")->toolTip(),
            "Sound input short.wav: played to its end (0:01)");
}

// The program itself, on a quiet file played in: the quiet input once on standard error, then
// its end.
TEST(SoundInputNotice, TheProgramSaysSo) {
  QTemporaryDir dir;
  const QString track = KickTrack(dir, "quiet.wav", 12, 8);
  QProcess kolibri;
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert("QT_QPA_PLATFORM", "offscreen");
  environment.insert("XDG_CONFIG_HOME", dir.filePath("config"));
  kolibri.setProcessEnvironment(environment);
  kolibri.start(QStringLiteral(KOLIBRI_BINARY), {"--input", track});
  QString err;
  const bool ended = QTest::qWaitFor(
      [&] {
        kolibri.waitForReadyRead(100);
        err += QString::fromUtf8(kolibri.readAllStandardError());
        return err.contains("played to its end");
      },
      30000);
  kolibri.terminate();
  kolibri.waitForFinished(5000);
  ASSERT_TRUE(ended) << err.toStdString();
  EXPECT_EQ(err.count("too quiet to find beats: loud peak -2"), 1) << err.toStdString();
  EXPECT_TRUE(err.contains("kolibri: " + track + ": played to its end (0:12)\n"))
      << err.toStdString();
}

}  // namespace
}  // namespace kolibri::testing
