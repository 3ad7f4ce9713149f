/*
 * Turns the text of a patch, or the short option form, into a DmxPatch, and turns a patch plus a
 * byte of light states into one byte buffer per universe. The parser collects line-numbered
 * messages and gives back a patch with content only when there are none. DmxFrameBuilder then
 * resolves every slot once, in its constructor, to a buffer number and a byte index, so that each
 * later build is plain writes into buffers. Both steps lean on Universes() being sorted and free
 * of duplicates, because the buffer number is the position in that list.
 */
#include "outputs/dmx_patch.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <set>
#include <sstream>
#include <string_view>
#include <utility>

namespace kolibri {

namespace {

// '\r' counts as blank, so files with CRLF line ends read the same as those with LF.
std::string Trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

// A whole decimal number within [low, high], nothing else.
template <class T>
bool ParseNumber(const std::string& text, T low, T high, T& out) {
  // Nothing is trimmed here and a failed call leaves out as it was. Leading zeros pass: "007"
  // reads as 7.
  if (text.empty() || text[0] == '-' || text[0] == '+') return false;
  unsigned long long value = 0;
  const char* end = text.data() + text.size();
  // from_chars stops at the first character that is no digit, so "12a" is caught by ptr != end,
  // and a number too big for 64 bits by ec.
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end) return false;
  // The range is checked on the wide value, before the cast: 4294967296 is refused as a universe
  // instead of wrapping to 0. low must not be negative, or its cast would become a huge number.
  if (value < static_cast<unsigned long long>(low) || value > static_cast<unsigned long long>(high))
    return false;
  out = static_cast<T>(value);
  return true;
}

std::vector<std::string> SplitWords(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// The messages spell this limit out, as they do 512, 505 and 8, so a changed limit needs its texts
// changed too.
constexpr uint32_t kMaxUniverse = 4294967295u;

// "UNIVERSE:ADDRESS"; an empty message when it is fine.
std::string ParseLocation(const std::string& text, uint32_t& universe, int& address) {
  // The text is split at the first colon, so "1:2:3" fails on the address "2:3". universe may
  // already be set when the address turns out to be bad; callers go by the message alone.
  const auto colon = text.find(':');
  if (colon == std::string::npos) return "'" + text + "' is not UNIVERSE:ADDRESS";
  if (!ParseNumber<uint32_t>(text.substr(0, colon), 0, kMaxUniverse, universe))
    return "universe '" + text.substr(0, colon) + "' is not a number from 0 to 4294967295";
  if (!ParseNumber<int>(text.substr(colon + 1), 1, DmxPatch::kSlotsPerUniverse, address))
    return "address '" + text.substr(colon + 1) + "' is not a number from 1 to 512";
  return {};
}

// what only names the value in the message ("on", "off" or "fixed").
std::string ParseValue(const std::string& text, const char* what, uint8_t& value) {
  int number = 0;
  if (!ParseNumber<int>(text, 0, 255, number))
    return std::string(what) + " value '" + text + "' is not a number from 0 to 255";
  value = static_cast<uint8_t>(number);
  return {};
}

}  // namespace

DmxPatch DmxPatch::Simple(uint32_t universe, int address) {
  DmxPatch patch;
  // From address 505 the channels take slots 505 to 512, the last ones of a universe.
  for (int channel = 0; channel < kChannels; ++channel)
    patch.channels[channel].push_back(DmxSlot{universe, address + channel, 255, 0});
  return patch;
}

std::vector<uint32_t> DmxPatch::Universes() const {
  // The set both sorts and removes duplicates; DmxFrameBuilder's binary search needs that order.
  std::set<uint32_t> all;
  for (const auto& slots : channels)
    for (const DmxSlot& slot : slots) all.insert(slot.universe);
  for (const DmxFixedSlot& slot : fixed) all.insert(slot.universe);
  return {all.begin(), all.end()};
}

// Goes through the text line by line and carries on after a mistake, so one run reports the
// mistakes of many lines. A line's slots are gathered and checked before they enter the patch.
DmxPatchResult ParseDmxPatch(const std::string& text) {
  DmxPatchResult result;
  DmxPatch& patch = result.patch;
  std::vector<std::string>& errors = result.errors;
  // Unknown follows a bad group header: the KEY = VALUE lines below it are passed over, so the
  // header's mistake is not repeated for each of them.
  enum class Section { None, Channels, Fixed, Unknown };
  Section section = Section::None;
  // Kept apart from the patch, because a channel whose slot list was refused has no entry there
  // but still counts as seen.
  bool channelSeen[DmxPatch::kChannels] = {};
  // Each slot is driven from one place only; the line that drives it first, for the message.
  std::map<std::pair<uint32_t, int>, int> slotLine;

  // A byte-order mark, which some editors put at the start of UTF-8 files, is no text.
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  // With the mark left in, a first line "[channels]" would not begin with '[' and would not be
  // taken for a group.
  std::istringstream in(text.starts_with(kByteOrderMark) ? text.substr(kByteOrderMark.size())
                                                         : text);
  std::string raw;
  int lineNumber = 0;
  while (std::getline(in, raw)) {
    ++lineNumber;
    const std::string prefix = "line " + std::to_string(lineNumber) + ": ";
    const auto fail = [&](const std::string& message) { errors.push_back(prefix + message); };
    // ';' starts a comment anywhere (no value contains one), '#' only at the start of a line.
    const std::string line = Trim(raw.substr(0, raw.find(';')));
    if (line.empty() || line[0] == '#') continue;
    if (line.front() == '[') {
      if (line.back() != ']') {
        fail("'" + line + "' has no closing ']'");
        section = Section::Unknown;
        continue;
      }
      // The line has at least two characters here, since one character cannot be both '[' and ']'.
      // Blanks inside the brackets are dropped, and the name must match in lower case.
      const std::string name = Trim(line.substr(1, line.size() - 2));
      if (name == "channels") {
        section = Section::Channels;
      } else if (name == "fixed") {
        section = Section::Fixed;
      } else {
        fail("unknown group [" + name + "] (known: [channels], [fixed])");
        section = Section::Unknown;
      }
      continue;
    }
    const auto equals = line.find('=');
    if (equals == std::string::npos) {
      fail("'" + line + "' is not KEY = VALUE");
      continue;
    }
    const std::string key = Trim(line.substr(0, equals));
    const std::string value = Trim(line.substr(equals + 1));
    // Claims a slot for this line; false (with a message) when another line has it already.
    const auto claim = [&](uint32_t universe, int address) {
      // emplace leaves an existing entry alone, so it->second is still the line that claimed the
      // slot first. [channels] and [fixed] share this map, which keeps a fixed slot from also
      // being a channel's.
      const auto [it, fresh] = slotLine.emplace(std::make_pair(universe, address), lineNumber);
      if (!fresh)
        fail("slot " + std::to_string(universe) + ":" + std::to_string(address) +
             " is already patched on line " + std::to_string(it->second));
      return fresh;
    };

    switch (section) {
      case Section::None:
        fail("'" + key + "' stands before any group ([channels] or [fixed])");
        break;
      case Section::Unknown:
        break;  // reported with its group
      case Section::Channels: {
        int channel = 0;
        if (!ParseNumber<int>(key, 1, DmxPatch::kChannels, channel)) {
          fail("channel '" + key + "' is not a number from 1 to 8");
          break;
        }
        if (channelSeen[channel - 1]) {
          fail("channel " + key + " is patched twice");
          break;
        }
        // Marked before the value is looked at, so a second line for this channel is reported even
        // when the first one was faulty. The mark goes by number: "01" and "1" are the same
        // channel.
        channelSeen[channel - 1] = true;
        // Must come before the check for a trailing comma, which calls value.back() and needs a
        // character there.
        if (value.empty()) {
          fail("channel " + key + " has no slot");
          break;
        }
        std::vector<DmxSlot> slots;
        bool ok = true;
        std::istringstream list(value);
        // The first bad item ends the loop, so a line gives one message at most from its list.
        for (std::string item; ok && std::getline(list, item, ',');) {
          const std::vector<std::string> words = SplitWords(item);
          // An ON without an OFF (two words) is refused, and so is the empty item in "1:1,,1:2"
          // (no words).
          if (words.size() != 1 && words.size() != 3) {
            fail("slot '" + Trim(item) + "' is not UNIVERSE:ADDRESS [ON OFF]");
            ok = false;
            break;
          }
          // With one word the defaults stay, 255 on and 0 off; "1:2 200 10" replaces both.
          DmxSlot slot;
          std::string message = ParseLocation(words[0], slot.universe, slot.address);
          if (message.empty() && words.size() == 3) {
            message = ParseValue(words[1], "on", slot.on);
            if (message.empty()) message = ParseValue(words[2], "off", slot.off);
          }
          if (!message.empty()) {
            fail(message);
            ok = false;
          } else if (!claim(slot.universe, slot.address)) {
            ok = false;
          } else {
            slots.push_back(slot);
          }
        }
        // "1 = 1:1," leaves an empty item that getline does not return.
        if (ok && value.back() == ',') {
          fail("channel " + key + " ends with ','");
          ok = false;
        }
        // A channel gets its whole list or nothing.
        if (ok) patch.channels[channel - 1] = std::move(slots);
        break;
      }
      case Section::Fixed: {
        DmxFixedSlot slot;
        std::string message = ParseLocation(key, slot.universe, slot.address);
        if (message.empty()) message = ParseValue(value, "fixed", slot.value);
        if (!message.empty()) {
          fail(message);
        } else if (claim(slot.universe, slot.address)) {
          patch.fixed.push_back(slot);
        }
        break;
      }
    }
  }
  // Checked only when all lines were good; otherwise the missing channel might just be the result
  // of a mistake already reported. A patch with nothing but fixed slots is refused here.
  if (errors.empty()) {
    const bool any = std::any_of(std::begin(patch.channels), std::end(patch.channels),
                                 [](const auto& slots) { return !slots.empty(); });
    if (!any) errors.push_back("line " + std::to_string(lineNumber) + ": no channel drives a slot");
  }
  if (!errors.empty()) result.patch = DmxPatch{};
  return result;
}

bool ParseDmxOption(const std::string& value, DmxPatch& patch, std::string& error) {
  uint32_t universe = 0;
  int address = 1;
  const auto colon = value.find(':');
  // Without a colon find gives npos, and substr then takes the whole text; the address stays 1.
  // "3:100" puts the channels on 100 to 107 of universe 3, while "3:" is refused for its empty
  // address.
  const std::string universeText = value.substr(0, colon);
  if (!ParseNumber<uint32_t>(universeText, 0, kMaxUniverse, universe)) {
    error = "--dmx: universe '" + universeText + "' is not a number from 0 to 4294967295";
    return false;
  }
  if (colon != std::string::npos) {
    const std::string addressText = value.substr(colon + 1);
    if (!ParseNumber<int>(addressText, 1, DmxPatch::kSlotsPerUniverse - 7, address)) {
      error = "--dmx: address '" + addressText +
              "' is not a number from 1 to 505 (eight slots from there)";
      return false;
    }
  }
  // patch is written only here, so a refused value leaves the caller's patch untouched.
  patch = DmxPatch::Simple(universe, address);
  return true;
}

DmxFrameBuilder::DmxFrameBuilder(const DmxPatch& patch) : universes_(patch.Universes()) {
  lengths_.assign(universes_.size(), 0);
  const auto frameOf = [this](uint32_t universe) {
    // The search always finds an exact match, because universes_ was made from the same slots.
    // With universes 1 and 4, universe 4 gives frame 1.
    return static_cast<size_t>(std::lower_bound(universes_.begin(), universes_.end(), universe) -
                               universes_.begin());
  };
  const auto target = [&](uint32_t universe, int address, uint8_t on, uint8_t off) {
    const size_t frame = frameOf(universe);
    // A frame reaches up to its highest address: slots 2 and 14 make 14 bytes, with index 13 the
    // last. This bound keeps the writes in Build inside the buffer.
    lengths_[frame] = std::max(lengths_[frame], static_cast<size_t>(address));
    return Target{frame, static_cast<size_t>(address - 1), on, off};
  };
  for (int channel = 0; channel < DmxPatch::kChannels; ++channel)
    for (const DmxSlot& slot : patch.channels[channel])
      channels_[channel].push_back(target(slot.universe, slot.address, slot.on, slot.off));
  for (const DmxFixedSlot& slot : patch.fixed)
    fixed_.push_back(target(slot.universe, slot.address, slot.value, slot.value));
}

void DmxFrameBuilder::BuildDark(std::vector<std::vector<uint8_t>>& frames) const {
  frames.resize(universes_.size());
  // assign also resets the bytes left from the previous build, and reuses the buffer when its
  // capacity is enough.
  for (size_t i = 0; i < frames.size(); ++i) frames[i].assign(lengths_[i], 0);
}

// Starting from dark leaves the unpatched slots between patched ones at 0. For a parsed patch the
// order of fixed and channel slots does not matter, as no slot belongs to both.
void DmxFrameBuilder::Build(uint8_t lights, std::vector<std::vector<uint8_t>>& frames) const {
  BuildDark(frames);
  for (const Target& t : fixed_) frames[t.frame][t.index] = t.on;
  for (int channel = 0; channel < DmxPatch::kChannels; ++channel) {
    // The shift binds tighter than '&'. For lights 5 (binary 101) channels 1 and 3 get their on
    // value and the others their off value.
    const bool on = (lights >> channel & 1) != 0;
    for (const Target& t : channels_[channel]) frames[t.frame][t.index] = on ? t.on : t.off;
  }
}

}  // namespace kolibri
