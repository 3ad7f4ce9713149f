/*
 * Escapes text for JSON one character at a time and replaces bytes that are not valid UTF-8.
 * AppendJsonString drives EscapeJsonCharacter over the whole text through a small buffer, relying
 * on its return value to advance.
 */
#include "remote/json_string.h"

#include <algorithm>

namespace kolibri {

namespace {

constexpr char kHex[] = "0123456789abcdef";

bool Continuation(unsigned char c) {
  return (c & 0xC0) == 0x80;
}

}  // namespace

// The caller ensures pos < text.size(). At least one byte is consumed on each path, so a loop over
// the text ends.
size_t EscapeJsonCharacter(std::string_view text, size_t pos, char*& out) {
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
  // The length test comes first, so a sequence cut off by the end of the text is never read past
  // it.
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
    // Only the first byte is given up and the next is judged afresh: E2 82 41 yields two U+FFFD
    // and then A.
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

void AppendJsonString(std::string& out, std::string_view text) {
  out += '"';
  char escaped[kJsonEscapedMax];
  for (size_t pos = 0; pos < text.size();) {
    // Reset for each character, since the call moves end past what it wrote.
    char* end = escaped;
    pos += EscapeJsonCharacter(text, pos, end);
    out.append(escaped, end);
  }
  out += '"';
}

}  // namespace kolibri
