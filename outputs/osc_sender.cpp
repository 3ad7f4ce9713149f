/*
 * Encodes beats, ticks, light states and tempo changes as OSC messages and sends each as one UDP
 * datagram to every target that has an address. Numeric targets get their socket in the
 * constructor; names go through a queue to a lookup thread, whose answers Update takes over,
 * called from Send or when the descriptor becomes readable. When the system reports that nobody
 * receives at an address, Send moves on to the target's next one. The targets themselves have no
 * lock, so the sender's methods must not run at the same time on different threads; only the
 * Lookups object is shared with the lookup thread.
 */
#include "outputs/osc_sender.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

namespace kolibri {

// Splits the text into host and port without looking the host up. error is set only when nothing
// is returned.
std::optional<OscTarget> ParseOscTarget(std::string_view text, std::string& error) {
  OscTarget target;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    // In "[::1]:9000" the bracket closes at index 4, so the host is the three characters from
    // index 1 and the port starts at index 6.
    const size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      error = "'" + std::string(text) + "' is not HOST:PORT";
      return std::nullopt;
    }
    target.host = std::string(text.substr(1, close - 1));
    port = text.substr(close + 2);
  } else {
    const size_t colon = text.rfind(':');
    // A second colon means an IPv6 address without brackets, where the port could not be told from
    // the address.
    if (colon == std::string_view::npos || text.find(':') != colon) {
      error = "'" + std::string(text) + "' is not HOST:PORT";
      return std::nullopt;
    }
    target.host = std::string(text.substr(0, colon));
    port = text.substr(colon + 1);
  }
  if (target.host.empty()) {
    error = "'" + std::string(text) + "' names no host";
    return std::nullopt;
  }
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // The end check refuses trailing text such as "9000x", and the range is checked before the value
  // is narrowed to 16 bits.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value < 1 ||
      value > 65535) {
    error = "'" + std::string(text) + "': the port must be a number from 1 to 65535";
    return std::nullopt;
  }
  target.port = static_cast<uint16_t>(value);
  return target;
}

namespace {

// Appends OSC's four-byte-aligned fields to a fixed buffer. A field that does not fit is left out
// whole, and from then on nothing more is written.
class Writer {
 public:
  explicit Writer(std::span<uint8_t> out) : out_(out) {}
  void Padded(std::string_view text) {
    // At least one zero byte, up to a multiple of four.
    const size_t padded = (text.size() + 4) & ~size_t{3};
    if (!Fits(padded)) return;
    std::memcpy(out_.data() + size_, text.data(), text.size());
    std::memset(out_.data() + size_ + text.size(), 0, padded - text.size());
    size_ += padded;
  }
  void Word(uint32_t value) {
    if (!Fits(4)) return;
    // Highest byte first, as OSC wants it, whatever the machine's own order: 1000 becomes 00 00 03
    // E8.
    for (int shift = 24; shift >= 0; shift -= 8)
      out_[size_++] = static_cast<uint8_t>(value >> shift);
  }
  // 0 stands for a message that did not fit, so a cut-off packet is never taken for a whole one.
  size_t Size() const { return failed_ ? 0 : size_; }

 private:
  bool Fits(size_t bytes) {
    // failed_ is never reset; a shorter field after a refused one cannot slip in and leave a gap.
    if (size_ + bytes > out_.size()) failed_ = true;
    return !failed_;
  }
  std::span<uint8_t> out_;
  size_t size_ = 0;
  bool failed_ = false;
};

}  // namespace

// Writes the address, the type tags and then the arguments, and returns the number of bytes, or 0
// when there are too many arguments or out is too small.
size_t EncodeOscMessage(std::string_view address, std::span<const OscArgument> arguments,
                        std::span<uint8_t> out) {
  std::array<char, 16> tags{','};
  // The comma takes one of the 16 places, which leaves 15 for arguments.
  if (arguments.size() + 1 > tags.size()) return 0;
  for (size_t n = 0; n < arguments.size(); ++n) tags[n + 1] = arguments[n].type;
  Writer writer(out);
  writer.Padded(address);
  writer.Padded({tags.data(), arguments.size() + 1});
  for (const OscArgument& argument : arguments) {
    // Every type other than 'f' is sent as a 32-bit integer. bit_cast keeps the float's bit
    // pattern, where a plain cast would convert its value.
    writer.Word(argument.type == 'f' ? std::bit_cast<uint32_t>(argument.f)
                                     : static_cast<uint32_t>(argument.i));
  }
  return writer.Size();
}

