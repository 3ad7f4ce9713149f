// OSC targets as the user writes them and the messages' bytes.

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "outputs/osc_sender.h"

namespace kolibri {
namespace {

TEST(OscTarget, Parse) {
  struct Case {
    const char* text;
    bool ok;
    const char* host;
    uint16_t port;
  };
  const Case cases[] = {
      {"127.0.0.1:9000", true, "127.0.0.1", 9000},
      {"console.local:1", true, "console.local", 1},
      {"[::1]:65535", true, "::1", 65535},
      {"host:0", false, "", 0},
      {"host:65536", false, "", 0},
      {"host:9x", false, "", 0},
      {"host:+9", false, "", 0},
      {"host:", false, "", 0},
      {"host", false, "", 0},
      {":9000", false, "", 0},
      {"::1:9000", false, "", 0},  // IPv6 only in brackets
      {"[::1]9000", false, "", 0},
      {"[]:9000", false, "", 0},
      {"", false, "", 0},
  };
  for (const Case& c : cases) {
    std::string error;
    const auto target = ParseOscTarget(c.text, error);
    EXPECT_EQ(target.has_value(), c.ok) << c.text;
    EXPECT_EQ(error.empty(), c.ok) << c.text;
    if (target) {
      EXPECT_EQ(target->host, c.host);
      EXPECT_EQ(target->port, c.port);
    }
  }
}

TEST(OscMessage, PaddingAndBigEndianArguments) {
  std::array<uint8_t, 64> out{};
  // The address fills a multiple of four exactly: a whole word of zeros follows it.
  const OscArgument arguments[] = {OscArgument::Int(500), OscArgument::Float(120.0f),
                                   OscArgument::Int(-2)};
  const size_t size = EncodeOscMessage("/kolibri/tick", arguments, out);
  const uint8_t expected[] = {'/',  'k',  'o',  'l',  'i', 'b', 'r', 'i',
                              '/',  't',  'i',  'c',  'k', 0,   0,   0,  //
                              ',',  'i',  'f',  'i',  0,   0,   0,   0,  //
                              0,    0,    1,    0xF4,                    // 500
                              0x42, 0xF0, 0,    0,                       // 120.0f
                              0xFF, 0xFF, 0xFF, 0xFE};                   // -2
  ASSERT_EQ(size, sizeof expected);
  EXPECT_TRUE(std::equal(expected, expected + size, out.begin()));

  const std::string twelve = "/kolibri/abc";  // 12 characters: four zeros after it
  EXPECT_EQ(EncodeOscMessage(twelve, {}, out), 16u + 4u);
  EXPECT_EQ(EncodeOscMessage("/kolibri/tick", arguments, std::span(out).first(35)), 0u);
}

}  // namespace
}  // namespace kolibri
