/*
 * Turns a sound file into fixed-size buffers of interleaved stereo bytes. The constructor runs
 * Open, which picks one of two routes: a file already in the capture format is read raw into the
 * caller's buffer, while other files go through Produce until a whole buffer is pending. Produce
 * takes decoded frames from ReadChunk, passes them through the resampler when the rates differ,
 * and has Append quantise them. Open sizes the working vectors once and later steps write into
 * them without bounds checks, so those sizes and the step limits must change together.
 */
#include "media/audio_file.h"

#include <fcntl.h>
#include <sndfile.h>
#include <soxr.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

namespace kolibri {

namespace {

// Source frames read per step; fewer for low rates so one step never yields a huge output.
constexpr int64_t kChunkFrames = 4096;

// "<what> '<path>'<after>: <reason>", on one line.
[[noreturn]] void Fail(const std::string& path, std::string_view what, std::string_view reason,
                       std::string_view after = "") {
  std::string text{what};
  text += " '";
  text += path;
  text += "'";
  text += after;
  text += ": ";
  // libsndfile's texts sometimes end in a line break; the message must stay on one line.
  for (const char c : reason) text += (c == '\n' || c == '\r') ? ' ' : c;
  while (!text.empty() && text.back() == ' ') text.pop_back();
  throw AudioFileError(text);
}

// -1.0 .. 1.0 to 0 .. 255 with 128 as silence, rounded to nearest and clipped (NaN gives 0).
inline uint8_t Quantise(float sample) {
  // The extra half makes the truncating cast round to nearest: 0.0 becomes 128.5 and gives 128,
  // -1.0 becomes 0.5 and gives 0.
  const float x = sample * 128.0f + 128.5f;
  // Tested before the cast, because converting an out-of-range float to uint8_t is undefined; 1.0
  // becomes 256.5 and gives 255.
  if (x >= 255.0f) return 255;
  if (x > 0.0f) return static_cast<uint8_t>(x);
  return 0;
}

bool IsCaptureFormat(const SF_INFO& info) {
  const int container = info.format & SF_FORMAT_TYPEMASK;
  return (container == SF_FORMAT_WAV || container == SF_FORMAT_WAVEX) &&
         (info.format & SF_FORMAT_SUBMASK) == SF_FORMAT_PCM_U8 && info.channels == 2 &&
         info.samplerate == AudioFileReader::kFrameRate;
}

}  // namespace

struct AudioFileReader::Impl {
  std::string path;
  int fd = -1;
  SNDFILE* file = nullptr;
  SF_INFO info{};
  bool native = false;
  soxr_t resampler = nullptr;

  int sides = 2;  // channels after mixing down: 1 or 2
  int64_t chunkFrames = kChunkFrames;
  std::vector<float> input;  // chunkFrames x source channels
  std::vector<float> mixed;  // chunkFrames x sides
  // Both count frames, not floats; those from mixedPos up to mixedCount still wait to be
  // converted.
  size_t mixedPos = 0, mixedCount = 0;
  std::vector<float> resampled;  // resampledFrames x sides
  size_t resampledFrames = 0;
  bool inputDone = false;
  bool flushed = false;

  // Bytes converted but not yet handed out, from pendingStart to pendingEnd.
  std::vector<uint8_t> pending;
  size_t pendingStart = 0, pendingEnd = 0;
  int64_t framesDecoded = 0;

  // Also runs when Open throws, as impl_ is already built by then. The descriptor goes last
  // because the SNDFILE reads through it.
  ~Impl() {
    if (resampler) soxr_delete(resampler);
    if (file) sf_close(file);
    if (fd >= 0) ::close(fd);
  }

  void Open() {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) Fail(path, "cannot open", std::strerror(errno));
    struct stat status {};
    if (::fstat(fd, &status) != 0) Fail(path, "cannot open", std::strerror(errno));
    // Opening a directory read-only succeeds, so it has to be refused here.
    if (S_ISDIR(status.st_mode)) Fail(path, "cannot read", "it is a directory");
    // Only regular files are judged by size; a pipe reports 0 and may still deliver data.
    if (S_ISREG(status.st_mode) && status.st_size == 0) {
      Fail(path, "cannot read", "the file is empty");
    }

    // SF_FALSE keeps sf_close from closing the descriptor, which the destructor does itself.
    file = sf_open_fd(fd, SFM_READ, &info, SF_FALSE);
    if (!file) {
      Fail(path, "cannot read", sf_strerror(nullptr), " as sound");
    }
    if (info.channels < 1 || info.samplerate < 1) {
      Fail(path, "cannot read", "no channels or no frame rate", " as sound");
    }

    native = IsCaptureFormat(info);
    if (native) {
      pending.resize(kBufferBytes);
      return;
    }

    // Mono and mixed-down sound travels as one channel, so it is resampled once and duplicated
    // only in Append.
    sides = info.channels == 2 ? 2 : 1;
    // 8000 Hz gives 4096 * 8000 / 11025 = 2972 frames, 44100 Hz is held to 4096, and the lower
    // limit keeps a tiny rate from giving 0.
    chunkFrames = std::clamp<int64_t>(kChunkFrames * info.samplerate / kFrameRate, 1, kChunkFrames);
    input.resize(static_cast<size_t>(chunkFrames * info.channels));
    mixed.resize(static_cast<size_t>(chunkFrames * sides));
    size_t outFrames = static_cast<size_t>(chunkFrames);
    if (info.samplerate != kFrameRate) {
      // Room for one chunk's output plus what the filter may still hold back.
      outFrames = static_cast<size_t>(chunkFrames * kFrameRate / info.samplerate) + 1024;
      resampled.resize(outFrames * static_cast<size_t>(sides));
      const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
      const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
      const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
      soxr_error_t error = nullptr;
      resampler = soxr_create(info.samplerate, kFrameRate, static_cast<unsigned>(sides), &error,
                              &io, &quality, &runtime);
      if (!resampler || error) Fail(path, "cannot convert", error ? error : "resampler failed");
    }
    // Produce runs only while less than one buffer is pending, and a step adds at most outFrames
    // frames of two bytes, so this is enough. At 44100 Hz outFrames is 1024 + 1024 = 2048.
    pending.resize(kBufferBytes + 2 * outFrames);
  }

