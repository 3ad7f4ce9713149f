// What the program starts with: the panel's options on the command line over Kolibri.conf,
// shown by the panel and used by the light organ, and the file's mistakes with their lines.

#include "app/start_settings.h"

#include <QCheckBox>
#include <QFile>
#include <QLineEdit>
#include <QProcess>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QTest>
#include <cmath>
#include <fstream>
#include <numbers>
#include <sstream>

#include "gui_support.h"

namespace kolibri::testing {
namespace {

CommandLine Parsed(const std::string& words) {
  std::vector<std::string> arguments;
  std::istringstream in(words);
  for (std::string word; in >> word;) arguments.push_back(word);
  const CommandLine line = ParseCommandLine(arguments);
  EXPECT_EQ(line.action, CommandLine::Action::Run) << words << ": " << line.error;
  return line;
}

QString WriteSettings(const QTemporaryDir& dir, const char* text) {
  const QString path = dir.filePath(QStringLiteral("Kolibri.conf"));
  QFile file(path);
  EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
  file.write(text);
  return path;
}

// The two windows as a run builds them, with what the tests read of them.
struct Program {
  RecordingPort port;
  RecordingAudio audio;
  std::unique_ptr<KolibriWindows> windows = std::make_unique<KolibriWindows>(port, audio);
  TMainform& Main() const { return windows->Main(); }
  TConfigForm& Panel() const { return windows->Panel(); }

  SpinEdit* start_kan = dynamic_cast<SpinEdit*>(Find<QWidget>(&Panel(), "start_kan"));
  SpinEdit* end_kan = dynamic_cast<SpinEdit*>(Find<QWidget>(&Panel(), "end_kan"));

  void Take(const CommandLine& line) {
    windows->TakePanelSettings(ReadStartSettings(line, QString()).panel);
  }
  QString Text(const char* name) const { return Find<QLineEdit>(&Panel(), name)->text(); }
  bool Checked(const char* name) const {
    return Find<QAbstractButton>(&Panel(), name)->isChecked();
  }

