#include "app/main_form.h"

#include <QAction>
#include <QKeyEvent>
#include <QLabel>
#include <QScreen>
#include <QSocketNotifier>
#include <QThread>
#include <QWindow>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>

#include "app/config_form.h"
#include "app/error_report.h"
#include "app/key_mapping.h"
#include "app/widgets.h"
#include "app/window_manager.h"
#include "lights/key_table.h"

TMainform* Mainform = nullptr;

namespace kolibri {

TempoTimer::TempoTimer(QObject* parent) : QTimer(parent) {
  setTimerType(Qt::PreciseTimer);
  setInterval(1000);
}

void TempoTimer::SetEnabled(bool enabled) {
  if (enabled) {
    start();  // also when running: a fresh period
  } else {
    stop();
  }
}

void TempoTimer::SetInterval(uint32_t ms) {
  setInterval(static_cast<int>(ms));
}

}  // namespace kolibri

namespace {

using kolibri::Place;
using kolibri::PlaceLabel;

QString WindowTitle(bool blackout) {
  return (blackout ? QStringLiteral("BLACKOUT \u2013 ") : QString()) +
         QStringLiteral("Kolibri für Lichtorgel") + QString(80, QLatin1Char(' ')) +
         QStringLiteral("Kolibri-Team");
}

}  // namespace

TMainform::TMainform(kolibri::Port& port, kolibri::AudioInput& audio, bool engineThread,
                     QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                          Qt::WindowCloseButtonHint) {
  Mainform = this;
  setObjectName(QStringLiteral("Mainform"));
  setWindowTitle(WindowTitle(false));
  setFixedSize(657, 435);
  setFont(kolibri::FormFont());
  // Button face behind everything, also behind the blank spectrum surface.
  QPalette colors = palette();
  colors.setColor(QPalette::Window, colors.color(QPalette::Button));
  setPalette(colors);
  setAutoFillBackground(true);

  PaintBox = Place<kolibri::SpectrumBox>(this, "PaintBox", 0, 0, 512, 250);
  BDBar = Place<kolibri::LevelBar>(this, "BDBar", 520, 0, 17, 249);
  BDBar->setRange(0, 500);
  BDBar->setValue(0);
  BDBar->setToolTip(QStringLiteral("Band level"));
  Slider = Place<kolibri::GaugeSlider>(this, "Slider", 544, 0, 17, 249);
  Shape = Place<kolibri::RectangleShape>(this, "Shape", 576, 0, 73, 97);
  PlaceLabel(this, "Label2", 576, 104, 55, "DirectMode");
  SyncShape = Place<kolibri::RectangleShape>(this, "SyncShape", 576, 128, 73, 97);
  PlaceLabel(this, "Label3", 584, 232, 51, "SyncMode");

  static const char* const lampNames[8] = {"OnOff1", "OnOff2", "OnOff3", "OnOff4",
                                           "OnOff5", "OnOff6", "OnOff7", "OnOff8"};
  static const char* const lampLabels[8] = {"Label6", "Label5",  "Label7",  "Label8",
                                            "Label9", "Label10", "Label11", "Label12"};
  static const int labelLefts[8] = {8, 80, 144, 200, 264, 328, 392, 456};
  static const char* const channelTexts[8] = {"Kanal1", "Kanal2", "Kanal3", "Kanal4",
                                              "Kanal5", "Kanal6", "Kanal7", "Kanal8"};
  for (int i = 0; i < 8; ++i) {
    lamps_[i] = Place<kolibri::RectangleShape>(this, lampNames[i], 64 * i, 256, 57, 57);
    PlaceLabel(this, lampLabels[i], labelLefts[i], 320, 33, channelTexts[i]);
  }

  PlaceLabel(this, "Label13", 520, 320, 31, "State: ");
  StateLbl = Place<QLabel>(this, "StateLbl", 560, 320, 89, 13);
  StateLbl->setAlignment(Qt::AlignRight | Qt::AlignTop);
  Trend = Place<kolibri::TrendChart>(this, "Trend", 8, 336, 641, 73);
  Label1 = PlaceLabel(this, "Label1", 8, 416, 60, "Genauigkeit:");

  StateTimer = new QTimer(this);
  StateTimer->setObjectName(QStringLiteral("StateTimer"));
  StateTimer->setInterval(100);
  SyncTimer = new kolibri::TempoTimer(this);
  SyncTimer->setObjectName(QStringLiteral("SyncTimer"));

  // Keys go to the window itself: none of its components takes the focus.
  for (QWidget* child : findChildren<QWidget*>()) child->setFocusPolicy(Qt::NoFocus);

  const kolibri::PanelSetting startPanel;
  if (engineThread) {
    engine_ = std::make_unique<kolibri::EngineThread>(startPanel, port, audio);
    if (!engine_->Valid()) {
      std::fprintf(stderr,
                   "kolibri: no engine thread (the system gave no timer or epoll); the "
                   "lights run on the window's thread\n");
      engine_.reset();
    }
  }
  stepTimer_ =
      std::make_unique<kolibri::TrackerStepTimer>([this] { RunInline([this] { core_->Step(); }); });
  if (engine_) {
    core_ = &engine_->Core();
  } else {
    inlineCore_ = std::make_unique<kolibri::EngineCore>(startPanel, clock_, *SyncTimer, *stepTimer_,
                                                        port, audio);
    core_ = inlineCore_.get();
  }
  core_->WatchInputLevel(kBuffersPerSecond, kLevelSeconds);
  core_->AddObserver(&lampsNow_);
  // Found by right-clicking anywhere on the window; the key is shown beside the entry.
  TrackerAction_ = new QAction(QStringLiteral("Beat-Tracker\tT"), this);
  TrackerAction_->setObjectName(QStringLiteral("TrackerAction"));
  TrackerAction_->setCheckable(true);
  connect(TrackerAction_, &QAction::toggled, this, [this](bool on) {
    trackerMode_ = on;
    Submit({kolibri::EngineCommand::Kind::Tracker, on ? 1 : 0, {}});
    ShowTrackerState();
    Changed();
  });
  addAction(TrackerAction_);
  BlackoutAction_ = new QAction(QStringLiteral("Blackout"), this);
  BlackoutAction_->setObjectName(QStringLiteral("BlackoutAction"));
  BlackoutAction_->setCheckable(true);
  connect(BlackoutAction_, &QAction::toggled, this, [this](bool held) { SetBlackout(held); });
  addAction(BlackoutAction_);
  setContextMenuPolicy(Qt::ActionsContextMenu);
  // The state label shows NumLock as this window reads it (the X server's lock): the engine
  // is told before every tick and key.
  connect(StateTimer, &QTimer::timeout, this, [this] {
    Submit({kolibri::EngineCommand::Kind::NumLock, numLock_.NumLockState(), {}});
    Submit({kolibri::EngineCommand::Kind::StateTimer, 0, {}});
    ReportDroppedBuffers();
  });
  connect(SyncTimer, &QTimer::timeout, this, [this] { RunInline([this] { core_->Tick(); }); });

  Submit({kolibri::EngineCommand::Kind::NumLock, numLock_.NumLockState(), {}});
  // A pattern step between the NumLock key's release and the next look of StateTimer would
  // otherwise still see the key held down and step the lamps in manual control.
  numLock_.SetOnChange([this](int16_t state) {
    Submit({kolibri::EngineCommand::Kind::NumLock, state, {}});
  });
  RunInline([this] { core_->Create(); });
  StateTimer->start();
}

