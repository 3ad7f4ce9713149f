#include "app/file_audio_input.h"

#include <array>
#include <chrono>
#include <cstdio>

namespace kolibri {

FileAudioInput::FileAudioInput(std::unique_ptr<AudioFileReader> reader, BufferDelivery::Sink sink,
                               QObject* parent)
    : QObject(parent), delivery_(std::move(sink)), reader_(std::move(reader)) {}

FileAudioInput::~FileAudioInput() {
  Stop();
}

bool FileAudioInput::Start() {
  if (player_.joinable()) return true;
  {
    std::lock_guard lock(mutex_);
    stopping_ = false;
  }
  delivery_.Open();
  player_ = std::thread([this] { Play(); });
  return true;
}

void FileAudioInput::Stop() {
  if (!player_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  player_.join();
  delivery_.Close();
}

void FileAudioInput::Play() {
  using Clock = std::chrono::steady_clock;
  // Each buffer is handed over when a sound card would have filled it: deadlines are counted
  // from the start, so the cadence does not drift.
  const Clock::time_point start = Clock::now();
  std::array<uint8_t, AudioFileReader::kBufferBytes> buffer{};
  for (int64_t n = 0;; ++n) {
    try {
      if (!reader_->Next(buffer.data())) break;
    } catch (const AudioFileError& e) {
      std::fprintf(stderr, "kolibri: %s\n", e.what());
      readError_.store(true);
      break;
    }
    const auto due = start + std::chrono::nanoseconds((n + 1) * capture_format::kFramesPerBuffer *
                                                      1'000'000'000LL / capture_format::kFrameRate);
    std::unique_lock lock(mutex_);
    if (wake_.wait_until(lock, due, [this] { return stopping_; })) return;
    lock.unlock();
    delivery_.Post(buffer.data());
    posted_.fetch_add(1);
  }
  finished_.store(true);
  // Behind the last buffer (the buffers' wake-up and this call are not ordered, so what still
  // waits goes first); dropped when this input is gone first.
  QMetaObject::invokeMethod(
      this,
      [this] {
        delivery_.DeliverWaiting();
        if (onEnd_) onEnd_();
      },
      Qt::QueuedConnection);
}

}  // namespace kolibri
