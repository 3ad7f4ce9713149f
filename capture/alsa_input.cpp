#include "capture/alsa_input.h"

#include <alsa/asoundlib.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace kolibri {

namespace {

constexpr snd_pcm_uframes_t kBufferFrames = AlsaInput::kBufferBytes / AlsaInput::kChannels;

// One buffer a period: the device wakes the reader exactly when a buffer is complete. Four
// periods (93 ms) leave room for a reader that is held up for a moment.
constexpr snd_pcm_uframes_t kPeriodFrames = kBufferFrames;
constexpr snd_pcm_uframes_t kDeviceBufferFrames = 4 * kPeriodFrames;

void Quiet(const char*, int, const char*, int, const char*, ...) {}

// ALSA's library prints its own lines for every failure, on each retry too; the reader says
// once what went wrong, in the program's words.
void SilenceAlsaLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { snd_lib_error_set_handler(&Quiet); });
}

std::string Describe(const char* what, int error) {
  return std::string(what) + ": " + snd_strerror(error);
}

// Opens `name` for capture in the capture format and starts it; nullptr and `error` when that
// fails.
snd_pcm_t* OpenCapture(const std::string& name, std::string& error) {
  SilenceAlsaLibrary();
  snd_pcm_t* pcm = nullptr;
  // Non-blocking: a device that another program holds must not hold the start.
  int rc = snd_pcm_open(&pcm, name.c_str(), SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK);
  if (rc < 0) {
    error = Describe("cannot open it", rc);
    return nullptr;
  }
  snd_pcm_hw_params_t* hw = nullptr;
  snd_pcm_hw_params_alloca(&hw);
  snd_pcm_uframes_t period = kPeriodFrames;
  snd_pcm_uframes_t buffer = kDeviceBufferFrames;
  if ((rc = snd_pcm_hw_params_any(pcm, hw)) < 0 ||
      (rc = snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0 ||
      (rc = snd_pcm_hw_params_set_format(pcm, hw, SND_PCM_FORMAT_U8)) < 0 ||
      (rc = snd_pcm_hw_params_set_channels(pcm, hw, AlsaInput::kChannels)) < 0 ||
      (rc = snd_pcm_hw_params_set_rate(pcm, hw, AlsaInput::kFrameRate, 0)) < 0) {
    error = Describe("it does not capture stereo unsigned 8-bit sound at 11025 Hz", rc);
    snd_pcm_close(pcm);
    return nullptr;
  }
  int dir = 0;
  if ((rc = snd_pcm_hw_params_set_period_size_near(pcm, hw, &period, &dir)) < 0 ||
      (rc = snd_pcm_hw_params_set_buffer_size_near(pcm, hw, &buffer)) < 0 ||
      (rc = snd_pcm_hw_params(pcm, hw)) < 0) {
    error = Describe("cannot set its buffers", rc);
    snd_pcm_close(pcm);
    return nullptr;
  }
  snd_pcm_sw_params_t* sw = nullptr;
  snd_pcm_sw_params_alloca(&sw);
  if ((rc = snd_pcm_sw_params_current(pcm, sw)) < 0 ||
      (rc = snd_pcm_sw_params_set_avail_min(pcm, sw, std::min(period, kBufferFrames))) < 0 ||
      (rc = snd_pcm_sw_params(pcm, sw)) < 0) {
    error = Describe("cannot set its wake-ups", rc);
    snd_pcm_close(pcm);
    return nullptr;
  }
  // Capture runs from here; a poll before the first read would otherwise wait forever.
  if ((rc = snd_pcm_start(pcm)) < 0) {
    error = Describe("cannot start it", rc);
    snd_pcm_close(pcm);
    return nullptr;
  }
  return pcm;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// AlsaInput::Reader: opens the device, waits for sound and for the stop request at once
// (poll), and puts what it reads together into whole buffers.

class AlsaInput::Reader {
 public:
  explicit Reader(AlsaInput& owner) : owner_(owner) {
    stopFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (stopFd_ < 0) throw std::runtime_error(std::string("eventfd: ") + std::strerror(errno));
    thread_ = std::thread([this] { Run(); });
  }
  ~Reader() {
    const uint64_t one = 1;
    (void)write(stopFd_, &one, sizeof one);
    thread_.join();
    close(stopFd_);
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

 private:
  static constexpr int kMaxDescriptors = 16;

  void Run();
  // Waits for the stop request for up to `ms`; true when it came.
  bool StopWithin(int ms);
  bool ReadAvailable();
  void Lost(const std::string& reason);

  AlsaInput& owner_;
  int stopFd_ = -1;
  snd_pcm_t* pcm_ = nullptr;
  bool outageReported_ = false;
  std::array<uint8_t, kBufferBytes> assembly_{};
  size_t filled_ = 0;
  std::thread thread_;
};

bool AlsaInput::Reader::StopWithin(int ms) {
  pollfd stop{stopFd_, POLLIN, 0};
  return poll(&stop, 1, ms) > 0;
}

void AlsaInput::Reader::Lost(const std::string& reason) {
  if (!outageReported_) {
    std::fprintf(stderr,
                 "kolibri: no sound capture from ALSA device %s (%s); trying again in the "
                 "background\n",
                 owner_.device_.c_str(), reason.c_str());
    outageReported_ = true;
  }
  if (pcm_ != nullptr) {
    snd_pcm_close(pcm_);
    pcm_ = nullptr;
  }
  // Sound from before the outage does not belong before the sound after it.
  filled_ = 0;
}

void AlsaInput::Reader::Run() {
  pthread_setname_np(pthread_self(), "kolibri-alsa");
  std::array<pollfd, kMaxDescriptors + 1> fds{};
  while (true) {
    if (pcm_ == nullptr) {
      std::string error;
      pcm_ = OpenCapture(OpenName(owner_.device_), error);
      if (pcm_ == nullptr) {
        Lost(error);
        if (StopWithin(kRetryMs)) break;
        continue;
      }
      if (outageReported_) {
        std::fprintf(stderr, "kolibri: sound capture resumed\n");
        outageReported_ = false;
      }
    }
    const int count = snd_pcm_poll_descriptors(pcm_, fds.data(), kMaxDescriptors);
    if (count < 0) {
      Lost(Describe("cannot wait for it", count));
      continue;
    }
    fds[static_cast<size_t>(count)] = {stopFd_, POLLIN, 0};
    // A device that delivers nothing for a second is asked again: it may have gone.
    if (poll(fds.data(), static_cast<nfds_t>(count + 1), 1000) < 0 && errno != EINTR) {
      Lost(std::string("poll: ") + std::strerror(errno));
      continue;
    }
    if (fds[static_cast<size_t>(count)].revents != 0) break;
    unsigned short revents = 0;
    snd_pcm_poll_descriptors_revents(pcm_, fds.data(), static_cast<unsigned>(count), &revents);
    if (revents == 0) {
      // Nothing came: an overrun or a vanished device leaves the device silent, which only a
      // read tells.
      if (snd_pcm_state(pcm_) == SND_PCM_STATE_RUNNING) continue;
    }
    if (!ReadAvailable()) continue;
  }
  if (pcm_ != nullptr) snd_pcm_close(pcm_);
  pcm_ = nullptr;
}

bool AlsaInput::Reader::ReadAvailable() {
  while (true) {
    const snd_pcm_uframes_t wanted = (assembly_.size() - filled_) / kChannels;
    const snd_pcm_sframes_t got = snd_pcm_readi(pcm_, assembly_.data() + filled_, wanted);
    if (got == -EAGAIN) return true;
    if (got < 0) {
      // An overrun (the reader was held up longer than the device buffers) loses sound; the
      // buffer under way is dropped and capture goes on. A suspended device is resumed.
      if (got == -EPIPE || got == -ESTRPIPE) {
        if (snd_pcm_recover(pcm_, static_cast<int>(got), 1) == 0 && snd_pcm_start(pcm_) >= 0) {
          filled_ = 0;
          continue;
        }
      }
      Lost(Describe("capture ended", static_cast<int>(got)));
      return false;
    }
    if (got == 0) return true;
    filled_ += static_cast<size_t>(got) * kChannels;
    if (filled_ == assembly_.size()) {
      owner_.deliver_(assembly_.data());
      owner_.delivered_.fetch_add(1);
      filled_ = 0;
      // Back to the wait, which also hears the stop request, before the next buffer.
      return true;
    }
  }
}

// ---------------------------------------------------------------------------------------
// AlsaInput

AlsaInput::AlsaInput(std::string device, Deliver deliver)
    : device_(std::move(device)), deliver_(std::move(deliver)) {}

AlsaInput::~AlsaInput() {
  Stop();
}

bool AlsaInput::Start() {
  if (reader_) return true;
  try {
    reader_ = std::make_unique<Reader>(*this);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kolibri: no sound capture (%s)\n", e.what());
    return false;
  }
  return true;
}

void AlsaInput::Stop() {
  reader_.reset();
}

std::string AlsaInput::OpenName(const std::string& device) {
  if (device.rfind("hw:", 0) == 0) return "plug" + device;
  return device;
}

bool AlsaInput::CanCapture(const std::string& device, std::string& error) {
  snd_pcm_t* pcm = OpenCapture(OpenName(device), error);
  if (pcm == nullptr) return false;
  snd_pcm_close(pcm);
  return true;
}

std::vector<AlsaDeviceName> ListAlsaCaptureDevices() {
  std::vector<AlsaDeviceName> devices;
  SilenceAlsaLibrary();
  void** hints = nullptr;
  if (snd_device_name_hint(-1, "pcm", &hints) < 0) return devices;
  for (void** hint = hints; *hint != nullptr; ++hint) {
    char* name = snd_device_name_get_hint(*hint, "NAME");
    char* description = snd_device_name_get_hint(*hint, "DESC");
    char* direction = snd_device_name_get_hint(*hint, "IOID");
    // No direction: both.
    if (name != nullptr && (direction == nullptr || std::strcmp(direction, "Input") == 0)) {
      std::string text;
      for (const char* c = description != nullptr ? description : ""; *c != '\0'; ++c) {
        text += *c == '\n' ? std::string(", ") : std::string(1, *c);
      }
      devices.push_back({name, text});
    }
    std::free(name);
    std::free(description);
    std::free(direction);
  }
  snd_device_name_free_hint(hints);
  // ALSA always has it, though its configuration need not offer it as a hint.
  if (std::none_of(devices.begin(), devices.end(),
                   [](const AlsaDeviceName& d) { return d.name == "default"; })) {
    devices.insert(devices.begin(), {"default", "ALSA's default device"});
  }
  return devices;
}

}  // namespace kolibri