TMainform::~TMainform() {
  StateTimer->stop();
  SyncTimer->stop();
  stepTimer_->Stop();
  delete engineNotifier_;
  engineNotifier_ = nullptr;
  // The engine's thread ends first: the last output step comes from here, after everything the
  // engine did.
  if (engine_) engine_->Stop();
  RunInline([this] { core_->Destroy(); });
  Mainform = nullptr;
}

void TMainform::LampsNow::OnLights(uint8_t) {
  // On this window's thread (no engine thread, or at the close): the lamps show the byte at the
  // output step itself, as whoever is told of the step (the capture's stop) may look at them.
  if (QThread::currentThread() != owner_.thread()) return;
  const uint8_t lamps = owner_.core_->View().Lamps();
  for (size_t i = 0; i < owner_.lamps_.size(); ++i) {
    owner_.lamps_[i]->SetFill((lamps >> i & 1) != 0 ? QColor(Qt::red) : QColor(Qt::white));
  }
}

void TMainform::RunEngineThread() {
  if (!engine_ || engine_->Running()) return;
  engineNotifier_ = new QSocketNotifier(engine_->ChangeDescriptor(), QSocketNotifier::Read, this);
  connect(engineNotifier_, &QSocketNotifier::activated, this, [this] {
    engine_->Seen();
    Refresh();
  });
  engine_->Start();
}

