// The whole program as `kolibri --input TRACK [--dmx ...]` runs it (RunKolibri with the file
// as input and the patch from the configuration folder), next to a second OLA client that
// logs what olad passes on (dmx_listen). Watches the lamps every 5 ms and, once the program
// has closed, checks that the frames followed them step by step and ended dark.
//
//   dmx_follow MODE SECONDS LISTEN_LOG [DMX_OPTION]
//
//   sync, direct   NumLock on, that mode; a 120 BPM track steps the chase
//   manual         NumLock off; keypad keys through the X server switch the channels
//   absent         like direct, but olad starts only later (the script sees to it)
//   restart        like direct; olad is killed and started again during the run
//   badpatch       the patch file has mistakes: a box, DMX off, the lamps run on
//
// Needs an X server (run_under_xvfb or the script's own) and XDG_CONFIG_HOME with
// Kolibri/dmx.ini unless DMX_OPTION is given. Prints PASS or FAIL lines.

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QMessageBox>
#include <QProcess>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "app/application.h"
#include "app/config_form.h"
#include "app/dmx_setup.h"
#include "app/main_form.h"
#include "monotonic_ms.h"
#include "outputs/dmx_patch.h"
#include "thump_track.h"
#include "window_probe.h"

using kolibri::DmxFrameBuilder;
using kolibri::DmxPatch;
using kolibri::probe::Child;
using kolibri::probe::LampByte;
using Frame = std::vector<uint8_t>;

namespace {

int failures = 0;
void Check(bool ok, const std::string& what) {
  std::printf("%s %s\n", ok ? "ok  " : "FAIL", what.c_str());
  if (!ok) ++failures;
}

struct Received {
  double ms;
  Frame frame;
};
// Per universe, the frames of each connection of the listener (a new one after olad restarts).
using Segments = std::vector<std::vector<Received>>;

std::map<uint32_t, Segments> ReadListenLog(const std::string& path) {
  std::map<uint32_t, Segments> result;
  std::ifstream in(path);
  int connection = -1;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("connected", 0) == 0) {
      ++connection;
      continue;
    }
    std::istringstream words(line);
    Received r;
    uint32_t universe = 0;
    std::string values;
    if (!(words >> r.ms >> universe >> values)) continue;
    std::istringstream list(values);
    for (std::string v; std::getline(list, v, ',');)
      r.frame.push_back(static_cast<uint8_t>(std::stoi(v)));
    Segments& segments = result[universe];
    segments.resize(static_cast<size_t>(std::max(connection, 0)) + 1);
    segments[static_cast<size_t>(std::max(connection, 0))].push_back(r);
  }
  return result;
}

template <class T, class Key>
std::vector<T> Distinct(const std::vector<T>& all, Key key) {
  std::vector<T> out;
  for (const T& item : all)
    if (out.empty() || key(out.back()) != key(item)) out.push_back(item);
  return out;
}

