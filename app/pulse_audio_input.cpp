#include "app/pulse_audio_input.h"

#include <pthread.h>
#include <pulse/pulseaudio.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <utility>

#include "app/pulse_event_loop.h"

namespace kolibri {

// ---------------------------------------------------------------------------------------
// PulseAudioInput::Reader: one connection attempt after another on a thread of its own,
// driven by an event loop of its own (PulseEventLoop) that only this thread runs. Nothing in it
// blocks on the server, so stopping never waits for a stuck or vanished server.

class PulseAudioInput::Reader {
 public:
  Reader(BufferDelivery& delivery, uint32_t fragmentBytes);
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

 private:
  enum class State { kIdle, kConnecting, kRecording, kFailed };
  using SteadyClock = std::chrono::steady_clock;

  void Run();
  void Connect();
  void Teardown();
  void Fail(const char* reason);
  void Append(const uint8_t* data, size_t size);

  static void ContextStateChanged(pa_context* context, void* self);
  static void StreamStateChanged(pa_stream* stream, void* self);
  static void StreamReadable(pa_stream* stream, size_t size, void* self);

  BufferDelivery& delivery_;
  const uint32_t fragmentBytes_;
  std::atomic<bool> stop_{false};
  PulseEventLoop loop_;
  pa_context* context_ = nullptr;
  pa_stream* stream_ = nullptr;
  State state_ = State::kIdle;
  bool outageReported_ = false;
  std::array<uint8_t, BufferDelivery::kBufferSize> assembly_{};
  size_t filled_ = 0;
  std::thread thread_;
};

PulseAudioInput::Reader::Reader(BufferDelivery& delivery, uint32_t fragmentBytes)
    : delivery_(delivery), fragmentBytes_(fragmentBytes) {
  thread_ = std::thread([this] { Run(); });
}

PulseAudioInput::Reader::~Reader() {
  stop_.store(true);
  // A wake-up stays pending until the loop's next wait, so it is never lost.
  loop_.Wake();
  thread_.join();
}

void PulseAudioInput::Reader::Run() {
  // A write to a server that just died must not raise SIGPIPE in the program.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  pthread_setname_np(pthread_self(), "kolibri-capture");

  const auto retry = std::chrono::milliseconds(kRetryMs);
  const auto connectTimeout = std::chrono::milliseconds(kConnectTimeoutMs);
  auto nextAttempt = SteadyClock::now();
  auto connectStarted = nextAttempt;

  while (!stop_.load()) {
    auto now = SteadyClock::now();
    if (state_ == State::kConnecting && now - connectStarted >= connectTimeout) {
      Fail("the sound server does not answer");
    }
    if (state_ == State::kFailed) {
      Teardown();
      state_ = State::kIdle;
      nextAttempt = now + retry;
    }
    if (state_ == State::kIdle && now >= nextAttempt) {
      connectStarted = now;
      Connect();
      if (state_ == State::kFailed) continue;
    }

    SteadyClock::duration wait = SteadyClock::duration::max();
    if (state_ == State::kIdle) wait = nextAttempt - now;
    if (state_ == State::kConnecting) wait = connectStarted + connectTimeout - now;
    auto waitUs = std::chrono::microseconds(-1);
    if (wait != SteadyClock::duration::max()) {
      const auto us = std::chrono::duration_cast<std::chrono::microseconds>(wait).count();
      waitUs = std::chrono::microseconds(std::clamp<int64_t>(us, 0, 1'000'000));
    }
    if (!loop_.Iterate(waitUs)) {
      std::fprintf(stderr, "Kolibri: sound capture ended (main loop failed)\n");
      break;
    }
  }
  Teardown();
}

void PulseAudioInput::Reader::Connect() {
  context_ = pa_context_new(loop_.Api(), "Kolibri");
  if (context_ == nullptr) {
    Fail("cannot create a connection");
    return;
  }
  pa_context_set_state_callback(context_, &Reader::ContextStateChanged, this);
  // Never start a sound server of our own: the user's session runs one, or none.
  if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    Fail(pa_strerror(pa_context_errno(context_)));
    return;
  }
  if (state_ == State::kIdle) state_ = State::kConnecting;
}