void TMainform::ReportDroppedBuffers() {
  if (!engine_) return;
  const uint64_t dropped = engine_->DroppedBuffers();
  if (dropped == reportedDrops_) return;
  const auto now = std::chrono::steady_clock::now();
  if (reportedDrops_ != 0 && now - lastDropReport_ < std::chrono::seconds(10)) return;
  // The engine's thread was held up (a machine under load) or the server handed over a stretch
  // of sound at once; only the newest sound is worth following.
  std::fprintf(stderr,
               "kolibri: %llu buffers of sound waited too long and were dropped; the lights go "
               "on from the newest (%llu in all)\n",
               static_cast<unsigned long long>(dropped - reportedDrops_),
               static_cast<unsigned long long>(dropped));
  reportedDrops_ = dropped;
  lastDropReport_ = now;
}

void TMainform::RunInline(const std::function<void()>& handler) {
  handler();
  core_->Publish();
  Refresh();
}

void TMainform::Submit(kolibri::EngineCommand command) {
  if (engine_ && engine_->Running()) {
    if (!engine_->Submit(std::move(command))) {
      std::fprintf(stderr, "kolibri: the engine's command queue is full; a command was lost\n");
    }
    return;
  }
  RunInline([&] { core_->Apply(command); });
}

void TMainform::BufferFilled(const uint8_t* data, int size) {
  // Until the panel exists its values cannot have been set.
  if (ConfigForm == nullptr || engine_) return;
  RunInline([&] { core_->Buffer(data, size); });
}

void TMainform::Refresh() {
  using kolibri::EngineEvent;
  const kolibri::EngineSnapshot s = core_->Snapshot();
  // Only the latest picture is drawn: a window that fell behind catches up at once.
  const bool drew = s.buffers != drawnBuffers_;
  if (drew) {
    drawnBuffers_ = s.buffers;
    PaintBox->Show(s.picture);
  }
  if (drew) {
    // A level beyond the range shows a full bar.
    BDBar->setValue(s.levelBar);
    Slider->setValue(s.thresholdGauge);
  }
  Shape->SetFill(kolibri::ToQColor(s.beatFill));
  SyncShape->SetFill(kolibri::ToQColor(s.clockFill));
  bool changed = s.patternMode != shownPattern_;
  shownPattern_ = s.patternMode;
  for (size_t i = 0; i < lamps_.size(); ++i) {
    const QColor fill = (s.lamps >> i & 1) != 0 ? QColor(Qt::red) : QColor(Qt::white);
    if (lamps_[i]->Fill() != fill) changed = true;
    lamps_[i]->SetFill(fill);
  }
  const auto text = [](const kolibri::EngineSnapshot::Text& t) {
    return QString::fromUtf8(t.chars, static_cast<qsizetype>(t.size));
  };
  const QString state = text(s.stateText);
  if (state != StateLbl->text()) {
    StateLbl->setText(state);
    changed = true;
  }
  // Written at every beat, mostly unchanged: measuring the text again costs more than the
  // rest of the beat's work on the window.
  const QString accuracy = text(s.accuracyText);
  if (accuracy != Label1->text()) {
    Label1->setText(accuracy);
    kolibri::FitLabelWidth(Label1);
  }
  if (ConfigForm != nullptr) {
    ConfigForm->ShowBPMText(text(s.bpmText));
    if (s.minBPMWrites != shownMinBPMWrites_) {
      shownMinBPMWrites_ = s.minBPMWrites;
      ConfigForm->ShowMinBPMText(text(s.minBPMText));
    }
  }
  EngineEvent event;
  while (core_->NextEvent(event)) {
    switch (event.kind) {
      case EngineEvent::Kind::Trend:
        Trend->Append(event.a);
        break;
      case EngineEvent::Kind::Lights:
        readers_.OnLights(static_cast<uint8_t>(event.a));
        break;
      case EngineEvent::Kind::Beat:
        readers_.OnBeat(event.a, event.b);
        break;
      case EngineEvent::Kind::Tick:
        readers_.OnTick();
        break;
      case EngineEvent::Kind::Retune:
        readers_.OnRetune(event.a);
        break;
    }
  }
  if (s.level.seconds != checkedSeconds_) {
    checkedSeconds_ = s.level.seconds;
    CheckInputLevel(s.level);
  }
  // What the buffer drew on the spectrum and the level bar goes to the X server in one write
  // (both draw on the application's one connection).
  if (drew) PaintBox->SendDrawing();
  if (changed) Changed();
  // Last: a box runs a nested event loop, in which this may run again.
  for (const std::string& error : core_->TakeErrors()) {
    kolibri::ReportError(QString::fromStdString(error));
  }
}

bool TMainform::ClockRunning() const {
  if (engine_ && engine_->Running()) return core_->Snapshot().clockRunning;
  return TempoClock().Enabled();
}

uint32_t TMainform::ClockPeriod() const {
  if (engine_ && engine_->Running()) return core_->Snapshot().clockPeriod;
  return TempoClock().Interval();
}

