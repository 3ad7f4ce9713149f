#include "outputs/dmx_output.h"

#include <ola/DmxBuffer.h>
#include <ola/client/StreamingClient.h>
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

namespace kolibri {

namespace {

using Clock = std::chrono::steady_clock;
// Receivers hold a universe for about 2.5 s without data (sACN); resend well within that.
constexpr auto kRepeat = std::chrono::milliseconds(800);
constexpr auto kRetry = std::chrono::milliseconds(500);
// olad drops frames still queued when a client disconnects at once.
constexpr auto kLinger = std::chrono::milliseconds(500);

}  // namespace

struct DmxOutput::Sender {
  Sender(const DmxPatch& patch, Options options) : builder(patch), options(std::move(options)) {
    for (size_t i = 0; i < builder.Universes().size(); ++i) {
      if (i > 0) universeList += ", ";
      universeList += std::to_string(builder.Universes()[i]);
    }
    thread = std::thread([this] { Run(); });
  }

  ~Sender() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      stop = true;
    }
    wake.notify_one();
    thread.join();
  }

  void Log(const std::string& line) {
    if (options.log) {
      options.log(line);
    } else {
      std::fprintf(stderr, "kolibri: %s\n", line.c_str());
    }
  }

  void Enter(State next) {
    if (next == state) return;
    state = next;
    const std::string where = "olad at 127.0.0.1:" + std::to_string(options.oladPort);
    switch (next) {
      case State::Connected:
        Log("DMX: connected to " + where + ", universe" +
            (builder.Universes().size() > 1 ? "s " : " ") + universeList);
        break;
      case State::Unreachable:
        Log("DMX: no " + where + "; retrying in the background");
        break;
      case State::Lost:
        Log("DMX: lost the connection to " + where + "; retrying in the background");
        break;
      case State::Connecting:
        break;
    }
    if (options.onStateChange) options.onStateChange(next);
  }

  bool Connect() {
    ola::client::StreamingClient::Options clientOptions;
    clientOptions.auto_start = false;  // starting olad is the user's business
    clientOptions.server_port = options.oladPort;
    auto fresh = std::make_unique<ola::client::StreamingClient>(clientOptions);
    if (!fresh->Setup()) return false;
    client = std::move(fresh);
    return true;
  }

  void Disconnect() {
    if (!client) return;
    client->Stop();
    client.reset();
  }

  bool Send(bool dark, uint8_t lights) {
    if (dark) {
      builder.BuildDark(frames);
    } else {
      builder.Build(lights, frames);
    }
    for (size_t i = 0; i < frames.size(); ++i) {
      buffer.Set(frames[i].data(), static_cast<unsigned int>(frames[i].size()));
      if (!client->SendDmx(builder.Universes()[i], buffer)) return false;
    }
    return true;
  }

  void Run() {
    // Named, so that per-thread figures (top -H, /proc) show it apart from the window thread.
    pthread_setname_np(pthread_self(), "kolibri-dmx");
    std::unique_lock<std::mutex> lock(mutex);
    Clock::time_point lastSend{};
    while (!stop) {
      if (!client) {
        lock.unlock();
        const bool ok = Connect();
        lock.lock();
        if (!ok) {
          if (state == State::Connecting) Enter(State::Unreachable);
          wake.wait_for(lock, kRetry, [this] { return stop; });
          continue;
        }
        Enter(State::Connected);
        dirty = true;  // the current frames at once
      }
      wake.wait_until(lock, lastSend + kRepeat, [this] { return stop || dirty; });
      if (stop) break;
      const uint8_t current = lights;
      dirty = false;
      lock.unlock();
      const bool sent = Send(false, current);
      lastSend = Clock::now();
      if (!sent) {
        Disconnect();
        Enter(State::Lost);
      }
      lock.lock();
    }
    lock.unlock();
    if (client) {
      if (Send(true, 0)) std::this_thread::sleep_for(kLinger);
      Disconnect();
    }
  }

  DmxFrameBuilder builder;
  Options options;
  std::string universeList;
  std::vector<std::vector<uint8_t>> frames;
  ola::DmxBuffer buffer;
  std::unique_ptr<ola::client::StreamingClient> client;
  State state = State::Connecting;  // touched by the sender thread only

  std::mutex mutex;
  std::condition_variable wake;
  bool stop = false;
  bool dirty = false;
  uint8_t lights = 0;
  std::thread thread;  // last: starts once everything above exists
};

DmxOutput::DmxOutput(const DmxPatch& patch, Options options)
    : sender_(std::make_unique<Sender>(patch, std::move(options))) {}

DmxOutput::~DmxOutput() = default;

void DmxOutput::Write(uint16_t /*address*/, uint8_t value) {
  {
    std::lock_guard<std::mutex> lock(sender_->mutex);
    sender_->lights = value;
    sender_->dirty = true;
  }
  sender_->wake.notify_one();
}

const std::vector<uint32_t>& DmxOutput::Universes() const {
  return sender_->builder.Universes();
}

std::string DmxOutput::UniverseList() const {
  return sender_->universeList;
}

}  // namespace kolibri
