#pragma once
// Capture straight from an ALSA device, for machines without a sound server: the same format
// and the same buffers as the sound server's capture (stereo, unsigned 8-bit, 11025 frames/s,
// whole 512-byte buffers in capture order), handed to a callback on the reader's own thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kolibri {

class AlsaInput {
 public:
  static constexpr uint32_t kFrameRate = 11025;
  static constexpr uint32_t kChannels = 2;
  static constexpr size_t kBufferBytes = 512;
  // While the device cannot be opened or has gone, it is tried again this often.
  static constexpr int kRetryMs = 500;

  // Called on the reader thread with kBufferBytes bytes, one buffer after the other.
  using Deliver = std::function<void(const uint8_t* buffer)>;

  // device: an ALSA PCM name ("default", "hw:1", "plughw:1,0", a name from an asoundrc). A
  // card's own device ("hw:...") is opened through ALSA's plug layer ("plughw:..."), which
  // converts the card's format and rate into the capture format.
  AlsaInput(std::string device, Deliver deliver);
  ~AlsaInput();
  AlsaInput(const AlsaInput&) = delete;
  AlsaInput& operator=(const AlsaInput&) = delete;

  // Starts the reader thread and returns at once; opening the device happens there. A device
  // that cannot be opened is named once on standard error and tried again in the background.
  bool Start();
  // Ends the reader thread without waiting for the device; idempotent. Nothing is delivered
  // after it returns.
  void Stop();
  bool IsRunning() const { return reader_ != nullptr; }

  // The name the device is opened under.
  const std::string& Device() const { return device_; }
  // Buffers delivered so far.
  uint64_t Delivered() const { return delivered_.load(); }

  // Opens the device for capture in the capture format and closes it again: whether capture
  // from it can start now. error: why not.
  static bool CanCapture(const std::string& device, std::string& error);

  // "hw:..." as "plughw:...", every other name as it is.
  static std::string OpenName(const std::string& device);

 private:
  class Reader;

  std::string device_;
  Deliver deliver_;
  std::atomic<uint64_t> delivered_{0};
  std::unique_ptr<Reader> reader_;
};

// A capture device that ALSA's configuration names, for listing.
struct AlsaDeviceName {
  std::string name;
  std::string description;  // one line
};

// The PCM devices ALSA's configuration offers for capture (its hints): "default", the cards'
// devices and the asoundrc's named ones.
std::vector<AlsaDeviceName> ListAlsaCaptureDevices();

}  // namespace kolibri
