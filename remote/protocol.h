#pragma once
// The browser remote's messages over its WebSocket, as small flat JSON objects: the controls
// the page sends (one per message) and the state it is sent (what the windows show, and the
// beats, ticks and output steps since the last message). Plain C++: the server in app/ hands
// the texts in and sends the texts out. The protocol is described in remote/README.md.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kolibri::remote {

// Longer messages from a page are refused unread.
inline constexpr size_t kMaxCommandBytes = 256;

// A JSON value of a flat object: nested objects and arrays are not part of the protocol.
struct JsonValue {
  enum class Type { String, Integer, Boolean, Null };
  Type type = Type::Null;
  std::string text;      // String
  int64_t integer = 0;   // Integer
  bool boolean = false;  // Boolean
};
using JsonObject = std::vector<std::pair<std::string, JsonValue>>;

// One JSON object whose values are strings, whole numbers, true, false or null, with every key
// once. On failure: nothing, and `error` says why.
std::optional<JsonObject> ParseJsonObject(std::string_view text, std::string& error);

// A control on the page, as the same key or panel change in the window would make it.
struct Command {
  enum class Kind {
    Pattern,    // {"cmd":"pattern","n":0..9}: the keypad digit with NumLock on
    Channel,    // {"cmd":"channel","n":1..8}: the channel's key with NumLock off
    AllLights,  // {"cmd":"all","on":true|false}: keypad 9 / keypad 0 with NumLock off
    Auto,       // {"cmd":"auto","on":true|false}: NumLock on ("Auto") or off ("Manuell")
    Mode,       // {"cmd":"mode","mode":"direct"|"sync"}: the panel's DirectMode / SyncMode
    Blackout,   // {"cmd":"blackout","on":true|false}
    Tracker,    // {"cmd":"tracker","on":true|false}: the beat tracker, where the program has one
    Band,       // {"cmd":"band","first":1..127,"last":first..127}: the panel's band of bins
    MinBPM,     // {"cmd":"minbpm","text":"..."}: the panel's MinBPM text, any text, as typed
    Adapt,      // {"cmd":"adapt","on":true|false}: the panel's "Auto" check box
    Tap,        // {"cmd":"tap"}: the tap-tempo button
    Nudge,      // {"cmd":"nudge","dir":"earlier"|"later"|"faster"|"slower"|"reset"}
  };
  Kind kind = Kind::Pattern;
  int number = 0;    // Pattern, Channel; Band: the first bin
  bool on = false;   // AllLights, Auto, Blackout, Tracker, Adapt; Mode: true for DirectMode
  int last = 0;      // Band: the last bin
  std::string text;  // MinBPM; Nudge: the direction
  bool operator==(const Command&) const = default;
};

struct ParsedCommand {
  std::optional<Command> command;
  std::string error;  // when there is no command: one line for the page
};
ParsedCommand ParseCommand(std::string_view text);

// The command as the page writes it.
std::string CommandText(const Command& command);

// What the page shows, read from the windows at the moment the message is made.
struct State {
  uint8_t lights = 0;  // the lamps as they light, bit n-1 for channel n
  bool blackout = false;
  std::string state;        // the state label: "Auto", "Manuell", or empty before its first tick
  bool directMode = false;  // DirectMode chosen (else SyncMode)
  int pattern = 0;
  std::string bpm;              // the tempo label's text
  std::string accuracy;         // the accuracy label's text, "Genauigkeit: n/10"
  std::optional<bool> tracker;  // empty: the program has no tracker mode
  // The panel.
  int first = 1;               // the band's first bin
  int last = 7;                // the band's last bin
  std::string minBPM = "350";  // MinBPM's text
  bool adapt = false;          // "Auto" ticked
  std::string convert;         // the conversion error that holds now, as its box says it
  // The sound input: "" until known, "sound", "quiet" (too quiet for beats), "silent" (digital
  // silence for a while), "none" (no sound comes in: no capture).
  std::string input;
  std::optional<int> level;  // the loud peak in whole dBFS; empty: none (silence, no input)
  // The corrections by hand.
  int taps = 0;       // taps of the current run
  std::string nudge;  // the tracker's correction, e.g. "+20 ms, -1.0 %"; "" for none
  bool operator==(const State&) const = default;
};

// What happened between two messages.
struct Events {
  int beats = 0;
  int ticks = 0;
  bool output = false;  // an output step ran (the lights may not have changed)
  bool Any() const { return beats > 0 || ticks > 0 || output; }
};

// Every field of `now`: the first message to a page.
std::string FullMessage(const State& now);
// The fields that changed since `before`, "lights" also after an output step, and "beat" and
// "tick" with their counts; empty when there is nothing to tell.
std::string UpdateMessage(const State& before, const State& now, const Events& events);
// {"error":"..."}, with the text cut to a line of printable ASCII.
std::string ErrorMessage(std::string_view text);

// A token bucket: `perSecond` messages a second on average, up to `burst` at once.
class MessageBudget {
 public:
  MessageBudget(int perSecond, int burst);
  // True when a message may go at nowMs; it is then counted.
  bool Take(int64_t nowMs);
  // The same for `count` at once (bytes, when the budget counts bytes).
  bool Take(int64_t nowMs, int64_t count);
  // How long from nowMs until the next message may go (0: at once).
  int64_t WaitMs(int64_t nowMs) const;

 private:
  int64_t Credit(int64_t nowMs) const;  // thousandths of a message

  int64_t perSecond_;
  int64_t capacity_;  // thousandths
  int64_t credit_;
  std::optional<int64_t> lastMs_;
};

}  // namespace kolibri::remote
