#include "app/tempo_sharing.h"

#include <QSocketNotifier>
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "app/engine_host.h"
#include "app/error_report.h"

namespace kolibri {

namespace {

QString Describe(LinkSession::Role role, const LinkSession::Status& status) {
  const QString peers = status.peers == 0   ? QStringLiteral("no peers")
                        : status.peers == 1 ? QStringLiteral("1 peer")
                                            : QStringLiteral("%1 peers").arg(status.peers);
  return QStringLiteral("Ableton Link, %1: %2, session tempo %3 BPM")
      .arg(role == LinkSession::Role::Lead ? QStringLiteral("lead") : QStringLiteral("follow"),
           peers, QString::number(status.tempo, 'f', 1));
}

}  // namespace

TempoSharing::TempoSharing(const TempoSharingOptions& options) {
  if (!options.osc.empty()) {
    osc_ = std::make_unique<OscSender>(options.osc);
    listeners_.push_back(osc_.get());
    // Names are looked up on the sender's own thread; their answers (and the line that says
    // where the messages go) are taken here as soon as they come.
    oscNotifier_ = new QSocketNotifier(osc_->LookupDescriptor(), QSocketNotifier::Read, this);
    connect(oscNotifier_, &QSocketNotifier::activated, this, [this] {
      const std::lock_guard<std::recursive_mutex> hold(mutex_);
      osc_->Update();
    });
  }
  if (options.link) {
    link_ = std::make_unique<LinkSession>(*options.link);
    listeners_.push_back(link_.get());
  }
}

TempoSharing::~TempoSharing() {
  // Each notifier goes before the descriptor it watches.
  delete oscNotifier_;
  delete linkNotifier_;
}

void TempoSharing::Attach(EngineHost& main) {
  main_ = &main;
  if (listeners_.empty()) return;
  // Called on the engine's thread: the messages and the session keep the lights' rhythm whatever
  // the window does.
  main.AddOutputObserver(this);
  if (!link_) return;
  // After the command: the engine switches the mode before it hears of the clock again.
  connect(&main, &EngineHost::trackerSwitched, this, [this](bool on) { TrackerSwitched(on); });
  linkNotifier_ = new QSocketNotifier(link_->ChangeDescriptor(), QSocketNotifier::Read, this);
  connect(linkNotifier_, &QSocketNotifier::activated, this, [this] { LinkChanged(); });
  if (link_->GetRole() == LinkSession::Role::Follow) {
    // On the engine's thread: the session's beats reach the lights while the window stalls.
    beatTimer_ = main.AddAlarm([this] { SessionBeat(); });
  }
  LinkChanged();
}

void TempoSharing::LinkChanged() {
  const std::lock_guard<std::recursive_mutex> hold(mutex_);
  link_->ClearChange();
  const LinkSession::Status status = link_->Now();
  const QString text = Describe(link_->GetRole(), status);
  // Tempo changes smaller than the tenth shown are not worth a line.
  if (!reported_ || reported_->peers != status.peers ||
      std::lround(reported_->tempo * 10) != std::lround(status.tempo * 10)) {
    std::fprintf(stderr, "kolibri: %s\n", qPrintable(text));
    reported_ = status;
  }
  if (main_ == nullptr) return;
  main_->SetClockNote(text);

  if (link_->GetRole() != LinkSession::Role::Follow || !beatTimer_) return;
  if (status.peers > 0 && status.tempo > 0) {
    // The timer waits with the session's period, shown in /kolibri/tick.
    main_->TakeOutsideBeats(static_cast<uint32_t>(std::lround(60000.0 / status.tempo)));
    releasing_ = false;
    ScheduleSessionBeat();
  } else if (main_->OutsideBeats()) {
    // The beat already due comes as planned and the clock's own timer goes on from there, so
    // that the lamps keep the beat without a gap.
    releasing_ = true;
  }
}

void TempoSharing::ScheduleSessionBeat() {
  const int64_t now = SteadyMicros();
  // Never the beat just played, even when the timer woke a little before it.
  const LinkSession::SessionBeat first = link_->NextBeatAfter(now);
  int64_t after = now;
  if (lastBeatUs_ != 0) {
    after = std::max(now, lastBeatUs_ + static_cast<int64_t>(first.periodUs / 2));
  }
  const LinkSession::SessionBeat beat = after == now ? first : link_->NextBeatAfter(after);
  nextBeatUs_ = beat.steadyUs;
  beatTimer_->StartAtUs(nextBeatUs_);
}

void TempoSharing::StopSessionBeats() {
  beatTimer_->Stop();
  lastBeatUs_ = 0;
}

void TempoSharing::SessionBeat() {
  const std::lock_guard<std::recursive_mutex> hold(mutex_);
  if (main_ == nullptr || !main_->OutsideBeats()) return;
  lastBeatUs_ = nextBeatUs_;
  main_->OutsideBeat();
  if (releasing_) {
    releasing_ = false;
    StopSessionBeats();
    main_->ReleaseOutsideBeats();
    return;
  }
  ScheduleSessionBeat();
}

void TempoSharing::OnRetune(int32_t period) {
  const std::lock_guard<std::recursive_mutex> hold(mutex_);
  // The tracker's retunes come at a step, which is the lead ahead of its beat: the session
  // is placed at each step instead (LeadTrackerBeat).
  const bool tracker = main_->Organ().TrackerMode();
  for (TempoListener* listener : listeners_) {
    if (!(tracker && listener == link_.get())) listener->Retune(period);
  }
}

void TempoSharing::OnTick() {
  const std::lock_guard<std::recursive_mutex> hold(mutex_);
  // The session first: when the tick's message arrives, the session has its beat.
  if (link_ && link_->GetRole() == LinkSession::Role::Lead && main_->Organ().TrackerMode()) {
    LeadTrackerBeat();
  }
  const uint32_t period = main_->TempoClock().Interval();
  for (TempoListener* listener : listeners_) listener->Tick(period);
}

// At a step of the tracker: the session gets the tracker's tempo and its beat on the predicted
// beat, unless it has them already. Small differences are left alone, so that the peers are
// not nudged at every beat.
void TempoSharing::LeadTrackerBeat() {
  constexpr int64_t kPhaseToleranceUs = 2000;
  constexpr double kTempoToleranceBpm = 0.02;
  const LightOrgan& organ = main_->Organ();
  const LiveBeatTracker* tracker = organ.Tracker();
  if (tracker == nullptr || !tracker->Locked()) return;
  const double bpm = tracker->Bpm();
  const int64_t beatUs = (main_->StepDueMs() + organ.LeadMs()) * 1000;
  const LinkSession::SessionBeat nearest =
      link_->NextBeatAfter(beatUs - static_cast<int64_t>(30e6 / bpm));
  if (std::abs(nearest.steadyUs - beatUs) <= kPhaseToleranceUs &&
      std::abs(60e6 / nearest.periodUs - bpm) <= kTempoToleranceBpm) {
    return;
  }
  link_->LeadBeat(bpm, beatUs);
}

// The tracker handed the beat back to the clock's own timer, whose ticks run from now: in lead
// mode the session follows them, as at any retune.
void TempoSharing::TrackerSwitched(bool on) {
  const std::lock_guard<std::recursive_mutex> hold(mutex_);
  if (on || link_->GetRole() != LinkSession::Role::Lead) return;
  if (main_->ClockRunning()) link_->Retune(static_cast<int32_t>(main_->ClockPeriod()));
}

void TempoSharing::OnBeat(int32_t elapsed, int32_t bpm) {
  const std::lock_guard<std::recursive_mutex> hold(mutex_);
  for (TempoListener* listener : listeners_) listener->Beat(elapsed, bpm);
}

void TempoSharing::OnLights(uint8_t value) {
  const std::lock_guard<std::recursive_mutex> hold(mutex_);
  for (TempoListener* listener : listeners_) listener->Lights(value);
}

}  // namespace kolibri
