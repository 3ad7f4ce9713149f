#pragma once
// The light organ with every value its handlers read and write: the main window's components
// and the panel's texts are plain memory here, not widgets. Whoever drives it (the engine
// thread in the desktop program, the window's own thread in the tests, simulated time in the
// analyser) hands it buffers, timer ticks, tracker steps and commands one at a time; it
// answers with a state snapshot that readers on other threads copy without ever making the
// driver wait, and with an event stream for the readers that must see every step (the trend,
// the beats, the conversion errors). See docs/architecture.md.

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "analysis/input_level.h"
#include "core/interfaces.h"
#include "core/light_organ.h"
#include "core/observer_fan_out.h"
#include "core/simulation.h"

namespace kolibri {

// One command from a client (a key, the panel, the remote, tempo sharing), applied between
// buffers and ticks.
struct EngineCommand {
  enum class Kind : uint8_t {
    Key,         // a: the virtual-key code, as the window's key handling
    NumLock,     // a: the NumLock key's state (KeyState::NumLockState)
    StateTimer,  // the state label's timer ticked
    MinBPMText,  // text: the panel's texts as typed (MinBPM also from elsewhere: see below)
    MinBerText,
    MaxBerText,
    StdBerText,
    Auto,                 // a: ticked (the panel's "Auto" check box)
    DirectMode,           // a: DirectMode chosen (otherwise SyncMode)
    StartKan,             // a: the band's first bin
    EndKan,               // a: the band's last bin
    Band,                 // a: first bin, b: last bin, together (not from the panel's spin edits)
    Blackout,             // a: held
    Tracker,              // a: on
    LeadMs,               // a: the tracker's lead
    TakeOutsideBeats,     // a: the outside source's period
    ReleaseOutsideBeats,  //
    OutsideBeat,          // a beat of the outside source while it holds the beats
    HandTap,              // a tap of the tap-tempo button (core/hand_tempo.h)
    HandNudge,            // a: the Nudge
  };
  Kind kind = Kind::StateTimer;
  int32_t value = 0;
  std::string text;
  int32_t second = 0;  // Band: the last bin
  // The panel shows a change not made on it: Auto, DirectMode, MinBPMText (the browser remote).
  bool fromElsewhere = false;
};

// The latest values, as readers see them. Plain data, so that it can be copied whole.
struct EngineSnapshot {
  static constexpr size_t kTextRoom = 256;
  struct Text {
    char chars[kTextRoom] = {};
    uint16_t size = 0;
    std::string_view View() const { return {chars, size}; }
    void Assign(std::string_view text) {
      size = static_cast<uint16_t>(std::min(text.size(), kTextRoom));
      std::memcpy(chars, text.data(), size);
    }
  };

  uint64_t buffers = 0;  // handled so far; the picture is that of the last
  SpectrumPicture picture;
  int32_t levelBar = 0;
  int32_t thresholdGauge = 0;
  Rgb beatFill = kWhite;
  Rgb clockFill = kWhite;
  uint8_t lamps = 0;   // bit n-1 = lamp n lit
  uint8_t lights = 0;  // the light byte (Lights), whatever the blackout
  uint8_t patternMode = 0;
  bool blackout = false;
  bool tracker = false;
  bool outsideBeats = false;
  bool clockRunning = false;
  uint32_t clockPeriod = 0;
  bool trackerLocked = false;  // the beat tracker follows a beat
  double trackerBpm = 0.0;     // its tempo
  Text stateText;              // StateLbl
  Text accuracyText;           // Label1
  Text bpmText;                // BPMLbl
  Text minBPMText;             // MinBPM as the handlers last wrote it
  uint32_t minBPMWrites = 0;   // counts the writes of MinBPM the panel shows (not its own)
  // The panel's other values as the engine holds them; panelChanges counts the changes the panel
  // did not make itself (the browser remote's), which it then shows.
  int32_t startKan = 1;
  int32_t endKan = 7;
  bool autoChecked = false;
  bool directMode = false;
  uint32_t panelChanges = 0;
  // The latest conversion error and how many so far (readers that show errors themselves).
  Text lastError;
  uint32_t errors = 0;
  // The corrections by hand: taps of the current run, the tracker's correction.
  uint8_t handTaps = 0;
  bool correcting = false;
  double correctionShiftMs = 0.0;
  double correctionFactor = 1.0;
  // The sound input's level over the last seconds, renewed once a second.
  struct Level {
    uint32_t seconds = 0;  // renewals so far
    bool full = false;
    bool silent = false;
    int loudPeak = 0;
    double loudPeakDbfs = 0.0;
    bool tooQuietForBeats = false;
  } level;
};

// One thing readers must not miss.
struct EngineEvent {
  enum class Kind : uint8_t { Lights, Beat, Tick, Retune, Trend };
  Kind kind = Kind::Lights;
  int32_t a = 0;  // Lights: the byte put out; Beat: elapsed; Retune: period; Trend: interval
  int32_t b = 0;  // Beat: bpm
};

// The latest snapshot for any number of readers and one writer: the writer never waits; a
// reader copies again when the writer changed it meanwhile.
class SnapshotBoard {
 public:
  void Publish(const EngineSnapshot& snapshot);
  EngineSnapshot Read() const;
  uint64_t Version() const { return sequence_.load(std::memory_order_acquire) / 2; }

