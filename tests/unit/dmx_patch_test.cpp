// The DMX patch file: what a correct file means, and that every mistake is reported with its
// line and leaves no half-used patch.

#include "outputs/dmx_patch.h"

#include <gtest/gtest.h>

namespace kolibri {
namespace {

using Frames = std::vector<std::vector<uint8_t>>;

// ParseDmxPatch turns the text into a patch, and DmxFrameBuilder turns the patch and a channel bit
// mask into one byte vector per universe. Channels and slots count from 1 in the text but from 0
// in the results: channel 3 is channels[2] and mask bit 2, and slot 2:10 is frames[1][9].
TEST(DmxPatch, ReadsChannelsWithSeveralSlotsAndFixedSlots) {
  const DmxPatchResult result = ParseDmxPatch(
      "; an RGB par with a master dimmer on 2:10..2:13\n"
      "[channels]\n"
      "1 = 1:1\n"
      "  2 = 1:2   200 10  ; kept warm\n"
      "# channel 3: the par, dimmer full and red\n"
      "3 = 2:10 255 0, 2:11 255 0\n"
      "\n"
      "[fixed]\n"
      "2:13 = 7\n");
  ASSERT_TRUE(result.errors.empty()) << result.errors[0];
  const DmxPatch& patch = result.patch;
  ASSERT_EQ(patch.channels[1].size(), 1u);
  EXPECT_EQ(patch.channels[1][0].on, 200);
  EXPECT_EQ(patch.channels[1][0].off, 10);
  EXPECT_EQ(patch.channels[2].size(), 2u);
  EXPECT_TRUE(patch.channels[3].empty());
  EXPECT_EQ(patch.Universes(), (std::vector<uint32_t>{1, 2}));

  DmxFrameBuilder builder(patch);
  Frames frames;
  builder.Build(0b101, frames);  // channels 1 and 3 on
  ASSERT_EQ(frames.size(), 2u);
  // A frame runs from slot 1 to the highest slot patched in its universe: 2 bytes for universe 1,
  // 13 for universe 2 because of the fixed slot 2:13. Channel 2 is off in the mask and so sends
  // its off value 10, while the unpatched slots 2:1 to 2:9 and 2:12 stay 0.
  EXPECT_EQ(frames[0], (std::vector<uint8_t>{255, 10}));
  EXPECT_EQ(frames[1], (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 0, 0, 255, 255, 0, 7}));
  builder.Build(0, frames);
  EXPECT_EQ(frames[0], (std::vector<uint8_t>{0, 10}));
  EXPECT_EQ(frames[1], (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7}));
  // Dark differs from all channels off: it also clears the fixed value 7 that Build(0) keeps, yet
  // leaves the frame 13 bytes long.
  builder.BuildDark(frames);
  EXPECT_EQ(frames[1], std::vector<uint8_t>(13, 0));
}

TEST(DmxPatch, SimplePatchAndCommandLineValue) {
  DmxPatch patch;
  std::string error;
  ASSERT_TRUE(ParseDmxOption("3:505", patch, error)) << error;
  Frames frames;
  // Channels 1 to 8 take consecutive slots from the start address, so 3:505 just fits and ends at
  // 512. Bits 0 and 7 turn on channels 1 and 8, at indexes 504 and 511.
  DmxFrameBuilder(patch).Build(0b10000001, frames);
  ASSERT_EQ(frames.size(), 1u);
  ASSERT_EQ(frames[0].size(), 512u);
  EXPECT_EQ(frames[0][504], 255);
  EXPECT_EQ(frames[0][505], 0);
  EXPECT_EQ(frames[0][511], 255);
  EXPECT_EQ(DmxFrameBuilder(patch).Universes(), std::vector<uint32_t>{3});

  // Without an address the run starts at slot 1. The patch is reused, so finding 8 here and not
  // 512 shows that the earlier slots were replaced.
  ASSERT_TRUE(ParseDmxOption("1", patch, error));
  EXPECT_EQ(patch.channels[7][0].address, 8);
  // 1:506 would put channel 8 on slot 513, and 4294967296 is one more than a 32-bit universe
  // number can hold.
  for (const char* bad : {"", "x", "1:", "1:0", "1:506", "-1", "1:2:3", "4294967296", " 1"})
    EXPECT_FALSE(ParseDmxOption(bad, patch, error)) << bad;
}

