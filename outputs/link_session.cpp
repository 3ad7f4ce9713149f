#include "outputs/link_session.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <ableton/Link.hpp>
#include <chrono>
#include <cmath>
#include <mutex>

namespace kolibri {

int64_t SteadyMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

namespace {
// Beats are shared as phase within a bar of four; whole beats line up between all peers.
constexpr double kQuantum = 4;
}  // namespace

class LinkSession::Impl {
 public:
  explicit Impl(Role role) : role_(role) {
    link_.setNumPeersCallback([this](std::size_t peers) { PeersChanged(peers); });
    link_.setTempoCallback([this](double) { Signal(); });
    link_.enable(true);
  }
  // Link's threads end with link_, the last member, before anything its callbacks touch.
  ~Impl() { link_.enable(false); }

  Status Now() const { return {link_.numPeers(), link_.captureAppSessionState().tempo()}; }
  int ChangeDescriptor() const { return change_.fd; }
  void ClearChange() {
    uint64_t count;
    (void)read(change_.fd, &count, sizeof count);
  }

  SessionBeat NextBeatAfter(int64_t steadyUs) const {
    const auto state = link_.captureAppSessionState();
    const int64_t offset = LinkMinusSteady();
    const std::chrono::microseconds at(steadyUs + offset);
    const double beat = std::floor(state.beatAtTime(at, kQuantum)) + 1;
    const int64_t linkUs = state.timeAtBeat(beat, kQuantum).count();
    return {linkUs - offset, 60e6 / state.tempo()};
  }

  // The session's beats every periodUs from anchorLinkUs (Link's clock) on.
  void Lead(double periodUs, int64_t anchorLinkUs) {
    if (!(periodUs > 0)) return;
    std::lock_guard lock(mutex_);
    periodUs_ = periodUs;
    anchorLinkUs_ = anchorLinkUs;
    CommitLocked();
  }
  int64_t LinkNowUs() const { return link_.clock().micros().count(); }
  int64_t LinkUs(int64_t steadyUs) const { return steadyUs + LinkMinusSteady(); }

 private:
  // Link's clock (CLOCK_MONOTONIC_RAW) minus the steady clock, read between two readings of
  // the latter. The two drift apart slowly, so it is read afresh each time.
  int64_t LinkMinusSteady() const {
    const int64_t before = SteadyMicros();
    const int64_t link = link_.clock().micros().count();
    const int64_t after = SteadyMicros();
    return link - (before + after) / 2;
  }

  // The period is read and committed under one lock: a retune and a peer's joining at the
  // same moment (the window thread and Link's) must not commit the older tempo last. Link's
  // commit only queues the state for its own thread, which never waits for this lock while
  // holding one of Link's.
  void CommitLocked() {
    const double periodUs = periodUs_;
    const int64_t anchor = anchorLinkUs_;
    if (!(periodUs > 0)) return;
    auto state = link_.captureAppSessionState();
    const std::chrono::microseconds now = link_.clock().micros();
    state.setTempo(60e6 / periodUs, now);
    // The tick that falls next from now on the clock's whole periods since the anchor is a
    // whole beat of the session; the nearest whole beat keeps the count going.
    const double ticks = std::ceil(static_cast<double>(now.count() - anchor) / periodUs);
    const std::chrono::microseconds tick(anchor + std::llround(ticks * periodUs));
    state.forceBeatAtTime(std::round(state.beatAtTime(tick, kQuantum)), tick, kQuantum);
    link_.commitAppSessionState(state);
  }

  void PeersChanged(std::size_t peers) {
    // Runs on Link's thread.
    if (role_ == Role::Lead && peers > peers_) {
      std::lock_guard lock(mutex_);
      CommitLocked();
    }
    peers_ = peers;
    Signal();
  }

  void Signal() {
    const uint64_t one = 1;
    (void)write(change_.fd, &one, sizeof one);
  }

  struct EventDescriptor {
    int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    ~EventDescriptor() {
      if (fd >= 0) close(fd);
    }
  };

  Role role_;
  EventDescriptor change_;
  std::size_t peers_ = 0;  // Link's thread only
  std::mutex mutex_;
  double periodUs_ = 0;
  int64_t anchorLinkUs_ = 0;
  ableton::Link link_{120.0};
};

LinkSession::LinkSession(Role role) : role_(role), impl_(std::make_unique<Impl>(role)) {}

LinkSession::~LinkSession() = default;

LinkSession::Status LinkSession::Now() const {
  return impl_->Now();
}

int LinkSession::ChangeDescriptor() const {
  return impl_->ChangeDescriptor();
}

void LinkSession::ClearChange() {
  impl_->ClearChange();
}

LinkSession::SessionBeat LinkSession::NextBeatAfter(int64_t steadyUs) const {
  return impl_->NextBeatAfter(steadyUs);
}

void LinkSession::Retune(int32_t periodMs) {
  if (role_ == Role::Lead) impl_->Lead(periodMs * 1000.0, impl_->LinkNowUs());
}

void LinkSession::LeadBeat(double bpm, int64_t beatSteadyUs) {
  if (role_ == Role::Lead && bpm > 0) impl_->Lead(60e6 / bpm, impl_->LinkUs(beatSteadyUs));
}

}  // namespace kolibri
