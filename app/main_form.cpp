#include "app/main_form.h"

#include <QAction>
#include <QKeyEvent>
#include <QLabel>
#include <QScreen>
#include <QThread>
#include <QWindow>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>

#include "analysis/input_level.h"
#include "app/error_report.h"
#include "app/key_mapping.h"
#include "app/widgets.h"
#include "app/window_manager.h"
#include "lights/key_table.h"

namespace {

using kolibri::Place;
using kolibri::PlaceLabel;

// The window's title. A blackout, what the lights wait for and the beat tracker go in front of
// it while they hold: the components and their texts stay as they are, and the title is seen
// from the task bar too.
QString WindowTitle(bool blackout, bool tracker, const QString& missingSteps) {
  QString front;
  if (blackout) front += QStringLiteral("BLACKOUT \u2013 ");
  if (!missingSteps.isEmpty()) front += missingSteps + QStringLiteral(" \u2013 ");
  if (tracker) front += QStringLiteral("Beat-Tracker \u2013 ");
  return front + QStringLiteral("Kolibri für Lichtorgel") + QString(80, QLatin1Char(' ')) +
         QStringLiteral("Kolibri-Team");
}

}  // namespace

TMainform::TMainform(kolibri::EngineHost& host, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                          Qt::WindowCloseButtonHint),
      host_(host) {
  setObjectName(QStringLiteral("Mainform"));
  setWindowTitle(WindowTitle(false, false, {}));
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
  Trend_ = Place<kolibri::TrendChart>(this, "Trend", 8, 336, 641, 73);
  Label1 = PlaceLabel(this, "Label1", 8, 416, 60, "Genauigkeit:");

  StateTimer = new QTimer(this);
  StateTimer->setObjectName(QStringLiteral("StateTimer"));
  StateTimer->setInterval(100);

  // Keys go to the window itself: none of its components takes the focus.
  for (QWidget* child : findChildren<QWidget*>()) child->setFocusPolicy(Qt::NoFocus);

  // NumLock is the X server's, read here for the engine before every key and state tick.
  host_.SetKeyState([this] { return numLock_.NumLockState(); });
  host_.SetNumLockSwitch([this](bool on) { SetNumLock(on); });
  host_.AddOutputObserver(&lampsNow_);
  host_.AddView(this);
  // Found by right-clicking anywhere on the window; the key is shown beside the entry.
  TrackerAction_ = new QAction(QStringLiteral("Beat-Tracker\tT"), this);
  TrackerAction_->setObjectName(QStringLiteral("TrackerAction"));
  TrackerAction_->setCheckable(true);
  TrackerAction_->setChecked(host_.TrackerMode());
  connect(TrackerAction_, &QAction::toggled, this, [this](bool on) { host_.SetTrackerMode(on); });
  addAction(TrackerAction_);
  BlackoutAction_ = new QAction(QStringLiteral("Blackout"), this);
  BlackoutAction_->setObjectName(QStringLiteral("BlackoutAction"));
  BlackoutAction_->setCheckable(true);
  connect(BlackoutAction_, &QAction::toggled, this, [this](bool held) { SetBlackout(held); });
  addAction(BlackoutAction_);
  setContextMenuPolicy(Qt::ActionsContextMenu);
  connect(&host_, &kolibri::EngineHost::trackerSwitched, this, [this] { ShowTrackerState(); });
  connect(&host_, &kolibri::EngineHost::blackoutSwitched, this, [this](bool held) {
    BlackoutAction_->setChecked(held);
    ShowTitle();
  });
  connect(&host_, &kolibri::EngineHost::clockNoteChanged, this,
          [this](const QString& text) { SyncShape->setToolTip(text); });
  connect(&host_, &kolibri::EngineHost::inputNoteChanged, this,
          [this](const QString& text) { PaintBox->setToolTip(text); });
  connect(&host_, &kolibri::EngineHost::dmxNoteChanged, this, [this](const QString& text) {
    for (kolibri::RectangleShape* lamp : lamps_) lamp->setToolTip(text);
  });
  connect(&host_, &kolibri::EngineHost::stepsMissing, this, [this](const QString& hint) {
    // Shown until the lights step: what the user can do about it, in a few words.
    if (hint.isEmpty()) {
      missingSteps_.clear();
    } else {
      missingSteps_ = host_.KeyStateNow() == 0 ? QStringLiteral("No light steps: NumLock on")
                                               : QStringLiteral("No light steps: press T");
    }
    ShowTitle();
  });
  // The notes the owner has already.
  if (!host_.ClockNote().isEmpty()) SyncShape->setToolTip(host_.ClockNote());
  if (!host_.InputNote().isEmpty()) PaintBox->setToolTip(host_.InputNote());
  if (!host_.DmxNote().isEmpty()) {
    for (kolibri::RectangleShape* lamp : lamps_) lamp->setToolTip(host_.DmxNote());
  }
  // The state label shows NumLock as this window reads it (the X server's lock): the engine
  // is told before every tick and key.
  connect(StateTimer, &QTimer::timeout, this, [this] { host_.StateTick(); });

  // A pattern step between the NumLock key's release and the next state tick would otherwise
  // still see the key held down and step the lamps under manual control.
  numLock_.SetOnChange([this](int16_t state) {
    host_.Submit({kolibri::EngineCommand::Kind::NumLock, state, {}});
  });
  host_.Open();
  StateTimer->start();
}

