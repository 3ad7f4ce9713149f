// The DMX output with its standard error blocked (a full pipe nobody reads, as when the
// program's output goes to a stalled reader): its lines wait, but the window thread's writes
// and the close do not.

#include "outputs/dmx_output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

namespace kolibri {
namespace {

using Clock = std::chrono::steady_clock;

// A TCP port on 127.0.0.1 with nobody listening: connecting is refused at once.
uint16_t RefusingPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

// Standard error as a pipe filled to the brim: the next write to it blocks until Release().
class BlockedStderr {
 public:
  BlockedStderr() {
    if (pipe(fds_) != 0) return;
    saved_ = dup(STDERR_FILENO);
    fcntl(fds_[1], F_SETFL, O_NONBLOCK);
    const char chunk[4096] = {};
    while (write(fds_[1], chunk, sizeof chunk) > 0) {
    }
    fcntl(fds_[1], F_SETFL, 0);
    dup2(fds_[1], STDERR_FILENO);
  }
  // Takes everything written so far and whatever comes while `keep` runs.
  void Release(std::chrono::milliseconds keep) {
    fcntl(fds_[0], F_SETFL, O_NONBLOCK);
    char chunk[4096];
    const auto until = Clock::now() + keep;
    while (Clock::now() < until) {
      if (read(fds_[0], chunk, sizeof chunk) <= 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ~BlockedStderr() {
    Release(std::chrono::milliseconds(0));
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    close(fds_[0]);
    close(fds_[1]);
  }

 private:
  int fds_[2] = {-1, -1};
  int saved_ = -1;
};

TEST(DmxOutput, BlockedStandardErrorHoldsNeitherWritesNorTheClose) {
  auto blocked = std::make_unique<BlockedStderr>();
  std::atomic<bool> told{false};
  DmxOutput::Options options;
  options.oladPort = RefusingPort();
  // The state line ("no olad") goes to the blocked standard error after this.
  options.onStateChange = [&told](const DmxOutput::Status&) { told = true; };
  auto output = std::make_unique<DmxOutput>(DmxPatch::Simple(1), std::move(options));
  const auto start = Clock::now();
  while (!told && Clock::now() - start < std::chrono::seconds(2))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the sender is in its write now

  // The window thread's writes return while the sender waits on standard error.
  auto writes = std::async(std::launch::async, [&output] {
    for (int value = 0; value < 50; ++value) output->Write(0x378, static_cast<uint8_t>(value));
  });
  const bool wrote = writes.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  EXPECT_TRUE(wrote) << "Write() waited for the blocked standard error";

  // So does the close, within about a second.
  auto closing = std::async(std::launch::async, [&output] { output.reset(); });
  const auto closeStart = Clock::now();
  const bool closed = closing.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  const auto closeMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - closeStart).count();
  EXPECT_TRUE(closed) << "the close waited for the blocked standard error";
  std::printf("close with standard error blocked: %lld ms\n", static_cast<long long>(closeMs));

  // Unblocked, everything that waited ends.
  blocked->Release(std::chrono::milliseconds(300));
  if (!wrote) writes.wait();
  if (!closed) closing.wait();
  blocked.reset();
}

}  // namespace
}  // namespace kolibri
