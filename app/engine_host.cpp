#include "app/engine_host.h"

#include <QSocketNotifier>
#include <algorithm>
#include <cstdio>
#include <tuple>

#include "analysis/input_level.h"
#include "lights/key_table.h"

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

EngineHost::EngineHost(const PanelSetting& panel, Port& port, AudioInput& audio, Drive drive)
    : directMode_(panel.directMode) {
  if (drive == Drive::Thread) {
    engine_ = std::make_unique<EngineThread>(panel, port, audio);
    if (!engine_->Valid()) {
      std::fprintf(stderr,
                   "kolibri: no engine thread (the system gave no timer or epoll); the "
                   "lights run on the main thread\n");
      engine_.reset();
    }
  }
  stepTimer_ = std::make_unique<TrackerStepTimer>([this] { RunInline([this] { core_->Step(); }); });
  if (engine_) {
    core_ = &engine_->Core();
  } else {
    syncTimer_ = new TempoTimer(this);
    syncTimer_->setObjectName(QStringLiteral("SyncTimer"));
    connect(syncTimer_, &QTimer::timeout, this, [this] { RunInline([this] { core_->Tick(); }); });
    inlineCore_ =
        std::make_unique<EngineCore>(panel, clock_, *syncTimer_, *stepTimer_, port, audio);
    core_ = inlineCore_.get();
  }
  core_->WatchInputLevel(kBuffersPerSecond, kLevelSeconds);
  dropTimer_.setInterval(1000);
  connect(&dropTimer_, &QTimer::timeout, this, [this] { ReportDroppedBuffers(); });
}

EngineHost::~EngineHost() {
  Close();
}

void EngineHost::Open() {
  if (opened_) return;
  opened_ = true;
  lastStep_ = std::chrono::steady_clock::now();
  Submit({EngineCommand::Kind::NumLock, KeyStateNow(), {}});
  RunInline([this] { core_->Create(); });
}

void EngineHost::Close() {
  if (closed_ || !opened_) return;
  closed_ = true;
  dropTimer_.stop();
  if (syncTimer_ != nullptr) syncTimer_->stop();
  stepTimer_->Stop();
  delete engineNotifier_;
  engineNotifier_ = nullptr;
  // The engine's thread ends first: the last output step comes from here, after everything the
  // engine did.
  if (engine_) engine_->Stop();
  RunInline([this] { core_->Destroy(); });
}

void EngineHost::Run() {
  if (!engine_ || engine_->Running() || closed_) return;
  engineNotifier_ = new QSocketNotifier(engine_->ChangeDescriptor(), QSocketNotifier::Read, this);
  connect(engineNotifier_, &QSocketNotifier::activated, this, [this] {
    engine_->Seen();
    Refresh();
  });
  engine_->Start();
  dropTimer_.start();
}

void EngineHost::RunInline(const std::function<void()>& handler) {
  handler();
  core_->Publish();
  Refresh();
}

void EngineHost::Submit(EngineCommand command) {
  if (engine_ && engine_->Running()) {
    if (!engine_->Submit(std::move(command))) {
      std::fprintf(stderr, "kolibri: the engine's command queue is full; a command was lost\n");
    }
    return;
  }
  RunInline([&] { core_->Apply(command); });
}

void EngineHost::BufferFilled(const uint8_t* data, int size) {
  // Until the panel exists its values cannot have been set.
  if (!acceptBuffers_ || engine_ || closed_) return;
  RunInline([&] { core_->Buffer(data, size); });
}

void EngineHost::StateTick() {
  Submit({EngineCommand::Kind::NumLock, KeyStateNow(), {}});
  Submit({EngineCommand::Kind::StateTimer, 0, {}});
}

