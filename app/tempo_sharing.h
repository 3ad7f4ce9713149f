#pragma once
// Tempo sharing in the desktop program: the light organ's beats, ticks, output steps and
// retunes go out as OSC messages and to the Ableton Link session; in Link's follow mode the
// session's beats drive the tempo clock. In lead mode with the beat tracker on, the session
// takes the tracker's tempo with its beats on the predicted beats (the steps go out ahead of
// them by the lead; the session's peers make up for their own way to the ear). The light organ's
// events and the session's beats (follow mode) come on the engine's thread, the name look-ups
// and the session's changes on the GUI thread; one lock keeps them apart (held only while a
// message is handed over). Nothing waits for the network: it is reached through non-blocking
// sockets and Link's own thread.

#include <QObject>
#include <QString>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/light_organ.h"
#include "outputs/link_session.h"
#include "outputs/osc_sender.h"

class QSocketNotifier;

namespace kolibri {

class EngineHost;

struct TempoSharingOptions {
  std::vector<OscTarget> osc;
  std::optional<LinkSession::Role> link;  // empty: Link off
};

class TempoSharing : public QObject, public LightOrganObserver {
 public:
  // Opens the OSC targets (names are looked up in the background) and joins the Link session.
  explicit TempoSharing(const TempoSharingOptions& options);
  // Leaves the Link session. Made before the main window and destroyed after it, so that the
  // window's last output step (lights off) goes out too.
  ~TempoSharing() override;

  // Starts listening to the engine's light organ.
  void Attach(EngineHost& host);
  bool Active() const { return !listeners_.empty(); }

  // LightOrganObserver
  void OnRetune(int32_t period) override;
  void OnTick() override;
  void OnBeat(int32_t elapsed, int32_t bpm) override;
  void OnLights(uint8_t value) override;

 private:
  void LinkChanged();
  void LeadTrackerBeat();
  void TrackerSwitched(bool on);
  void ScheduleSessionBeat();
  void SessionBeat();
  void StopSessionBeats();

  std::recursive_mutex mutex_;
  EngineHost* main_ = nullptr;
  std::unique_ptr<OscSender> osc_;
  std::unique_ptr<LinkSession> link_;
  std::vector<TempoListener*> listeners_;
  QSocketNotifier* oscNotifier_ = nullptr;
  QSocketNotifier* linkNotifier_ = nullptr;
  // Follow mode: the next session beat, on the engine's timer (the engine's owner keeps it).
  AlarmTimer* beatTimer_ = nullptr;
  int64_t nextBeatUs_ = 0;
  int64_t lastBeatUs_ = 0;
  bool releasing_ = false;  // the session emptied: the clock's own timer takes the next beat on
  // What was last reported, so that only changes are.
  std::optional<LinkSession::Status> reported_;
};

}  // namespace kolibri
