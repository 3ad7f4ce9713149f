#include "app/tempo_sharing.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "app/error_report.h"
#include "app/main_form.h"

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
    connect(oscNotifier_, &QSocketNotifier::activated, this, [this] { osc_->Update(); });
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
  delete beatNotifier_;
  if (beatTimer_ >= 0) close(beatTimer_);
}

void TempoSharing::Attach(TMainform& main) {
  main_ = &main;
  if (listeners_.empty()) return;
  main.AddObserver(this);
  if (!link_) return;
  linkNotifier_ = new QSocketNotifier(link_->ChangeDescriptor(), QSocketNotifier::Read, this);
  connect(linkNotifier_, &QSocketNotifier::activated, this, [this] { LinkChanged(); });
  if (link_->GetRole() == LinkSession::Role::Follow) {
    beatTimer_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (beatTimer_ >= 0) {
      beatNotifier_ = new QSocketNotifier(beatTimer_, QSocketNotifier::Read, this);
      connect(beatNotifier_, &QSocketNotifier::activated, this, [this] { SessionBeat(); });
    }
  }
  LinkChanged();
}

void TempoSharing::LinkChanged() {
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
  main_->SetClockToolTip(text);

  if (link_->GetRole() != LinkSession::Role::Follow || beatTimer_ < 0) return;
  LightOrgan& organ = main_->Organ();
  if (status.peers > 0 && status.tempo > 0) {
    // The timer waits with the session's period, shown in /kolibri/tick.
    organ.TakeOutsideBeats(static_cast<uint32_t>(std::lround(60000.0 / status.tempo)));
    releasing_ = false;
    ScheduleSessionBeat();
  } else if (organ.OutsideBeats()) {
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
  itimerspec when{};
  when.it_value.tv_sec = static_cast<time_t>(nextBeatUs_ / 1'000'000);
  when.it_value.tv_nsec = static_cast<long>(nextBeatUs_ % 1'000'000) * 1000;
  timerfd_settime(beatTimer_, TFD_TIMER_ABSTIME, &when, nullptr);
}

void TempoSharing::StopSessionBeats() {
  const itimerspec off{};
  timerfd_settime(beatTimer_, 0, &off, nullptr);
  lastBeatUs_ = 0;
}

void TempoSharing::SessionBeat() {
  uint64_t expirations;
  if (read(beatTimer_, &expirations, sizeof expirations) != sizeof expirations) return;
  if (main_ == nullptr || !main_->Organ().OutsideBeats()) return;
  lastBeatUs_ = nextBeatUs_;
  RunHandler([this] { main_->Organ().SyncTimerTimer(); });
  if (releasing_) {
    releasing_ = false;
    StopSessionBeats();
    main_->Organ().ReleaseOutsideBeats();
    return;
  }
  ScheduleSessionBeat();
}

void TempoSharing::OnRetune(int32_t period) {
  for (TempoListener* listener : listeners_) listener->Retune(period);
}

void TempoSharing::OnTick() {
  const uint32_t period = main_->TempoClock().Interval();
  for (TempoListener* listener : listeners_) listener->Tick(period);
}

void TempoSharing::OnBeat(int32_t elapsed, int32_t bpm) {
  for (TempoListener* listener : listeners_) listener->Beat(elapsed, bpm);
}

void TempoSharing::OnLights(uint8_t value) {
  for (TempoListener* listener : listeners_) listener->Lights(value);
}

}  // namespace kolibri
