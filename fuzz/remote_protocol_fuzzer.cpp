// Every input is what a page (or anyone reaching the port) might send: as a WebSocket message
// to the command parser and as the head of an HTTP request. Neither may crash, and their
// answers must be whole: a command within its ranges that reads back the same when written
// out, or one line of error whose reply is a JSON object; a head whose parts hold no line
// breaks. The state writer gets the input's bytes as texts and must write JSON that reads back
// to the same values.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "remote/access.h"
#include "remote/protocol.h"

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
  for (const std::string* part :
       {&head.method, &head.path, &head.query, &head.host, &head.origin, &head.upgrade}) {
    if (part->find_first_of("\r\n") != std::string::npos) Fault("a line break in a head", bytes);
  }
  if (head.path.empty() || head.path[0] != '/') Fault("a path not starting with /", bytes);
  kolibri::remote::QueryValue(head.query, "token");
  kolibri::remote::OriginMatchesHost(head.origin, head.host);
}

void CheckState(std::string_view bytes) {
  kolibri::remote::State state;
  const size_t third = bytes.size() / 3;
  state.state = std::string(bytes.substr(0, third));
  state.bpm = std::string(bytes.substr(third, third));
  state.accuracy = std::string(bytes.substr(2 * third));
  state.lights = bytes.empty() ? 0 : static_cast<uint8_t>(bytes[0]);
  const std::string message = kolibri::remote::FullMessage(state);
  std::string error;
  const auto object = kolibri::remote::ParseJsonObject(message, error);
  if (!object || object->size() != 8) Fault("a state message that is not JSON", bytes);
  const auto text = [&](size_t i) { return (*object)[i].second.text; };
  if (text(2) != state.state || text(5) != state.bpm || text(6) != state.accuracy)
    Fault("a state message whose texts read back otherwise", bytes);
  if ((*object)[0].second.integer != state.lights) Fault("the lights read back otherwise", bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  CheckCommand(input);
  CheckHead(input);
  CheckState(input);
  return 0;
}