 private:
  std::atomic<uint64_t> sequence_{0};
  EngineSnapshot value_;
};

// Events from the one writer to the one reader, in order. When the reader falls behind by more
// than the ring holds, the newest are left out and counted.
class EventRing {
 public:
  static constexpr size_t kSize = 1024;
  bool Push(const EngineEvent& event);
  bool Pop(EngineEvent& event);
  uint64_t Lost() const { return lost_.load(std::memory_order_relaxed); }

 private:
  std::array<EngineEvent, kSize> events_{};
  std::atomic<uint64_t> head_{0};  // written by the writer
  std::atomic<uint64_t> tail_{0};  // written by the reader
  std::atomic<uint64_t> lost_{0};
};

class EngineCore : private LightOrganObserver {
 public:
  // The panel starts with the settings' texts, mode and band; NumLock starts off as on the
  // window until a NumLock command says otherwise.
  EngineCore(const PanelSetting& panel, Clock& clock, Timer& syncTimer, StepTimer& stepTimer,
             Port& port, AudioInput& audio);
  EngineCore(const EngineCore&) = delete;
  EngineCore& operator=(const EngineCore&) = delete;

  // For the driver's own thread only (or before it runs).
  LightOrgan& Organ() { return organ_; }
  const LightOrgan& Organ() const { return organ_; }
  const HeadlessView& View() const { return view_; }
  const HeadlessPanel& Panel() const { return panel_; }
  const Timer& SyncTimer() const { return syncTimer_; }
  // Observers called on the driver's thread as things happen (light outputs' listeners, tempo
  // sharing, the analyser's recorder). Added before the driver runs.
  void AddObserver(LightOrganObserver* observer);
  void RemoveObserver(LightOrganObserver* observer);
  // Counts the input level once a second (the desktop program's hint on quiet sound).
  void WatchInputLevel(int buffersPerSecond, int seconds);
  // The snapshot and event ring are kept only for drivers with readers.
  void KeepForReaders(bool on) { forReaders_ = on; }

  // The handlers. A panel text that is not a number ends the handler where it arose, as a
  // conversion error; its text is kept for the readers (TakeErrors) and returned.
  std::string Create();
  std::string Destroy();
  std::string Buffer(const uint8_t* data, int32_t size);
  std::string BandLevel(int32_t level);
  std::string Tick();
  std::string Step();
  std::string Apply(const EngineCommand& command);

  // Copies the current values to the board; the driver calls it after each handler.
  void Publish();

  // Readers, any thread.
  EngineSnapshot Snapshot() const { return board_.Read(); }
  uint64_t SnapshotVersion() const { return board_.Version(); }
  bool NextEvent(EngineEvent& event) { return events_.Pop(event); }
  uint64_t LostEvents() const { return events_.Lost(); }
  // The conversion errors since the last call, oldest first.
  std::vector<std::string> TakeErrors();

 private:
  class StateView : public HeadlessView {
   public:
    explicit StateView(EngineCore& owner) : owner_(owner) {}
    void DrawSpectrum(const SpectrumPicture& picture) override;
    void SetBeatFill(Rgb fill) override;
    void AppendTrend(int32_t interval) override;

   private:
    EngineCore& owner_;
  };
  class StatePanel : public HeadlessPanel {
   public:
    StatePanel(EngineCore& owner, const PanelSetting& setting)
        : HeadlessPanel(setting), owner_(owner) {}
    void SetMinBPMText(std::string_view text) override;

   private:
    EngineCore& owner_;
  };
  struct Keys : KeyState {
    int16_t state = 0;
    int16_t NumLockState() const override { return state; }
  };

  template <typename Handler>
  std::string Run(Handler&& handler);
  void Push(EngineEvent::Kind kind, int32_t a, int32_t b = 0);
  void CountInputLevel(const uint8_t* data, int32_t size);

  // LightOrganObserver
  void OnLevel(int32_t level, int32_t threshold) override { observers_.OnLevel(level, threshold); }
  void OnRetune(int32_t period) override;
  void OnTick() override;
  void OnBeat(int32_t elapsed, int32_t bpm) override;
  void OnLights(uint8_t value) override;

  Timer& syncTimer_;
  StateView view_{*this};
  StatePanel panel_;
  Keys keys_;
  LightOrgan organ_;
  ObserverFanOut observers_;

  bool forReaders_ = true;
  EngineSnapshot working_;
  SnapshotBoard board_;
  EventRing events_;
  std::mutex errorsMutex_;  // taken only when a panel text fails to convert
  std::vector<std::string> errors_;

  // The input level, when watched.
  std::unique_ptr<InputLevel> inputLevel_;
  int buffersPerSecond_ = 0;
  int buffersThisSecond_ = 0;
  std::vector<int> beatsPerSecond_;  // the beats of the level's window, a ring
  size_t second_ = 0;
};

}  // namespace kolibri