int64_t TMainform::StepDueMs() const {
  return engine_ ? engine_->StepDueMs() : stepTimer_->DueMs();
}

void TMainform::TakeOutsideBeats(uint32_t period) {
  outsideBeats_ = true;
  Submit({kolibri::EngineCommand::Kind::TakeOutsideBeats, static_cast<int32_t>(period), {}});
}

void TMainform::ReleaseOutsideBeats() {
  outsideBeats_ = false;
  Submit({kolibri::EngineCommand::Kind::ReleaseOutsideBeats, 0, {}});
}

void TMainform::OutsideBeat() {
  Submit({kolibri::EngineCommand::Kind::OutsideBeat, 0, {}});
}

void TMainform::SetLeadMs(int32_t leadMs) {
  Submit({kolibri::EngineCommand::Kind::LeadMs, leadMs, {}});
}

void TMainform::SetStartKan(int32_t value) {
  Submit({kolibri::EngineCommand::Kind::StartKan, value, {}});
}

void TMainform::SetEndKan(int32_t value) {
  Submit({kolibri::EngineCommand::Kind::EndKan, value, {}});
}

void TMainform::PanelTextChanged(kolibri::EngineCommand::Kind field, const std::string& text) {
  Submit({field, 0, text});
}

void TMainform::SetAutoChecked(bool checked) {
  Submit({kolibri::EngineCommand::Kind::Auto, checked ? 1 : 0, {}});
}

void TMainform::SetDirectMode(bool direct) {
  Submit({kolibri::EngineCommand::Kind::DirectMode, direct ? 1 : 0, {}});
}

void TMainform::CheckInputLevel(const kolibri::EngineSnapshot::Level& level) {
  if (!level.full) return;
  const bool quiet = level.tooQuietForBeats;
  const double dbfs = level.loudPeakDbfs;
  const double needed = kolibri::InputLevel::Dbfs(kolibri::InputLevel::kQuietPeak);
  QString text;
  if (level.silent) {
    text = QStringLiteral("Band level. Sound input: silent");
  } else if (level.loudPeak == 0) {
    text = QStringLiteral("Band level. Sound input: hardly any sound");
  } else {
    text = QStringLiteral("Band level. Sound input: loud peak %1 dBFS").arg(dbfs, 0, 'f', 1);
  }
  if (quiet) {
    text += QStringLiteral(
                "\nToo quiet to find beats: they take about %1 dBFS. Kolibri has no gain: "
                "raise the level of the sound.")
                .arg(needed, 0, 'f', 0);
  }
  if (BDBar->toolTip() != text) BDBar->setToolTip(text);
  if (quiet && !quietReported_) {
    quietReported_ = true;
    std::fprintf(stderr,
                 "kolibri: the sound input is too quiet to find beats: loud peak %.1f dBFS over "
                 "the last %d s, beats take about %.0f dBFS (Kolibri has no gain: raise the level "
                 "of the sound)\n",
                 dbfs, kLevelSeconds, needed);
  }
}

void TMainform::SetInputToolTip(const QString& text) {
  PaintBox->setToolTip(text);
}

void TMainform::SetTrackerMode(bool on) {
  // Through the menu entry, so that whoever listens to it hears of every switch.
  TrackerAction_->setChecked(on);
}

void TMainform::ShowTrackerState() {
  const bool on = trackerMode_;
  {
    const QSignalBlocker quiet(TrackerAction_);
    TrackerAction_->setChecked(on);
  }
  const QString hint =
      on ? QStringLiteral(
               "Beat tracker on: BPM is the tempo it follows, Genauigkeit how sure "
               "it is of the beat (10/10: a clear, steady beat). T or a right-click "
               "on the window switches it off.")
         : QStringLiteral(
               "BPM and Genauigkeit from the detected beats. The beat tracker, which "
               "predicts the beats: T or a right-click on the window.");
  Label1->setToolTip(hint);
  if (ConfigForm != nullptr) ConfigForm->SetTempoToolTip(hint);
}

void TMainform::SetClockToolTip(const QString& text) {
  SyncShape->setToolTip(text);
}

void TMainform::keyPressEvent(QKeyEvent* event) {
  // T (also with Shift) switches the beat tracker. The light keys are keypad and navigation
  // keys, so none of them is taken.
  constexpr auto kChords = Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier;
  if (event->key() == Qt::Key_T && (event->modifiers() & kChords) == 0) {
    if (!event->isAutoRepeat()) TrackerAction_->toggle();
    event->accept();
    return;
  }
  if (event->key() == Qt::Key_NumLock && !numLock_.ReadsXServer()) {
    numLock_.KeyPressed(event->isAutoRepeat());
  }
  uint16_t code = kolibri::VirtualKeyCode(event->key(), event->modifiers());
  if (code == 0) {
    QWidget::keyPressEvent(event);
    return;
  }
  PressKey(code);
  event->accept();
}