// Gives the same form that NameOf makes for a numeric target, brackets around IPv6 included, so
// that Use can compare the two.
std::string OscAddress::Text() const {
  char host[INET6_ADDRSTRLEN] = "";
  if (Family() == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&storage);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(in->sin_port));
  }
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&storage);
  inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
  return "[" + std::string(host) + "]:" + std::to_string(ntohs(in6->sin6_port));
}

// Compares the raw socket address, so the port counts as well, and for IPv6 the scope.
bool OscAddress::operator==(const OscAddress& other) const {
  return length == other.length && std::memcmp(&storage, &other.storage, length) == 0;
}

namespace {

// Asks the system for the target's addresses, without duplicates. An empty list always comes with
// a text in error. AI_NUMERICHOST in flags restricts it to hosts written as addresses, which needs
// no name server.
std::vector<OscAddress> Resolve(const OscTarget& target, int flags, std::string& error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // One socket type is asked for, as getaddrinfo would otherwise list an address once for each
  // type.
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICSERV | flags;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(target.port);
  const int status = getaddrinfo(target.host.c_str(), port.c_str(), &hints, &found);
  std::vector<OscAddress> addresses;
  if (status != 0) {
    error = gai_strerror(status);
    return addresses;
  }
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if ((a->ai_family != AF_INET && a->ai_family != AF_INET6) ||
        a->ai_addrlen > sizeof(sockaddr_storage)) {
      continue;
    }
    OscAddress address;
    std::memcpy(&address.storage, a->ai_addr, a->ai_addrlen);
    address.length = a->ai_addrlen;
    if (std::find(addresses.begin(), addresses.end(), address) == addresses.end())
      addresses.push_back(address);
  }
  freeaddrinfo(found);
  // IPv4 first, each family in the resolver's order.
  std::stable_partition(addresses.begin(), addresses.end(),
                        [](const OscAddress& a) { return a.Family() == AF_INET; });
  if (addresses.empty()) error = "no IPv4 or IPv6 address";
  return addresses;
}

std::string NameOf(const OscTarget& target) {
  const bool v6 = target.host.find(':') != std::string::npos;
  return (v6 ? "[" + target.host + "]" : target.host) + ":" + std::to_string(target.port);
}

// Errors by which the system says that nobody receives at the address.
bool NobodyThere(int error) {
  return error == ECONNREFUSED || error == EHOSTUNREACH || error == ENETUNREACH ||
         error == EHOSTDOWN || error == ENETDOWN;
}

}  // namespace

std::vector<OscAddress> LookUpOscTarget(const OscTarget& target, std::string& error) {
  return Resolve(target, 0, error);
}

// The lookup thread and what it shares with the sender. The thread holds a share of it, so that
// a lookup still under way when the sender goes (an unreachable name server takes many seconds)
// finishes on its own and touches nothing else.
struct OscSender::Lookups {
  struct Request {
    size_t index;
    OscTarget target;
  };
  struct Result {
    size_t index;
    std::vector<OscAddress> addresses;
    std::string error;
  };

  explicit Lookups(Resolver resolver) : resolve(std::move(resolver)) {}
  ~Lookups() {
    if (fd >= 0) close(fd);
  }

  // The thread's loop, one lookup at a time in the order asked. The lock is released only while
  // waiting and during resolve, so the sender never waits for a name server when it takes the
  // lock.
  void Run() {
    std::unique_lock lock(mutex);
    while (true) {
      // The condition is tested before sleeping, so a request queued before the thread got here is
      // not missed.
      wake.wait(lock, [this] { return stop || !requests.empty(); });
      if (stop) return;
      const Request request = requests.front();
      requests.pop_front();
      // Set under the same lock that took the request out, so the destructor sees either a queued
      // request or a busy thread, never a gap between them.
      busy = true;
      lock.unlock();
      Result result{request.index, {}, {}};
      result.addresses = resolve(request.target, result.error);
      lock.lock();
      busy = false;
      // The sender has gone and nobody will collect the result.
      if (stop) return;
      results.push_back(std::move(result));
      // Set after the result is stored and before the descriptor is signalled, so whoever wakes up
      // finds both.
      ready.store(true);
      const uint64_t one = 1;
      (void)write(fd, &one, sizeof one);
    }
  }

