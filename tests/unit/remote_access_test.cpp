// Who may use the browser remote: the listen address, the request head, the token, Origin
// and Host.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "remote/access.h"
#include "remote/websocket.h"

namespace kolibri::remote {
namespace {

using Kind = ListenAddress::Kind;

TEST(ListenAddress, ReadsTheFormsAUserWrites) {
  struct Case {
    const char* text;
    const char* host;
    uint16_t port;
    Kind kind;
  };
  const Case cases[] = {
      {"8080", "127.0.0.1", 8080, Kind::Loopback},
      {"1", "127.0.0.1", 1, Kind::Loopback},
      {"65535", "127.0.0.1", 65535, Kind::Loopback},
      {"127.0.0.1:8080", "127.0.0.1", 8080, Kind::Loopback},
      {"127.1.2.3:8080", "127.1.2.3", 8080, Kind::Loopback},
      {"localhost:80", "127.0.0.1", 80, Kind::Loopback},
      {"[::1]:8080", "::1", 8080, Kind::Loopback},
      {"0.0.0.0:8080", "0.0.0.0", 8080, Kind::Any},
      {"[::]:8080", "::", 8080, Kind::Any},
      {"*:8080", "*", 8080, Kind::Any},
      {"192.0.2.1:8080", "192.0.2.1", 8080, Kind::Other},
      {"[fe80:0:0::1]:9000", "fe80::1", 9000, Kind::Other},
  };
  for (const Case& c : cases) {
    std::string error;
    const auto address = ParseListenAddress(c.text, error);
    ASSERT_TRUE(address.has_value()) << c.text << ": " << error;
    EXPECT_EQ(address->host, c.host) << c.text;
    EXPECT_EQ(address->port, c.port) << c.text;
    EXPECT_EQ(address->kind, c.kind) << c.text;
    EXPECT_EQ(address->NeedsToken(), c.kind != Kind::Loopback) << c.text;
  }
}

TEST(ListenAddress, RefusesWhatItCannotListenOn) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"", "port must be a number from 1 to 65535"},
      {"0", "from 1 to 65535"},
      {"65536", "from 1 to 65535"},
      {"-1", "from 1 to 65535"},
      {"8o80", "from 1 to 65535"},
      {"080080", "from 1 to 65535"},
      {"127.0.0.1:", "from 1 to 65535"},
      {"127.0.0.1", "'127.0.0.1' is not [ADDRESS:]PORT: the port must be"},
      {":8080", "'' is not an IPv4 address"},
      {"example.org:8080", "'example.org' is not an IPv4 address"},
      {"256.0.0.1:8080", "is not an IPv4 address"},
      {"::1:8080", "an IPv6 address goes in brackets"},
      {"[::1]8080", "no ':PORT' after ']'"},
      {"[::1:8080", "has no ']'"},
      {"[bad]:8080", "'bad' is not an IPv6 address"},
      {"[::1]:", "from 1 to 65535"},
      {"[::ffff:127.0.0.1]:8080",
       "IPv4 address in IPv6 form cannot be listened on; write "
       "127.0.0.1:8080"},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_FALSE(ParseListenAddress(c.text, error).has_value()) << c.text;
    EXPECT_NE(error.find(c.error), std::string::npos) << c.text << " gave: " << error;
    EXPECT_EQ(error.find('\n'), std::string::npos);
  }
}

