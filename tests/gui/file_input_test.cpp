// The desktop program's options and a sound file played in as its input.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <fstream>
#include <vector>

#include "app/command_line.h"
#include "app/file_audio_input.h"
#include "gui_support.h"

namespace kolibri {
namespace {

struct Outcome {
  int status;
  QString out, err;
};

Outcome RunKolibriBinary(const QStringList& arguments) {
  QProcess process;
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  // Without a display the program would stop at its display check, so every answer below
  // comes from the option handling before any window.
  environment.remove("DISPLAY");
  environment.remove("WAYLAND_DISPLAY");
  environment.remove("QT_QPA_PLATFORM");
  process.setProcessEnvironment(environment);
  process.start(QStringLiteral(KOLIBRI_BINARY), arguments);
  EXPECT_TRUE(process.waitForFinished(30000));
  return {process.exitCode(), QString::fromUtf8(process.readAllStandardOutput()),
          QString::fromUtf8(process.readAllStandardError())};
}

TEST(CommandLine, ProgramAnswersBeforeAnyWindow) {
  const Outcome help = RunKolibriBinary({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.out.contains("--input FILE"));

  const Outcome version = RunKolibriBinary({"--version"});
  EXPECT_EQ(version.status, 0);
  // One version, the project's, as kolibri-analyze says it too.
  EXPECT_TRUE(version.out.startsWith("kolibri (Kolibri für Lichtorgel) 1."));
  EXPECT_EQ(version.out.count('\n'), 1);

  const Outcome unknown = RunKolibriBinary({"--bogus"});
  EXPECT_EQ(unknown.status, 2);
  EXPECT_TRUE(unknown.err.contains("--bogus"));
  EXPECT_EQ(unknown.err.count('\n'), 1);

  const Outcome badDmx = RunKolibriBinary({"--dmx", "1:600"});
  EXPECT_EQ(badDmx.status, 2);
  EXPECT_TRUE(badDmx.err.contains("'600'"));
  EXPECT_EQ(badDmx.err.count('\n'), 1);

  const Outcome badWeb = RunKolibriBinary({"--web", "example.org:8080"});
  EXPECT_EQ(badWeb.status, 2);
  EXPECT_TRUE(badWeb.err.contains("--web") && badWeb.err.contains("'example.org'"));
  EXPECT_EQ(badWeb.err.count('\n'), 1);

  const Outcome missing = RunKolibriBinary({"--input", "/nonexistent/track.wav"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_TRUE(missing.err.contains("/nonexistent/track.wav"));
  EXPECT_EQ(missing.err.count('\n'), 1);

  QTemporaryDir dir;
  const QString text = dir.filePath("notes.wav");
  std::ofstream(text.toStdString()) << "not a sound file\n";
  const Outcome notAudio = RunKolibriBinary({"--input", text});
  EXPECT_EQ(notAudio.status, 1);
  EXPECT_TRUE(notAudio.err.contains(text));

  const Outcome noDisplay = RunKolibriBinary({});
  EXPECT_EQ(noDisplay.status, 1);
  EXPECT_TRUE(noDisplay.err.contains("kolibri --headless"));
}

// A capture-format WAV of `buffers` buffers, each filled with its own index, and a partial
// buffer at the end.
std::string NumberedTrack(const QTemporaryDir& dir, int buffers) {
  const std::string path = dir.filePath("numbered.wav").toStdString();
  std::string data(static_cast<size_t>(buffers) * 512 + 100, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i / 512);
  testing::WriteCaptureWav(path, data);
  return path;
}

TEST(FileAudioInput, PlaysTheFileInOrderInRealTime) {
  QTemporaryDir dir;
  constexpr int kBuffers = 43;  // about one second of sound
  const std::string path = NumberedTrack(dir, kBuffers);

  std::vector<int> seen;
  bool wholeAndOnOwnThread = true;
  QThread* const owner = QThread::currentThread();
  FileAudioInput input(std::make_unique<AudioFileReader>(path), [&](const uint8_t* data, int size) {
    wholeAndOnOwnThread &= size == 512 && QThread::currentThread() == owner;
    for (int i = 1; i < size; ++i) wholeAndOnOwnThread &= data[i] == data[0];
    seen.push_back(data[0]);
  });
  QElapsedTimer clock;
  clock.start();
  input.Start();
  EXPECT_TRUE(QTest::qWaitFor([&] { return seen.size() == kBuffers && input.Finished(); }, 20000));
  const qint64 elapsed = clock.elapsed();
  QTest::qWait(100);  // the partial buffer at the end never comes
  input.Stop();

  std::vector<int> expected(kBuffers);
  for (int n = 0; n < kBuffers; ++n) expected[n] = n;
  EXPECT_EQ(seen, expected);
  EXPECT_TRUE(wholeAndOnOwnThread);
  // Buffer n is handed over (n + 1) * 256 / 11025 s after the start, never sooner.
  EXPECT_GE(elapsed, kolibri::capture_format::BufferEndMs(kBuffers - 1));
}

TEST(FileAudioInput, StopsAtOnceInTheMiddle) {
  QTemporaryDir dir;
  const std::string path = NumberedTrack(dir, 400);
  int delivered = 0;
  FileAudioInput input(std::make_unique<AudioFileReader>(path),
                       [&](const uint8_t*, int) { ++delivered; });
  input.Start();
  EXPECT_TRUE(QTest::qWaitFor([&] { return delivered >= 5; }, 10000));
  input.Stop();
  const int atStop = delivered;
  QTest::qWait(200);
  EXPECT_EQ(delivered, atStop);
  EXPECT_FALSE(input.Finished());
}

}  // namespace
}  // namespace kolibri
