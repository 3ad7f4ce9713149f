/*
 * Turns the text that reaches the browser remote into checked values: listen addresses, HTTP
 * request heads, query values, tokens, and Host and Origin headers. The functions share no state;
 * each works on string views and hands back copies or a verdict. The small helpers at the top
 * serve the parsers below, so a port follows the same rules in a listen address, a Host header and
 * an Origin. ParseRequestHead only splits a head into fields; judging the method, token, host or
 * origin is left to the other functions.
 */
#include "remote/access.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace kolibri::remote {

namespace {

// Folds only A to Z, whatever the locale, and leaves other bytes as they are.
char Lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool SameIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return Lower(x) == Lower(y); });
}

// Only spaces and tabs go; a stray CR stays in the value, so that ParseRequestHead can refuse it.
std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::optional<uint16_t> Port(std::string_view text) {
  // Five digits keep the sum at or below 99999, so it cannot overflow before the range check.
  // Leading zeros count as digits: 00080 gives 80, 000080 is refused.
  if (text.empty() || text.size() > 5) return std::nullopt;
  uint32_t port = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<uint32_t>(c - '0');
  }
  if (port < 1 || port > 65535) return std::nullopt;
  return static_cast<uint16_t>(port);
}

// A header name or a method: RFC 9110's token characters.
bool IsToken(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
    // strchr also finds the terminating NUL of its string, so a NUL byte would pass without the
    // second test.
    if (!ok || c == '\0') return false;
  }
  return true;
}

// Bytes from 0x80 up fail whether char is signed (negative) or unsigned (not below 0x7f). Empty
// text passes, so the caller tests for that itself.
bool IsVisible(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c > 0x20 && c < 0x7f; });
}

}  // namespace

// A leading '[' means IPv6; otherwise the last ':' splits address from port; without a ':' the
// whole text is the port. The port is checked last for all three forms. The kind stays Loopback
// unless a branch changes it, and NeedsToken depends on it.
std::optional<ListenAddress> ParseListenAddress(std::string_view text, std::string& error) {
  const auto fail = [&error, text](const std::string& why) {
    error = "'" + std::string(text) + "' is not [ADDRESS:]PORT: " + why;
    return std::nullopt;
  };
  ListenAddress address;
  std::string_view host, port = text;
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find(']');
    if (close == std::string_view::npos) return fail("the IPv6 address has no ']'");
    host = text.substr(1, close - 1);
    if (close + 1 >= text.size() || text[close + 1] != ':') return fail("no ':PORT' after ']'");
    port = text.substr(close + 2);
    in6_addr v6{};
    const std::string numeric(host);
    if (inet_pton(AF_INET6, numeric.c_str(), &v6) != 1)
      return fail("'" + numeric + "' is not an IPv6 address");
    char normal[INET6_ADDRSTRLEN] = {};
    // Written back from the parsed bytes, so [0:0:0:0:0:0:0:1] and [::1] both give ::1.
    inet_ntop(AF_INET6, &v6, normal, sizeof normal);
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
      char v4[INET_ADDRSTRLEN] = {};
      inet_ntop(AF_INET, &v6.s6_addr[12], v4, sizeof v4);
      return fail("an IPv4 address in IPv6 form cannot be listened on; write " + std::string(v4) +
                  ":" + std::string(text.substr(close + 2)));
    }
    address.host = normal;
    address.kind = IN6_IS_ADDR_LOOPBACK(&v6)      ? ListenAddress::Kind::Loopback
                   : IN6_IS_ADDR_UNSPECIFIED(&v6) ? ListenAddress::Kind::Any
                                                  : ListenAddress::Kind::Other;
  } else if (const size_t colon = text.rfind(':'); colon != std::string_view::npos) {
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    // Splitting ::1:8080 at its last colon leaves ::1, and the colons still in it give away a bare
    // IPv6 address.
    if (host.find(':') != std::string_view::npos)
      return fail("an IPv6 address goes in brackets, as in [::1]:8080");
    if (host == "*") {
      address.host = "*";
      address.kind = ListenAddress::Kind::Any;
    } else if (host == "localhost") {
      address.host = "127.0.0.1";
    } else {
      in_addr v4{};
      const std::string numeric(host);
      if (inet_pton(AF_INET, numeric.c_str(), &v4) != 1)
        return fail("'" + numeric + "' is not an IPv4 address, [IPv6], localhost or *");
      char normal[INET_ADDRSTRLEN] = {};
      inet_ntop(AF_INET, &v4, normal, sizeof normal);
      address.host = normal;
      const uint32_t value = ntohl(v4.s_addr);
      address.kind = (value >> 24) == 127 ? ListenAddress::Kind::Loopback
                     : value == 0         ? ListenAddress::Kind::Any
                                          : ListenAddress::Kind::Other;
    }
  } else {
    address.host = "127.0.0.1";
  }
  const std::optional<uint16_t> number = Port(port);
  if (!number) return fail("the port must be a number from 1 to 65535");
  address.port = *number;
  return address;
}

