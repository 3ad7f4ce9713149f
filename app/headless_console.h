#pragma once
// What `kolibri --headless` shows instead of a window, for a terminal or the journal: a line at
// start, one when the beat tracker finds or loses the beat and when the tempo changes a lot;
// no line per beat. Conversion errors and the notice of beats without steps come from the
// engine's owner itself (it has no view that shows them).

#include <cstdint>
#include <string>

#include "app/command_line.h"
#include "app/engine_host.h"
#include "app/start_settings.h"

namespace kolibri {

class HeadlessConsole : public EngineView {
 public:
  explicit HeadlessConsole(EngineHost& host);
  ~HeadlessConsole() override;
  HeadlessConsole(const HeadlessConsole&) = delete;
  HeadlessConsole& operator=(const HeadlessConsole&) = delete;

  // The line at start: what drives the lights.
  void Started(const StartSettings& settings, const CommandLine& line);

  // EngineView
  void Show(const EngineSnapshot& snapshot) override;

  // A change of the tempo worth a line: this share of the tempo last told.
  static constexpr double kTempoChange = 0.04;

 private:
  EngineHost& host_;
  bool locked_ = false;
  double toldBpm_ = 0.0;  // 0: none told yet
  uint32_t toldPeriod_ = 0;
};

}  // namespace kolibri