  // Buffers of silence, each followed by one with a sine wave of 20 periods (bin 20, 861 Hz):
  // the band level rises through its threshold once per pair. Returns the beats counted by
  // the beat indicator's flips.
  int FeedRisingTone(int pairs) {
    std::array<uint8_t, 512> silence, tone;
    silence.fill(128);
    for (int frame = 0; frame < 256; ++frame) {
      const auto value = static_cast<uint8_t>(
          128 + std::lround(100 * std::sin(2 * std::numbers::pi * 20 * frame / 256)));
      tone[2 * frame] = tone[2 * frame + 1] = value;
    }
    auto* shape = Find<RectangleShape>(&Main(), "Shape");
    int beats = 0;
    for (int i = 0; i < pairs; ++i) {
      for (const auto* buffer : {&silence, &tone}) {
        const QColor before = shape->Fill();
        Main().BufferFilled(buffer->data(), 512);
        if (shape->Fill() != before) ++beats;
      }
    }
    return beats;
  }
};

TEST(StartPanel, ThePanelShowsTheValuesGiven) {
  Program program;
  program.Take(
      Parsed("--band 10-40 --min-interval abc --auto --bounds 200,600,x --direct --pattern 3"));
  EXPECT_EQ(program.start_kan->value(), 10);
  EXPECT_EQ(program.end_kan->value(), 40);
  // The spin edits keep each other's bounds as when the user moves them.
  EXPECT_EQ(program.start_kan->maximum(), 40);
  EXPECT_EQ(program.end_kan->minimum(), 10);
  EXPECT_EQ(program.Main().Organ().StartKan(), 10);
  EXPECT_EQ(program.Main().Organ().EndKan(), 40);
  EXPECT_EQ(program.Text("MinBPM"), "abc");
  EXPECT_TRUE(program.Checked("Auto"));
  EXPECT_EQ(program.Text("min_ber"), "200");
  EXPECT_EQ(program.Text("max_ber"), "600");
  EXPECT_EQ(program.Text("std_ber"), "x");
  EXPECT_TRUE(program.Checked("DirectMode"));
  EXPECT_FALSE(program.Checked("SyncMode"));
  EXPECT_EQ(program.Main().Organ().Pattern().PatternMode(), 3);
  // Still the user's to change.
  QTest::keyClick(program.end_kan, Qt::Key_Down);
  EXPECT_EQ(program.Main().Organ().EndKan(), 39);
}

TEST(StartPanel, WithNothingGivenThePanelStartsAsAlways) {
  Program program;
  program.Take(CommandLine{});
  EXPECT_EQ(program.start_kan->value(), 1);
  EXPECT_EQ(program.end_kan->value(), 7);
  EXPECT_EQ(program.start_kan->maximum(), 7);  // the design bounds: no change handler ran
  EXPECT_EQ(program.end_kan->minimum(), 1);
  EXPECT_EQ(program.Text("MinBPM"), "350");
  EXPECT_FALSE(program.Checked("Auto"));
  EXPECT_EQ(program.Text("min_ber") + program.Text("max_ber") + program.Text("std_ber"),
            "100300200");
  EXPECT_TRUE(program.Checked("SyncMode"));
  EXPECT_EQ(program.Main().Organ().Pattern().PatternMode(), 0);
  EXPECT_EQ(program.Main().Organ().Pattern().PatternPhase(), 0);  // no key was pressed
}

// The band reaches the frame analysis, the minimum interval the gate, "Auto" with its bounds
// the adaptation, and the mode the pattern step.
TEST(StartPanel, TheLightOrganUsesTheValues) {
  const struct {
    const char* options;
    int beats;
    const char* minBPM;  // after the beats
    size_t portWrites;   // after start-up
  } cases[] = {
      {"--band 18-22 --min-interval 0", 6, "0", 0},
      {"--band 1-7 --min-interval 0", 0, "0", 0},  // the tone is outside the band
      {"--band 18-22 --min-interval 100000", 0, "100000", 0},
      // The adapted interval (two thirds of about 0 ms) is outside 200-600: std_ber's text.
      {"--band 18-22 --min-interval 0 --auto --bounds 200,600,300", 1, "300", 0},
      {"--band 18-22 --min-interval 0 --direct --pattern 1", 6, "0", 6},
  };
  for (const auto& c : cases) {
    Program program;
    program.Take(Parsed(c.options));
    const size_t writesAtStart = program.port.writes.size();
    EXPECT_EQ(program.FeedRisingTone(6), c.beats) << c.options;
    EXPECT_EQ(program.Text("MinBPM"), c.minBPM) << c.options;
    EXPECT_EQ(program.port.writes.size() - writesAtStart, c.portWrites) << c.options;
  }
}

// What kolibri-analyze --suggest prints after "Setting:" starts the desktop program with that
// panel.
TEST(StartPanel, TheSettingThatSuggestPrints) {
  QTemporaryDir dir;
  const QString track = dir.filePath(QStringLiteral("thumps.wav"));
  WriteCaptureWav(track.toStdString(), KickData(125, 25, 100));
  QProcess analyze;
  analyze.start(QStringLiteral(KOLIBRI_ANALYZE),
                {"--suggest", "--direct", "--pattern", "4", track});
  ASSERT_TRUE(analyze.waitForFinished(60000));
  const QString out = QString::fromUtf8(analyze.readAllStandardOutput());
  const qsizetype at = out.indexOf(QStringLiteral("Setting:"));
  ASSERT_EQ(at, 0) << out.toStdString();
  const QString setting = out.mid(8, out.indexOf('\n') - 8).trimmed();
  const QStringList words = setting.split(' ', Qt::SkipEmptyParts);

  // The program itself takes the words: --version after them answers only when all are right.
  QProcess kolibri;
  kolibri.start(QStringLiteral(KOLIBRI_BINARY), words + QStringList{"--version"});
  ASSERT_TRUE(kolibri.waitForFinished(30000));
  EXPECT_EQ(kolibri.exitCode(), 0) << kolibri.readAllStandardError().toStdString();

  Program windows;
  windows.Take(Parsed(setting.toStdString()));
  const QString band = words.at(words.indexOf("--band") + 1);
  EXPECT_EQ(QStringLiteral("%1-%2").arg(windows.start_kan->value()).arg(windows.end_kan->value()),
            band);
  const bool autoOn = words.contains("--auto");
  EXPECT_EQ(windows.Checked("Auto"), autoOn);
  if (autoOn) {
    const QString bounds = words.at(words.indexOf("--bounds") + 1);
    EXPECT_EQ(
        windows.Text("min_ber") + "," + windows.Text("max_ber") + "," + windows.Text("std_ber"),
        bounds);
  } else {
    EXPECT_EQ(windows.Text("MinBPM"), words.at(words.indexOf("--min-interval") + 1));
  }
  EXPECT_TRUE(windows.Checked("DirectMode"));
  EXPECT_EQ(windows.Main().Organ().Pattern().PatternMode(), 4);
}

TEST(StartSettings, TheCommandLineOverTheFile) {
  QTemporaryDir dir;
  const QString path = WriteSettings(dir,
                                     "; written by hand\n"
                                     "[panel]\n"
                                     "band = 2-4\n"
                                     "auto = true\n"
                                     "bounds = \"200,600,300\"\n"
                                     "direct = true\n"
                                     "[osc]\n"
                                     "targets = 127.0.0.1:9000, console:7700\n"
                                     "[link]\n"
                                     "mode = lead\n"
                                     "[dmx]\n"
                                     "olad_port = 9011\n"
                                     "[input]\n"
                                     "source = organ_in\n");
  StartSettings settings = ReadStartSettings(CommandLine{}, path);
  EXPECT_TRUE(settings.mistakes.mistakes.empty());
  EXPECT_EQ(settings.panel.startKan, 2);
  EXPECT_EQ(settings.panel.endKan, 4);
  EXPECT_TRUE(settings.panel.autoChecked);
  EXPECT_EQ(settings.panel.maxBer, "600");
  EXPECT_TRUE(settings.panel.directMode);
  EXPECT_EQ(settings.sharing.osc, (std::vector<OscTarget>{{"127.0.0.1", 9000}, {"console", 7700}}));
  EXPECT_EQ(settings.sharing.link, LinkSession::Role::Lead);
  EXPECT_EQ(settings.oladPort, 9011);
  EXPECT_EQ(settings.source, "organ_in");
  EXPECT_EQ(ReadStartSettings(Parsed("--source alsa:hw:1"), path).source, "alsa:hw:1");
  // --config names the file instead; one that is not there is a mistake.
  EXPECT_EQ(ReadStartSettings(Parsed("--config " + path.toStdString()), QString()).source,
            "organ_in");
  settings = ReadStartSettings(Parsed("--config " + path.toStdString() + ".none"), path);
  EXPECT_EQ(settings.mistakes.mistakes, std::vector<std::string>{"does not exist"});
  EXPECT_EQ(settings.source, "");
  for (const char* bad : {"--source alsa:", "--source", "--source a --source b"}) {
    std::vector<std::string> words;
    for (const QString& word : QString::fromLatin1(bad).split(QLatin1Char(' ')))
      words.push_back(word.toStdString());
    EXPECT_EQ(ParseCommandLine(words).action, CommandLine::Action::Error) << bad;
  }

  // A detection option brings the whole detection setting; the file's mode stays.
  settings = ReadStartSettings(Parsed("--min-interval 500 --osc 10.0.0.2:8000 --link off"), path);
  EXPECT_EQ(settings.panel.startKan, 1);
  EXPECT_EQ(settings.panel.endKan, 7);
  EXPECT_EQ(settings.panel.minBPM, "500");
  EXPECT_FALSE(settings.panel.autoChecked);
  EXPECT_EQ(settings.panel.maxBer, "300");
  EXPECT_TRUE(settings.panel.directMode);
  EXPECT_EQ(settings.sharing.osc, (std::vector<OscTarget>{{"10.0.0.2", 8000}}));
  EXPECT_FALSE(settings.sharing.link);

  // No file: the start-up values, nothing to complain about.
  settings = ReadStartSettings(CommandLine{}, dir.filePath(QStringLiteral("none.conf")));
  EXPECT_TRUE(settings.mistakes.mistakes.empty());
  EXPECT_EQ(settings.panel.minBPM, "350");
  EXPECT_TRUE(settings.sharing.osc.empty());
  EXPECT_FALSE(settings.sharing.link);
  EXPECT_EQ(settings.oladPort, 9010);
  EXPECT_EQ(settings.source, "");
}

// Every mistake with its line; a group with one is left out whole, the others are used; one box
// shows them all.
TEST(StartSettings, MistakesInTheFileLeaveTheirGroupOutAndShowInOneBox) {
  Program program;
  QTemporaryDir dir;
  const QString path = WriteSettings(dir,
                                     "[osc]\n"
                                     "targets = 127.0.0.1:9000, nonsense\n"
                                     "[panel]\n"
                                     "band = 3-5\n"
                                     "pattern = 12\n"
                                     "[link]\n"
                                     "mode = sometimes\n"
                                     "[dmx]\n"
                                     "olad_port = 9011\n"
                                     "[input]\n"
                                     "source = alsa:\n"
                                     "[Panel]\n");
  const StartSettings settings = ReadStartSettings(CommandLine{}, path);
  const std::vector<std::string> expected = {
      "line 2: [osc] targets: 'nonsense' is not HOST:PORT",
      "line 5: [panel] pattern: needs a digit 0 to 9, not '12'",
      "line 7: [link] mode: 'sometimes' is not lead, follow or off",
      "line 11: [input] source: alsa: needs an ALSA device, e.g. alsa:default or alsa:hw:1",
      "line 12: unknown group [Panel] (the groups are [panel], [osc], [link], [dmx], [tempo], "
      "[web], [input])"};
  EXPECT_EQ(settings.mistakes.mistakes, expected);
  EXPECT_EQ(settings.mistakes.leftOut,
            (std::vector<std::string>{"[osc]", "[panel]", "[link]", "[input]", "[Panel]"}));
  EXPECT_TRUE(settings.sharing.osc.empty());  // not even the good target
  EXPECT_EQ(settings.panel.startKan, 1);      // not even the good band
  EXPECT_FALSE(settings.sharing.link);
  EXPECT_EQ(settings.oladPort, 9011);
  EXPECT_EQ(settings.source, "");

  const int boxes = BoxesOpenedBy([&] {
    ShowSettingsMistakes(settings, &program.Main());
    auto* box = program.Main().findChild<QMessageBox*>(QStringLiteral("SettingsMistakes"));
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->windowTitle(), "Kolibri");
    EXPECT_TRUE(box->text().contains(path));
    EXPECT_TRUE(box->text().contains("[osc], [panel], [link], [input], [Panel] are left out"));
    for (const std::string& line : expected)
      EXPECT_TRUE(box->text().contains(QString::fromStdString(line))) << line;
    QTest::qWait(50);
  });
  EXPECT_EQ(boxes, 1);

  // No mistake, no box.
  EXPECT_EQ(BoxesOpenedBy([&] {
              ShowSettingsMistakes(ReadStartSettings(CommandLine{}, QString()), &program.Main());
              QTest::qWait(50);
            }),
            0);
}

}  // namespace
}  // namespace kolibri::testing
