// Every input is a panel text. StrToInt must agree with the plain reading below on the value
// or on the error text; the reference is written differently on purpose (the whole text is
// classified first, the number is read afterwards from its significant digits) so that the two
// do not share a mistake.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "core/integer_text.h"

namespace {

bool IsDecimal(char c) {
  return c >= '0' && c <= '9';
}

bool IsHex(char c) {
  return IsDecimal(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool AllOf(std::string_view digits, bool (*test)(char)) {
  for (char c : digits) {
    if (!test(c)) return false;
  }
  return true;
}

std::optional<int32_t> ReadDecimal(std::string_view body) {
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body.empty() || !AllOf(body, IsDecimal)) return std::nullopt;
  while (body.size() > 1 && body[0] == '0') body.remove_prefix(1);
  // Ten significant digits at most: anything longer is outside 32 bits whatever it says.
  if (body.size() > 10) return std::nullopt;
  int64_t magnitude = 0;
  for (char c : body) magnitude = magnitude * 10 + (c - '0');
  const int64_t value = negative ? -magnitude : magnitude;
  if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(value);
}

std::optional<int32_t> ReadHex(std::string_view digits) {
  if (digits.empty() || digits.size() > 8 || !AllOf(digits, IsHex)) return std::nullopt;
  const unsigned long pattern = std::strtoul(std::string(digits).c_str(), nullptr, 16);
  return static_cast<int32_t>(static_cast<uint32_t>(pattern));
}

std::optional<int32_t> Reference(std::string_view text) {
  std::string_view body = text;
  while (!body.empty() && body[0] == ' ') body.remove_prefix(1);
  for (std::string_view prefix : {"0x", "0X", "$", "x", "X"}) {
    if (body.starts_with(prefix)) {
      // "0x" with nothing after it is no decimal either, so the hex reading decides.
      return ReadHex(body.substr(prefix.size()));
    }
  }
  return ReadDecimal(body);
}

[[noreturn]] void Disagree(std::string_view text, const char* what) {
  std::fprintf(stderr, "StrToInt and the reference disagree on '%.*s' (%zu bytes): %s\n",
               static_cast<int>(text.size()), text.data(), text.size(), what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::optional<int32_t> expected = Reference(text);
  try {
    const int32_t value = kolibri::StrToInt(text);
    if (!expected) Disagree(text, "accepted, the reference rejects");
    if (value != *expected) Disagree(text, "different values");
  } catch (const kolibri::ConvertError& e) {
    if (expected) Disagree(text, "rejected, the reference accepts");
    std::string wanted = "'" + std::string(text) + "' is not a valid integer value";
    // what() is a C string: a text with a NUL in it reaches the user cut off there.
    wanted.resize(std::min(wanted.size(), wanted.find('\0')));
    if (std::string_view(e.what()) != wanted) Disagree(text, "wrong error text");
  }
  return 0;
}
