#pragma once
// Who may use the browser remote: the address it listens on, the head of each HTTP request
// as far as the checks need it, the token that guards any address beyond loopback, and the
// Origin and Host checks that keep other web sites' pages out. Plain C++.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kolibri::remote {

// Where the server listens: `--web [ADDRESS:]PORT` or `[web] listen=` in the settings file.
struct ListenAddress {
  enum class Kind { Loopback, Any, Other };
  // A numeric IPv4 or IPv6 address (without brackets), or "*" for every address of the
  // machine (IPv4 and IPv6).
  std::string host;
  uint16_t port = 0;
  Kind kind = Kind::Loopback;
  // Anything but loopback needs the token.
  bool NeedsToken() const { return kind != Kind::Loopback; }
};

// PORT alone listens on 127.0.0.1. ADDRESS is an IPv4 address, an IPv6 address in brackets
// (not an IPv4 address in IPv6 form, [::ffff:a.b.c.d]: the error names the IPv4 form),
// "localhost" (127.0.0.1) or "*" (every address); PORT is 1 to 65535. On failure: nothing, and
// `error` says why in one line.
std::optional<ListenAddress> ParseListenAddress(std::string_view text, std::string& error);

// The head of an HTTP/1.1 request, as far as the server looks at it. Header values are trimmed;
// a header given twice keeps its first value (Host twice makes the head bad).
struct RequestHead {
  std::string method;
  std::string path;   // the request target up to '?'
  std::string query;  // after '?', without it
  std::string host;
  std::string origin;
  std::string upgrade;
  std::string webSocketKey;      // Sec-WebSocket-Key
  std::string webSocketVersion;  // Sec-WebSocket-Version
  // A body follows: a Content-Length other than 0, or any Transfer-Encoding.
  bool body = false;
};

enum class HeadStatus {
  Incomplete,  // the blank line that ends the head has not come yet
  Complete,    // `head` is filled; `length` bytes belong to it
  Bad,         // not an HTTP/1.x request head
  TooLarge,    // no end within kMaxHeadBytes
};
inline constexpr size_t kMaxHeadBytes = 8192;

HeadStatus ParseRequestHead(std::string_view bytes, RequestHead& head, size_t& length);

// What the remote answers to: GET, and HEAD (the same without the page).
bool IsServedMethod(std::string_view method);

// The value of `name` in a query string (a=1&b=2), undecoded; empty when it is not there.
std::string QueryValue(std::string_view query, std::string_view name);

// Tokens: 16 random bytes written as 22 characters of base64url.
inline constexpr size_t kTokenLength = 22;
std::string TokenText(const std::array<uint8_t, 16>& random);
bool IsTokenText(std::string_view text);
// Compares in a time that does not depend on where the texts differ.
bool TokenMatches(std::string_view given, std::string_view token);

// HOST[:PORT] of a Host header or an authority, with an IPv6 address in brackets. The host comes
// without brackets and in lower case; a missing port is 80. On failure: nothing.
struct HostPort {
  std::string host;
  uint16_t port = 80;
};
std::optional<HostPort> SplitHostPort(std::string_view text);

// A page of our own opens the WebSocket with the Origin of the page, http://HOST[:PORT], and
// HOST[:PORT] as the Host header: they must name the same host and port.
bool OriginMatchesHost(std::string_view origin, std::string_view host);

}  // namespace kolibri::remote