// While the answer is Incomplete, head and length are untouched and the call can be repeated with
// more bytes. After Bad, head may be partly filled, so its fields count only on Complete.
HeadStatus ParseRequestHead(std::string_view bytes, RequestHead& head, size_t& length) {
  const size_t end = bytes.substr(0, kMaxHeadBytes).find("\r\n\r\n");
  if (end == std::string_view::npos) {
    return bytes.size() >= kMaxHeadBytes ? HeadStatus::TooLarge : HeadStatus::Incomplete;
  }
  length = end + 4;
  head = RequestHead{};
  // Keeps the CRLF of the last line but not that of the blank line. Each line then ends in CRLF,
  // so the search in nextLine cannot miss while rest is not empty.
  std::string_view rest = bytes.substr(0, end + 2);

  const auto nextLine = [&rest]() {
    const size_t eol = rest.find("\r\n");
    const std::string_view line = rest.substr(0, eol);
    rest.remove_prefix(eol + 2);
    return line;
  };
  // METHOD SP TARGET SP HTTP/1.x
  const std::string_view request = nextLine();
  const size_t space1 = request.find(' ');
  const size_t space2 = request.rfind(' ');
  // Equal positions mean a single space and no version. Extra spaces end up inside target, where
  // IsVisible refuses them.
  if (space1 == std::string_view::npos || space1 == space2) return HeadStatus::Bad;
  const std::string_view method = request.substr(0, space1);
  const std::string_view target = request.substr(space1 + 1, space2 - space1 - 1);
  const std::string_view version = request.substr(space2 + 1);
  if (!IsToken(method) || version.size() != 8 || version.substr(0, 7) != "HTTP/1." ||
      version[7] < '0' || version[7] > '9')
    return HeadStatus::Bad;
  if (target.empty() || target.front() != '/' || !IsVisible(target)) return HeadStatus::Bad;
  head.method = method;
  const size_t question = target.find('?');
  head.path = target.substr(0, question);
  if (question != std::string_view::npos) head.query = target.substr(question + 1);

  // These flags, not empty fields, mark a header as seen, so a first Origin with an empty value
  // still keeps a later one out.
  bool haveHost = false, haveOrigin = false, haveUpgrade = false, haveKey = false,
       haveVersion = false;
  while (!rest.empty()) {
    const std::string_view line = nextLine();
    // A line starting with a blank would continue the one before (obsolete folding).
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || !IsToken(line.substr(0, colon))) return HeadStatus::Bad;
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = Trim(line.substr(colon + 1));
    // nextLine splits only at CRLF pairs, so a lone CR or LF can still sit inside a value.
    if (std::any_of(value.begin(), value.end(),
                    [](char c) { return c == '\0' || c == '\r' || c == '\n'; }))
      return HeadStatus::Bad;
    if (SameIgnoringCase(name, "host")) {
      if (haveHost) return HeadStatus::Bad;
      haveHost = true;
      head.host = value;
    } else if (SameIgnoringCase(name, "origin") && !haveOrigin) {
      haveOrigin = true;
      head.origin = value;
    } else if (SameIgnoringCase(name, "upgrade") && !haveUpgrade) {
      haveUpgrade = true;
      head.upgrade = value;
    } else if (SameIgnoringCase(name, "sec-websocket-key") && !haveKey) {
      haveKey = true;
      head.webSocketKey = value;
    } else if (SameIgnoringCase(name, "sec-websocket-version") && !haveVersion) {
      haveVersion = true;
      head.webSocketVersion = value;
    } else if (SameIgnoringCase(name, "transfer-encoding") ||
               (SameIgnoringCase(name, "content-length") && value != "0")) {
      // The length is compared as text, so "00" counts as a body too. Once set the flag stays; a
      // later Content-Length of 0 does not clear it.
      head.body = true;
    }
  }
  return HeadStatus::Complete;
}

