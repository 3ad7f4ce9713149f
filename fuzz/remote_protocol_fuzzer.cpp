// Every input is what a page (or anyone reaching the port) might send: as a WebSocket message
// to the command parser, as the head of an HTTP request, and as the frames of a WebSocket. Neither
// may crash, and their answers must be whole: a command within its ranges that reads back the same
// when written out, or one line of error whose reply is a JSON object; a head whose parts hold no
// line breaks; frames within their bounds. The state writer gets the input's bytes as texts and
// must write JSON that reads back to the same values (broken UTF-8 as U+FFFD).

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "remote/access.h"
#include "remote/json_string.h"
#include "remote/protocol.h"
#include "remote/websocket.h"

namespace {

using kolibri::remote::Command;

[[noreturn]] void Fault(const char* what, std::string_view input) {
  std::fprintf(stderr, "remote protocol: %s\n", what);
  std::fwrite(input.data(), 1, input.size(), stderr);
  std::fputc('\n', stderr);
  std::abort();
}

void CheckCommand(std::string_view text) {
  const kolibri::remote::ParsedCommand parsed = kolibri::remote::ParseCommand(text);
  if (parsed.command) {
    if (!parsed.error.empty()) Fault("a command and an error at once", text);
    const Command& c = *parsed.command;
    if (c.kind == Command::Kind::Pattern && (c.number < 0 || c.number > 9))
      Fault("a pattern outside 0-9", text);
    if (c.kind == Command::Kind::Channel && (c.number < 1 || c.number > 8))
      Fault("a channel outside 1-8", text);
    if (c.kind == Command::Kind::Band && (c.number < 1 || c.number > c.last || c.last > 127))
      Fault("a band outside 1 <= first <= last <= 127", text);
    if (c.kind == Command::Kind::Nudge && c.text != "earlier" && c.text != "later" &&
        c.text != "faster" && c.text != "slower" && c.text != "reset")
      Fault("a nudge of no direction", text);
    if (kolibri::remote::ParseCommand(kolibri::remote::CommandText(c)).command != c)
      Fault("a command that does not read back the same", text);
    return;
  }
  if (parsed.error.empty()) Fault("neither a command nor an error", text);
  if (parsed.error.find('\n') != std::string::npos) Fault("an error of more than a line", text);
  std::string error;
  const auto reply =
      kolibri::remote::ParseJsonObject(kolibri::remote::ErrorMessage(parsed.error), error);
  if (!reply || reply->size() != 1 || (*reply)[0].first != "error")
    Fault("an error reply that is not {\"error\":...}", text);
}

void CheckHead(std::string_view bytes) {
  kolibri::remote::RequestHead head;
  size_t length = 0;
  if (kolibri::remote::ParseRequestHead(bytes, head, length) !=
      kolibri::remote::HeadStatus::Complete)
    return;
  if (length > bytes.size() || length > kolibri::remote::kMaxHeadBytes)
    Fault("a head longer than the bytes", bytes);
  for (const std::string* part : {&head.method, &head.path, &head.query, &head.host, &head.origin,
                                  &head.upgrade, &head.webSocketKey, &head.webSocketVersion}) {
    if (part->find_first_of("\r\n") != std::string::npos) Fault("a line break in a head", bytes);
  }
  if (head.path.empty() || head.path[0] != '/') Fault("a path not starting with /", bytes);
  kolibri::remote::QueryValue(head.query, "token");
  kolibri::remote::OriginMatchesHost(head.origin, head.host);
}

// The bytes as a page's frames, in two pieces split where the first byte says.
void CheckFrames(std::string_view bytes) {
  constexpr size_t kLimit = 1024;
  kolibri::remote::FrameReader reader(kLimit);
  std::vector<kolibri::remote::Frame> frames;
  const size_t split = bytes.empty() ? 0 : static_cast<uint8_t>(bytes[0]) % (bytes.size() + 1);
  uint16_t code = reader.Feed(bytes.substr(0, split), frames);
  if (code == 0) code = reader.Feed(bytes.substr(split), frames);
  if (code != 0 && code != kolibri::remote::kCloseProtocolError &&
      code != kolibri::remote::kCloseTooBig)
    Fault("a close code of its own", bytes);
  for (const kolibri::remote::Frame& f : frames) {
    if (f.payload.size() > kLimit || f.message.size() > kLimit) Fault("a frame too large", bytes);
    const auto opcode = static_cast<uint8_t>(f.opcode);
    if ((opcode & 0x8) != 0 && (f.payload.size() > 125 || !f.fin))
      Fault("a control frame out of bounds", bytes);
    if (f.messageEnds && !f.fin) Fault("a message that ends without its last frame", bytes);
  }
}

// What a text reads back as once written as a JSON string: the text itself where it is ASCII;
// otherwise broken UTF-8 comes back as U+FFFD, as the one writer puts it.
std::string ReadBack(std::string_view text, std::string_view bytes) {
  std::string object = "{\"t\":";
  kolibri::AppendJsonString(object, text);
  object += '}';
  std::string error;
  const auto parsed = kolibri::remote::ParseJsonObject(object, error);
  if (!parsed || parsed->size() != 1) Fault("a JSON string that does not read back", bytes);
  const std::string& back = (*parsed)[0].second.text;
  const bool ascii = std::all_of(text.begin(), text.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii && back != text) Fault("an ASCII text that reads back otherwise", bytes);
  return back;
}

void CheckState(std::string_view bytes) {
  kolibri::remote::State state;
  const size_t third = bytes.size() / 3;
  state.state = std::string(bytes.substr(0, third));
  state.bpm = std::string(bytes.substr(third, third));
  state.accuracy = std::string(bytes.substr(2 * third));
  state.lights = bytes.empty() ? 0 : static_cast<uint8_t>(bytes[0]);
  // MinBPM is any text a page or the panel gave; the conversion error quotes it.
  state.minBPM = std::string(bytes);
  state.convert = "'" + state.minBPM + "' is not a valid integer value.";
  const std::string message = kolibri::remote::FullMessage(state);
  std::string error;
  const auto object = kolibri::remote::ParseJsonObject(message, error);
  if (!object || object->size() != 17) Fault("a state message that is not JSON", bytes);
  const auto text = [&](size_t i) { return (*object)[i].second.text; };
  if (text(2) != ReadBack(state.state, bytes) || text(5) != ReadBack(state.bpm, bytes) ||
      text(6) != ReadBack(state.accuracy, bytes) || text(10) != ReadBack(state.minBPM, bytes) ||
      text(12) != ReadBack(state.convert, bytes))
    Fault("a state message whose texts read back otherwise", bytes);
  if ((*object)[0].second.integer != state.lights) Fault("the lights read back otherwise", bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  CheckCommand(input);
  CheckHead(input);
  CheckFrames(input);
  CheckState(input);
  return 0;
}
