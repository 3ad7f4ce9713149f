#include "core/engine_core.h"

#include "core/integer_text.h"

namespace kolibri {

void SnapshotBoard::Publish(const EngineSnapshot& snapshot) {
  // A sequence lock: odd while the copy is being written.
  const uint64_t sequence = sequence_.load(std::memory_order_relaxed);
  sequence_.store(sequence + 1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  std::memcpy(static_cast<void*>(&value_), &snapshot, sizeof value_);
  sequence_.store(sequence + 2, std::memory_order_release);
}

EngineSnapshot SnapshotBoard::Read() const {
  EngineSnapshot copy;
  for (;;) {
    const uint64_t before = sequence_.load(std::memory_order_acquire);
    if ((before & 1) != 0) continue;
    std::memcpy(static_cast<void*>(&copy), &value_, sizeof copy);
    std::atomic_thread_fence(std::memory_order_acquire);
    if (sequence_.load(std::memory_order_relaxed) == before) return copy;
  }
}

bool EventRing::Push(const EngineEvent& event) {
  const uint64_t head = head_.load(std::memory_order_relaxed);
  if (head - tail_.load(std::memory_order_acquire) == kSize) {
    lost_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  events_[head % kSize] = event;
  head_.store(head + 1, std::memory_order_release);
  return true;
}

bool EventRing::Pop(EngineEvent& event) {
  const uint64_t tail = tail_.load(std::memory_order_relaxed);
  if (tail == head_.load(std::memory_order_acquire)) return false;
  event = events_[tail % kSize];
  tail_.store(tail + 1, std::memory_order_release);
  return true;
}

EngineCore::EngineCore(const PanelSetting& panel, Clock& clock, Timer& syncTimer,
                       StepTimer& stepTimer, Port& port, AudioInput& audio)
    : syncTimer_(syncTimer),
      panel_(*this, panel),
      organ_(view_, panel_, clock, syncTimer, keys_, port, audio) {
  organ_.SetObserver(this);
  organ_.SetStepTimer(&stepTimer);
  working_.accuracyText.Assign(view_.AccuracyText());
  working_.minBPMText.Assign(panel_.MinBPM());
}

void EngineCore::AddObserver(LightOrganObserver* observer) {
  observers_.Add(observer);
}

void EngineCore::RemoveObserver(LightOrganObserver* observer) {
  observers_.Remove(observer);
}

void EngineCore::WatchInputLevel(int buffersPerSecond, int seconds) {
  inputLevel_ = std::make_unique<InputLevel>(buffersPerSecond * seconds);
  buffersPerSecond_ = buffersPerSecond;
  beatsPerSecond_.assign(static_cast<size_t>(seconds), 0);
}

template <typename Handler>
std::string EngineCore::Run(Handler&& handler) {
  try {
    handler();
  } catch (const ConvertError& error) {
    std::string text = error.what();
    if (forReaders_) {
      const std::lock_guard<std::mutex> hold(errorsMutex_);
      errors_.push_back(text);
      working_.lastError.Assign(text);
      ++working_.errors;
    }
    return text;
  }
  return {};
}

std::string EngineCore::Create() {
  return Run([this] { organ_.FormCreate(); });
}

std::string EngineCore::Destroy() {
  return Run([this] { organ_.FormDestroy(); });
}

std::string EngineCore::Buffer(const uint8_t* data, int32_t size) {
  if (inputLevel_) CountInputLevel(data, size);
  return Run([&] {
    int32_t Size = size;
    organ_.AudioinBufferFilled(data, Size);
  });
}

std::string EngineCore::BandLevel(int32_t level) {
  return Run([&] { organ_.BandLevelArrived(level); });
}

std::string EngineCore::Tick() {
  return Run([this] { organ_.SyncTimerTimer(); });
}

std::string EngineCore::Step() {
  return Run([this] { organ_.TrackerStep(); });
}

std::string EngineCore::Apply(const EngineCommand& command) {
  using Kind = EngineCommand::Kind;
  return Run([&] {
    switch (command.kind) {
      case Kind::Key: {
        uint16_t key = static_cast<uint16_t>(command.value);
        organ_.FormKeyDown(key);
        break;
      }
      case Kind::NumLock:
        keys_.state = static_cast<int16_t>(command.value);
        break;
      case Kind::StateTimer:
        organ_.StateTimerTimer();
        break;
      case Kind::MinBPMText:
        panel_.HeadlessPanel::SetMinBPMText(command.text);
        working_.minBPMText.Assign(command.text);
        if (command.fromElsewhere) ++working_.minBPMWrites;
        break;
      case Kind::MinBerText:
        panel_.SetMinBerText(command.text);
        break;
      case Kind::MaxBerText:
        panel_.SetMaxBerText(command.text);
        break;
      case Kind::StdBerText:
        panel_.SetStdBerText(command.text);
        break;
      case Kind::Auto:
        panel_.SetAutoChecked(command.value != 0);
        if (command.fromElsewhere) ++working_.panelChanges;
        break;
      case Kind::DirectMode:
        panel_.SetDirectMode(command.value != 0);
        if (command.fromElsewhere) ++working_.panelChanges;
        break;
      case Kind::StartKan:
        organ_.SetBand(command.value, organ_.EndKan());
        break;
      case Kind::EndKan:
        organ_.SetBand(organ_.StartKan(), command.value);
        break;
      case Kind::Band:
        organ_.SetBand(command.value, command.second);
        ++working_.panelChanges;
        break;
      case Kind::Blackout:
        organ_.SetBlackout(command.value != 0);
        break;
      case Kind::Tracker:
        organ_.SetTrackerMode(command.value != 0);
        break;
      case Kind::LeadMs:
        organ_.SetLeadMs(command.value);
        break;
      case Kind::TakeOutsideBeats:
        organ_.TakeOutsideBeats(static_cast<uint32_t>(command.value));
        break;
      case Kind::ReleaseOutsideBeats:
        organ_.ReleaseOutsideBeats();
        break;
      case Kind::OutsideBeat:
        if (organ_.OutsideBeats()) organ_.SyncTimerTimer();
        break;
      case Kind::HandTap:
        organ_.HandTap();
        break;
      case Kind::HandNudge:
        organ_.HandNudge(static_cast<Nudge>(command.value));
        break;
    }
  });
}

void EngineCore::Publish() {
  if (!forReaders_) return;
  EngineSnapshot& s = working_;
  s.levelBar = view_.LevelBar();
  s.thresholdGauge = view_.ThresholdGauge();
  s.beatFill = view_.BeatFill();
  s.clockFill = view_.ClockFill();
  s.lamps = view_.Lamps();
  s.lights = organ_.Pattern().Lights();
  s.patternMode = organ_.Pattern().PatternMode();
  s.blackout = organ_.Blackout();
  s.tracker = organ_.TrackerMode();
  s.outsideBeats = organ_.OutsideBeats();
  s.clockRunning = syncTimer_.Enabled();
  s.clockPeriod = syncTimer_.Interval();
  const LiveBeatTracker* tracker = organ_.Tracker();
  s.trackerLocked = tracker != nullptr && tracker->Locked();
  s.trackerBpm = tracker != nullptr ? tracker->Bpm() : 0.0;
  s.stateText.Assign(view_.StateText());
  s.accuracyText.Assign(view_.AccuracyText());
  s.bpmText.Assign(panel_.BPM());
  s.startKan = organ_.StartKan();
  s.endKan = organ_.EndKan();
  s.autoChecked = panel_.AutoChecked();
  s.directMode = panel_.DirectModeChosen();
  s.handTaps = static_cast<uint8_t>(organ_.HandTaps());
  s.correcting = organ_.Correction().Active();
  s.correctionShiftMs = organ_.Correction().ShiftMs();
  s.correctionFactor = organ_.Correction().Factor();
  board_.Publish(s);
}

std::vector<std::string> EngineCore::TakeErrors() {
  const std::lock_guard<std::mutex> hold(errorsMutex_);
  std::vector<std::string> taken;
  taken.swap(errors_);
  return taken;
}

void EngineCore::Push(EngineEvent::Kind kind, int32_t a, int32_t b) {
  if (forReaders_) events_.Push({kind, a, b});
}

void EngineCore::CountInputLevel(const uint8_t* data, int32_t size) {
  inputLevel_->Add(data, size);
  if (++buffersThisSecond_ < buffersPerSecond_) return;
  buffersThisSecond_ = 0;
  int beats = 0;
  for (int count : beatsPerSecond_) beats += count;
  EngineSnapshot::Level& level = working_.level;
  ++level.seconds;
  level.full = inputLevel_->Full();
  level.silent = inputLevel_->Silent();
  level.loudPeak = inputLevel_->LoudPeak();
  level.loudPeakDbfs = inputLevel_->LoudPeakDbfs();
  level.tooQuietForBeats = inputLevel_->TooQuietForBeats(beats);
  second_ = (second_ + 1) % beatsPerSecond_.size();
  beatsPerSecond_[second_] = 0;
}

void EngineCore::StateView::DrawSpectrum(const SpectrumPicture& picture) {
  if (!owner_.forReaders_) return;
  owner_.working_.picture = picture;
  ++owner_.working_.buffers;
}

void EngineCore::StateView::SetBeatFill(Rgb fill) {
  HeadlessView::SetBeatFill(fill);
  // The beat indicator flips at every accepted beat: counted for the input level's hint.
  if (!owner_.beatsPerSecond_.empty()) ++owner_.beatsPerSecond_[owner_.second_];
}

void EngineCore::StateView::AppendTrend(int32_t interval) {
  HeadlessView::AppendTrend(interval);
  owner_.Push(EngineEvent::Kind::Trend, interval);
}

void EngineCore::StatePanel::SetMinBPMText(std::string_view text) {
  HeadlessPanel::SetMinBPMText(text);
  owner_.working_.minBPMText.Assign(text);
  ++owner_.working_.minBPMWrites;
}

void EngineCore::OnRetune(int32_t period) {
  observers_.OnRetune(period);
  Push(EngineEvent::Kind::Retune, period);
}

void EngineCore::OnTick() {
  observers_.OnTick();
  Push(EngineEvent::Kind::Tick, 0);
}

void EngineCore::OnBeat(int32_t elapsed, int32_t bpm) {
  observers_.OnBeat(elapsed, bpm);
  Push(EngineEvent::Kind::Beat, elapsed, bpm);
}

void EngineCore::OnLights(uint8_t value) {
  observers_.OnLights(value);
  Push(EngineEvent::Kind::Lights, value);
}

}  // namespace kolibri
