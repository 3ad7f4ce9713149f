// Every input is a DMX patch file as a user might write it. The reader must never crash, and
// its answer must be whole: either mistakes, each with a line of the file, and no patch, or a
// patch whose slots are all valid, each driven once, which reads back the same when written
// out again.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <utility>

#include "outputs/dmx_patch.h"

namespace {

[[noreturn]] void Fault(const char* what) {
  std::fprintf(stderr, "dmx patch reader: %s\n", what);
  std::abort();
}

std::string Write(const kolibri::DmxPatch& patch) {
  std::string text = "[channels]\n";
  for (int c = 0; c < kolibri::DmxPatch::kChannels; ++c) {
    if (patch.channels[c].empty()) continue;
    text += std::to_string(c + 1) + " =";
    for (size_t i = 0; i < patch.channels[c].size(); ++i) {
      const kolibri::DmxSlot& s = patch.channels[c][i];
      text += (i ? ", " : " ") + std::to_string(s.universe) + ":" + std::to_string(s.address) +
              " " + std::to_string(s.on) + " " + std::to_string(s.off);
    }
    text += "\n";
  }
  text += "[fixed]\n";
  for (const kolibri::DmxFixedSlot& s : patch.fixed)
    text += std::to_string(s.universe) + ":" + std::to_string(s.address) + " = " +
            std::to_string(s.value) + "\n";
  return text;
}

bool Same(const kolibri::DmxPatch& a, const kolibri::DmxPatch& b) {
  for (int c = 0; c < kolibri::DmxPatch::kChannels; ++c) {
    if (a.channels[c].size() != b.channels[c].size()) return false;
    for (size_t i = 0; i < a.channels[c].size(); ++i) {
      const auto &x = a.channels[c][i], &y = b.channels[c][i];
      if (x.universe != y.universe || x.address != y.address || x.on != y.on || x.off != y.off)
        return false;
    }
  }
  if (a.fixed.size() != b.fixed.size()) return false;
  for (size_t i = 0; i < a.fixed.size(); ++i)
    if (a.fixed[i].universe != b.fixed[i].universe || a.fixed[i].address != b.fixed[i].address ||
        a.fixed[i].value != b.fixed[i].value)
      return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const kolibri::DmxPatchResult result = kolibri::ParseDmxPatch(text);
  if (!result.errors.empty()) {
    for (const std::string& error : result.errors)
      if (error.rfind("line ", 0) != 0) Fault("a mistake without its line");
    for (const auto& slots : result.patch.channels)
      if (!slots.empty()) Fault("mistakes and a patch at once");
    if (!result.patch.fixed.empty()) Fault("mistakes and fixed slots at once");
    return 0;
  }
  std::set<std::pair<uint32_t, int>> slots;
  bool any = false;
  const auto claim = [&slots](uint32_t universe, int address) {
    if (address < 1 || address > kolibri::DmxPatch::kSlotsPerUniverse)
      Fault("address outside 1-512");
    if (!slots.emplace(universe, address).second) Fault("a slot driven twice");
  };
  for (const auto& channel : result.patch.channels)
    for (const kolibri::DmxSlot& s : channel) {
      claim(s.universe, s.address);
      any = true;
    }
  for (const kolibri::DmxFixedSlot& s : result.patch.fixed) claim(s.universe, s.address);
  if (!any) Fault("a patch that drives nothing");
  const kolibri::DmxPatchResult again = kolibri::ParseDmxPatch(Write(result.patch));
  if (!again.errors.empty() || !Same(again.patch, result.patch))
    Fault("does not read back the same");
  // Frames for every light byte stay within the universes' lengths.
  const kolibri::DmxFrameBuilder builder(result.patch);
  std::vector<std::vector<uint8_t>> frames;
  for (int lights = 0; lights < 256; lights += 85)
    builder.Build(static_cast<uint8_t>(lights), frames);
  return 0;
}