void EngineHost::ReportDroppedBuffers() {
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

void EngineHost::Refresh() {
  // A view's box runs a nested event loop, in which this may be called again: the events are
  // taken by the outer call.
  if (refreshing_) return;
  refreshing_ = true;
  const EngineSnapshot s = core_->Snapshot();
  for (EngineView* view : views_) view->Show(s);
  bool beat = false;
  bool stepped = false;
  EngineEvent event;
  while (core_->NextEvent(event)) {
    switch (event.kind) {
      case EngineEvent::Kind::Trend:
        for (EngineView* view : views_) view->Trend(event.a);
        break;
      case EngineEvent::Kind::Lights:
        stepped = true;
        readers_.OnLights(static_cast<uint8_t>(event.a));
        break;
      case EngineEvent::Kind::Beat:
        beat = true;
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
    for (EngineView* view : views_) view->Level(s.level);
  }
  for (EngineView* view : views_) view->Shown();
  bool changedNow =
      s.patternMode != shownPattern_ || s.lamps != shownLamps_ || s.stateText.View() != shownState_;
  // The readers that show the panel's values, the errors and the corrections hear of them.
  const auto values = [](const EngineSnapshot& e) {
    return std::make_tuple(e.startKan, e.endKan, e.autoChecked, e.directMode, e.minBPMText.View(),
                           e.errors, e.handTaps, e.correcting, e.correctionShiftMs,
                           e.correctionFactor, e.trackerLocked, e.level.seconds, e.clockRunning,
                           e.outsideBeats);
  };
  if (values(s) != values(reported_)) {
    reported_ = s;
    changedNow = true;
  }
  shownPattern_ = s.patternMode;
  shownLamps_ = s.lamps;
  if (changedNow) shownState_.assign(s.stateText.View());
  if (changedNow) emit changed();
  WatchSteps(beat, stepped);
  refreshing_ = false;
  // Last: a box runs a nested event loop, in which this may run again.
  for (const std::string& error : core_->TakeErrors()) {
    bool shown = false;
    for (EngineView* view : views_) shown = view->ShowError(error) || shown;
    if (!shown && toldErrors_.insert(error).second) {
      std::fprintf(stderr, "kolibri: %s\n", error.c_str());
    }
  }
}

void EngineHost::CheckInputLevel(const EngineSnapshot::Level& level) {
  if (!level.full || !level.tooQuietForBeats || quietReported_) return;
  quietReported_ = true;
  std::fprintf(stderr,
               "kolibri: the sound input is too quiet to find beats: loud peak %.1f dBFS over "
               "the last %d s, beats take about %.0f dBFS (Kolibri has no gain: raise the level "
               "of the sound)\n",
               level.loudPeakDbfs, kLevelSeconds, InputLevel::Dbfs(InputLevel::kQuietPeak));
}

// Beats that come in while no light steps for a while: the lights wait for something the user
// can give (NumLock, the beat tracker). Said once.
void EngineHost::WatchSteps(bool beat, bool stepped) {
  const auto now = std::chrono::steady_clock::now();
  if (stepped) {
    lastStep_ = now;
    beatSinceStep_ = false;
    if (noticeShown_) {
      noticeShown_ = false;
      emit stepsMissing({});
    }
    return;
  }
  if (!beat || noticeGiven_ || !opened_) return;
  if (!beatSinceStep_) {
    beatSinceStep_ = true;
    firstBeatSinceStep_ = now;
  }
  if (now - lastStep_ < noticeAfter_ || now - firstBeatSinceStep_ < noticeAfter_ / 2) return;
  const bool manual = (KeyStateNow() == 0);
  QString hint;
  if (manual) {
    hint = QStringLiteral("beats but no light steps: NumLock on (\"Auto\") lets the patterns run");
  } else if (!trackerMode_) {
    hint = QStringLiteral("beats but no light steps: press T for the beat tracker");
  } else {
    return;  // the tracker steps as soon as it has locked
  }
  noticeGiven_ = noticeShown_ = true;
  std::fprintf(stderr, "kolibri: %s\n", qPrintable(hint));
  emit stepsMissing(hint);
}

void EngineHost::AddView(EngineView* view) {
  views_.push_back(view);
}

void EngineHost::RemoveView(EngineView* view) {
  std::erase(views_, view);
}

void EngineHost::AddObserver(LightOrganObserver* observer) {
  readers_.Add(observer);
}

void EngineHost::RemoveObserver(LightOrganObserver* observer) {
  readers_.Remove(observer);
}

void EngineHost::AddOutputObserver(LightOrganObserver* observer) {
  core_->AddObserver(observer);
}

void EngineHost::PressKey(uint16_t code) {
  Submit({EngineCommand::Kind::NumLock, KeyStateNow(), {}});
  Submit({EngineCommand::Kind::Key, code, {}});
  emit changed();
}

void EngineHost::SetTrackerMode(bool on) {
  if (on == trackerMode_) return;
  trackerMode_ = on;
  Submit({EngineCommand::Kind::Tracker, on ? 1 : 0, {}});
  emit trackerSwitched(on);
  emit changed();
}

void EngineHost::SetBlackout(bool held) {
  if (held == blackout_) return;
  blackout_ = held;
  Submit({EngineCommand::Kind::Blackout, held ? 1 : 0, {}});
  emit blackoutSwitched(held);
  emit changed();
}

void EngineHost::SetDirectMode(bool direct) {
  if (direct == directMode_) return;
  directMode_ = direct;
  Submit({EngineCommand::Kind::DirectMode, direct ? 1 : 0, {}});
  emit modeChosen(direct);
  emit changed();
}

void EngineHost::SetStartKan(int32_t value) {
  Submit({EngineCommand::Kind::StartKan, value, {}});
}

void EngineHost::SetEndKan(int32_t value) {
  Submit({EngineCommand::Kind::EndKan, value, {}});
}

void EngineHost::PanelTextChanged(EngineCommand::Kind field, const std::string& text,
                                  bool elsewhere) {
  toldErrors_.clear();
  EngineCommand command{field, 0, text};
  command.fromElsewhere = elsewhere;
  Submit(std::move(command));
}

void EngineHost::SetAutoChecked(bool checked, bool elsewhere) {
  EngineCommand command{EngineCommand::Kind::Auto, checked ? 1 : 0, {}};
  command.fromElsewhere = elsewhere;
  Submit(std::move(command));
}

void EngineHost::SetBand(int32_t startKan, int32_t endKan) {
  EngineCommand command{EngineCommand::Kind::Band, startKan, {}};
  command.second = endKan;
  command.fromElsewhere = true;
  Submit(std::move(command));
}

void EngineHost::HandTap() {
  Submit({EngineCommand::Kind::HandTap, 0, {}});
}

void EngineHost::HandNudge(Nudge nudge) {
  Submit({EngineCommand::Kind::HandNudge, static_cast<int32_t>(nudge), {}});
}

void EngineHost::SetLeadMs(int32_t leadMs) {
  Submit({EngineCommand::Kind::LeadMs, leadMs, {}});
}

bool EngineHost::ClockRunning() const {
  if (engine_ && engine_->Running()) return core_->Snapshot().clockRunning;
  return TempoClock().Enabled();
}

uint32_t EngineHost::ClockPeriod() const {
  if (engine_ && engine_->Running()) return core_->Snapshot().clockPeriod;
  return TempoClock().Interval();
}

int64_t EngineHost::StepDueMs() const {
  return engine_ ? engine_->StepDueMs() : stepTimer_->DueMs();
}

AlarmTimer* EngineHost::AddAlarm(std::function<void()> fired) {
  if (engine_) {
    if (AlarmTimer* alarm = engine_->AddAlarm(fired)) return alarm;
  }
  // Inline, the engine runs on this thread: so do its clients' timers.
  inlineAlarms_.push_back(std::make_unique<SteadyTimer>(std::move(fired)));
  return inlineAlarms_.back()->Valid() ? inlineAlarms_.back().get() : nullptr;
}

void EngineHost::TakeOutsideBeats(uint32_t period) {
  outsideBeats_.store(true, std::memory_order_release);
  Submit({EngineCommand::Kind::TakeOutsideBeats, static_cast<int32_t>(period), {}});
}

void EngineHost::ReleaseOutsideBeats() {
  outsideBeats_.store(false, std::memory_order_release);
  Submit({EngineCommand::Kind::ReleaseOutsideBeats, 0, {}});
}

void EngineHost::OutsideBeat() {
  Submit({EngineCommand::Kind::OutsideBeat, 0, {}});
}

void EngineHost::SetClockNote(const QString& text) {
  clockNote_ = text;
  emit clockNoteChanged(text);
}

void EngineHost::SetInputNote(const QString& text) {
  inputNote_ = text;
  emit inputNoteChanged(text);
}

void EngineHost::SetDmxNote(const QString& text) {
  dmxNote_ = text;
  emit dmxNoteChanged(text);
}

}  // namespace kolibri
