#include "core/simulation.h"

#include <algorithm>
#include <cstdint>

#include "core/engine_core.h"
#include "core/integer_text.h"
#include "lights/key_table.h"

namespace kolibri {

namespace {
// Room for every text the handlers write, so that writing them never obtains memory.
constexpr size_t kTextRoom = 32;
}  // namespace

HeadlessView::HeadlessView() : accuracyText_("Genauigkeit:") {
  stateText_.reserve(kTextRoom);
  accuracyText_.reserve(kTextRoom);
}

void HeadlessView::SetLampFill(int channel, Rgb fill) {
  const auto bit = static_cast<uint8_t>(1u << (channel - 1));
  lamps_ = fill == kRed ? static_cast<uint8_t>(lamps_ | bit) : static_cast<uint8_t>(lamps_ & ~bit);
}

HeadlessPanel::HeadlessPanel(const PanelSetting& setting) : setting_(setting) {
  // MinBPM receives adapted values and the std_ber text.
  setting_.minBPM.reserve(std::max({kTextRoom, setting_.minBPM.size(), setting_.stdBer.size()}));
  bpm_.reserve(kTextRoom);
}

void Simulation::SimulatedTimer::SetEnabled(bool enabled) {
  if (enabled && !enabled_) nextDue_ = clock_.now + interval_;
  enabled_ = enabled;
}

void Simulation::SimulatedTimer::SetInterval(uint32_t ms) {
  interval_ = ms;
  if (enabled_) nextDue_ = clock_.now + interval_;
}

void Simulation::RecordingPort::Write(uint16_t /*address*/, uint8_t value) {
  if (owner_.events_) owner_.events_->OnLights(owner_.clock_.now, value);
}

void Simulation::Observer::OnLevel(int32_t level, int32_t threshold) {
  if (owner_.events_) owner_.events_->OnLevel(owner_.clock_.now, level, threshold);
}

void Simulation::Observer::OnRetune(int32_t period) {
  ++owner_.retunes_;
  if (owner_.events_) owner_.events_->OnRetune(owner_.clock_.now, period);
}

void Simulation::Observer::OnTick() {
  ++owner_.ticks_;
  if (owner_.events_) owner_.events_->OnTick(owner_.clock_.now, owner_.timer_.Interval());
}

void Simulation::Observer::OnBeat(int32_t elapsed, int32_t /*bpm*/) {
  ++owner_.beats_;
  if (owner_.events_) {
    owner_.events_->OnBeat(owner_.clock_.now, elapsed, owner_.Panel().BPM(),
                           owner_.View().AccuracyText(), owner_.Panel().MinBPM());
  }
}

Simulation::Simulation(const SimulationSettings& settings, SimulationEvents* events)
    : settings_(settings),
      events_(events),
      core_(
          std::make_unique<EngineCore>(settings.panel, clock_, timer_, stepTimer_, port_, audio_)) {
  core_->KeepForReaders(false);
  core_->AddObserver(&observer_);
  // NumLock on throughout.
  core_->Apply({EngineCommand::Kind::NumLock, 1, {}});
}

Simulation::~Simulation() = default;

LightOrgan& Simulation::organ() {
  return core_->Organ();
}
const LightOrgan& Simulation::Organ() const {
  return core_->Organ();
}
const HeadlessView& Simulation::View() const {
  return core_->View();
}
const HeadlessPanel& Simulation::Panel() const {
  return core_->Panel();
}

void Simulation::Start() {
  if (started_) return;
  started_ = true;
  clock_.now = 0;
  core_->Create();
  core_->Apply({EngineCommand::Kind::StartKan, settings_.panel.startKan, {}});
  core_->Apply({EngineCommand::Kind::EndKan, settings_.panel.endKan, {}});
  if (settings_.panel.pattern) {
    core_->Apply({EngineCommand::Kind::Key, vk::NUMPAD0 + *settings_.panel.pattern, {}});
  }
  organ().SetTrackerSettings(settings_.trackerSettings);
  if (settings_.tracker) core_->Apply({EngineCommand::Kind::Tracker, 1, {}});
}

void Simulation::RunTimersUntil(int64_t t) {
  constexpr int64_t kNever = INT64_MAX;
  for (;;) {
    const int64_t tick = timer_.Enabled() ? timer_.NextDue() : kNever;
    // A due time already past fires now: the clock never runs backwards.
    const int64_t step = stepTimer_.Armed() ? std::max(stepTimer_.Due(), clock_.now) : kNever;
    if (std::min(tick, step) > t) return;
    if (tick <= step) {
      clock_.now = tick;
      timer_.Advance();
      core_->Tick();
    } else {
      clock_.now = step;
      stepTimer_.Stop();
      ++steps_;
      core_->Step();
    }
  }
}

template <typename Handler>
void Simulation::Handle(Handler&& handler) {
  Start();
  if (finished_) return;
  const int64_t t = BufferTime(buffers_);
  RunTimersUntil(t);
  clock_.now = t;
  ++buffers_;
  const std::string error = handler();
  if (!error.empty()) {
    ++errors_;
    if (events_) events_->OnError(t, error);
  }
}

void Simulation::Feed(const uint8_t* buffer) {
  Handle([&] { return core_->Buffer(buffer, kBufferBytes); });
}

void Simulation::FeedLevel(int32_t level) {
  Handle([&] { return core_->BandLevel(level); });
}

void Simulation::Finish() {
  Start();
  if (finished_) return;
  finished_ = true;
  clock_.now = buffers_ > 0 ? BufferTime(buffers_ - 1) : 0;
  core_->Destroy();
}

}  // namespace kolibri
