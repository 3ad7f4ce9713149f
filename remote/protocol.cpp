#include "remote/protocol.h"

#include <algorithm>
#include <charconv>

#include "remote/json_string.h"

namespace kolibri::remote {

namespace {

// The JSON grammar (RFC 8259) for one object with scalar values.
class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  std::optional<JsonObject> Object(std::string& error) {
    JsonObject object;
    if (!Eat('{')) return Fail(error, "the message is not a JSON object");
    if (!Eat('}')) {
      do {
        std::string key;
        Space();
        if (!Peek('"')) return Fail(error, "a key must be a string");
        if (!String(key, error)) return std::nullopt;
        if (!Eat(':')) return Fail(error, "a ':' must follow a key");
        JsonValue value;
        if (!Value(value, error)) return std::nullopt;
        for (const auto& entry : object)
          if (entry.first == key) return Fail(error, "the key '" + Printable(key) + "' is twice");
        object.emplace_back(std::move(key), std::move(value));
      } while (Eat(','));
      if (!Eat('}')) return Fail(error, "a ',' or '}' must follow a value");
    }
    Space();
    if (i_ != s_.size()) return Fail(error, "text follows the object");
    return object;
  }

  // A short, safe rendering of what the page sent, for error texts.
  static std::string Printable(std::string_view text) {
    std::string out;
    for (char c : text.substr(0, 32)) out += (c >= 0x20 && c < 0x7f) ? c : '?';
    if (text.size() > 32) out += "...";
    return out;
  }

 private:
  static std::nullopt_t Fail(std::string& error, std::string text) {
    error = std::move(text);
    return std::nullopt;
  }
  static bool No(std::string& error, std::string text) {
    error = std::move(text);
    return false;
  }

  void Space() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r'))
      ++i_;
  }
  bool Peek(char c) const { return i_ < s_.size() && s_[i_] == c; }
  bool Eat(char c) {
    Space();
    if (!Peek(c)) return false;
    ++i_;
    return true;
  }
  bool Word(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }

  bool Value(JsonValue& value, std::string& error) {
    Space();
    if (i_ == s_.size()) return No(error, "a value is missing");
    const char c = s_[i_];
    if (c == '"') {
      value.type = JsonValue::Type::String;
      return String(value.text, error);
    }
    if (c == '-' || (c >= '0' && c <= '9')) return Number(value, error);
    if (Word("true") || Word("false")) {
      value.type = JsonValue::Type::Boolean;
      value.boolean = c == 't';
      return true;
    }
    if (Word("null")) {
      value.type = JsonValue::Type::Null;
      return true;
    }
    if (c == '{' || c == '[') return No(error, "objects and arrays are not understood");
    return No(error, "a value must be a string, a number, true, false or null");
  }

  bool Number(JsonValue& value, std::string& error) {
    const size_t start = i_;
    if (Peek('-')) ++i_;
    const size_t digits = i_;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    const size_t count = i_ - digits;
    if (count == 0 || (count > 1 && s_[digits] == '0'))
      return No(error, "a number is not written as JSON writes it");
    if (Peek('.') || Peek('e') || Peek('E')) return No(error, "only whole numbers are understood");
    if (count > 9) return No(error, "a number is out of range");
    std::from_chars(s_.data() + start, s_.data() + i_, value.integer);
    value.type = JsonValue::Type::Integer;
    return true;
  }