void TMainform::PressKey(uint16_t code) {
  Submit({kolibri::EngineCommand::Kind::NumLock, numLock_.NumLockState(), {}});
  Submit({kolibri::EngineCommand::Kind::Key, code, {}});
  Changed();
}

void TMainform::SetNumLock(bool on) {
  if (((numLock_.NumLockState() & 0x0001) != 0) == on) return;
  numLock_.Lock(on);
  PressKey(kolibri::vk::NUMLOCK);
}

void TMainform::SetBlackout(bool held) {
  if (held == blackout_) return;
  blackout_ = held;
  Submit({kolibri::EngineCommand::Kind::Blackout, held ? 1 : 0, {}});
  setWindowTitle(WindowTitle(held));
  BlackoutAction_->setChecked(held);
  Changed();
}

void TMainform::AddObserver(kolibri::LightOrganObserver* observer) {
  readers_.Add(observer);
}

void TMainform::RemoveObserver(kolibri::LightOrganObserver* observer) {
  readers_.Remove(observer);
}

void TMainform::AddOutputObserver(kolibri::LightOrganObserver* observer) {
  core_->AddObserver(observer);
}

uint8_t TMainform::LampByte() const {
  return core_->Snapshot().lamps;
}

QString TMainform::StateText() const {
  return StateLbl->text();
}

QString TMainform::AccuracyText() const {
  return Label1->text();
}

void TMainform::SetRemoteDialog(std::function<void()> open) {
  auto* action = new QAction(QStringLiteral("Browser remote\u2026"), this);
  action->setObjectName(QStringLiteral("RemoteAction"));
  connect(action, &QAction::triggered, this, [open = std::move(open)] { open(); });
  addAction(action);
}

void TMainform::keyReleaseEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_NumLock && !numLock_.ReadsXServer()) {
    numLock_.KeyReleased(event->isAutoRepeat());
  }
  QWidget::keyReleaseEvent(event);
}

void TMainform::showEvent(QShowEvent* event) {
  if (!centred_) {
    centred_ = true;
    PlaceCentred();
  }
  QWidget::showEvent(event);
}

// The frame centred on the screen. Before the first show the frame is not there yet: the window
// manager is asked how wide it will be. One that does not answer (KWin) draws the frame first;
// the window is then centred once more as soon as the frame is known.
void TMainform::PlaceCentred() {
  const QScreen* desktop = screen();
  if (desktop == nullptr) return;
  const QRect area = desktop->availableGeometry();
  // Where the client area goes for the frame to be centred. It is placed itself: before the
  // window is mapped Qt does not know the frame.
  const auto centred = [this, area](const QMargins& margins) {
    QRect outer = QRect(QPoint(), size()).marginsAdded(margins);
    outer.moveCenter(area.center());
    return outer.topLeft() + QPoint(margins.left(), margins.top());
  };
  const std::optional<QMargins> frame =
      kolibri::RequestFrameExtents(*this, std::chrono::milliseconds(250));
  // Without a window manager there is no frame (the offscreen platform fakes one).
  const QMargins margins =
      frame.value_or(windowHandle() != nullptr ? windowHandle()->frameMargins() : QMargins());
  setGeometry(QRect(centred(margins), size()));
  if (frame || !kolibri::WindowManagerRuns()) return;

  // Until the frame is declared and the window sits centred in it. A request made while the
  // manager is still placing the window may be overruled: it is repeated now and then.
  auto* wait = new QTimer(this);
  wait->setInterval(10);
  const auto start = std::chrono::steady_clock::now();
  auto asked = start - std::chrono::seconds(1);
  connect(wait, &QTimer::timeout, this, [this, wait, centred, start, asked]() mutable {
    const auto now = std::chrono::steady_clock::now();
    // The manager's own word: until it has one, Qt guesses a frame from the window tree.
    const std::optional<QMargins> drawn = kolibri::FrameExtents(*this);
    bool done = now - start > std::chrono::seconds(3);
    if (drawn && !drawn->isNull()) {
      const QPoint target = centred(*drawn);
      if (kolibri::ClientOrigin(*this) == target) {
        done = true;
      } else if (now - asked > std::chrono::milliseconds(200)) {
        setGeometry(QRect(target, size()));
        asked = now;
      }
    }
    if (done) {
      wait->stop();
      wait->deleteLater();
    }
  });
  wait->start();
}
