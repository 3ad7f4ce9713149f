#pragma once
// Which DMX slots the eight light channels drive, and the reader of the patch file.
//
// The patch file is INI text (the format Qt's settings use), one slot list per channel:
//
//   [channels]
//   1 = 1:1                 ; UNIVERSE:ADDRESS, on 255, off 0
//   2 = 1:2 200 10          ; UNIVERSE:ADDRESS ON OFF
//   3 = 1:10 255 0, 1:11 255 0
//   [fixed]
//   1:14 = 255              ; a slot no channel drives, held at this value
//
// ';' starts a comment anywhere on a line, '#' at the start of one. A file with any mistake is not
// used at all: the reader returns every mistake as "line N: ..." instead of a half-read patch.

#include <cstdint>
#include <string>
#include <vector>

namespace kolibri {

struct DmxSlot {
  uint32_t universe = 1;
  int address = 1;  // 1..512
  uint8_t on = 255;
  uint8_t off = 0;
  bool operator==(const DmxSlot&) const = default;
};

struct DmxFixedSlot {
  uint32_t universe = 1;
  int address = 1;
  uint8_t value = 0;
  bool operator==(const DmxFixedSlot&) const = default;
};

struct DmxPatch {
  static constexpr int kChannels = 8;
  static constexpr int kSlotsPerUniverse = 512;
  std::vector<DmxSlot> channels[kChannels];  // channel 1 is channels[0]
  std::vector<DmxFixedSlot> fixed;

  // The start-up patch from one address on: channels 1-8 on ADDRESS..ADDRESS+7, 255 on, 0 off.
  // ADDRESS must leave room for eight slots (1..505).
  static DmxPatch Simple(uint32_t universe, int address = 1);

  // The patched universes, ascending, each once.
  std::vector<uint32_t> Universes() const;
  bool operator==(const DmxPatch&) const = default;
};

struct DmxPatchResult {
  DmxPatch patch;
  std::vector<std::string> errors;  // "line N: ..."; the patch is valid only when empty
};

DmxPatchResult ParseDmxPatch(const std::string& text);

// Reads `--dmx UNIVERSE[:ADDRESS]`. Returns false with a message for a malformed value.
bool ParseDmxOption(const std::string& value, DmxPatch& patch, std::string& error);

// The frames of one light byte: bit N-1 is channel N. Fills `frames` (one per universe of
// `universes`, in that order, each as long as its highest patched address) without
// allocating once the frames have their size.
class DmxFrameBuilder {
 public:
  explicit DmxFrameBuilder(const DmxPatch& patch);
  const std::vector<uint32_t>& Universes() const { return universes_; }
  // Fills frames for the light byte.
  void Build(uint8_t lights, std::vector<std::vector<uint8_t>>& frames) const;
  // Every slot of every patched universe at 0: what the lights show when the program ends.
  void BuildDark(std::vector<std::vector<uint8_t>>& frames) const;

 private:
  struct Target {
    size_t frame;
    size_t index;
    uint8_t on;
    uint8_t off;
  };
  std::vector<uint32_t> universes_;
  std::vector<size_t> lengths_;
  std::vector<Target> channels_[DmxPatch::kChannels];
  std::vector<Target> fixed_;  // on = the fixed value
};

}  // namespace kolibri