  const Resolver resolve;
  // Non-blocking, so that Update can read it even when no result has come.
  const int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  std::atomic<bool> ready{false};
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<Request> requests;
  std::vector<Result> results;
  bool stop = false;
  bool busy = false;  // a lookup is under way
  std::thread thread;
};

OscSender::OscSender(const std::vector<OscTarget>& targets, Options options)
    : options_(std::move(options)) {
  // Filled in before Lookups takes its copy, which is const from then on.
  if (!options_.resolve) options_.resolve = LookUpOscTarget;
  lookups_ = std::make_shared<Lookups>(options_.resolve);
  targets_.resize(targets.size());
  for (size_t i = 0; i < targets.size(); ++i) {
    Target& target = targets_[i];
    target.name = targets[i];
    // An address needs no name server: it is used at once.
    std::string error;
    // A failure here only means that the host is a name, so the error text is dropped.
    target.addresses = Resolve(target.name, AI_NUMERICHOST, error);
    target.numeric = !target.addresses.empty();
    if (target.numeric) {
      Use(target, 0);
    } else {
      LookUp(i);
    }
  }
}

// Never waits for a lookup under way: an idle thread is joined, a busy one is left to end on its
// own.
OscSender::~OscSender() {
  for (Target& target : targets_) {
    if (target.socket >= 0) close(target.socket);
  }
  // The thread starts with the first lookup, so with numeric targets alone there is none to stop.
  if (!lookups_->thread.joinable()) return;
  bool busy;
  {
    std::lock_guard lock(lookups_->mutex);
    lookups_->stop = true;
    lookups_->requests.clear();
    busy = lookups_->busy;
  }
  lookups_->wake.notify_all();
  if (busy) {
    // The running thread keeps Lookups alive through its own share. Detaching also matters for the
    // end of Lookups: destroying a std::thread that is still joinable would terminate the program.
    lookups_->thread.detach();
  } else {
    lookups_->thread.join();
  }
}

// Readable when an answer is waiting; Update clears it.
int OscSender::LookupDescriptor() const {
  return lookups_->fd;
}

void OscSender::LookUp(size_t index) {
  Target& target = targets_[index];
  target.lookingUp = true;
  // The waiting time until the next lookup counts from the request, not from its answer.
  target.lastLookUp = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(lookups_->mutex);
    lookups_->requests.push_back({index, target.name});
  }
  if (!lookups_->thread.joinable()) {
    // The lambda captures the shared pointer and not this, so the thread does not depend on the
    // sender's lifetime.
    lookups_->thread = std::thread([lookups = lookups_] { lookups->Run(); });
  }
  lookups_->wake.notify_one();
}

// Takes over finished lookups without blocking on them; a call with nothing ready does no harm.
void OscSender::Update() {
  // The descriptor is cleared before the results are taken. The other way round, a result arriving
  // in between would lose its signal.
  uint64_t count;
  (void)read(lookups_->fd, &count, sizeof count);
  if (!lookups_->ready.exchange(false)) return;
  std::vector<Lookups::Result> results;
  {
    std::lock_guard lock(lookups_->mutex);
    // Only the swap happens under the lock; sockets and the log are handled after it.
    results.swap(lookups_->results);
  }
  for (Lookups::Result& result : results) {
    Target& target = targets_[result.index];
    target.lookingUp = false;
    // A failed lookup leaves earlier addresses in place, so a target that had some goes on using
    // them. The failure is logged once, until a lookup succeeds again.
    if (result.addresses.empty()) {
      if (!target.lookupFailed) {
        Log("OSC target " + NameOf(target.name) + ": " + result.error +
            "; trying again in the background");
      }
      target.lookupFailed = true;
      continue;
    }
    target.lookupFailed = false;
    // The same answer as before: the address in use stays.
    if (result.addresses == target.addresses && target.socket >= 0) continue;
    target.addresses = std::move(result.addresses);
    // A changed answer may be announced anew, even for an address that was announced before.
    target.announced.clear();
    Use(target, 0);
  }
}

