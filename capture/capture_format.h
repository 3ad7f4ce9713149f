#pragma once
// The capture format: the sound every input hands the light organ (the sound server, ALSA, a
// file played or analysed) and every consumer reads. Stereo, unsigned 8-bit samples (128 is
// silence), left then right, 11025 frames a second, in buffers of 512 bytes, 256 frames, 23.2 ms.
//
// Only this header of capture/ may be included from the layers below it: it depends on nothing,
// so the subsystems that read buffers (analysis/, tempo/, media/) share the one definition.

#include <cstdint>

namespace kolibri::capture_format {

inline constexpr int kFrameRate = 11025;
inline constexpr int kChannels = 2;
inline constexpr int kBufferBytes = 512;
inline constexpr int kFramesPerBuffer = kBufferBytes / kChannels;  // one byte per sample
inline constexpr int kBytesPerSecond = kFrameRate * kChannels;     // 22050

// When buffer n (from 0) has been captured: its last frame's end, in whole milliseconds
// rounded down.
constexpr int64_t BufferEndMs(int64_t n) {
  return (n + 1) * kFramesPerBuffer * 1000 / kFrameRate;
}

}  // namespace kolibri::capture_format
