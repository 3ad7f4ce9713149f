#pragma once
// The remote's side of a WebSocket (RFC 6455), without any toolkit: reading the frames a page
// sends, whatever their kind, one at a time and within fixed bounds, and writing the server's
// own frames. The server counts every frame it reads (continuation, ping and pong included)
// against the page's budget, so no kind of frame is free.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kolibri::remote {

enum class Opcode : uint8_t {
  Continuation = 0x0,
  Text = 0x1,
  Binary = 0x2,
  Close = 0x8,
  Ping = 0x9,
  Pong = 0xA,
};

// The close codes the server uses.
inline constexpr uint16_t kCloseGoingAway = 1001;
inline constexpr uint16_t kCloseProtocolError = 1002;
inline constexpr uint16_t kClosePolicyViolated = 1008;
inline constexpr uint16_t kCloseTooBig = 1009;

// One frame as read, unmasked. A data frame that ends a message (text or binary, in one frame
// or several) also carries the whole message.
struct Frame {
  Opcode opcode = Opcode::Continuation;
  bool fin = false;
  std::string payload;
  bool messageEnds = false;
  Opcode messageOpcode = Opcode::Text;  // Text or Binary
  std::string message;
};

class FrameReader {
 public:
  // Frames and messages larger than maxMessageBytes end the connection with kCloseTooBig.
  explicit FrameReader(size_t maxMessageBytes) : maxMessage_(maxMessageBytes) {}

  // Takes the next bytes of the stream and appends every frame they complete to `frames`.
  // Returns 0 while the stream is sound, else the close code that ends it (a frame that
  // breaks the protocol, or is too large); frames before the fault are still appended.
  // What is kept between calls is at most one frame's head and payload.
  uint16_t Feed(std::string_view bytes, std::vector<Frame>& frames);

 private:
  uint16_t Parse(std::vector<Frame>& frames);

  size_t maxMessage_;
  std::string pending_;  // the part of the current frame read so far
  bool inMessage_ = false;
  Opcode messageOpcode_ = Opcode::Text;
  std::string message_;
};

// A frame from the server: never masked, never fragmented.
std::string EncodeFrame(Opcode opcode, std::string_view payload);
// A close frame's payload: the code, then a reason of at most 123 bytes.
std::string ClosePayload(uint16_t code, std::string_view reason);

// A handshake's Sec-WebSocket-Key: 16 bytes in base64 (24 characters).
bool IsWebSocketKey(std::string_view key);

}  // namespace kolibri::remote