  bool Hex4(uint32_t& out) {
    if (s_.size() - i_ < 4) return false;
    out = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = s_[i_++];
      out <<= 4;
      if (c >= '0' && c <= '9') {
        out |= static_cast<uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        out |= static_cast<uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        out |= static_cast<uint32_t>(c - 'A' + 10);
      } else {
        return false;
      }
    }
    return true;
  }

  static void AppendUtf8(std::string& out, uint32_t code) {
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xC0 | code >> 6);
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      out += static_cast<char>(0xE0 | code >> 12);
      out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | code >> 18);
      out += static_cast<char>(0x80 | (code >> 12 & 0x3F));
      out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
  }

  // At the opening quote.
  bool String(std::string& out, std::string& error) {
    ++i_;
    while (i_ < s_.size()) {
      const char c = s_[i_++];
      if (c == '"') return true;
      if (static_cast<unsigned char>(c) < 0x20)
        return No(error, "a string holds a control character");
      if (c != '\\') {
        out += c;
        continue;
      }
      if (i_ == s_.size()) break;
      const char e = s_[i_++];
      switch (e) {
        case '"':
        case '\\':
        case '/':
          out += e;
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          uint32_t code = 0;
          if (!Hex4(code)) return No(error, "a \\u escape needs four hex digits");
          if (code >= 0xDC00 && code <= 0xDFFF)
            return No(error, "a \\u escape holds half a character");
          if (code >= 0xD800 && code <= 0xDBFF) {
            uint32_t low = 0;
            if (!Word("\\u") || !Hex4(low) || low < 0xDC00 || low > 0xDFFF)
              return No(error, "a \\u escape holds half a character");
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
          }
          AppendUtf8(out, code);
          break;
        }
        default:
          return No(error, "a string holds an unknown escape");
      }
    }
    return No(error, "a string is not closed");
  }

  std::string_view s_;
  size_t i_ = 0;
};

// Writes "key":value pairs into one object.
class Writer {
 public:
  Writer& Number(std::string_view key, int64_t value) {
    Key(key);
    char digits[24];
    out_.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
    return *this;
  }
  Writer& Boolean(std::string_view key, bool value) {
    Key(key);
    out_ += value ? "true" : "false";
    return *this;
  }
  Writer& Text(std::string_view key, std::string_view value) {
    Key(key);
    AppendJsonString(out_, value);
    return *this;
  }
  Writer& Null(std::string_view key) {
    Key(key);
    out_ += "null";
    return *this;
  }
  Writer& Tracker(const std::optional<bool>& tracker) {
    return tracker ? Boolean("tracker", *tracker) : Null("tracker");
  }
  Writer& Level(const std::optional<int>& level) {
    return level ? Number("level", *level) : Null("level");
  }
  bool Empty() const { return out_.size() == 1; }
  std::string Done() {
    out_ += '}';
    return std::move(out_);
  }

 private:
  void Key(std::string_view key) {
    if (out_.size() > 1) out_ += ',';
    AppendJsonString(out_, key);
    out_ += ':';
  }
  std::string out_ = "{";
};

const JsonValue* Find(const JsonObject& object, std::string_view key) {
  for (const auto& entry : object)
    if (entry.first == key) return &entry.second;
  return nullptr;
}

ParsedCommand Refuse(std::string error) {
  return {std::nullopt, std::move(error)};
}

struct CommandName {
  std::string_view name;
  Command::Kind kind;
  std::string_view argument;  // the other keys: none, one or two
  std::string_view second = {};
};
constexpr CommandName kCommands[] = {
    {"pattern", Command::Kind::Pattern, "n"},  {"channel", Command::Kind::Channel, "n"},
    {"all", Command::Kind::AllLights, "on"},   {"auto", Command::Kind::Auto, "on"},
    {"mode", Command::Kind::Mode, "mode"},     {"blackout", Command::Kind::Blackout, "on"},
    {"tracker", Command::Kind::Tracker, "on"}, {"band", Command::Kind::Band, "first", "last"},
    {"minbpm", Command::Kind::MinBPM, "text"}, {"adapt", Command::Kind::Adapt, "on"},
    {"tap", Command::Kind::Tap, {}},           {"nudge", Command::Kind::Nudge, "dir"},
};

// The JSON writer keeps every character and replaces only bytes that are not UTF-8.
bool IsUtf8(std::string_view text) {
  std::string object = "{\"t\":";
  AppendJsonString(object, text);
  object += '}';
  std::string error;
  const std::optional<JsonObject> back = Reader(object).Object(error);
  return back && back->size() == 1 && (*back)[0].second.text == text;
}

bool WholeIn(const JsonValue* value, int low, int high) {
  return value != nullptr && value->type == JsonValue::Type::Integer && value->integer >= low &&
         value->integer <= high;
}

}  // namespace

std::optional<JsonObject> ParseJsonObject(std::string_view text, std::string& error) {
  return Reader(text).Object(error);
}

