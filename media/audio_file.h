#pragma once
// Sound files as the light organ's capture stream: stereo, unsigned 8-bit, 11025 frames per
// second, in 512-byte buffers. Read piece by piece, so a long track is never held in memory.
//
// A WAV file that is already in that form (PCM, 2 channels, unsigned 8-bit, 11025 Hz) gives its
// data bytes unchanged. Any other file libsndfile reads is converted: more than two channels
// are mixed down to their mean, resampled to 11025 Hz with libsoxr at high quality, quantised
// to unsigned 8-bit (128 is silence; rounded to nearest, clipped to 0..255), and a single
// channel is duplicated to both sides. A trailing partial buffer is dropped.

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "capture/capture_format.h"

namespace kolibri {

// A file that cannot be opened or read as sound; what() names the file and the reason in one
// line.
class AudioFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class AudioFileReader {
 public:
  static constexpr int kFrameRate = capture_format::kFrameRate;
  static constexpr int kBufferBytes = capture_format::kBufferBytes;

  // Opens the file and prepares the conversion; throws AudioFileError.
  explicit AudioFileReader(const std::string& path);
  ~AudioFileReader();
  AudioFileReader(const AudioFileReader&) = delete;
  AudioFileReader& operator=(const AudioFileReader&) = delete;

  // Writes the next whole buffer of kBufferBytes bytes; false at the end of the file (a
  // trailing partial buffer is dropped). Throws AudioFileError when the file cannot be read
  // further. No memory is obtained here after the first call.
  bool Next(uint8_t* buffer);

  // True when the file's bytes are used as they stand.
  bool Native() const;
  int SourceRate() const;
  int SourceChannels() const;
  // Frames at 11025 per second delivered so far, a dropped partial buffer included once the end
  // is reached.
  int64_t FramesDecoded() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kolibri
