#pragma once
// Tempo and beat phase shared with the programs on the local network through Ableton Link.
// Link's own headers stay inside link_session.cpp (they are heavy to compile).
//
// Times here are on the steady clock (CLOCK_MONOTONIC, std::chrono::steady_clock), the clock
// of the program's timers, in microseconds; Link keeps its own clock, and the conversion
// happens inside.
//
// Joining announces the program on every network interface that is up, so a session is made
// only when the user asked for it.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "outputs/tempo_listener.h"

namespace kolibri {

// Microseconds on the steady clock.
int64_t SteadyMicros();

class LinkSession : public TempoListener {
 public:
  enum class Role { Lead, Follow };
  struct Status {
    size_t peers = 0;  // other programs in the session
    double tempo = 0;  // the session's tempo in BPM
  };
  struct SessionBeat {
    int64_t steadyUs;  // when the beat falls
    double periodUs;   // the session's beat period
  };

  // Joins the session at once.
  explicit LinkSession(Role role);
  // Leaves it; the other peers notice at once.
  ~LinkSession() override;
  LinkSession(const LinkSession&) = delete;
  LinkSession& operator=(const LinkSession&) = delete;

  Role GetRole() const { return role_; }
  Status Now() const;
  // A descriptor that becomes readable when the number of peers or the session's tempo
  // changed; reading it (8 bytes) clears it. Callers wait on it instead of polling.
  int ChangeDescriptor() const;
  void ClearChange();

  // Follow: the first whole session beat after the given time.
  SessionBeat NextBeatAfter(int64_t steadyUs) const;

  // Lead: the clock retuned to periodMs with its ticks falling on whole periods from now. The
  // session takes the tempo and its beats are placed on the ticks, now and whenever a peer
  // joins (a joining peer would otherwise bring the session's older tempo).
  void Retune(int32_t periodMs) override;
  // Lead: the session takes bpm with a beat at beatSteadyUs (and on whole periods from there),
  // now and whenever a peer joins. For beats that are predicted rather than ticked.
  void LeadBeat(double bpm, int64_t beatSteadyUs);

 private:
  class Impl;
  Role role_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kolibri
