#include "cli/json_lines.h"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace kolibri {

namespace {

constexpr char kHex[] = "0123456789abcdef";

bool Continuation(unsigned char c) {
  return (c & 0xC0) == 0x80;
}

// Escapes the character that starts at text[pos]; returns the bytes it took from text.
size_t EscapeOne(std::string_view text, size_t pos, char*& out) {
  const auto c = static_cast<unsigned char>(text[pos]);
  if (c == '"' || c == '\\') {
    *out++ = '\\';
    *out++ = static_cast<char>(c);
    return 1;
  }
  if (c < 0x20 || c == 0x7F) {
    out = std::copy_n("\\u00", 4, out);
    *out++ = kHex[c >> 4];
    *out++ = kHex[c & 0xF];
    return 1;
  }
  if (c < 0x80) {
    *out++ = static_cast<char>(c);
    return 1;
  }

  // A multi-byte sequence: its length and the allowed range of its second byte, which rules
  // out overlong forms, surrogates and code points above U+10FFFF.
  size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3;
    if (c == 0xE0) low = 0xA0;
    if (c == 0xED) high = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4;
    if (c == 0xF0) low = 0x90;
    if (c == 0xF4) high = 0x8F;
  }
  bool valid = length > 0 && pos + length <= text.size();
  if (valid) {
    const auto second = static_cast<unsigned char>(text[pos + 1]);
    valid = second >= low && second <= high;
    for (size_t i = 2; valid && i < length; ++i) {
      valid = Continuation(static_cast<unsigned char>(text[pos + i]));
    }
  }
  if (!valid) {
    out = std::copy_n("\xEF\xBF\xBD", 3, out);
    return 1;
  }
  // U+0080..U+009F are control characters too.
  if (c == 0xC2 && static_cast<unsigned char>(text[pos + 1]) < 0xA0) {
    const auto code = static_cast<unsigned char>(text[pos + 1]);
    out = std::copy_n("\\u00", 4, out);
    *out++ = kHex[code >> 4];
    *out++ = kHex[code & 0xF];
    return 2;
  }
  out = std::copy_n(text.data() + pos, length, out);
  return length;
}

}  // namespace

char* EscapeJson(std::string_view text, char* out) {
  for (size_t pos = 0; pos < text.size();) pos += EscapeOne(text, pos, out);
  return out;
}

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
    Reserve(8);
    char* out = buffer_ + used_;
    pos += EscapeOne(text, pos, out);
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
