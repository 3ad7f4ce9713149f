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
#include <string>
#include <thread>
#include <utility>

#include "capture/capture_fragments.h"
#include "capture/capture_pacing.h"
#include "capture/pulse_event_loop.h"

namespace kolibri {

// ---------------------------------------------------------------------------------------
// PulseAudioInput::Reader: one connection attempt after another on a thread of its own,
// driven by an event loop of its own (PulseEventLoop) that only this thread runs. Nothing in it
// blocks on the server, so stopping never waits for a stuck or vanished server.

class PulseAudioInput::Reader {
 public:
  Reader(BufferDelivery& delivery, uint32_t fragmentBytes, std::string source,
         std::atomic<uint32_t>& inUse, std::atomic<uint32_t>& hiddenDelayUs);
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

  // Choosing the fragment size: a survey asks the server about the device and the other
  // streams on it (a few requests, one after the other), then asks for the fragments that
  // suit it. It runs when the stream is ready and again when devices or streams change.
  void StartSurvey();
  void AskSource(uint32_t index, const char* name);
  void AskStreams();
  void FinishSurvey();
  void UseFragments(uint32_t bytes);
  void UpdateHiddenDelay();

  static void ContextStateChanged(pa_context* context, void* self);
  static void StreamStateChanged(pa_stream* stream, void* self);
  static void StreamReadable(pa_stream* stream, size_t size, void* self);
  static void ServerInfo(pa_context* context, const pa_server_info* info, void* self);
  static void ServerChanged(pa_context* context, pa_subscription_event_type_t type, uint32_t index,
                            void* self);
  static void SourceInfo(pa_context* context, const pa_source_info* info, int eol, void* self);
  static void SinkInfo(pa_context* context, const pa_sink_info* info, int eol, void* self);
  static void SourceOutputInfo(pa_context* context, const pa_source_output_info* info, int eol,
                               void* self);
  static void SinkInputInfo(pa_context* context, const pa_sink_input_info* info, int eol,
                            void* self);

  BufferDelivery& delivery_;
  // 0: chosen from what the server says (see ChooseFragmentBytes); otherwise fixed.
  const uint32_t fragmentBytes_;
  const std::string source_;              // empty: the server's default
  std::atomic<uint32_t>& inUse_;          // what the stream asks for now, for those who watch
  std::atomic<uint32_t>& hiddenDelayUs_;  // what the server holds back unseen, likewise
  uint32_t asked_ = 0;

  // The survey under way.
  static constexpr int kMaxSourceDepth = 4;  // filter sources on filter sources
  static constexpr auto kSurveyInterval = std::chrono::seconds(1);
  bool surveying_ = false;
  bool surveyWanted_ = false;
  SteadyClock::time_point nextSurvey_{};
  CaptureDeviceReport report_;
  int sourceDepth_ = 0;
  std::string masterSource_;
  uint32_t deviceSource_ = PA_INVALID_INDEX;
  uint32_t monitoredSink_ = PA_INVALID_INDEX;

