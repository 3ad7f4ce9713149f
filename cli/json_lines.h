#pragma once
// The analyser's events as JSON Lines, written through one fixed buffer (strings escaped as
// remote/json_string.h writes them).

#include <cstdint>
#include <cstdio>
#include <string_view>

#include "core/simulation.h"

namespace kolibri {

class JsonLinesWriter : public SimulationEvents {
 public:
  JsonLinesWriter(std::FILE* out, bool levels) : out_(out), levels_(levels) {}
  ~JsonLinesWriter() override { Flush(); }
  JsonLinesWriter(const JsonLinesWriter&) = delete;
  JsonLinesWriter& operator=(const JsonLinesWriter&) = delete;

  void OnLights(int64_t t, uint8_t value) override;
  void OnLevel(int64_t t, int32_t level, int32_t threshold) override;
  void OnRetune(int64_t t, int32_t period) override;
  void OnTick(int64_t t, uint32_t period) override;
  void OnBeat(int64_t t, int32_t elapsed, std::string_view bpm, std::string_view accuracy,
              std::string_view minBPM) override;
  void OnError(int64_t t, std::string_view text) override;

  // Writes out what is buffered; false when the output failed (now or earlier).
  bool Flush();

 private:
  // Makes room for n more bytes.
  void Reserve(size_t n);
  void Text(std::string_view text);
  void Number(int64_t value);
  void String(std::string_view text);
  void Begin(int64_t t, std::string_view event);
  void End();

  static constexpr size_t kCapacity = 1 << 16;
  std::FILE* out_;
  bool levels_;
  bool failed_ = false;
  size_t used_ = 0;
  char buffer_[kCapacity];
};

}  // namespace kolibri