std::string Show(const Frame& frame) {
  std::string text;
  for (uint8_t v : frame) text += (text.empty() ? "" : ",") + std::to_string(v);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: dmx_follow MODE SECONDS LISTEN_LOG [DMX_OPTION]\n");
    return 2;
  }
  setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::string mode = argv[1];
  const int seconds = std::atoi(argv[2]);
  const std::string listenLog = argv[3];
  const std::string dmxOption = argc > 4 ? argv[4] : "";
  const bool manual = mode == "manual";
  const bool badPatch = mode == "badpatch";
  const bool sync = mode == "sync";

  int qtArgc = 1;
  QApplication app(qtArgc, argv);
  QTemporaryDir dir;
  const QString track = dir.filePath("thumps-120.wav");
  kolibri::probe::WriteThumpTrack(track.toStdString(), seconds + 5);

  // The patch the program is meant to use, to know what the frames should be.
  DmxPatch patch;
  if (!dmxOption.empty()) {
    std::string error;
    if (!kolibri::ParseDmxOption(dmxOption, patch, error)) {
      std::printf("FAIL %s\n", error.c_str());
      return 1;
    }
  } else if (!badPatch) {
    QFile file(kolibri::ConfigFolder() + "/dmx.ini");
    if (!file.open(QIODevice::ReadOnly)) {
      std::printf("FAIL no patch file %s\n", qPrintable(file.fileName()));
      return 1;
    }
    const kolibri::DmxPatchResult parsed = kolibri::ParseDmxPatch(file.readAll().toStdString());
    if (!parsed.errors.empty()) {
      std::printf("FAIL test patch: %s\n", parsed.errors[0].c_str());
      return 1;
    }
    patch = parsed.patch;
  }
  const DmxFrameBuilder builder(patch);

  struct Lamps {
    double ms;
    int byte;
  };
  std::vector<Lamps> lamps;
  QString tooltipEarly, tooltipLate;
  bool boxShown = false;
  QString boxText;
  QProcess keys;
  QTimer poll;
  QElapsedTimer elapsed;

  QTimer::singleShot(0, [&] {
    QWidget* main = nullptr;
    for (QWidget* window : QApplication::topLevelWidgets()) {
      if (window->objectName() == QLatin1String("Mainform")) main = window;
    }
    QWidget* panel =
        main != nullptr ? main->findChild<QWidget*>(QStringLiteral("ConfigForm")) : nullptr;
    if (!manual) {
      // A fresh X server starts with NumLock off; on, the patterns step.
      QProcess::execute(QStringLiteral("xdotool"),
                        {QStringLiteral("key"), QStringLiteral("Num_Lock")});
      Child<QRadioButton>(panel, sync ? "SyncMode" : "DirectMode")->click();
    }
    elapsed.start();
    lamps.push_back({kolibri::probe::MonotonicMs(), LampByte(main)});
    QObject::connect(&poll, &QTimer::timeout, [&, main] {
      const int byte = LampByte(main);
      if (byte != lamps.back().byte) lamps.push_back({kolibri::probe::MonotonicMs(), byte});
      if (tooltipEarly.isEmpty() && elapsed.elapsed() > 2500)
        tooltipEarly = Child<QWidget>(main, "OnOff1")->toolTip();
      if (auto* box = main->findChild<QMessageBox*>(QStringLiteral("DmxPatchErrors"))) {
        boxShown = boxShown || box->isVisible();
        boxText = box->text();
      }
      if (elapsed.elapsed() > seconds * 1000) {
        tooltipLate = Child<QWidget>(main, "OnOff8")->toolTip();
        poll.stop();
        app.quit();
      }
    });
    poll.start(5);
    if (manual) {
      // Channels 1-8 on one by one, all off (KP0), all on (KP9), all off, channel 5 (KP5).
      QTimer::singleShot(3000, [&, main] {
        const QString window = QString::number(main->winId());
        QProcess::execute(QStringLiteral("xdotool"),
                          {QStringLiteral("windowfocus"), QStringLiteral("--sync"), window});
        keys.start(QStringLiteral("xdotool"),
                   {QStringLiteral("key"), QStringLiteral("--delay"), QStringLiteral("300"), "87",
                    "88", "89", "83", "84", "85", "79", "80", "90", "81", "90", "84"});
      });
    }
  });

  auto reader = std::make_unique<kolibri::AudioFileReader>(track.toStdString());
  kolibri::CommandLine line;
  if (!dmxOption.empty()) line.dmx = patch;
  const int status = kolibri::RunKolibri(app, std::move(reader), line);
  keys.waitForFinished();
  Check(status == 0, "the program ended normally");
  // The program has sent its dark frame and disconnected; let the listener write it out.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  std::printf("lamps:");
  for (const Lamps& l : lamps) std::printf(" %02x", l.byte);
  std::printf("\ntooltip at 2.5 s: %s\ntooltip at the end: %s\n", qPrintable(tooltipEarly),
              qPrintable(tooltipLate));

  if (manual) {
    std::vector<int> seen;
    for (const Lamps& l : lamps) seen.push_back(l.byte);
    const std::vector<int> want{0x00, 0x01, 0x03, 0x07, 0x0f, 0x1f, 0x3f,
                                0x7f, 0xff, 0x00, 0xff, 0x00, 0x10};
    Check(seen == want, "the keypad keys switched the lamps one after another");
  } else {
    Check(lamps.size() >= 10,
          "the lamps stepped at least 10 times (" + std::to_string(lamps.size() - 1) + ")");
  }

  const auto received = ReadListenLog(listenLog);
  if (badPatch) {
    Check(boxShown, "a message box showed the patch's mistakes");
    Check(
        boxText.contains(QStringLiteral("line 2:")) && boxText.contains(QStringLiteral("line 4:")),
        "the box names every wrong line: " + boxText.toStdString());
    Check(tooltipLate.startsWith(QStringLiteral("DMX: off")), "the tooltip says DMX is off");
    Check(received.empty(), "no frame reached olad");
    std::printf("%s\n", failures == 0 ? "PASS" : "FAIL");
    return failures == 0 ? 0 : 1;
  }
  if (mode == "absent") {
    Check(tooltipEarly.startsWith(QStringLiteral("DMX: not connected")),
          "without olad the tooltip says DMX is not connected");
  }
  Check(tooltipLate.startsWith(QStringLiteral("DMX: connected to olad")) &&
            tooltipLate.contains(
                QString::fromStdString(builder.Universes().size() > 1 ? "universes" : "universe")),
        "at the end the tooltip says DMX is connected, with the universes");

  // Per universe: the distinct frames each listener connection saw must be a run of the
  // frames the lamps called for, in order, the first from the start (from olad's arrival in
  // `absent`) and the last to the end, followed by the dark frame (the windows' own closing step
  // may come before it).
  std::vector<std::vector<Frame>> frames;  // per lamp state, per universe
  for (const Lamps& l : lamps) {
    frames.emplace_back();
    builder.Build(static_cast<uint8_t>(l.byte), frames.back());
  }
  std::vector<Frame> dark;
  builder.BuildDark(dark);
  std::vector<Frame> closing;
  builder.Build(0, closing);
  for (size_t u = 0; u < builder.Universes().size(); ++u) {
    const uint32_t universe = builder.Universes()[u];
    const std::string name = "universe " + std::to_string(universe) + ": ";
    std::vector<Frame> expected;
    for (const auto& f : frames)
      if (expected.empty() || expected.back() != f[u]) expected.push_back(f[u]);
    const auto it = received.find(universe);
    if (it == received.end()) {
      Check(false, name + "frames reached the listener");
      continue;
    }
    Segments segments;
    for (const auto& s : it->second)
      if (!s.empty()) segments.push_back(Distinct(s, [](const Received& r) { return r.frame; }));
    if (segments.empty()) {
      Check(false, name + "frames reached the listener");
      continue;
    }
    auto& last = segments.back();
    Check(last.back().frame == dark[u],
          name + "the last frame is dark (" + Show(last.back().frame) + ")");
    if (last.back().frame == dark[u]) last.pop_back();
    if (!last.empty() && last.back().frame == closing[u] && expected.back() != closing[u])
      last.pop_back();
    size_t at = 0;  // where in `expected` the next segment may start
    bool inOrder = true;
    for (size_t s = 0; s < segments.size() && inOrder; ++s) {
      std::vector<Frame> seen;
      for (const Received& r : segments[s]) seen.push_back(r.frame);
      if (seen.empty()) continue;
      // The chase repeats itself, so a run of frames fits at several places: the last
      // connection must reach the end, so it is matched as late as it fits.
      const auto from = expected.begin() + static_cast<long>(at);
      auto start = s + 1 == segments.size()
                       ? std::find_end(from, expected.end(), seen.begin(), seen.end())
                       : std::search(from, expected.end(), seen.begin(), seen.end());
      // Without olad at start the first frames come only once it is there.
      if (s == 0 && mode != "absent" && start != expected.begin()) start = expected.end();
      if (start == expected.end()) {
        inOrder = false;
        std::printf("segment %zu of %zu does not follow the lamps:\n", s + 1, segments.size());
        for (const Frame& f : seen) std::printf("  got  %s\n", Show(f).c_str());
        for (const Frame& f : expected) std::printf("  want %s\n", Show(f).c_str());
        break;
      }
      at = static_cast<size_t>(start - expected.begin()) + seen.size();
      std::printf("%sconnection %zu: %zu frames in step with the lamps\n", name.c_str(), s + 1,
                  seen.size());
    }
    Check(inOrder && at == expected.size(), name + "the frames followed the lamps step by step (" +
                                                std::to_string(expected.size()) + " lamp states)");
  }
  // The longest wait between two frames of universe 1 within one connection: the frames are
  // repeated so that receivers stay lit (for information, as the delays below).
  double longestGap = 0;
  for (const auto& segment : received.begin()->second)
    for (size_t i = 1; i < segment.size(); ++i)
      longestGap = std::max(longestGap, segment[i].ms - segment[i - 1].ms);
  std::printf("longest time between two frames at the listener: %.0f ms\n", longestGap);
  // How long a lamp change took to reach the listener (for information: timing is measured
  // in bench/, not judged here).
  std::vector<double> delays;
  const auto all = received.begin()->second;
  const auto arrival = [&all](double after, const Frame& want) {
    for (const auto& segment : all)
      for (const Received& r : segment)
        if (r.ms >= after && r.frame == want) return r.ms;
    return -1.0;
  };
  for (size_t i = 1; i < lamps.size(); ++i) {
    const double at = arrival(lamps[i].ms - 20, frames[i][0]);
    if (at >= 0) delays.push_back(at - lamps[i].ms);
  }
  if (!delays.empty()) {
    std::sort(delays.begin(), delays.end());
    std::printf("lamp change to frame at the listener: median %.1f ms, max %.1f ms (%zu changes)\n",
                delays[delays.size() / 2], delays.back(), delays.size());
  }
  std::printf("%s\n", failures == 0 ? "PASS" : "FAIL");
  return failures == 0 ? 0 : 1;
}
