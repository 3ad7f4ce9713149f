#pragma once
// Live sound capture from a source of the sound server (its default unless one is chosen), handed
// to the GUI thread one 512-byte buffer at a time, in capture order.

#include <QObject>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "app/delivery_notifier.h"
#include "capture/buffer_delivery.h"
#include "core/interfaces.h"

namespace kolibri {

// Capture from the sound server (PulseAudio's API; PipeWire serves it as well) in the capture
// format (capture/capture_format.h), stream and client named "Kolibri". The
// server hands the sound over in fragments (a quarter or a whole buffer each, whichever suits
// the device), which the reader puts together into the same buffers, in the same order; while a
// buffer cannot be complete yet it lets them wait and reads them together (CapturePacing). A
// reader thread runs the connection; failures never reach the windows. While the server is missing
// or gone the reader tries again every 500 ms, so capture comes back by itself when the server
// does.
class PulseAudioInput : public QObject, public AudioInput {
 public:
  static constexpr uint32_t kFrameRate = capture_format::kFrameRate;
  static constexpr uint8_t kChannels = capture_format::kChannels;
  static constexpr int kRetryMs = 500;
  // A connection that has not reached the recording state by then is given up and retried.
  static constexpr int kConnectTimeoutMs = 3000;
  // The small fragment: a quarter buffer, 5.8 ms of sound (PipeWire's PulseAudio service gives
  // none below about 5.3 ms). A buffer is complete only when its last byte is captured; where
  // the capture stream's request sets how finely the server works (a sound card's input, a
  // monitor whose players queue plenty, a PipeWire graph nobody else asks to run finer),
  // small fragments save the wait for the rest of the server's block that holds it: measured
  // there (bench/perf/latency.sh), a thump reaches the output step about 10 ms (PulseAudio)
  // and 15 ms (PipeWire) sooner than with whole-buffer fragments. The price is four times the
  // wake-ups of the reader and, where they set the block size, of the server.
  static constexpr uint32_t kFragmentBytes = BufferDelivery::kBufferSize / 4;
  // One whole buffer at a time: where small fragments bring nothing sooner.
  static constexpr uint32_t kWholeBufferFragmentBytes = BufferDelivery::kBufferSize;
  // Asks for whole fragments first, then for what suits the device (ChooseFragmentBytes), from
  // what the server says about it once the stream is ready and whenever devices or streams
  // change.
  static constexpr uint32_t kChooseFragments = 0;

  // fragmentBytes: kChooseFragments, or what the server is asked to hand over at a time, for
  // comparisons and tests. The reader puts whatever it gets together into the same buffers,
  // in the same order, whatever the size.
  explicit PulseAudioInput(BufferDelivery::Sink sink, QObject* parent = nullptr,
                           uint32_t fragmentBytes = kChooseFragments);
  ~PulseAudioInput() override;

  // Returns at once; connecting happens on the reader thread. True when capture is running
  // or being attempted.
  bool Start() override;
  // Ends the reader thread without waiting on the server; idempotent. No buffer is
  // delivered after it returns.
  void Stop() override;
  // What the server holds back unseen for the fragments asked now, on the server that serves
  // the capture (HiddenCaptureDelayUs); 0 until it has said what it is.
  double HiddenDelayMs() const override;

  // The server's source to capture from (as `pactl list sources` names it); empty: the
  // server's default source. Taken by the next Start().
  void SetSource(std::string name) { source_ = std::move(name); }

  bool IsRunning() const { return reader_ != nullptr; }
  const BufferDelivery& Delivery() const { return delivery_; }
  // Before Start: buffers go to forward on the capture thread (BufferDelivery::SetForward).
  void ForwardTo(BufferDelivery::Forward forward) { delivery_.SetForward(std::move(forward)); }
  // The fragment size the capture stream asks for now (0 before the first connection).
  uint32_t FragmentBytesInUse() const { return fragmentInUse_.load(); }

 private:
  class Reader;

  BufferDelivery delivery_;
  DeliveryNotifier deliveryNotifier_{delivery_};
  uint32_t fragmentBytes_;
  std::string source_;
  std::atomic<uint32_t> fragmentInUse_{0};
  std::atomic<uint32_t> hiddenDelayUs_{0};
  std::unique_ptr<Reader> reader_;
};

}  // namespace kolibri