// Editors on other systems start UTF-8 files with a byte-order mark (and end lines with CR LF):
// it is not part of the text. Anywhere else the same bytes are a mistake like any other.
TEST(DmxPatch, ByteOrderMarkAtTheStartIsNotText) {
  const char* const good[] = {
      "\xEF\xBB\xBF[channels]\n1 = 1:1\n",
      "\xEF\xBB\xBF; the rig\n[channels]\n1 = 1:1\n",
      "\xEF\xBB\xBF[channels]\r\n1 = 1:1\r\n",
  };
  for (const char* text : good) {
    const DmxPatchResult result = ParseDmxPatch(text);
    EXPECT_TRUE(result.errors.empty()) << testing::PrintToString(result.errors);
    ASSERT_EQ(result.patch.channels[0].size(), 1u);
    EXPECT_EQ(result.patch.channels[0][0], (DmxSlot{1, 1, 255, 0}));
  }
  // The literal is split because a hex escape takes in all hex digits that follow, so \xBF
  // directly before the 1 would be read as one longer escape.
  const DmxPatchResult inside = ParseDmxPatch(
      "[channels]\n\xEF\xBB\xBF"
      "1 = 1:1\n");
  ASSERT_EQ(inside.errors.size(), 1u);
  EXPECT_EQ(inside.errors[0].rfind("line 2: channel", 0), 0u) << inside.errors[0];
}

struct BadCase {
  // Becomes part of the test's name, so it must be unique and made of letters, digits or
  // underscores.
  const char* name;
  const char* text;
  std::vector<std::string> errors;
};

class BadPatch : public testing::TestWithParam<BadCase> {};

TEST_P(BadPatch, EveryMistakeWithItsLineAndNoPatch) {
  const DmxPatchResult result = ParseDmxPatch(GetParam().text);
  EXPECT_EQ(result.errors, GetParam().errors);
  // Correct lines are discarded along with the bad ones: 1 = 1:1 in UnknownGroup leaves no slot
  // behind.
  for (const auto& slots : result.patch.channels) EXPECT_TRUE(slots.empty());
  EXPECT_TRUE(result.patch.fixed.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadPatch,
    testing::Values(
        BadCase{"Empty", "", {"line 0: no channel drives a slot"}},
        BadCase{"OnlyFixed", "[fixed]\n1:9 = 255\n", {"line 2: no channel drives a slot"}},
        BadCase{"KeyBeforeGroup",
                "1 = 1:1\n",
                {"line 1: '1' stands before any group ([channels] or [fixed])"}},
        BadCase{"UnknownGroup",
                "[channels]\n1 = 1:1\n[colours]\nred = 1\n",
                {"line 3: unknown group [colours] (known: [channels], [fixed])"}},
        BadCase{
            "UnclosedGroup", "[channels\n1 = 1:1\n", {"line 1: '[channels' has no closing ']'"}},
        BadCase{"NotKeyValue", "[channels]\n1 1:1\n", {"line 2: '1 1:1' is not KEY = VALUE"}},
        BadCase{"ChannelOutOfRange",
                "[channels]\n0 = 1:1\n9 = 1:2\nx = 1:3\n",
                {"line 2: channel '0' is not a number from 1 to 8",
                 "line 3: channel '9' is not a number from 1 to 8",
                 "line 4: channel 'x' is not a number from 1 to 8"}},
        BadCase{"AddressAndValues",
                "[channels]\n1 = 1:0\n2 = 1:513\n3 = 1:3 256 0\n4 = 1:4 255 -1\n5 = 1:5 255\n"
                "6 = 1\n7 = x:7\n8 =\n",
                {"line 2: address '0' is not a number from 1 to 512",
                 "line 3: address '513' is not a number from 1 to 512",
                 "line 4: on value '256' is not a number from 0 to 255",
                 "line 5: off value '-1' is not a number from 0 to 255",
                 "line 6: slot '1:5 255' is not UNIVERSE:ADDRESS [ON OFF]",
                 "line 7: '1' is not UNIVERSE:ADDRESS",
                 "line 8: universe 'x' is not a number from 0 to 4294967295",
                 "line 9: channel 8 has no slot"}},
        BadCase{"EmptySlotInList",
                "[channels]\n1 = 1:1,, 1:2\n2 = 1:3,\n",
                {"line 2: slot '' is not UNIVERSE:ADDRESS [ON OFF]",
                 "line 3: channel 2 ends with ','"}},
        BadCase{
            "SlotTwiceAndChannelTwice",
            "[channels]\n1 = 1:1\n2 = 1:2, 1:1\n1 = 1:5\n[fixed]\n1:2 = 9\n2:1 = 300\n",
            {"line 3: slot 1:1 is already patched on line 2", "line 4: channel 1 is patched twice",
             "line 6: slot 1:2 is already patched on line 3",
             "line 7: fixed value '300' is not a number from 0 to 255"}}),
    [](const testing::TestParamInfo<BadCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kolibri
