#include "remote/websocket.h"

#include <algorithm>

namespace kolibri::remote {

namespace {

bool IsControl(Opcode opcode) {
  return (static_cast<uint8_t>(opcode) & 0x8) != 0;
}

bool IsKnown(uint8_t opcode) {
  return opcode <= 0x2 || (opcode >= 0x8 && opcode <= 0xA);
}

}  // namespace

uint16_t FrameReader::Feed(std::string_view bytes, std::vector<Frame>& frames) {
  while (!bytes.empty()) {
    // Never more than the current frame is kept: take what it still needs, parse, go on.
    // Parse has checked the head as far as it came, the length included once it is there.
    size_t want = 2;
    if (pending_.size() >= 2) {
      const size_t code = static_cast<uint8_t>(pending_[1]) & 0x7F;
      const size_t lengthBytes = code == 126 ? 2 : code == 127 ? 8 : 0;
      want = 2 + lengthBytes + 4;
      if (pending_.size() >= 2 + lengthBytes) {
        uint64_t length = code;
        if (lengthBytes != 0) {
          length = 0;
          for (size_t i = 0; i < lengthBytes; ++i)
            length = length << 8 | static_cast<uint8_t>(pending_[2 + i]);
        }
        want += static_cast<size_t>(length);
      }
    }
    const size_t take = std::min(bytes.size(), want - std::min(want, pending_.size()));
    pending_.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
    if (const uint16_t code = Parse(frames); code != 0) return code;
  }
  return 0;
}

// Parses pending_ when it holds a whole frame; checks each header as soon as it is there.
uint16_t FrameReader::Parse(std::vector<Frame>& frames) {
  if (pending_.size() < 2) return 0;
  const auto first = static_cast<uint8_t>(pending_[0]);
  const auto second = static_cast<uint8_t>(pending_[1]);
  const bool fin = (first & 0x80) != 0;
  const uint8_t rawOpcode = first & 0x0F;
  // Reserved bits (no extension was agreed), unknown opcodes, frames from a page unmasked.
  if ((first & 0x70) != 0 || !IsKnown(rawOpcode) || (second & 0x80) == 0)
    return kCloseProtocolError;
  const auto opcode = static_cast<Opcode>(rawOpcode);
  const size_t code = second & 0x7F;
  if (IsControl(opcode) && (!fin || code > 125)) return kCloseProtocolError;
  if (opcode == Opcode::Continuation && !inMessage_) return kCloseProtocolError;
  if ((opcode == Opcode::Text || opcode == Opcode::Binary) && inMessage_)
    return kCloseProtocolError;
  const size_t lengthBytes = code == 126 ? 2 : code == 127 ? 8 : 0;
  if (pending_.size() < 2 + lengthBytes) return 0;
  uint64_t length = code;
  if (lengthBytes != 0) {
    length = 0;
    for (size_t i = 0; i < lengthBytes; ++i)
      length = length << 8 | static_cast<uint8_t>(pending_[2 + i]);
    if (length >> 63 != 0) return kCloseProtocolError;
  }
  // Refused when said, before any of the payload is kept.
  if (length > maxMessage_) return kCloseTooBig;
  if (pending_.size() < 2 + lengthBytes + 4) return 0;
  const size_t start = 2 + lengthBytes + 4;
  if (pending_.size() < start + length) return 0;

  Frame frame;
  frame.opcode = opcode;
  frame.fin = fin;
  frame.payload = pending_.substr(start, static_cast<size_t>(length));
  const char* mask = pending_.data() + 2 + lengthBytes;
  for (size_t i = 0; i < frame.payload.size(); ++i) frame.payload[i] ^= mask[i % 4];
  pending_.clear();

  if (!IsControl(opcode)) {
    if (opcode != Opcode::Continuation) {
      inMessage_ = true;
      messageOpcode_ = opcode;
      message_.clear();
    }
    if (message_.size() + frame.payload.size() > maxMessage_) return kCloseTooBig;
    message_ += frame.payload;
    if (fin) {
      inMessage_ = false;
      frame.messageEnds = true;
      frame.messageOpcode = messageOpcode_;
      frame.message = std::move(message_);
      message_.clear();
    }
  }
  frames.push_back(std::move(frame));
  return 0;
}

std::string EncodeFrame(Opcode opcode, std::string_view payload) {
  std::string frame;
  frame += static_cast<char>(0x80 | static_cast<uint8_t>(opcode));
  const size_t n = payload.size();
  if (n < 126) {
    frame += static_cast<char>(n);
  } else if (n < 65536) {
    frame += static_cast<char>(126);
    frame += static_cast<char>(n >> 8);
    frame += static_cast<char>(n & 0xFF);
  } else {
    frame += static_cast<char>(127);
    for (int shift = 56; shift >= 0; shift -= 8)
      frame += static_cast<char>(static_cast<uint64_t>(n) >> shift & 0xFF);
  }
  frame += payload;
  return frame;
}

std::string ClosePayload(uint16_t code, std::string_view reason) {
  std::string payload;
  payload += static_cast<char>(code >> 8);
  payload += static_cast<char>(code & 0xFF);
  payload += reason.substr(0, 123);
  return payload;
}

bool IsWebSocketKey(std::string_view key) {
  if (key.size() != 24 || key.substr(22) != "==") return false;
  return std::all_of(key.begin(), key.begin() + 22, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/';
  });
}

}  // namespace kolibri::remote
