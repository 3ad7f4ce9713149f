#include "app/main_form.h"

#include <QAction>
#include <QKeyEvent>
#include <QLabel>
#include <QScreen>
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

int64_t SteadyClock::NowMs() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

namespace {

TConfigForm& Panel() {
  if (ConfigForm == nullptr) throw std::logic_error("the configuration panel does not exist");
  return *ConfigForm;
}

}  // namespace

std::string ConfigFormPanel::MinBPMText() const {
  return Panel().MinBPMText();
}
void ConfigFormPanel::SetMinBPMText(std::string_view text) {
  Panel().SetMinBPMText(text);
}
std::string ConfigFormPanel::MinBerText() const {
  return Panel().MinBerText();
}
std::string ConfigFormPanel::MaxBerText() const {
  return Panel().MaxBerText();
}
std::string ConfigFormPanel::StdBerText() const {
  return Panel().StdBerText();
}
bool ConfigFormPanel::AutoChecked() const {
  return Panel().AutoChecked();
}
bool ConfigFormPanel::DirectModeChosen() const {
  return Panel().DirectModeChosen();
}
bool ConfigFormPanel::SyncModeChosen() const {
  return Panel().SyncModeChosen();
}
void ConfigFormPanel::SetBPMText(std::string_view text) {
  Panel().SetBPMText(text);
}

}  // namespace kolibri

namespace {

using kolibri::Place;
using kolibri::PlaceLabel;
using kolibri::RunHandler;

QString WindowTitle(bool blackout) {
  return (blackout ? QStringLiteral("BLACKOUT \u2013 ") : QString()) +
         QStringLiteral("Kolibri für Lichtorgel") + QString(80, QLatin1Char(' ')) +
         QStringLiteral("Kolibri-Team");
}

}  // namespace

