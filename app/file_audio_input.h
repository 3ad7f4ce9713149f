#pragma once
// A sound file played into the program in real time as its sound input: one capture buffer
// every 256/11025 s (capture/capture_format.h), in order, through the same hand-over to the GUI
// thread as live capture. The stream ends with the file.

#include <QObject>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "app/delivery_notifier.h"
#include "capture/buffer_delivery.h"
#include "core/interfaces.h"
#include "media/audio_file.h"

namespace kolibri {

class FileAudioInput : public QObject, public AudioInput {
 public:
  FileAudioInput(std::unique_ptr<AudioFileReader> reader, BufferDelivery::Sink sink,
                 QObject* parent = nullptr);
  ~FileAudioInput() override;

  // Starts playing from the beginning of the file; returns at once.
  bool Start() override;
  // Stops at once; no buffer is delivered after it returns. Idempotent.
  void Stop() override;

  // Buffers handed over so far (producer side).
  int64_t Posted() const { return posted_.load(); }
  // Before Start: buffers go to forward on the player's thread (BufferDelivery::SetForward).
  void ForwardTo(BufferDelivery::Forward forward) { delivery_.SetForward(std::move(forward)); }
  // True once the whole file has been handed over (or it could not be read further).
  bool Finished() const { return finished_.load(); }
  // True when the input ended because the file could not be read further.
  bool ReadError() const { return readError_.load(); }
  // Runs on the GUI thread once the input has ended (Finished() is then true).
  void SetOnEnd(std::function<void()> onEnd) { onEnd_ = std::move(onEnd); }

 private:
  void Play();

  BufferDelivery delivery_;
  DeliveryNotifier deliveryNotifier_{delivery_};
  std::unique_ptr<AudioFileReader> reader_;
  std::thread player_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::atomic<int64_t> posted_{0};
  std::atomic<bool> finished_{false};
  std::atomic<bool> readError_{false};
  std::function<void()> onEnd_;
};

}  // namespace kolibri
