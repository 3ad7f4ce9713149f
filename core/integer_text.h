#pragma once
// Conversion of the panel's texts to whole numbers, at the moment they are used.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kolibri {

// The error of a text that is not a whole number; what() is the text the user sees.
class ConvertError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Leading blanks, then either an optional '+' or '-' and decimal digits within the signed
// 32-bit range, or one of "$", "x", "X", "0x", "0X" and one to eight hexadecimal digits taken
// as the 32-bit pattern; nothing may follow. Anything else throws ConvertError with the text
// "'<text>' is not a valid integer value".
int32_t StrToInt(std::string_view text);

}  // namespace kolibri