TMainform::TMainform(kolibri::Port& port, kolibri::AudioInput& audio, QWidget* parent)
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

  organ_ = std::make_unique<kolibri::LightOrgan>(*this, panel_, clock_, *SyncTimer, numLock_, port,
                                                 audio);
  stepTimer_ = std::make_unique<kolibri::TrackerStepTimer>(
      [this] { RunHandler([this] { organ_->TrackerStep(); }); });
  organ_->SetStepTimer(stepTimer_.get());
  // Found by right-clicking anywhere on the window; the key is shown beside the entry.
  TrackerAction_ = new QAction(QStringLiteral("Beat-Tracker\tT"), this);
  TrackerAction_->setObjectName(QStringLiteral("TrackerAction"));
  TrackerAction_->setCheckable(true);
  connect(TrackerAction_, &QAction::toggled, this, [this](bool on) {
    RunHandler([this, on] { organ_->SetTrackerMode(on); });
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
  connect(StateTimer, &QTimer::timeout, this,
          [this] { RunHandler([this] { organ_->StateTimerTimer(); }); });
  connect(SyncTimer, &QTimer::timeout, this,
          [this] { RunHandler([this] { organ_->SyncTimerTimer(); }); });

  RunHandler([this] { organ_->FormCreate(); });
  StateTimer->start();
}

TMainform::~TMainform() {
  StateTimer->stop();
  SyncTimer->stop();
  stepTimer_->Stop();
  RunHandler([this] { organ_->FormDestroy(); });
  Mainform = nullptr;
}

void TMainform::BufferFilled(const uint8_t* data, int size) {
  // Until the panel exists the light organ has nothing to read its settings from.
  if (ConfigForm == nullptr) return;
  RunHandler([&] {
    int32_t Size = size;
    organ_->AudioinBufferFilled(data, Size);
  });
  // What the buffer drew on the spectrum and the level bar goes to the X server in one write
  // (both draw on the application's one connection).
  PaintBox->SendDrawing();
  inputLevel_.Add(data, size);
  if (++buffersThisSecond_ == kBuffersPerSecond) {
    buffersThisSecond_ = 0;
    CheckInputLevel();
    second_ = (second_ + 1) % kLevelSeconds;
    beatsPerSecond_[static_cast<size_t>(second_)] = 0;
  }
}

void TMainform::CheckInputLevel() {
  if (!inputLevel_.Full()) return;
  int beats = 0;
  for (int count : beatsPerSecond_) beats += count;
  const bool quiet = inputLevel_.TooQuietForBeats(beats);
  const double dbfs = inputLevel_.LoudPeakDbfs();
  const double needed = kolibri::InputLevel::Dbfs(kolibri::InputLevel::kQuietPeak);
  QString text;
  if (inputLevel_.Silent()) {
    text = QStringLiteral("Band level. Sound input: silent");
  } else if (inputLevel_.LoudPeak() == 0) {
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
  const bool on = organ_->TrackerMode();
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

void TMainform::DrawSpectrum(const kolibri::SpectrumPicture& picture) {
  PaintBox->Show(picture);
}

void TMainform::SetLevelBar(int32_t position) {
  // A level beyond the range shows a full bar.
  BDBar->setValue(position);
}

void TMainform::SetThresholdGauge(int32_t value) {
  Slider->setValue(value);
}

kolibri::Rgb TMainform::BeatFill() const {
  return kolibri::ToRgb(Shape->Fill());
}

void TMainform::SetBeatFill(kolibri::Rgb fill) {
  // The beat indicator flips at every accepted beat: counted for the input level's check.
  ++beatsPerSecond_[static_cast<size_t>(second_)];
  Shape->SetFill(kolibri::ToQColor(fill));
}

kolibri::Rgb TMainform::ClockFill() const {
  return kolibri::ToRgb(SyncShape->Fill());
}

void TMainform::SetClockFill(kolibri::Rgb fill) {
  SyncShape->SetFill(kolibri::ToQColor(fill));
}

void TMainform::SetLampFill(int channel, kolibri::Rgb fill) {
  if (channel < 1 || channel > 8) return;
  lamps_[static_cast<size_t>(channel - 1)]->SetFill(kolibri::ToQColor(fill));
}

void TMainform::SetStateText(std::string_view text) {
  const QString shown = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
  if (shown == StateLbl->text()) return;
  StateLbl->setText(shown);
  Changed();
}

void TMainform::SetAccuracyText(std::string_view text) {
  // Written at every beat, mostly unchanged: measuring the text again costs more than the
  // rest of the beat's work on the window.
  const QString shown = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
  if (shown == Label1->text()) return;
  Label1->setText(shown);
  kolibri::FitLabelWidth(Label1);
}

void TMainform::AppendTrend(int32_t interval) {
  Trend->Append(interval);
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
  RunHandler([&] { organ_->FormKeyDown(code); });
  Changed();
}

void TMainform::SetNumLock(bool on) {
  if (((numLock_.NumLockState() & 0x0001) != 0) == on) return;
  numLock_.Lock(on);
  PressKey(kolibri::vk::NUMLOCK);
}

void TMainform::SetBlackout(bool held) {
  if (held == organ_->Blackout()) return;
  RunHandler([&] { organ_->SetBlackout(held); });
  setWindowTitle(WindowTitle(held));
  BlackoutAction_->setChecked(held);
  Changed();
}

void TMainform::AddObserver(kolibri::LightOrganObserver* observer) {
  observers_.Add(observer);
  if (!observers_.Empty()) organ_->SetObserver(&observers_);
}

void TMainform::RemoveObserver(kolibri::LightOrganObserver* observer) {
  observers_.Remove(observer);
  if (observers_.Empty()) organ_->SetObserver(nullptr);
}

uint8_t TMainform::LampByte() const {
  uint8_t byte = 0;
  for (size_t i = 0; i < lamps_.size(); ++i) {
    if (lamps_[i]->Fill() == QColor(Qt::red)) byte |= static_cast<uint8_t>(1 << i);
  }
  return byte;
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