TMainform::~TMainform() {
  StateTimer->stop();
  // FormDestroy while every component exists: the lamps show the dark byte at its step.
  host_.Close();
  host_.RemoveView(this);
  host_.Core().RemoveObserver(&lampsNow_);
  host_.SetKeyState({});
  host_.SetNumLockSwitch({});
}

void TMainform::LampsNow::OnLights(uint8_t) {
  // On this window's thread (no engine thread, or at the close): the lamps show the byte at the
  // output step itself, as whoever is told of the step (the capture's stop) may look at them.
  if (QThread::currentThread() != owner_.thread()) return;
  const uint8_t lamps = owner_.host_.Core().View().Lamps();
  for (size_t i = 0; i < owner_.lamps_.size(); ++i) {
    owner_.lamps_[i]->SetFill((lamps >> i & 1) != 0 ? QColor(Qt::red) : QColor(Qt::white));
  }
}

void TMainform::Show(const kolibri::EngineSnapshot& s) {
  // Only the latest picture is drawn: a window that fell behind catches up at once.
  drew_ = s.buffers != drawnBuffers_;
  if (drew_) {
    drawnBuffers_ = s.buffers;
    PaintBox->Show(s.picture);
    // A level beyond the range shows a full bar.
    BDBar->setValue(s.levelBar);
    Slider->setValue(s.thresholdGauge);
  }
  Shape->SetFill(kolibri::ToQColor(s.beatFill));
  SyncShape->SetFill(kolibri::ToQColor(s.clockFill));
  for (size_t i = 0; i < lamps_.size(); ++i) {
    lamps_[i]->SetFill((s.lamps >> i & 1) != 0 ? QColor(Qt::red) : QColor(Qt::white));
  }
  const auto text = [](const kolibri::EngineSnapshot::Text& t) {
    return QString::fromUtf8(t.chars, static_cast<qsizetype>(t.size));
  };
  const QString state = text(s.stateText);
  if (state != StateLbl->text()) StateLbl->setText(state);
  // Written at every beat, mostly unchanged: measuring the text again costs more than the
  // rest of the beat's work on the window.
  const QString accuracy = text(s.accuracyText);
  if (accuracy != Label1->text()) {
    Label1->setText(accuracy);
    kolibri::FitLabelWidth(Label1);
  }
}

void TMainform::Trend(int32_t interval) {
  Trend_->Append(interval);
}

void TMainform::Shown() {
  // What the buffer drew on the spectrum and the level bar goes to the X server in one write
  // (both draw on the application's one connection).
  if (drew_) PaintBox->SendDrawing();
  drew_ = false;
}

bool TMainform::ShowError(const std::string& text) {
  kolibri::ReportError(QString::fromStdString(text));
  return true;
}

// Once a second: the input's loud level in the band-level gauge's tooltip.
void TMainform::Level(const kolibri::EngineSnapshot::Level& level) {
  if (!level.full) return;
  const double needed = kolibri::InputLevel::Dbfs(kolibri::InputLevel::kQuietPeak);
  QString text;
  if (level.silent) {
    text = QStringLiteral("Band level. Sound input: silent");
  } else if (level.loudPeak == 0) {
    text = QStringLiteral("Band level. Sound input: hardly any sound");
  } else {
    text = QStringLiteral("Band level. Sound input: loud peak %1 dBFS")
               .arg(level.loudPeakDbfs, 0, 'f', 1);
  }
  if (level.tooQuietForBeats) {
    text += QStringLiteral(
                "\nToo quiet to find beats: they take about %1 dBFS. Kolibri has no gain: "
                "raise the level of the sound.")
                .arg(needed, 0, 'f', 0);
  }
  if (BDBar->toolTip() != text) BDBar->setToolTip(text);
}

QString TMainform::TempoHint(bool on) {
  return on ? QStringLiteral(
                  "Beat tracker on: BPM is the tempo it follows, Genauigkeit how sure "
                  "it is of the beat (10/10: a clear, steady beat). T or a right-click "
                  "on the window switches it off.")
            : QStringLiteral(
                  "BPM and Genauigkeit from the detected beats. The beat tracker, which "
                  "predicts the beats: T or a right-click on the window.");
}

void TMainform::ShowTrackerState() {
  const bool on = host_.TrackerMode();
  {
    const QSignalBlocker quiet(TrackerAction_);
    TrackerAction_->setChecked(on);
  }
  Label1->setToolTip(TempoHint(on));
  ShowTitle();
}

void TMainform::ShowTitle() {
  setWindowTitle(WindowTitle(host_.Blackout(), host_.TrackerMode(), missingSteps_));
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
  host_.PressKey(code);
}

void TMainform::SetNumLock(bool on) {
  if (((numLock_.NumLockState() & 0x0001) != 0) == on) return;
  numLock_.Lock(on);
  PressKey(kolibri::vk::NUMLOCK);
}

uint8_t TMainform::LampByte() const {
  return host_.Snapshot().lamps;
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
