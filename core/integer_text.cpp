#include "core/integer_text.h"

namespace kolibri {

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

[[noreturn]] void Fail(std::string_view text) {
  std::string message = "'";
  message.append(text);
  message += "' is not a valid integer value";
  throw ConvertError(message);
}

}  // namespace

int32_t StrToInt(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  if (i == text.size()) Fail(text);

  // Hexadecimal: "$", "x", "X", "0x" or "0X", then one to eight digits as a 32-bit pattern.
  size_t hexStart = std::string_view::npos;
  if (text[i] == '$' || text[i] == 'x' || text[i] == 'X') {
    hexStart = i + 1;
  } else if (text[i] == '0' && i + 1 < text.size() && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    hexStart = i + 2;
  }
  if (hexStart != std::string_view::npos) {
    const size_t digits = text.size() - hexStart;
    if (digits < 1 || digits > 8) Fail(text);
    uint32_t pattern = 0;
    for (size_t k = hexStart; k < text.size(); ++k) {
      const int d = HexDigit(text[k]);
      if (d < 0) Fail(text);
      pattern = pattern << 4 | static_cast<uint32_t>(d);
    }
    return static_cast<int32_t>(pattern);
  }

  bool negative = false;
  if (text[i] == '+' || text[i] == '-') {
    negative = text[i] == '-';
    ++i;
  }
  if (i == text.size()) Fail(text);
  int64_t magnitude = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') Fail(text);
    magnitude = magnitude * 10 + (c - '0');
    if (magnitude > int64_t{2147483648}) Fail(text);
  }
  const int64_t value = negative ? -magnitude : magnitude;
  if (value > INT32_MAX) Fail(text);
  return static_cast<int32_t>(value);
}

}  // namespace kolibri
