// OSC targets given by name, against real receivers on loopback: the name's lookup is a
// resolver function of the test's own (a slow name server, a name with both families, a
// console whose address changes), the sockets and the system's errors are real.

#include "outputs/osc_sender.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kolibri {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A UDP receiver bound to one address ("127.0.0.1", "0.0.0.0", "::1"), IPv6 ones v6 only.
class Receiver {
 public:
  explicit Receiver(const std::string& host, uint16_t port = 0) {
    OscAddress address;
    if (host.find(':') != std::string::npos) {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&address.storage);
      in6->sin6_family = AF_INET6;
      inet_pton(AF_INET6, host.c_str(), &in6->sin6_addr);
      in6->sin6_port = htons(port);
      address.length = sizeof(sockaddr_in6);
    } else {
      auto* in = reinterpret_cast<sockaddr_in*>(&address.storage);
      in->sin_family = AF_INET;
      inet_pton(AF_INET, host.c_str(), &in->sin_addr);
      in->sin_port = htons(port);
      address.length = sizeof(sockaddr_in);
    }
    fd_ = socket(address.Family(), SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    if (address.Family() == AF_INET6) setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&address.storage), address.length), 0)
        << host << ": " << std::strerror(errno);
    socklen_t length = sizeof address.storage;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address.storage), &length);
    port_ = ntohs(address.Family() == AF_INET6
                      ? reinterpret_cast<sockaddr_in6*>(&address.storage)->sin6_port
                      : reinterpret_cast<sockaddr_in*>(&address.storage)->sin_port);
  }
  ~Receiver() { close(fd_); }
  uint16_t Port() const { return port_; }

  // The OSC addresses of the messages that arrive within `wait` (of the first; the rest as
  // they come right behind it).
  std::vector<std::string> Take(std::chrono::milliseconds wait = 500ms) {
    std::vector<std::string> paths;
    pollfd ready{fd_, POLLIN, 0};
    int timeout = static_cast<int>(wait.count());
    while (poll(&ready, 1, timeout) > 0) {
      char packet[256] = {};
      if (recv(fd_, packet, sizeof packet - 1, 0) > 0) paths.emplace_back(packet);
      timeout = 20;
    }
    return paths;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

OscAddress Address(const std::string& host, uint16_t port) {
  std::string error;
  std::vector<OscAddress> found = LookUpOscTarget({host, port}, error);
  EXPECT_EQ(found.size(), 1u) << host << ": " << error;
  return found.empty() ? OscAddress{} : found[0];
}

struct Lines {
  std::mutex mutex;
  std::vector<std::string> all;
  std::function<void(const std::string&)> Sink() {
    return [this](const std::string& line) {
      std::lock_guard lock(mutex);
      all.push_back(line);
    };
  }
  bool Has(const std::string& text) {
    std::lock_guard lock(mutex);
    for (const std::string& line : all)
      if (line == text) return true;
    return false;
  }
};

// Sends a beat every 20 ms (taking lookup answers as the program's event loop would) until
// `done` or 5 s.
template <class Done>
void SendUntil(OscSender& sender, Done done) {
  const auto until = Clock::now() + 5s;
  while (!done() && Clock::now() < until) {
    sender.Update();
    sender.Beat(500, 120);
    std::this_thread::sleep_for(20ms);
  }
}

TEST(OscSender, SlowNameServerHoldsNeitherTheStartNorTheOtherTargets) {
  Receiver byAddress("127.0.0.1");
  Receiver byName("127.0.0.1");
  std::mutex mutex;
  std::condition_variable answer;
  bool released = false;
  std::atomic<int> asked{0}, answered{0};
  OscSender::Options options;
  // A name server that answers only when the test lets it (think of the resolver's timeout
  // of many seconds).
  options.resolve = [&](const OscTarget& target, std::string&) {
    ++asked;
    {
      std::unique_lock lock(mutex);
      answer.wait(lock, [&] { return released; });
    }
    ++answered;  // the last the lookup thread touches of this test
    return std::vector<OscAddress>{Address("127.0.0.1", target.port)};
  };
  Lines lines;
  options.log = lines.Sink();
  auto made = std::async(std::launch::async, [&] {
    return std::make_unique<OscSender>(
        std::vector<OscTarget>{{"127.0.0.1", byAddress.Port()}, {"console", byName.Port()}},
        options);
  });
  if (made.wait_for(5s) != std::future_status::ready) {
    {
      std::lock_guard lock(mutex);
      released = true;
    }
    answer.notify_all();
    FAIL() << "making the sender waited for the name server";
  }
  std::unique_ptr<OscSender> sender = made.get();
  EXPECT_TRUE(lines.Has("OSC: sending to 127.0.0.1:" + std::to_string(byAddress.Port())));

  // The address target gets its messages while the name is still being looked up.
  sender->Beat(500, 120);
  EXPECT_EQ(byAddress.Take(), std::vector<std::string>{"/kolibri/beat"});
  EXPECT_TRUE(byName.Take(100ms).empty());

  {
    std::lock_guard lock(mutex);
    released = true;
  }
  answer.notify_all();
  SendUntil(*sender, [&] {
    return lines.Has("OSC: sending to console:" + std::to_string(byName.Port()) +
                     " at 127.0.0.1:" + std::to_string(byName.Port()));
  });
  sender->Beat(500, 120);
  EXPECT_FALSE(byName.Take().empty()) << "nothing reached the named target once it was found";

  // A lookup still under way when the sender goes does not hold its end either.
  {
    std::lock_guard lock(mutex);
    released = false;
  }
  options.lookUpAgainAfter = 0ms;
  auto another = std::make_unique<OscSender>(std::vector<OscTarget>{{"console", 9}}, options);
  auto gone = std::async(std::launch::async, [&another] { another.reset(); });
  const bool ended = gone.wait_for(5s) == std::future_status::ready;
  {
    std::lock_guard lock(mutex);
    released = true;
  }
  answer.notify_all();
  gone.wait();
  EXPECT_TRUE(ended) << "the sender's end waited for the name server";
  // The lookup left behind ends by itself.
  const auto until = Clock::now() + 5s;
  while (answered < asked && Clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(answered.load(), asked.load());
}

// A name with both families ("localhost" on many systems lists ::1 first): the messages reach
// a receiver on either.
TEST(OscSender, NameWithBothFamiliesReachesAReceiverOnEither) {
  struct Case {
    const char* receiver;
    const char* used;  // the address the messages end up going to
  };
  for (const Case& c :
       {Case{"0.0.0.0", "127.0.0.1"}, Case{"127.0.0.1", "127.0.0.1"}, Case{"::1", "[::1]"}}) {
    SCOPED_TRACE(c.receiver);
    Receiver receiver(c.receiver);
    const uint16_t port = receiver.Port();
    OscSender::Options options;
    options.resolve = [](const OscTarget& target, std::string&) {
      return std::vector<OscAddress>{Address("::1", target.port),
                                     Address("127.0.0.1", target.port)};
    };
    Lines lines;
    options.log = lines.Sink();
    OscSender sender({{"localhost", port}}, options);
    const std::string line = "OSC: sending to localhost:" + std::to_string(port) + " at " + c.used +
                             ":" + std::to_string(port);
    std::vector<std::string> got;
    SendUntil(sender, [&] {
      for (const std::string& path : receiver.Take(10ms)) got.push_back(path);
      return got.size() >= 3;
    });
    EXPECT_GE(got.size(), 3u) << "the receiver got too little";
    EXPECT_TRUE(lines.Has(line)) << "no line '" << line << "'";
  }
}

// A console that got a new address is found again: when nobody receives at the old one, the
// name is looked up afresh.
TEST(OscSender, NameIsLookedUpAgainWhenNobodyReceivesThere) {
  Receiver receiver("127.0.0.1");
  const uint16_t port = receiver.Port();
  std::atomic<int> lookups{0};
  OscSender::Options options;
  options.resolve = [&lookups](const OscTarget& target, std::string&) {
    // First the old address (nobody there any more), then the new one.
    return std::vector<OscAddress>{
        Address(++lookups == 1 ? "127.0.0.2" : "127.0.0.1", target.port)};
  };
  options.lookUpAgainAfter = 100ms;
  Lines lines;
  options.log = lines.Sink();
  OscSender sender({{"console", port}}, options);
  bool reached = false;
  SendUntil(sender, [&] { return reached = reached || !receiver.Take(10ms).empty(); });
  EXPECT_TRUE(reached) << "the console's new address was not found";
  EXPECT_GE(lookups.load(), 2);
  EXPECT_TRUE(lines.Has("OSC: sending to console:" + std::to_string(port) +
                        " at 127.0.0.2:" + std::to_string(port)));
  EXPECT_TRUE(lines.Has("OSC: sending to console:" + std::to_string(port) +
                        " at 127.0.0.1:" + std::to_string(port)));
}

// A name that cannot be looked up is said once, and looked up again later.
TEST(OscSender, NameThatCannotBeLookedUpIsSaidOnceAndTriedAgain) {
  std::atomic<int> lookups{0};
  OscSender::Options options;
  options.resolve = [&lookups](const OscTarget&, std::string& error) {
    ++lookups;
    error = "Name or service not known";
    return std::vector<OscAddress>{};
  };
  options.lookUpAgainAfter = 50ms;
  Lines lines;
  options.log = lines.Sink();
  OscSender sender({{"nowhere", 9000}}, options);
  SendUntil(sender, [&] { return lookups >= 3; });
  EXPECT_GE(lookups.load(), 3);
  std::lock_guard lock(lines.mutex);
  EXPECT_EQ(lines.all, std::vector<std::string>{
                           "OSC target nowhere:9000: Name or service not known; trying again in "
                           "the background"});
}

}  // namespace
}  // namespace kolibri
