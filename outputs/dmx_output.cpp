#include "outputs/dmx_output.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <ola/Callback.h>
#include <ola/DmxBuffer.h>
#include <ola/client/ClientArgs.h>
#include <ola/client/ClientTypes.h>
#include <ola/client/OlaClient.h>
#include <ola/client/Result.h>
#include <ola/network/TCPSocket.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

namespace kolibri {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
// Receivers hold a universe for about 2.5 s without data (sACN); resend well within that.
constexpr auto kRepeat = milliseconds(800);
constexpr auto kRetry = milliseconds(500);
// olad on this machine accepts at once; a handshake that takes longer is a hung or
// overloaded olad, and the next attempt comes half a second later anyway.
constexpr auto kConnectTimeout = milliseconds(300);
// olad answers a request in well under a millisecond.
constexpr auto kAnswerTimeout = milliseconds(1000);
// How often a connected olad is asked for its universes again: patches made meanwhile show,
// and an olad that stopped answering is noticed.
constexpr auto kCheckEvery = milliseconds(5000);
// How long the end waits for olad to take the dark frame.
constexpr auto kDarkTimeout = milliseconds(500);
// The most the destructor waits for the sender thread.
constexpr auto kCloseWait = milliseconds(1000);

}  // namespace

std::string JoinUniverses(const std::vector<uint32_t>& universes) {
  std::string text;
  for (size_t i = 0; i < universes.size(); ++i) {
    if (i > 0) text += ", ";
    text += std::to_string(universes[i]);
  }
  return text;
}

// Everything the sender thread uses. The thread holds a share of it, so that a thread that
// outlives the destructor's wait (stuck in a log callback on a blocked stderr) still finds it.
struct DmxOutput::Sender {
  enum class Attempt { Answered, Refused, NoAnswer, Stopped };

  Sender(const DmxPatch& patch, Options options)
      : builder(patch),
        options(std::move(options)),
        universeList(JoinUniverses(builder.Universes())),
        where("olad at 127.0.0.1:" + std::to_string(this->options.oladPort)) {}

  ~Sender() {
    Disconnect();
    if (wakeFd >= 0) close(wakeFd);
  }

  // --- the window thread's side

  void Wake() {
    const uint64_t one = 1;
    (void)write(wakeFd, &one, sizeof one);
  }

  // Stops the thread and waits for it at most kCloseWait. A thread that takes longer (only a
  // log callback stuck on a blocked stderr does) is left to finish on its own and calls no
  // callback any more.
  void Stop(std::thread& thread) {
    std::unique_lock lock(callbackMutex);
    stop.store(true);
    Wake();
    const bool done = finishedSignal.wait_for(lock, kCloseWait, [this] { return finished; });
    callbacksAllowed = false;
    lock.unlock();
    if (done) {
      thread.join();
    } else {
      thread.detach();
    }
  }

  // --- the sender thread's side

  void Run() {
    // Named, so that per-thread figures (top -H, /proc) show it apart from the window thread.
    pthread_setname_np(pthread_self(), "kolibri-dmx");
    Clock::time_point retryAt = Clock::now();
    Clock::time_point lastSend{};
    Clock::time_point nextCheck{};
    while (!stop.load()) {
      if (!client) {
        if (Clock::now() < retryAt) {
          Wait(retryAt);
          continue;
        }
        const Attempt attempt = Connect();
        if (attempt == Attempt::Stopped) break;
        if (attempt != Attempt::Answered) {
          Disconnect();
          if (status.state == State::Connecting) {
            Enter(State::Unreachable,
                  attempt == Attempt::NoAnswer
                      ? " (a program there accepts connections but does not answer as olad)"
                      : "");
          }
          retryAt = Clock::now() + kRetry;
          continue;
        }
        Enter(State::Connected, "");
        ReportPorts();
        dirty.store(true);  // the current frames at once
        nextCheck = Clock::now() + kCheckEvery;
      }

      Clock::time_point until = std::min(lastSend + kRepeat, nextCheck);
      if (dirty.load()) until = Clock::now();
      Wait(until);
      if (!closed && Clock::now() >= nextCheck) {
        if (asking) {
          closed = true;
          lossReason = " (no answer for " + std::to_string(kCheckEvery.count() / 1000) + " s)";
        } else {
          Ask();
          nextCheck = Clock::now() + kCheckEvery;
        }
      }
      if (!closed && (dirty.exchange(false) || Clock::now() >= lastSend + kRepeat)) {
        SendFrames(false, lights.load());
        lastSend = Clock::now();
      }
      if (closed) {
        Disconnect();
        Enter(State::Lost, lossReason);
        lossReason.clear();
        retryAt = Clock::now() + kRetry;
      } else {
        ReportPorts();
      }
    }
    if (client && !closed) {
      // Dark, and taken by olad before the connection goes: olad drops what a client that
      // disconnects still had queued.
      darkTaken = false;
      SendFrames(true, 0);
      const auto until = Clock::now() + kDarkTimeout;
      while (!darkTaken && !closed && Clock::now() < until) Wait(until);
    }
    Disconnect();
    std::lock_guard lock(callbackMutex);
    finished = true;
    finishedSignal.notify_all();
  }

