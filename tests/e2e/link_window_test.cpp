// Link's follow mode in the desktop program's own windows, with a second session of the
// program's Link code in the same process as the peer. Runs only through private_net.sh: both
// announce themselves on every interface that is up.

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <functional>

#include "app/application.h"
#include "app/main_form.h"
#include "app/tempo_sharing.h"
#include "outputs/link_session.h"
#include "outputs/parallel_port.h"
#include "window_probe.h"

namespace kolibri {
namespace {

struct NoSound : AudioInput {
  bool Start() override { return true; }
  void Stop() override {}
};

// Runs the event loop until the condition holds or the time is up.
bool WaitFor(const std::function<bool()>& condition, int ms = 5000) {
  QElapsedTimer elapsed;
  elapsed.start();
  while (!condition() && elapsed.elapsed() < ms) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return condition();
}

TEST(LinkFollow, SessionDrivesTheClockAndTheTooltipUntilThePeerLeaves) {
  TempoSharingOptions options;
  options.link = LinkSession::Role::Follow;
  TempoSharing sharing(options);
  ParallelPort port;
  NoSound sound;
  KolibriWindows windows(port, sound);
  sharing.Attach(windows.Host());
  auto* indicator = probe::Child<QWidget>(&windows.Main(), "SyncShape");
  auto* clock = probe::Child<QTimer>(&windows.Host(), "SyncTimer");
  LightOrgan& organ = windows.Main().Organ();

  EXPECT_TRUE(WaitFor([&] { return indicator->toolTip().contains("no peers"); }))
      << indicator->toolTip().toStdString();
  EXPECT_FALSE(organ.OutsideBeats());

  auto peer = std::make_unique<LinkSession>(LinkSession::Role::Lead);
  peer->Retune(476);  // 126.05 BPM
  const QString joined = QStringLiteral("Ableton Link, follow: 1 peer, session tempo 126.1 BPM");
  ASSERT_TRUE(WaitFor([&] { return indicator->toolTip() == joined; }))
      << indicator->toolTip().toStdString();
  EXPECT_TRUE(organ.OutsideBeats());
  EXPECT_FALSE(clock->isActive());
  EXPECT_EQ(clock->interval(), 476);
  // The session's beats flip the clock indicator.
  const kolibri::Rgb before = windows.Main().ClockFill();
  EXPECT_TRUE(WaitFor([&] { return windows.Main().ClockFill() != before; }, 1000));

  peer.reset();  // leaves cleanly: the program notices at once
  EXPECT_TRUE(WaitFor([&] { return indicator->toolTip().contains("no peers"); }));
  // The clock's own timer takes over on the next beat, with the session's period.
  EXPECT_TRUE(WaitFor([&] { return !organ.OutsideBeats(); }, 1000));
  EXPECT_TRUE(clock->isActive());
  EXPECT_EQ(clock->interval(), 476);
}

}  // namespace
}  // namespace kolibri

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  ::testing::InitGoogleTest(&argc, argv);
  QApplication app(argc, argv);
  kolibri::SetApplicationTitle(app);
  return RUN_ALL_TESTS();
}
