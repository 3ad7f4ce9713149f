#pragma once
// JSON strings as this program writes them, whatever it writes (the analyser's events and
// suggestions, the browser remote's messages): '"' and '\' escaped, control characters
// (U+0000-U+001F, U+007F-U+009F) as \u00xx, everything else as UTF-8. A byte that is not part of
// valid UTF-8 becomes U+FFFD, so what is written is always valid JSON in valid UTF-8.

#include <cstddef>
#include <string>
#include <string_view>

namespace kolibri {

// The most bytes one character of text takes escaped.
inline constexpr size_t kJsonEscapedMax = 6;

// Writes the character that starts at text[pos] escaped to out (room for kJsonEscapedMax bytes
// needed) and moves out past it; returns the bytes it took from text. For writers that fill a
// fixed buffer piece by piece.
size_t EscapeJsonCharacter(std::string_view text, size_t pos, char*& out);

// Appends text to out as a JSON string, quotes included.
void AppendJsonString(std::string& out, std::string_view text);

}  // namespace kolibri