ParsedCommand ParseCommand(std::string_view text) {
  if (text.size() > kMaxCommandBytes)
    return Refuse("the message is longer than " + std::to_string(kMaxCommandBytes) + " bytes");
  std::string error;
  const std::optional<JsonObject> object = ParseJsonObject(text, error);
  if (!object) return Refuse(error);
  const JsonValue* cmd = Find(*object, "cmd");
  if (cmd == nullptr || cmd->type != JsonValue::Type::String)
    return Refuse("the message has no \"cmd\" text");
  const auto known = std::find_if(std::begin(kCommands), std::end(kCommands),
                                  [cmd](const CommandName& c) { return c.name == cmd->text; });
  if (known == std::end(kCommands))
    return Refuse("unknown command '" + Reader::Printable(cmd->text) + "'");
  for (const auto& entry : *object) {
    if (entry.first != "cmd" && (known->argument.empty() || entry.first != known->argument) &&
        (known->second.empty() || entry.first != known->second))
      return Refuse("'" + std::string(known->name) + "' does not take '" +
                    Reader::Printable(entry.first) + "'");
  }
  const JsonValue* argument = known->argument.empty() ? nullptr : Find(*object, known->argument);
  const std::string what =
      "'" + std::string(known->name) + "' needs \"" + std::string(known->argument) + "\"";

  Command command;
  command.kind = known->kind;
  switch (known->kind) {
    case Command::Kind::Band: {
      const JsonValue* last = Find(*object, known->second);
      if (!WholeIn(argument, 1, 127) || !WholeIn(last, 1, 127) || argument->integer > last->integer)
        return Refuse(
            "'band' needs \"first\" and \"last\": whole numbers, 1 <= first <= last <= 127");
      command.number = static_cast<int>(argument->integer);
      command.last = static_cast<int>(last->integer);
      break;
    }
    case Command::Kind::MinBPM:
      // Any text, as the panel's edit box takes any: it is converted where it is used. A text
      // is characters: bytes that are not UTF-8 are none (a browser never sends them).
      if (argument == nullptr || argument->type != JsonValue::Type::String)
        return Refuse(what + ": a text");
      if (!IsUtf8(argument->text)) return Refuse(what + ": a text in UTF-8");
      command.text = argument->text;
      break;
    case Command::Kind::Tap:
      break;
    case Command::Kind::Nudge: {
      static constexpr std::string_view kDirections[] = {"earlier", "later", "faster", "slower",
                                                         "reset"};
      if (argument == nullptr || argument->type != JsonValue::Type::String ||
          std::find(std::begin(kDirections), std::end(kDirections), argument->text) ==
              std::end(kDirections))
        return Refuse(what + ": \"earlier\", \"later\", \"faster\", \"slower\" or \"reset\"");
      command.text = argument->text;
      break;
    }
    case Command::Kind::Pattern:
    case Command::Kind::Channel: {
      const int low = known->kind == Command::Kind::Pattern ? 0 : 1;
      const int high = known->kind == Command::Kind::Pattern ? 9 : 8;
      if (argument == nullptr || argument->type != JsonValue::Type::Integer ||
          argument->integer < low || argument->integer > high)
        return Refuse(what + " from " + std::to_string(low) + " to " + std::to_string(high));
      command.number = static_cast<int>(argument->integer);
      break;
    }
    case Command::Kind::Mode:
      if (argument == nullptr || argument->type != JsonValue::Type::String ||
          (argument->text != "direct" && argument->text != "sync"))
        return Refuse(what + ": \"direct\" or \"sync\"");
      command.on = argument->text == "direct";
      break;
    default:
      if (argument == nullptr || argument->type != JsonValue::Type::Boolean)
        return Refuse(what + ": true or false");
      command.on = argument->boolean;
      break;
  }
  return {command, {}};
}