  [[noreturn]] void ReadFailed() { Fail(path, "cannot read", sf_strerror(file)); }

  bool NextNative(uint8_t* buffer) {
    const sf_count_t got = sf_read_raw(file, buffer, kBufferBytes);
    // A short read means either the end or a failure; sf_error tells them apart.
    if (got < 0 || (got < kBufferBytes && sf_error(file) != SF_ERR_NO_ERROR)) ReadFailed();
    framesDecoded += got / 2;
    return got == kBufferBytes;
  }

  void ReadChunk() {
    const sf_count_t got = sf_readf_float(file, input.data(), chunkFrames);
    if (got < 0 || (got < chunkFrames && sf_error(file) != SF_ERR_NO_ERROR)) ReadFailed();
    // When the length is an exact multiple of chunkFrames, the end shows only at the next read,
    // which returns 0 frames.
    if (got < chunkFrames) inputDone = true;
    const int channels = info.channels;
    const float* in = input.data();
    float* out = mixed.data();
    if (channels <= 2) {
      std::copy_n(in, got * channels, out);
    } else {
      // The mean, unlike a plain sum, stays within the range of the source channels and so adds no
      // clipping.
      const float scale = 1.0f / static_cast<float>(channels);
      for (sf_count_t frame = 0; frame < got; ++frame, in += channels) {
        float sum = 0.0f;
        for (int c = 0; c < channels; ++c) sum += in[c];
        out[frame] = sum * scale;
      }
    }
    mixedPos = 0;
    mixedCount = static_cast<size_t>(got);
  }

  void Append(const float* samples, size_t frames) {
    uint8_t* out = pending.data() + pendingEnd;
    if (sides == 2) {
      for (size_t i = 0; i < 2 * frames; ++i) out[i] = Quantise(samples[i]);
    } else {
      for (size_t i = 0; i < frames; ++i) out[2 * i] = out[2 * i + 1] = Quantise(samples[i]);
    }
    pendingEnd += 2 * frames;
    framesDecoded += static_cast<int64_t>(frames);
  }

  // Converts one more step into pending; false once nothing more will come.
  bool Produce() {
    // Moves the unread rest, always less than one buffer, to the front so that Append has its full
    // room behind it.
    std::copy(pending.begin() + static_cast<ptrdiff_t>(pendingStart),
              pending.begin() + static_cast<ptrdiff_t>(pendingEnd), pending.begin());
    pendingEnd -= pendingStart;
    pendingStart = 0;

    // ReadChunk overwrites mixed, so it must wait until the resampler has taken every frame.
    if (mixedPos == mixedCount && !inputDone) ReadChunk();
    const float* waiting = mixed.data() + mixedPos * static_cast<size_t>(sides);
    const size_t waitingFrames = mixedCount - mixedPos;
    if (!resampler) {
      Append(waiting, waitingFrames);
      mixedPos = mixedCount;
      // A short last chunk still returns true; the following call finds nothing waiting and
      // returns false.
      return !inputDone || waitingFrames > 0;
    }
    if (flushed) return false;
    size_t consumed = 0, produced = 0;
    soxr_error_t error = nullptr;
    if (waitingFrames > 0) {
      error = soxr_process(resampler, waiting, waitingFrames, &consumed, resampled.data(),
                           resampled.size() / static_cast<size_t>(sides), &produced);
      // The resampler may take only part of the input; the rest is offered again at the next step.
      mixedPos += consumed;
    } else if (inputDone) {
      // End of input: drain what the filter still holds.
      error = soxr_process(resampler, nullptr, 0, nullptr, resampled.data(),
                           resampled.size() / static_cast<size_t>(sides), &produced);
      // One drain may not empty the filter, so draining repeats until a call yields nothing.
      if (produced == 0) flushed = true;
    }
    if (error) Fail(path, "cannot convert", error);
    Append(resampled.data(), produced);
    return true;
  }
};

AudioFileReader::AudioFileReader(const std::string& path) : impl_(std::make_unique<Impl>()) {
  // Set before Open, whose error messages name the path.
  impl_->path = path;
  impl_->Open();
}

AudioFileReader::~AudioFileReader() = default;

bool AudioFileReader::Next(uint8_t* buffer) {
  Impl& d = *impl_;
  if (d.native) return d.NextNative(buffer);
  // A step can yield no bytes while the filter fills, hence the loop. With 1000 mono frames at
  // 11025 Hz, 2000 bytes make three buffers and the last 464 are dropped.
  while (d.pendingEnd - d.pendingStart < static_cast<size_t>(kBufferBytes)) {
    if (!d.Produce()) return false;
  }
  std::copy_n(d.pending.data() + d.pendingStart, kBufferBytes, buffer);
  d.pendingStart += kBufferBytes;
  return true;
}

bool AudioFileReader::Native() const {
  return impl_->native;
}
int AudioFileReader::SourceRate() const {
  return impl_->info.samplerate;
}
int AudioFileReader::SourceChannels() const {
  return impl_->info.channels;
}
int64_t AudioFileReader::FramesDecoded() const {
  return impl_->framesDecoded;
}

}  // namespace kolibri
