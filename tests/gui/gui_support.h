#pragma once
// What the window tests share: recording stand-ins for the port and the capture, the two
// windows built as in a run, and lookups of their components by name.

#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QTimer>
#include <QWidget>
#include <cmath>
#include <fstream>
#include <functional>
#include <memory>
#include <numbers>
#include <string>
#include <utility>
#include <vector>

#include "app/application.h"
#include "app/config_form.h"
#include "app/main_form.h"
#include "app/widgets.h"
#include "capture/capture_format.h"

namespace kolibri::testing {

struct RecordingPort : Port {
  std::vector<std::pair<uint16_t, uint8_t>> writes;
  void Write(uint16_t address, uint8_t value) override { writes.emplace_back(address, value); }
};

// Capture that records its calls; onStop sees the windows as FormDestroy left them.
struct RecordingAudio : AudioInput {
  int starts = 0;
  int stops = 0;
  std::function<void()> onStop;
  bool Start() override {
    ++starts;
    return false;
  }
  void Stop() override {
    ++stops;
    if (onStop) onStop();
  }
};

template <class T>
T* Find(const QObject* window, const char* name) {
  T* child = window->findChild<T*>(QLatin1String(name));
  EXPECT_NE(child, nullptr) << name;
  return child;
}

// The lamps OnOff1..OnOff8 as a byte: bit n-1 set while lamp n is red, -1 for another colour.
inline int LampByte(const QWidget* main) {
  int byte = 0;
  for (int channel = 1; channel <= 8; ++channel) {
    const QByteArray name = "OnOff" + QByteArray::number(channel);
    auto* lamp = dynamic_cast<RectangleShape*>(Find<QWidget>(main, name.constData()));
    if (lamp == nullptr) return -1;
    if (lamp->Fill() == QColor(Qt::red)) {
      byte |= 1 << (channel - 1);
    } else if (lamp->Fill() != QColor(Qt::white)) {
      return -1;
    }
  }
  return byte;
}

inline std::vector<QMessageBox*> OpenBoxes(const QString& text) {
  std::vector<QMessageBox*> boxes;
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    auto* box = qobject_cast<QMessageBox*>(widget);
    if (box != nullptr && box->isVisible() && box->text() == text) boxes.push_back(box);
  }
  return boxes;
}

// Runs the code and returns how many message boxes it opened; each is closed soon after it
// opened, so code that opens a box by mistake fails the count instead of blocking the test.
inline int BoxesOpenedBy(const std::function<void()>& run) {
  int opened = 0;
  QTimer closer;
  closer.setInterval(10);
  QObject::connect(&closer, &QTimer::timeout, [&opened] {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
      auto* box = qobject_cast<QMessageBox*>(widget);
      if (box != nullptr && box->isVisible()) {
        ++opened;
        box->accept();
      }
    }
  });
  closer.start();
  run();
  closer.stop();
  return opened;
}

// A WAV file in the capture format (PCM, stereo, unsigned 8-bit, 11025 frames/s) around the
// given data bytes.
inline void WriteCaptureWav(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary);
  const auto u32 = [&out](uint32_t v) {
    for (int i = 0; i < 4; ++i) out.put(static_cast<char>(v >> (8 * i) & 0xFF));
  };
  const auto u16 = [&out](uint32_t v) {
    for (int i = 0; i < 2; ++i) out.put(static_cast<char>(v >> (8 * i) & 0xFF));
  };
  out << "RIFF";
  u32(static_cast<uint32_t>(36 + data.size()));
  out << "WAVEfmt ";
  u32(16);
  u16(1);
  u16(2);
  u32(capture_format::kFrameRate);
  u32(capture_format::kBytesPerSecond);
  u16(2);
  u16(8);
  out << "data";
  u32(static_cast<uint32_t>(data.size()));
  out << data;
}

// Capture-format data of a bare kick drum, a 55 Hz burst that dies away, `bpm` times a minute,
// at most `amplitude` steps from silence.
inline std::string KickData(double bpm, double seconds, double amplitude) {
  std::string data(static_cast<size_t>(seconds * capture_format::kFrameRate) * 2,
                   static_cast<char>(128));
  for (size_t frame = 0; frame < data.size() / 2; ++frame) {
    const double t = std::fmod(static_cast<double>(frame) / capture_format::kFrameRate, 60 / bpm);
    if (t < 0.15) {
      const double v = amplitude * std::exp(-t * 20) * std::sin(2 * std::numbers::pi * 55 * t);
      data[2 * frame] = data[2 * frame + 1] = static_cast<char>(128 + std::lround(v));
    }
  }
  return data;
}

class WindowsTest : public ::testing::Test {
 protected:
  RecordingPort port;
  RecordingAudio audio;
  std::unique_ptr<KolibriWindows> windows = std::make_unique<KolibriWindows>(port, audio);

  TMainform& Main() const { return windows->Main(); }
  TConfigForm& Panel() const { return windows->Panel(); }
};

}  // namespace kolibri::testing