std::string CommandText(const Command& command) {
  const auto known = std::find_if(std::begin(kCommands), std::end(kCommands),
                                  [&](const CommandName& c) { return c.kind == command.kind; });
  Writer writer;
  writer.Text("cmd", known->name);
  switch (command.kind) {
    case Command::Kind::Band:
      writer.Number(known->argument, command.number).Number(known->second, command.last);
      break;
    case Command::Kind::MinBPM:
      writer.Text(known->argument, command.text);
      break;
    case Command::Kind::Tap:
      break;
    case Command::Kind::Nudge:
      writer.Text(known->argument, command.text);
      break;
    case Command::Kind::Pattern:
    case Command::Kind::Channel:
      writer.Number(known->argument, command.number);
      break;
    case Command::Kind::Mode:
      writer.Text(known->argument, command.on ? "direct" : "sync");
      break;
    default:
      writer.Boolean(known->argument, command.on);
      break;
  }
  return writer.Done();
}

std::string FullMessage(const State& now) {
  return Writer()
      .Number("lights", now.lights)
      .Boolean("blackout", now.blackout)
      .Text("state", now.state)
      .Text("mode", now.directMode ? "direct" : "sync")
      .Number("pattern", now.pattern)
      .Text("bpm", now.bpm)
      .Text("accuracy", now.accuracy)
      .Tracker(now.tracker)
      .Number("first", now.first)
      .Number("last", now.last)
      .Text("minbpm", now.minBPM)
      .Boolean("adapt", now.adapt)
      .Text("convert", now.convert)
      .Text("input", now.input)
      .Level(now.level)
      .Number("taps", now.taps)
      .Text("nudge", now.nudge)
      .Done();
}

std::string UpdateMessage(const State& before, const State& now, const Events& events) {
  Writer writer;
  if (events.beats > 0) writer.Number("beat", events.beats);
  if (events.ticks > 0) writer.Number("tick", events.ticks);
  if (events.output || now.lights != before.lights) writer.Number("lights", now.lights);
  if (now.blackout != before.blackout) writer.Boolean("blackout", now.blackout);
  if (now.state != before.state) writer.Text("state", now.state);
  if (now.directMode != before.directMode) writer.Text("mode", now.directMode ? "direct" : "sync");
  if (now.pattern != before.pattern) writer.Number("pattern", now.pattern);
  if (now.bpm != before.bpm) writer.Text("bpm", now.bpm);
  if (now.accuracy != before.accuracy) writer.Text("accuracy", now.accuracy);
  if (now.tracker != before.tracker) writer.Tracker(now.tracker);
  if (now.first != before.first) writer.Number("first", now.first);
  if (now.last != before.last) writer.Number("last", now.last);
  if (now.minBPM != before.minBPM) writer.Text("minbpm", now.minBPM);
  if (now.adapt != before.adapt) writer.Boolean("adapt", now.adapt);
  if (now.convert != before.convert) writer.Text("convert", now.convert);
  if (now.input != before.input) writer.Text("input", now.input);
  if (now.level != before.level) writer.Level(now.level);
  if (now.taps != before.taps) writer.Number("taps", now.taps);
  if (now.nudge != before.nudge) writer.Text("nudge", now.nudge);
  return writer.Empty() ? std::string() : writer.Done();
}

std::string ErrorMessage(std::string_view text) {
  std::string line;
  for (char c : text.substr(0, 200)) line += (c >= 0x20 && c < 0x7f) ? c : '?';
  return Writer().Text("error", line).Done();
}

MessageBudget::MessageBudget(int perSecond, int burst)
    : perSecond_(perSecond), capacity_(int64_t{burst} * 1000), credit_(capacity_) {}

int64_t MessageBudget::Credit(int64_t nowMs) const {
  if (!lastMs_) return credit_;
  // A clock that went back gives nothing.
  const int64_t elapsed = std::max<int64_t>(0, nowMs - *lastMs_);
  return std::min(capacity_, credit_ + std::min(elapsed, capacity_) * perSecond_);
}

bool MessageBudget::Take(int64_t nowMs) {
  return Take(nowMs, 1);
}

bool MessageBudget::Take(int64_t nowMs, int64_t count) {
  credit_ = Credit(nowMs);
  lastMs_ = nowMs;
  if (credit_ < count * 1000) return false;
  credit_ -= count * 1000;
  return true;
}

int64_t MessageBudget::WaitMs(int64_t nowMs) const {
  const int64_t credit = Credit(nowMs);
  if (credit >= 1000) return 0;
  return (1000 - credit + perSecond_ - 1) / perSecond_;
}

}  // namespace kolibri::remote