TEST(RequestHead, ReadsWhatTheChecksNeed) {
  const std::string bytes =
      "GET /ws?x=1&token=abc HTTP/1.1\r\n"
      "host:  192.0.2.1:8080 \r\n"
      "Upgrade: websocket\r\n"
      "Connection: Upgrade\r\n"
      "ORIGIN: http://192.0.2.1:8080\r\n"
      "Origin: http://evil.example\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
      "Sec-WebSocket-Version: 13\r\n"
      "Content-Length: 0\r\n"
      "\r\n"
      "\x81\x85";  // the first frame may already follow
  RequestHead head;
  size_t length = 0;
  ASSERT_EQ(ParseRequestHead(bytes, head, length), HeadStatus::Complete);
  EXPECT_EQ(length, bytes.size() - 2);
  EXPECT_EQ(head.method, "GET");
  EXPECT_EQ(head.path, "/ws");
  EXPECT_EQ(head.query, "x=1&token=abc");
  EXPECT_EQ(head.host, "192.0.2.1:8080");
  EXPECT_EQ(head.upgrade, "websocket");
  EXPECT_EQ(head.origin, "http://192.0.2.1:8080") << "the first Origin counts";
  EXPECT_EQ(head.webSocketKey, "dGhlIHNhbXBsZSBub25jZQ==");
  EXPECT_TRUE(IsWebSocketKey(head.webSocketKey));
  EXPECT_EQ(head.webSocketVersion, "13");
  EXPECT_FALSE(head.body) << "a length of 0 is no body";
  EXPECT_EQ(QueryValue(head.query, "token"), "abc");
  EXPECT_EQ(QueryValue(head.query, "x"), "1");
  EXPECT_EQ(QueryValue(head.query, "tok"), "");
  EXPECT_EQ(QueryValue("token", "token"), "");
  EXPECT_EQ(QueryValue("token=&token=b", "token"), "");

  // Every prefix of a head is incomplete, never bad.
  for (size_t n = 0; n + 2 < length; ++n) {
    EXPECT_EQ(ParseRequestHead(std::string_view(bytes).substr(0, n), head, length),
              HeadStatus::Incomplete)
        << n;
  }
}

TEST(RequestHead, TellsWhatIsServedAndWhereABodyFollows) {
  struct Case {
    const char* head;
    bool served;
    bool body;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", true, false},
      {"HEAD / HTTP/1.1\r\nHost: a\r\n\r\n", true, false},
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1073741824\r\n\r\n", false, true},
      {"GET / HTTP/1.1\r\nHost: a\r\ncontent-length: 5\r\n\r\n", true, true},
      {"GET / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n", true, true},
      {"PUT / HTTP/1.1\r\nHost: a\r\n\r\n", false, false},
      {"get / HTTP/1.1\r\nHost: a\r\n\r\n", false, false},
      {"OPTIONS / HTTP/1.1\r\nHost: a\r\n\r\n", false, false},
  };
  for (const Case& c : cases) {
    RequestHead head;
    size_t length = 0;
    ASSERT_EQ(ParseRequestHead(c.head, head, length), HeadStatus::Complete) << c.head;
    EXPECT_EQ(IsServedMethod(head.method), c.served) << c.head;
    EXPECT_EQ(head.body, c.body) << c.head;
  }
  EXPECT_FALSE(IsWebSocketKey("dGhlIHNhbXBsZSBub25jZQ"));
  EXPECT_FALSE(
      IsWebSocketKey("dGhlIHNhbXBsZSBub25jZQ=="
                     "AAAA"));
  EXPECT_FALSE(IsWebSocketKey("dGhlIHNhbXBsZSBub25j!Q=="));
}

TEST(RequestHead, RefusesHeadsThatAreNotHttp) {
  const char* bad[] = {
      "\r\n\r\n",
      "GET\r\n\r\n",
      "GET / \r\n\r\n",
      "GET /\r\n\r\n",
      "GET / HTTP/2.0\r\n\r\n",
      "GET / HTTP/1.1 x\r\n\r\n",
      "GET http://a/ HTTP/1.1\r\n\r\n",
      "GET * HTTP/1.1\r\n\r\n",
      "G(T / HTTP/1.1\r\n\r\n",
      "GET /\x01 HTTP/1.1\r\n\r\n",
      "GET / HTTP/1.1\r\nHost\r\n\r\n",
      "GET / HTTP/1.1\r\nHost a: b\r\n\r\n",
      "GET / HTTP/1.1\r\n folded: x\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
      "GET / HTTP/1.1\r\nX: a\nb\r\n\r\n",
  };
  for (const char* text : bad) {
    RequestHead head;
    size_t length = 0;
    EXPECT_EQ(ParseRequestHead(text, head, length), HeadStatus::Bad) << text;
  }
  RequestHead head;
  size_t length = 0;
  const std::string endless = "GET / HTTP/1.1\r\nX: " + std::string(kMaxHeadBytes, 'a');
  EXPECT_EQ(ParseRequestHead(endless, head, length), HeadStatus::TooLarge);
  EXPECT_EQ(ParseRequestHead(endless.substr(0, kMaxHeadBytes - 1), head, length),
            HeadStatus::Incomplete);
}