  std::atomic<bool> stop_{false};
  PulseEventLoop loop_;
  pa_context* context_ = nullptr;
  pa_stream* stream_ = nullptr;
  State state_ = State::kIdle;
  bool outageReported_ = false;
  std::array<uint8_t, BufferDelivery::kBufferSize> assembly_{};
  size_t filled_ = 0;
  // Listening again this long before the next buffer can be complete: more than a delivery
  // runs early against the earliest ones seen, less than a server block.
  static constexpr auto kListenMargin = std::chrono::milliseconds(3);
  CapturePacing pacing_{kFrameRate * kChannels, kListenMargin};
  // Whether the server may be left waiting at all. PipeWire's PulseAudio service hands the
  // sound over 6-12 ms later for good once its blocks were left waiting while a player
  // joined that makes it work finely (measured end to end): there the stream is always read
  // at once. Unknown until the server has said what it is.
  bool holdsAllowed_ = false;
  bool pipeWire_ = false;  // the server said it is PipeWire's PulseAudio service
  std::thread thread_;
};

PulseAudioInput::Reader::Reader(BufferDelivery& delivery, uint32_t fragmentBytes,
                                std::string source, std::atomic<uint32_t>& inUse,
                                std::atomic<uint32_t>& hiddenDelayUs)
    : delivery_(delivery),
      fragmentBytes_(fragmentBytes),
      source_(std::move(source)),
      inUse_(inUse),
      hiddenDelayUs_(hiddenDelayUs) {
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
    auto waitUs = std::chrono::microseconds(-1);
    // While sound streams in and no survey waits, nothing here depends on the time: the round
    // goes without a clock reading.
    if (state_ != State::kRecording || surveyWanted_) {
      const auto now = SteadyClock::now();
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
      const bool surveyDue = state_ == State::kRecording && surveyWanted_ && !surveying_;
      if (surveyDue && now >= nextSurvey_) {
        StartSurvey();
        if (state_ == State::kFailed) continue;
      }

      SteadyClock::duration wait = SteadyClock::duration::max();
      if (state_ == State::kIdle) wait = nextAttempt - now;
      if (state_ == State::kConnecting) wait = connectStarted + connectTimeout - now;
      if (surveyDue && !surveying_) wait = nextSurvey_ - now;
      if (wait != SteadyClock::duration::max()) {
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(wait).count();
        waitUs = std::chrono::microseconds(std::clamp<int64_t>(us, 0, 1'000'000));
      }
    }
    if (!loop_.Iterate(waitUs)) {
      std::fprintf(stderr, "kolibri: sound capture ended (main loop failed)\n");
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
      if (pa_operation* op = pa_context_get_server_info(context, &Reader::ServerInfo, self)) {
        pa_operation_unref(op);
      }
      const pa_sample_spec format{PA_SAMPLE_U8, kFrameRate, kChannels};
      self->stream_ = pa_stream_new(context, "Kolibri", &format, nullptr);
      if (self->stream_ == nullptr) {
        self->Fail(pa_strerror(pa_context_errno(context)));
        return;
      }
      pa_stream_set_state_callback(self->stream_, &Reader::StreamStateChanged, self);
      pa_stream_set_read_callback(self->stream_, &Reader::StreamReadable, self);
      // Without an explicit fragment size the server may hold back about two seconds of
      // sound. When the size is to be chosen, whole fragments come first: until the server
      // has told more, they are what costs least.
      self->asked_ = self->fragmentBytes_ != 0 ? self->fragmentBytes_ : kWholeBufferFragmentBytes;
      self->inUse_.store(self->asked_);
      self->UpdateHiddenDelay();
      pa_buffer_attr attr;
      attr.maxlength = static_cast<uint32_t>(-1);
      attr.tlength = static_cast<uint32_t>(-1);
      attr.prebuf = static_cast<uint32_t>(-1);
      attr.minreq = static_cast<uint32_t>(-1);
      attr.fragsize = self->asked_;
      if (pa_stream_connect_record(self->stream_,
                                   self->source_.empty() ? nullptr : self->source_.c_str(), &attr,
                                   PA_STREAM_ADJUST_LATENCY) < 0) {
        self->Fail(pa_strerror(pa_context_errno(context)));
        return;
      }
      if (self->fragmentBytes_ == 0) {
        pa_context_set_subscribe_callback(context, &Reader::ServerChanged, self);
        const auto mask = static_cast<pa_subscription_mask_t>(
            PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE |
            PA_SUBSCRIPTION_MASK_SINK_INPUT | PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT);
        if (pa_operation* op = pa_context_subscribe(context, mask, nullptr, nullptr)) {
          pa_operation_unref(op);
        }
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
      self->surveyWanted_ = self->fragmentBytes_ == 0;
      if (self->outageReported_) {
        std::fprintf(stderr, "kolibri: sound capture resumed\n");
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
  self->pacing_.Arrived(readable);
  // Sound that does not complete a buffer waits in the stream until the fragment that does
  // arrives: then all of it is taken at once, and the buffer goes out as soon as before. A
  // PulseAudio server lends each fragment from its shared memory and is told, in a message
  // that may wake it, when it comes back; taken together they come back in one go.
  if (readable < self->assembly_.size() - self->filled_) return;
  // `readable` is all there is: nothing arrives while this runs, and each arrival calls this
  // again. Taking exactly that much spares a last look at an empty queue.
  const size_t taken = readable;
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
  // The server's blocks for the next buffer need not wake the thread one by one: until
  // shortly before it can be complete they wait, and are read together.
  const auto quietUntil =
      self->pacing_.Taken(taken, self->assembly_.size() - self->filled_, SteadyClock::now());
  if (quietUntil && self->holdsAllowed_) {
    self->loop_.HoldInput(*quietUntil);
  } else {
    self->loop_.ReleaseInput();
  }
}

void PulseAudioInput::Reader::ServerInfo(pa_context*, const pa_server_info* info, void* userdata) {
  auto* self = static_cast<Reader*>(userdata);
  const bool named = info != nullptr && info->server_name != nullptr;
  self->pipeWire_ = named && std::strstr(info->server_name, "PipeWire") != nullptr;
  self->holdsAllowed_ = named && !self->pipeWire_;
  self->UpdateHiddenDelay();
}

void PulseAudioInput::Reader::UpdateHiddenDelay() {
  hiddenDelayUs_.store(HiddenCaptureDelayUs(pipeWire_, asked_, kWholeBufferFragmentBytes));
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

void PulseAudioInput::Reader::ServerChanged(pa_context*, pa_subscription_event_type_t, uint32_t,
                                            void* userdata) {
  // A stream or device came, went or changed: what suits may have changed too. The next
  // survey waits for the interval, so a burst of changes costs one.
  static_cast<Reader*>(userdata)->surveyWanted_ = true;
}

void PulseAudioInput::Reader::StartSurvey() {
  surveying_ = true;
  surveyWanted_ = false;
  nextSurvey_ = SteadyClock::now() + kSurveyInterval;
  report_ = CaptureDeviceReport{};
  sourceDepth_ = 0;
  deviceSource_ = PA_INVALID_INDEX;
  monitoredSink_ = PA_INVALID_INDEX;
  AskSource(pa_stream_get_device_index(stream_), nullptr);
}

void PulseAudioInput::Reader::AskSource(uint32_t index, const char* name) {
  pa_operation* op =
      name != nullptr
          ? pa_context_get_source_info_by_name(context_, name, &Reader::SourceInfo, this)
          : pa_context_get_source_info_by_index(context_, index, &Reader::SourceInfo, this);
  if (op == nullptr) {
    FinishSurvey();
    return;
  }
  pa_operation_unref(op);
}

void PulseAudioInput::Reader::SourceInfo(pa_context*, const pa_source_info* info, int eol,
                                         void* userdata) {
  auto* self = static_cast<Reader*>(userdata);
  if (!self->surveying_) return;
  if (info != nullptr) {
    self->deviceSource_ = info->index;
    self->masterSource_.clear();
    // A filter source (remapping, echo cancelling, ...) works in the blocks of its master.
    if (const char* master = pa_proplist_gets(info->proplist, "device.master_device")) {
      self->masterSource_ = master;
    }
    self->monitoredSink_ = info->monitor_of_sink;
    self->report_.dynamicLatency = (info->flags & PA_SOURCE_DYNAMIC_LATENCY) != 0;
    self->report_.blockUs = info->configured_latency;
    return;
  }
  if (eol < 0) {
    self->FinishSurvey();
  } else if (!self->masterSource_.empty() && ++self->sourceDepth_ < kMaxSourceDepth) {
    const std::string master = std::move(self->masterSource_);
    self->masterSource_.clear();
    self->AskSource(PA_INVALID_INDEX, master.c_str());
  } else if (self->monitoredSink_ != PA_INVALID_INDEX) {
    // A monitor gets the sink's blocks as the sink renders them.
    pa_operation* op = pa_context_get_sink_info_by_index(self->context_, self->monitoredSink_,
                                                         &Reader::SinkInfo, self);
    if (op == nullptr) {
      self->FinishSurvey();
      return;
    }
    pa_operation_unref(op);
  } else {
    self->AskStreams();
  }
}

void PulseAudioInput::Reader::SinkInfo(pa_context*, const pa_sink_info* info, int eol,
                                       void* userdata) {
  auto* self = static_cast<Reader*>(userdata);
  if (!self->surveying_) return;
  if (info != nullptr) {
    self->report_.dynamicLatency = (info->flags & PA_SINK_DYNAMIC_LATENCY) != 0;
    self->report_.blockUs = info->configured_latency;
    return;
  }
  if (eol < 0) {
    self->FinishSurvey();
  } else {
    self->AskStreams();
  }
}

void PulseAudioInput::Reader::AskStreams() {
  pa_operation* op =
      pa_context_get_source_output_info_list(context_, &Reader::SourceOutputInfo, this);
  if (op == nullptr) {
    FinishSurvey();
    return;
  }
  pa_operation_unref(op);
}

namespace {

void NoteStreamLatency(CaptureDeviceReport& report, const pa_proplist* properties) {
  const uint64_t us = FractionLatencyUs(pa_proplist_gets(properties, "node.latency"));
  if (us != 0 && (report.finestOtherStreamUs == 0 || us < report.finestOtherStreamUs)) {
    report.finestOtherStreamUs = us;
  }
}

}  // namespace

void PulseAudioInput::Reader::SourceOutputInfo(pa_context*, const pa_source_output_info* info,
                                               int eol, void* userdata) {
  auto* self = static_cast<Reader*>(userdata);
  if (!self->surveying_) return;
  if (info != nullptr) {
    if (info->index != pa_stream_get_index(self->stream_) &&
        (info->source == self->deviceSource_ ||
         info->source == pa_stream_get_device_index(self->stream_))) {
      NoteStreamLatency(self->report_, info->proplist);
    }
    return;
  }
  if (eol < 0 || self->monitoredSink_ == PA_INVALID_INDEX) {
    self->report_.known = eol >= 0;
    self->FinishSurvey();
    return;
  }
  pa_operation* op =
      pa_context_get_sink_input_info_list(self->context_, &Reader::SinkInputInfo, self);
  if (op == nullptr) {
    self->FinishSurvey();
    return;
  }
  pa_operation_unref(op);
}

void PulseAudioInput::Reader::SinkInputInfo(pa_context*, const pa_sink_input_info* info, int eol,
                                            void* userdata) {
  auto* self = static_cast<Reader*>(userdata);
  if (!self->surveying_) return;
  if (info != nullptr) {
    if (info->sink == self->monitoredSink_) NoteStreamLatency(self->report_, info->proplist);
    return;
  }
  self->report_.known = eol >= 0;
  self->FinishSurvey();
}

void PulseAudioInput::Reader::FinishSurvey() {
  surveying_ = false;
  if (!report_.known) return;  // keep what is asked now
  UseFragments(ChooseFragmentBytes(report_, kFragmentBytes, kWholeBufferFragmentBytes,
                                   kFrameRate * kChannels));
}

void PulseAudioInput::Reader::UseFragments(uint32_t bytes) {
  if (bytes == asked_ || stream_ == nullptr) return;
  pa_buffer_attr attr = *pa_stream_get_buffer_attr(stream_);
  attr.fragsize = bytes;
  // The stream goes on without a break; only the size of what is handed over changes.
  pa_operation* op = pa_stream_set_buffer_attr(stream_, &attr, nullptr, nullptr);
  if (op == nullptr) return;
  pa_operation_unref(op);
  asked_ = bytes;
  inUse_.store(bytes);
  UpdateHiddenDelay();
}

void PulseAudioInput::Reader::Fail(const char* reason) {
  if (state_ == State::kFailed) return;
  if (!outageReported_) {
    std::fprintf(stderr, "kolibri: no sound capture (%s); trying again in the background\n",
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
  surveying_ = false;
  surveyWanted_ = false;
  if (context_ != nullptr) {
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_set_subscribe_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    context_ = nullptr;
  }
  // A new stream starts a new buffer; a half-filled one from the old stream is not sound
  // that belongs before it.
  filled_ = 0;
  pacing_.Reset();
  loop_.ReleaseInput();
  holdsAllowed_ = false;
  pipeWire_ = false;
}

// ---------------------------------------------------------------------------------------
// PulseAudioInput

PulseAudioInput::PulseAudioInput(BufferDelivery::Sink sink, QObject* parent, uint32_t fragmentBytes)
    : QObject(parent), delivery_(std::move(sink)), fragmentBytes_(fragmentBytes) {}

double PulseAudioInput::HiddenDelayMs() const {
  return hiddenDelayUs_.load(std::memory_order_relaxed) / 1000.0;
}

PulseAudioInput::~PulseAudioInput() {
  Stop();
}

bool PulseAudioInput::Start() {
  if (reader_) return true;
  delivery_.Open();
  try {
    reader_ = std::make_unique<Reader>(delivery_, fragmentBytes_, source_, fragmentInUse_,
                                       hiddenDelayUs_);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kolibri: no sound capture (%s)\n", e.what());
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