// Makes addresses[index] the current one and opens a socket for it. index must be within the list.
// On failure the socket stays -1, and Send treats that like an address with nobody there.
void OscSender::Use(Target& target, size_t index) {
  if (target.socket >= 0) close(target.socket);
  target.socket = -1;
  target.current = index;
  const OscAddress& address = target.addresses[index];
  const int fd = ::socket(address.Family(), SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  // Connected, so that the system tells when nobody receives there.
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address.storage), address.length) != 0) {
    close(fd);
    return;
  }
  target.socket = fd;
  // Send may go round the addresses again and again, so each is logged only once per lookup
  // answer.
  if (std::find(target.announced.begin(), target.announced.end(), address) !=
      target.announced.end()) {
    return;
  }
  target.announced.push_back(address);
  const std::string name = NameOf(target.name);
  const std::string text = address.Text();
  // For a numeric target the name and the address are usually the same text, which is then printed
  // once.
  Log(name == text ? "OSC: sending to " + text : "OSC: sending to " + name + " at " + text);
}

void OscSender::Log(const std::string& line) const {
  if (options_.log) {
    options_.log(line);
  } else {
    std::fprintf(stderr, "kolibri: %s\n", line.c_str());
  }
}

void OscSender::Send(std::string_view address, std::span<const OscArgument> arguments) {
  // Takes in new addresses first, so they already serve this message even if nobody watches the
  // descriptor.
  if (lookups_->ready.load()) Update();
  std::array<uint8_t, 128> packet;
  // The largest message built in this file is the one from Lights: 16 bytes of address, 12 of tags
  // and 9 times 4 of arguments, 64 in all.
  const size_t size = EncodeOscMessage(address, arguments, packet);
  if (size == 0) return;
  for (size_t i = 0; i < targets_.size(); ++i) {
    Target& target = targets_[i];
    // Numeric targets have nothing to look up, and a name has at most one request under way.
    const bool lookUpDue =
        !target.numeric && !target.lookingUp &&
        std::chrono::steady_clock::now() - target.lastLookUp >= options_.lookUpAgainAfter;
    // The name has not been resolved yet, so this message is dropped for the target and not
    // queued.
    if (target.socket < 0 && target.addresses.empty()) {
      if (lookUpDue) LookUp(i);
      continue;
    }
    // Each address once at most: the message goes to the first one where nobody has been
    // reported missing. A lost message is not sent again.
    for (size_t tries = 0; tries < target.addresses.size(); ++tries) {
      // On a connected UDP socket the refusal of an earlier datagram shows up as the error of a
      // later send. Other errors, such as a full send buffer, end the attempt: the message is lost
      // but the address is kept.
      if (target.socket >= 0 &&
          (send(target.socket, packet.data(), size, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0 ||
           !NobodyThere(errno))) {
        break;
      }
      // Use changes current, so the next round of the loop sends to the next address.
      if (target.current + 1 < target.addresses.size()) {
        Use(target, target.current + 1);
        continue;
      }
      // Nobody at any address: back to the first, and the name looked up afresh.
      Use(target, 0);
      if (lookUpDue) LookUp(i);
    }
  }
}

void OscSender::Beat(int32_t intervalMs, int32_t bpm) {
  const OscArgument arguments[] = {OscArgument::Int(intervalMs), OscArgument::Int(bpm)};
  Send("/kolibri/beat", arguments);
}

void OscSender::Tick(uint32_t periodMs) {
  // The wire has only signed 32-bit integers here, hence the cast.
  const OscArgument arguments[] = {OscArgument::Int(static_cast<int32_t>(periodMs))};
  Send("/kolibri/tick", arguments);
}

// Sends the whole byte first and then each channel as 0 or 1: value 5 gives 5, 1, 0, 1 and five
// zeros.
void OscSender::Lights(uint8_t value) {
  std::array<OscArgument, 9> arguments;
  arguments[0] = OscArgument::Int(value);
  for (int channel = 1; channel <= 8; ++channel) {
    arguments[static_cast<size_t>(channel)] = OscArgument::Int(value >> (channel - 1) & 1);
  }
  Send("/kolibri/lights", arguments);
}

// Sends the period and the tempo it makes, 500 ms giving 120 BPM. A period of 0 or less is sent
// with tempo 0, which avoids the division.
void OscSender::Retune(int32_t periodMs) {
  const OscArgument arguments[] = {
      OscArgument::Int(periodMs),
      OscArgument::Float(periodMs > 0 ? static_cast<float>(60000.0 / periodMs) : 0.0f)};
  Send("/kolibri/tempo", arguments);
}

}  // namespace kolibri