TEST(Token, IsRandomTextThatMatchesOnlyItself) {
  std::array<uint8_t, 16> zeros{}, ones{}, counting{};
  ones.fill(0xFF);
  for (size_t i = 0; i < 16; ++i) counting[i] = static_cast<uint8_t>(i * 17);
  EXPECT_EQ(TokenText(zeros), "AAAAAAAAAAAAAAAAAAAAAA");
  EXPECT_EQ(TokenText(ones), "_____________________w");
  // 0x00 0x11 0x22 ... in base64url.
  EXPECT_EQ(TokenText(counting), "ABEiM0RVZneImaq7zN3u_w");
  for (const auto& bytes : {zeros, ones, counting}) {
    const std::string token = TokenText(bytes);
    EXPECT_TRUE(IsTokenText(token)) << token;
    EXPECT_TRUE(TokenMatches(token, token));
  }
  const std::string token = TokenText(counting);
  EXPECT_FALSE(TokenMatches("", token));
  EXPECT_FALSE(TokenMatches(token.substr(0, 21), token));
  EXPECT_FALSE(TokenMatches(token + "A", token));
  EXPECT_FALSE(TokenMatches("ABEiM0RVZneImaq7zN3u_x", token));
  EXPECT_FALSE(TokenMatches("BBEiM0RVZneImaq7zN3u_w", token));
  EXPECT_FALSE(TokenMatches("", "")) << "no token matches nothing";
  for (const char* text : {"", "ABEiM0RVZneImaq7zN3u_", "ABEiM0RVZneImaq7zN3u+w",
                           "ABEiM0RVZneImaq7zN3u_w\n", "ABEiM0RVZneImaq7zN3u=="}) {
    EXPECT_FALSE(IsTokenText(text)) << text;
  }
}

TEST(OriginAndHost, OnlyThePagesOwnHostMayOpenTheSocket) {
  struct Case {
    const char* origin;
    const char* host;
    bool same;
  };
  const Case cases[] = {
      {"http://192.0.2.1:8080", "192.0.2.1:8080", true},
      {"HTTP://LOCALHOST:8080", "localhost:8080", true},
      {"http://[::1]:8080", "[::1]:8080", true},
      {"http://kolibri.local", "kolibri.local:80", true},
      {"http://192.0.2.1:8080", "192.0.2.1:8081", false},
      {"http://192.0.2.1", "192.0.2.1:8080", false},
      {"http://evil.example:8080", "192.0.2.1:8080", false},
      {"https://192.0.2.1:8080", "192.0.2.1:8080", false},
      {"null", "192.0.2.1:8080", false},
      {"", "192.0.2.1:8080", false},
      {"http://192.0.2.1:8080/", "192.0.2.1:8080", false},
      {"http://user@192.0.2.1:8080", "192.0.2.1:8080", false},
      {"http://192.0.2.1:8080", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(OriginMatchesHost(c.origin, c.host), c.same) << c.origin << " / " << c.host;
  }
  const auto hp = SplitHostPort("[FE80::1]:9000");
  ASSERT_TRUE(hp.has_value());
  EXPECT_EQ(hp->host, "fe80::1");
  EXPECT_EQ(hp->port, 9000);
  for (const char* bad : {"", ":80", "a:", "a:0", "a:99999", "[::1", "[::1]x", "a b", "[]:80"})
    EXPECT_FALSE(SplitHostPort(bad).has_value()) << bad;
}

}  // namespace
}  // namespace kolibri::remote