bool IsServedMethod(std::string_view method) {
  return method == "GET" || method == "HEAD";
}

// The first pair with this name and an '=' wins: looking for b in a=1&b=2 passes over a=1 and
// returns 2. A bare name without '=' is skipped.
std::string QueryValue(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const size_t equals = pair.find('=');
    if (pair.substr(0, equals) == name && equals != std::string_view::npos)
      return std::string(pair.substr(equals + 1));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return {};
}

// Bits leave six at a time, highest first. The 16 bytes are 128 bits: 21 characters take 126, and
// the last 2 bits, shifted up by four, make the 22nd, which gives kTokenLength.
std::string TokenText(const std::array<uint8_t, 16>& random) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string text;
  uint32_t bits = 0;
  int count = 0;
  for (uint8_t byte : random) {
    // At most 4 bits are pending here, so the shift pushes only bits already written off the top.
    bits = bits << 8 | byte;
    count += 8;
    while (count >= 6) {
      count -= 6;
      text += kAlphabet[bits >> count & 0x3F];
    }
  }
  if (count > 0) text += kAlphabet[bits << (6 - count) & 0x3F];
  return text;
}

bool IsTokenText(std::string_view text) {
  return text.size() == kTokenLength && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '_';
         });
}

bool TokenMatches(std::string_view given, std::string_view token) {
  // An empty token matches nothing, not even empty input. A wrong length ends the call early; the
  // contents are compared to the last byte.
  if (token.empty() || given.size() != token.size()) return false;
  unsigned difference = 0;
  for (size_t i = 0; i < token.size(); ++i)
    difference |= static_cast<unsigned char>(given[i] ^ token[i]);
  return difference == 0;
}

std::optional<HostPort> SplitHostPort(std::string_view text) {
  HostPort result;
  std::string_view host = text, port;
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = text.substr(1, close - 1);
    const std::string_view after = text.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
      // Refused here because an empty port further down means that none was given and leaves the
      // default of 80.
      if (port.empty()) return std::nullopt;
    }
    // Only the characters are checked, so one address in two spellings, ::1 and 0:0:0:0:0:0:0:1,
    // stays two different hosts.
    if (host.empty() || !std::all_of(host.begin(), host.end(), [](char c) {
          return (c >= '0' && c <= '9') || (Lower(c) >= 'a' && Lower(c) <= 'f') || c == ':' ||
                 c == '.';
        }))
      return std::nullopt;
  } else {
    // The first colon ends the host, so a bare ::1 has an empty host and is refused.
    const size_t colon = text.find(':');
    if (colon != std::string_view::npos) {
      host = text.substr(0, colon);
      port = text.substr(colon + 1);
      if (port.empty()) return std::nullopt;
    }
    if (host.empty() || !std::all_of(host.begin(), host.end(), [](char c) {
          return (c >= '0' && c <= '9') || (Lower(c) >= 'a' && Lower(c) <= 'z') || c == '.' ||
                 c == '-' || c == '_';
        }))
      return std::nullopt;
  }
  if (!port.empty()) {
    const std::optional<uint16_t> number = Port(port);
    if (!number) return std::nullopt;
    result.port = *number;
  }
  for (char c : host) result.host += Lower(c);
  return result;
}

bool OriginMatchesHost(std::string_view origin, std::string_view host) {
  constexpr std::string_view kScheme = "http://";
  if (origin.size() <= kScheme.size() ||
      !SameIgnoringCase(origin.substr(0, kScheme.size()), kScheme))
    return false;
  const std::optional<HostPort> from = SplitHostPort(origin.substr(kScheme.size()));
  const std::optional<HostPort> to = SplitHostPort(host);
  return from && to && from->host == to->host && from->port == to->port;
}

}  // namespace kolibri::remote