void PulseAudioInput::Reader::ContextStateChanged(pa_context* context, void* userdata) {
  auto* self = static_cast<Reader*>(userdata);
  switch (pa_context_get_state(context)) {
    case PA_CONTEXT_READY: {
      const pa_sample_spec format{PA_SAMPLE_U8, kFrameRate, kChannels};
      self->stream_ = pa_stream_new(context, "Kolibri", &format, nullptr);
      if (self->stream_ == nullptr) {
        self->Fail(pa_strerror(pa_context_errno(context)));
        return;
      }
      pa_stream_set_state_callback(self->stream_, &Reader::StreamStateChanged, self);
      pa_stream_set_read_callback(self->stream_, &Reader::StreamReadable, self);
      // Without an explicit fragment size the server may hold back about two seconds of
      // sound (see kFragmentBytes).
      pa_buffer_attr attr;
      attr.maxlength = static_cast<uint32_t>(-1);
      attr.tlength = static_cast<uint32_t>(-1);
      attr.prebuf = static_cast<uint32_t>(-1);
      attr.minreq = static_cast<uint32_t>(-1);
      attr.fragsize = self->fragmentBytes_;
      if (pa_stream_connect_record(self->stream_, nullptr, &attr, PA_STREAM_ADJUST_LATENCY) < 0) {
        self->Fail(pa_strerror(pa_context_errno(context)));
      }
      break;
    }
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED:
      self->Fail(pa_strerror(pa_context_errno(context)));
      break;
    default:
      break;
  }
}

void PulseAudioInput::Reader::StreamStateChanged(pa_stream* stream, void* userdata) {
  auto* self = static_cast<Reader*>(userdata);
  switch (pa_stream_get_state(stream)) {
    case PA_STREAM_READY:
      if (self->state_ != State::kConnecting) break;
      self->state_ = State::kRecording;
      if (self->outageReported_) {
        std::fprintf(stderr, "Kolibri: sound capture resumed\n");
        self->outageReported_ = false;
      }
      break;
    case PA_STREAM_FAILED:
    case PA_STREAM_TERMINATED:
      self->Fail(pa_strerror(pa_context_errno(pa_stream_get_context(stream))));
      break;
    default:
      break;
  }
}

void PulseAudioInput::Reader::StreamReadable(pa_stream* stream, size_t readable, void* userdata) {
  auto* self = static_cast<Reader*>(userdata);
  // `readable` is all there is: nothing arrives while this runs, and each arrival calls this
  // again. Taking exactly that much spares a last look at an empty queue.
  while (readable > 0) {
    const void* data = nullptr;
    size_t size = 0;
    if (pa_stream_peek(stream, &data, &size) < 0) {
      self->Fail(pa_strerror(pa_context_errno(pa_stream_get_context(stream))));
      return;
    }
    if (size == 0) return;
    readable -= std::min(readable, size);
    // A hole (no data for that stretch) is heard as silence, so time stays in step.
    self->Append(static_cast<const uint8_t*>(data), size);
    pa_stream_drop(stream);
  }
}

void PulseAudioInput::Reader::Append(const uint8_t* data, size_t size) {
  while (size > 0) {
    const size_t n = std::min(size, assembly_.size() - filled_);
    if (data != nullptr) {
      std::memcpy(assembly_.data() + filled_, data, n);
      data += n;
    } else {
      std::memset(assembly_.data() + filled_, 0x80, n);
    }
    filled_ += n;
    size -= n;
    if (filled_ == assembly_.size()) {
      delivery_.Post(assembly_.data());
      filled_ = 0;
    }
  }
}

void PulseAudioInput::Reader::Fail(const char* reason) {
  if (state_ == State::kFailed) return;
  if (!outageReported_) {
    std::fprintf(stderr, "Kolibri: no sound capture (%s); trying again in the background\n",
                 reason);
    outageReported_ = true;
  }
  state_ = State::kFailed;
}

void PulseAudioInput::Reader::Teardown() {
  if (stream_ != nullptr) {
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
    stream_ = nullptr;
  }
  if (context_ != nullptr) {
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    context_ = nullptr;
  }
  // A new stream starts a new buffer; a half-filled one from the old stream is not sound
  // that belongs before it.
  filled_ = 0;
}

// ---------------------------------------------------------------------------------------
// PulseAudioInput

PulseAudioInput::PulseAudioInput(BufferDelivery::Sink sink, QObject* parent, uint32_t fragmentBytes)
    : QObject(parent), delivery_(std::move(sink)), fragmentBytes_(fragmentBytes) {}

PulseAudioInput::~PulseAudioInput() {
  Stop();
}

bool PulseAudioInput::Start() {
  if (reader_) return true;
  delivery_.Open();
  try {
    reader_ = std::make_unique<Reader>(delivery_, fragmentBytes_);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Kolibri: no sound capture (%s)\n", e.what());
    delivery_.Close();
    return false;
  }
  return true;
}

void PulseAudioInput::Stop() {
  if (!reader_) return;
  reader_.reset();
  delivery_.Close();
}

}  // namespace kolibri
