#include "cli/json_lines.h"

#include <charconv>
#include <cstring>

#include "remote/json_string.h"

namespace kolibri {

void JsonLinesWriter::Reserve(size_t n) {
  if (kCapacity - used_ < n) Flush();
}

bool JsonLinesWriter::Flush() {
  if (used_ > 0 && !failed_) {
    failed_ = std::fwrite(buffer_, 1, used_, out_) != used_;
  }
  used_ = 0;
  if (!failed_) failed_ = std::fflush(out_) != 0;
  return !failed_;
}

void JsonLinesWriter::Text(std::string_view text) {
  Reserve(text.size());
  std::memcpy(buffer_ + used_, text.data(), text.size());
  used_ += text.size();
}

void JsonLinesWriter::Number(int64_t value) {
  Reserve(24);
  used_ =
      static_cast<size_t>(std::to_chars(buffer_ + used_, buffer_ + kCapacity, value).ptr - buffer_);
}

void JsonLinesWriter::String(std::string_view text) {
  Text("\"");
  // A character takes at most 6 bytes escaped; long texts go through the buffer in pieces.
  for (size_t pos = 0; pos < text.size();) {
    Reserve(kJsonEscapedMax);
    char* out = buffer_ + used_;
    pos += EscapeJsonCharacter(text, pos, out);
    used_ = static_cast<size_t>(out - buffer_);
  }
  Text("\"");
}

void JsonLinesWriter::Begin(int64_t t, std::string_view event) {
  Text("{\"t\":");
  Number(t);
  Text(",\"ev\":\"");
  Text(event);
  Text("\"");
}

void JsonLinesWriter::End() {
  Text("}\n");
}

void JsonLinesWriter::OnLights(int64_t t, uint8_t value) {
  Begin(t, "lights");
  Text(",\"value\":");
  Number(value);
  End();
}

void JsonLinesWriter::OnLevel(int64_t t, int32_t level, int32_t threshold) {
  if (!levels_) return;
  Begin(t, "level");
  Text(",\"level\":");
  Number(level);
  Text(",\"threshold\":");
  Number(threshold);
  End();
}

void JsonLinesWriter::OnRetune(int64_t t, int32_t period) {
  Begin(t, "retune");
  Text(",\"period\":");
  Number(period);
  End();
}

void JsonLinesWriter::OnTick(int64_t t, uint32_t period) {
  Begin(t, "tick");
  Text(",\"period\":");
  Number(period);
  End();
}

void JsonLinesWriter::OnBeat(int64_t t, int32_t elapsed, std::string_view bpm,
                             std::string_view accuracy, std::string_view minBPM) {
  Begin(t, "beat");
  Text(",\"elapsed\":");
  Number(elapsed);
  Text(",\"bpm\":");
  String(bpm);
  Text(",\"accuracy\":");
  String(accuracy);
  Text(",\"minbpm\":");
  String(minBPM);
  End();
}

void JsonLinesWriter::OnError(int64_t t, std::string_view text) {
  Begin(t, "error");
  Text(",\"text\":");
  String(text);
  End();
}

}  // namespace kolibri
