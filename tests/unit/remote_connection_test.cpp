// What the browser remote reads from a page's WebSocket, frame by frame, and which waiting
// connection goes when too many wait.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "remote/connection_pool.h"
#include "remote/websocket.h"

namespace kolibri::remote {
namespace {

// A frame as a page sends it: masked. `length` overrides the length field's value.
std::string PageFrame(uint8_t first, std::string_view payload, bool masked = true) {
  std::string frame(1, static_cast<char>(first));
  const size_t n = payload.size();
  const char mask = masked ? '\x80' : '\0';
  if (n < 126) {
    frame += static_cast<char>(mask | static_cast<char>(n));
  } else {
    frame += static_cast<char>(mask | 126);
    frame += static_cast<char>(n >> 8);
    frame += static_cast<char>(n & 0xFF);
  }
  const char key[4] = {0x12, 0x34, 0x56, 0x78};
  if (masked) frame.append(key, 4);
  for (size_t i = 0; i < n; ++i)
    frame += masked ? static_cast<char>(payload[i] ^ key[i % 4]) : payload[i];
  return frame;
}

TEST(FrameReader, ReadsMessagesWholeOrInPiecesWhateverTheChunks) {
  const std::string stream = PageFrame(0x81, R"({"cmd":"all","on":true})") +     // one frame
                             PageFrame(0x01, "ab") + PageFrame(0x89, "ping!") +  // ping between
                             PageFrame(0x00, "") + PageFrame(0x80, "cd") + PageFrame(0x8A, "");
  for (size_t chunk : {size_t{1}, size_t{3}, stream.size()}) {
    FrameReader reader(1024);
    std::vector<Frame> frames;
    for (size_t at = 0; at < stream.size(); at += chunk)
      ASSERT_EQ(reader.Feed(std::string_view(stream).substr(at, chunk), frames), 0) << chunk;
    ASSERT_EQ(frames.size(), 6u) << "every frame is one, control and empty ones too";
    EXPECT_TRUE(frames[0].messageEnds);
    EXPECT_EQ(frames[0].message, R"({"cmd":"all","on":true})");
    EXPECT_FALSE(frames[1].messageEnds);
    EXPECT_EQ(frames[2].opcode, Opcode::Ping);
    EXPECT_EQ(frames[2].payload, "ping!");
    EXPECT_EQ(frames[3].opcode, Opcode::Continuation);
    EXPECT_FALSE(frames[3].messageEnds);
    EXPECT_TRUE(frames[4].messageEnds);
    EXPECT_EQ(frames[4].messageOpcode, Opcode::Text);
    EXPECT_EQ(frames[4].message, "abcd");
    EXPECT_EQ(frames[5].opcode, Opcode::Pong);
  }
}

TEST(FrameReader, EndsTheStreamAtFramesThatBreakTheRulesOrAreTooLarge) {
  struct Case {
    const char* what;
    std::string bytes;
    uint16_t code;
  };
  const Case cases[] = {
      {"unmasked", PageFrame(0x81, "x", false), kCloseProtocolError},
      {"reserved bit", PageFrame(0xC1, "x"), kCloseProtocolError},
      {"unknown opcode", PageFrame(0x83, "x"), kCloseProtocolError},
      {"fragmented ping", PageFrame(0x09, "x"), kCloseProtocolError},
      {"long ping", PageFrame(0x89, std::string(126, 'p')), kCloseProtocolError},
      {"continuation of nothing", PageFrame(0x80, "x"), kCloseProtocolError},
      {"a message inside a message", PageFrame(0x01, "a") + PageFrame(0x81, "b"),
       kCloseProtocolError},
      {"64-bit length with its top bit", std::string("\x81\xFF\x80\0\0\0\0\0\0\0", 10),
       kCloseProtocolError},
      // Said before its payload comes: nothing of it is kept.
      {"frame over the limit", std::string("\x81\xFE\x04\x01", 4), kCloseTooBig},
      {"message over the limit in pieces",
       PageFrame(0x01, std::string(600, 'a')) + PageFrame(0x80, std::string(600, 'b')),
       kCloseTooBig},
  };
  for (const Case& c : cases) {
    FrameReader reader(1024);
    std::vector<Frame> frames;
    EXPECT_EQ(reader.Feed(c.bytes, frames), c.code) << c.what;
  }
}

TEST(FrameReader, CountsEndlessEmptyContinuationsOneByOne) {
  FrameReader reader(1024);
  std::vector<Frame> frames;
  std::string stream = PageFrame(0x01, "");
  for (int i = 0; i < 1000; ++i) stream += PageFrame(0x00, "");
  ASSERT_EQ(reader.Feed(stream, frames), 0);
  EXPECT_EQ(frames.size(), 1001u);
  for (const Frame& f : frames) EXPECT_FALSE(f.messageEnds);
}

TEST(FrameReader, ServerFramesAreUnmaskedWithTheShortestLength) {
  EXPECT_EQ(EncodeFrame(Opcode::Text, "hi"), std::string("\x81\x02hi"));
  EXPECT_EQ(EncodeFrame(Opcode::Pong, ""), std::string("\x8A\x00", 2));
  const std::string medium = EncodeFrame(Opcode::Text, std::string(300, 'x'));
  EXPECT_EQ(medium.substr(0, 4), std::string("\x81\x7E\x01\x2C", 4));
  EXPECT_EQ(medium.size(), 304u);
  const std::string large = EncodeFrame(Opcode::Binary, std::string(70000, 'x'));
  EXPECT_EQ(large.substr(0, 10), std::string("\x82\x7F\0\0\0\0\0\x01\x11\x70", 10));
  EXPECT_EQ(ClosePayload(1008, "too many messages"), std::string("\x03\xF0too many messages"));
  EXPECT_EQ(ClosePayload(1000, std::string(200, 'r')).size(), 125u);
}

TEST(ConnectionPool, AFullAddressOrAFullPoolLetsTheOldestOfTheBusiestGo) {
  ConnectionPool pool(6, 3);
  EXPECT_FALSE(pool.Admit(1, "a"));
  EXPECT_FALSE(pool.Admit(2, "a"));
  EXPECT_FALSE(pool.Admit(3, "b"));
  EXPECT_FALSE(pool.Admit(4, "a"));
  // The fourth from "a": its own oldest goes, never another address's.
  EXPECT_EQ(pool.Admit(5, "a"), 1u);
  EXPECT_EQ(pool.FromPeer("a"), 3u);
  EXPECT_FALSE(pool.Admit(6, "c"));
  EXPECT_FALSE(pool.Admit(7, "b"));
  EXPECT_EQ(pool.Size(), 6u);
  // Full: "a" holds most; its oldest goes, though "b" came earlier.
  EXPECT_EQ(pool.Admit(8, "d"), 2u);
  EXPECT_TRUE(pool.Contains(8));
  EXPECT_FALSE(pool.Contains(2));
  // Room again after one left; full again, "b" is the busiest now.
  pool.Remove(4);
  EXPECT_FALSE(pool.Admit(9, "e"));
  EXPECT_EQ(pool.Admit(10, "f"), 3u);
  // Equally busy: the one whose oldest came first.
  EXPECT_EQ(pool.Admit(11, "g"), 5u);
  pool.Remove(12345);
  EXPECT_EQ(pool.Size(), 6u);
}

}  // namespace
}  // namespace kolibri::remote
