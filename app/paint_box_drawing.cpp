#include "app/paint_box_drawing.h"

#include <algorithm>
#include <array>

#include "analysis/frame_analysis.h"
#include "app/x11_drawing.h"

namespace kolibri {

namespace {

constexpr int kWidth = 512;
constexpr int kHeight = FrameAnalysis::kSpectrumHeight;

}  // namespace

QColor ToQColor(Rgb rgb) {
  return QColor::fromRgb(static_cast<QRgb>(rgb));
}

Rgb ToRgb(const QColor& color) {
  return static_cast<Rgb>(color.rgb() & 0xFFFFFFu);
}

void PaintSpectrum(QPainter& painter, const SpectrumPicture& picture, QColor background) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing, false);
  // A stroked QRect covers its size plus the pen: 511 x 249 gives the full 512 x 250.
  painter.setPen(QPen(ToQColor(picture.outline), 0));
  painter.setBrush(background);
  painter.drawRect(0, 0, kWidth - 1, kHeight - 1);
  for (int bin = 1; bin < 128; ++bin) {
    const int height = std::min(picture.barHeight[bin], kHeight);
    if (height <= 0) continue;
    painter.fillRect(4 * bin, kHeight - height, 1, height, ToQColor(picture.barColor[bin]));
  }
  painter.restore();
}

bool DrawSpectrumOnX11(X11Drawer& drawer, uint32_t window, const SpectrumPicture& picture,
                       QColor background) {
  if (!drawer.Begin(window)) return false;
  drawer.Fill(background, XRectangle16{0, 0, kWidth, kHeight});
  drawer.Outline(ToQColor(picture.outline), XRectangle16{0, 0, kWidth - 1, kHeight - 1});
  // Bars in runs of one colour: one colour change and one request per run.
  std::array<XRectangle16, 127> bars;
  uint32_t count = 0;
  Rgb runColor = 0;
  for (int bin = 1; bin < 128; ++bin) {
    const int height = std::min(picture.barHeight[bin], kHeight);
    if (height <= 0) continue;
    if (count > 0 && picture.barColor[bin] != runColor) {
      drawer.Fill(ToQColor(runColor), bars.data(), count);
      count = 0;
    }
    runColor = picture.barColor[bin];
    bars[count++] =
        XRectangle16{static_cast<int16_t>(4 * bin), static_cast<int16_t>(kHeight - height), 1,
                     static_cast<uint16_t>(height)};
  }
  drawer.Fill(ToQColor(runColor), bars.data(), count);
  return true;
}

}  // namespace kolibri