  // A non-blocking connect with a deadline, then a request that only olad answers.
  Attempt Connect() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return Attempt::Refused;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(options.oladPort);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
        errno != EINPROGRESS) {
      close(fd);
      return Attempt::Refused;
    }
    const auto deadline = Clock::now() + kConnectTimeout;
    bool writable = false;
    while (!writable && !stop.load() && Clock::now() < deadline) {
      pollfd fds[2] = {{wakeFd, POLLIN, 0}, {fd, POLLOUT, 0}};
      if (poll(fds, 2, MillisecondsUntil(deadline)) < 0 && errno != EINTR) break;
      if ((fds[0].revents & POLLIN) != 0) ClearWake();
      writable = fds[1].revents != 0;
    }
    int error = 0;
    socklen_t length = sizeof error;
    if (!writable || getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
      close(fd);
      return stop.load() ? Attempt::Stopped : Attempt::Refused;
    }
    // Each frame is a small write of its own; they go out at once.
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    connection = std::make_unique<ola::network::TCPSocket>(fd);
    client = std::make_unique<ola::client::OlaClient>(connection.get());
    closed = false;
    asking = false;
    if (!client->Setup()) return Attempt::Refused;
    client->SetCloseHandler(ola::NewSingleCallback(this, &Sender::OnClosed));
    Ask();
    const auto answerBy = Clock::now() + kAnswerTimeout;
    while (asking && !closed && !stop.load() && Clock::now() < answerBy) Wait(answerBy);
    if (stop.load()) return Attempt::Stopped;
    return asking || closed ? Attempt::NoAnswer : Attempt::Answered;
  }

  void Disconnect() {
    if (client) client->Stop();
    client.reset();
    connection.reset();
    asking = false;
  }

  // Asks olad for its universes (and with them their output ports).
  void Ask() {
    asking = true;
    client->FetchUniverseList(ola::NewSingleCallback(this, &Sender::OnUniverses, ++asked));
  }

  void OnUniverses(uint64_t request, const ola::client::Result& result,
                   const std::vector<ola::client::OlaUniverse>& universes) {
    if (request != asked) return;
    asking = false;
    if (!result.Success()) return;
    std::vector<uint32_t> withPort;
    for (const ola::client::OlaUniverse& universe : universes) {
      if (universe.OutputPortCount() > 0) withPort.push_back(universe.Id());
    }
    std::vector<uint32_t> without;
    for (uint32_t universe : builder.Universes()) {
      if (std::find(withPort.begin(), withPort.end(), universe) == withPort.end())
        without.push_back(universe);
    }
    portsNow = std::move(without);
  }

  void OnClosed() { closed = true; }
  void OnDarkTaken(const ola::client::Result&) { darkTaken = true; }

  void SendFrames(bool dark, uint8_t value) {
    if (dark) {
      builder.BuildDark(frames);
    } else {
      builder.Build(value, frames);
    }
    for (size_t i = 0; i < frames.size() && !closed; ++i) {
      buffer.Set(frames[i].data(), static_cast<unsigned int>(frames[i].size()));
      // The last dark frame with an answer; every other frame streamed, unanswered.
      const bool answer = dark && i + 1 == frames.size();
      const ola::client::SendDMXArgs args(
          answer ? ola::NewSingleCallback(this, &Sender::OnDarkTaken) : nullptr);
      // A send that fails closes the channel, which calls OnClosed.
      client->SendDMX(builder.Universes()[i], buffer, args);
    }
  }

  // Waits until `until`, a Write() or the end; reads what olad sent meanwhile.
  void Wait(Clock::time_point until) {
    pollfd fds[2] = {{wakeFd, POLLIN, 0}, {-1, POLLIN, 0}};
    nfds_t count = 1;
    if (connection && !closed) {
      fds[1].fd = connection->ReadDescriptor();
      count = 2;
    }
    if (poll(fds, count, MillisecondsUntil(until)) <= 0) return;
    if ((fds[0].revents & POLLIN) != 0) ClearWake();
    if (count == 2 && fds[1].revents != 0) {
      // Readable with nothing to read: olad closed the connection.
      if ((fds[1].revents & POLLERR) != 0 || connection->IsClosed()) {
        closed = true;
      } else {
        connection->PerformRead();  // runs OnUniverses, OnDarkTaken or OnClosed
      }
    }
  }

  void ClearWake() {
    uint64_t count;
    (void)read(wakeFd, &count, sizeof count);
  }

  static int MillisecondsUntil(Clock::time_point until) {
    const auto left = std::chrono::ceil<milliseconds>(until - Clock::now()).count();
    return static_cast<int>(std::clamp<int64_t>(left, 0, 1000));
  }

  void Enter(State next, const std::string& detail) {
    if (next == status.state) return;
    status.state = next;
    // A connection starts with what olad has just said about its ports; the line about them
    // follows the state's own.
    status.withoutOutputPort = next == State::Connected ? portsNow : std::vector<uint32_t>{};
    reportedPorts.clear();
    std::string line;
    switch (next) {
      case State::Connected:
        line = "DMX: connected to " + where + ", universe" +
               (builder.Universes().size() > 1 ? "s " : " ") + universeList;
        break;
      case State::Unreachable:
        line = "DMX: no " + where + detail + "; retrying in the background";
        break;
      case State::Lost:
        line = "DMX: lost the connection to " + where + detail + "; retrying in the background";
        break;
      case State::Connecting:
        break;
    }
    Tell(line, true);
  }

  // The universes without an output port, when that changed since it was last told.
  void ReportPorts() {
    if (status.state != State::Connected || portsNow == reportedPorts) return;
    const bool changed = status.withoutOutputPort != portsNow;
    status.withoutOutputPort = portsNow;
    reportedPorts = portsNow;
    const std::string list = JoinUniverses(portsNow);
    std::string line;
    if (portsNow.empty()) {
      line = "DMX: every universe has an output port in olad now";
    } else if (portsNow.size() == 1) {
      line = "DMX: universe " + list +
             " has no output port in olad; its frames reach no lights until one is patched to it";
    } else {
      line = "DMX: universes " + list +
             " have no output port in olad; their frames reach no lights until ports are "
             "patched to them";
    }
    Tell(line, changed);
  }

  // The callbacks run without any lock that Write() takes (it takes none), and not at all
  // once the destructor has stopped waiting.
  void Tell(const std::string& line, bool statusChanged) {
    if (statusChanged) {
      if (!BeginCallback()) return;
      if (options.onStateChange) options.onStateChange(status);
      EndCallback();
    }
    if (line.empty() || !BeginCallback()) return;
    if (options.log) {
      options.log(line);
    } else {
      std::fprintf(stderr, "kolibri: %s\n", line.c_str());
    }
    EndCallback();
  }
  bool BeginCallback() {
    std::lock_guard lock(callbackMutex);
    if (!callbacksAllowed) return false;
    inCallback = true;
    return true;
  }
  void EndCallback() {
    std::lock_guard lock(callbackMutex);
    inCallback = false;
  }

  const DmxFrameBuilder builder;
  const Options options;
  const std::string universeList;
  const std::string where;
  const int wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  std::atomic<bool> stop{false};
  std::atomic<bool> dirty{false};
  std::atomic<uint8_t> lights{0};

  // The sender thread's own.
  std::vector<std::vector<uint8_t>> frames;
  ola::DmxBuffer buffer;
  std::unique_ptr<ola::network::TCPSocket> connection;
  std::unique_ptr<ola::client::OlaClient> client;
  bool closed = false;
  std::string lossReason;
  bool asking = false;                  // a request for the universes is unanswered
  uint64_t asked = 0;                   // requests made; only the answer to the last one counts
  bool darkTaken = false;               // olad answered the dark frame
  std::vector<uint32_t> portsNow;       // universes without an output port, as last answered
  std::vector<uint32_t> reportedPorts;  // ... as last told
  Status status;

  // Shared by the sender thread's callbacks and the destructor.
  std::mutex callbackMutex;
  std::condition_variable finishedSignal;
  bool callbacksAllowed = true;
  bool inCallback = false;
  bool finished = false;
};

DmxOutput::DmxOutput(const DmxPatch& patch, Options options)
    : sender_(std::make_shared<Sender>(patch, std::move(options))) {
  thread_ = std::thread([sender = sender_] { sender->Run(); });
}

DmxOutput::~DmxOutput() {
  sender_->Stop(thread_);
}

void DmxOutput::Write(uint16_t /*address*/, uint8_t value) {
  sender_->lights.store(value);
  sender_->dirty.store(true);
  sender_->Wake();
}

const std::vector<uint32_t>& DmxOutput::Universes() const {
  return sender_->builder.Universes();
}

std::string DmxOutput::UniverseList() const {
  return sender_->universeList;
}

}  // namespace kolibri
