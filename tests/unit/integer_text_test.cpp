#include "core/integer_text.h"

#include <gtest/gtest.h>

#include <climits>

namespace kolibri {
namespace {

struct Valid {
  const char* text;
  int32_t value;
};

TEST(StrToInt, AcceptsDecimalAndHexadecimalForms) {
  const Valid cases[] = {
      {"0", 0},
      {"350", 350},
      {"007", 7},
      {"   42", 42},
      {"+5", 5},
      {"-5", -5},
      {"  -0", 0},
      {"2147483647", INT32_MAX},
      {"-2147483648", INT32_MIN},
      {"$FF", 255},
      {"xff", 255},
      {"X1f", 31},
      {"0x10", 16},
      {"0XaB", 171},
      {"  $7fffffff", INT32_MAX},
      {"$FFFFFFFF", -1},
      {"$80000000", INT32_MIN},
      {"$00000001", 1},
  };
  for (const Valid& c : cases) {
    EXPECT_EQ(StrToInt(c.text), c.value) << "text '" << c.text << "'";
  }
}

TEST(StrToInt, RejectsEverythingElseWithTheText) {
  const char* cases[] = {
      "",     "   ", "abc", "12 ",        "1 2",  "2147483648", "-2147483649", "99999999999",
      "$",    "0x",  "x",   "$123456789", "-$10", "+0x10",      "-0x10",       "$ FF",
      "0x-1", "1.5", "1e3", "\t5",        "+",    "-",          "00x10",       "$FG",
      "--1",  "+-1", "١٢",
  };
  for (const char* text : cases) {
    try {
      StrToInt(text);
      ADD_FAILURE() << "accepted '" << text << "'";
    } catch (const ConvertError& e) {
      EXPECT_EQ(std::string(e.what()), "'" + std::string(text) + "' is not a valid integer value");
    }
  }
}

}  // namespace
}  // namespace kolibri
