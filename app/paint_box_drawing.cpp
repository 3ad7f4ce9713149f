#include "app/paint_box_drawing.h"

#include <algorithm>

#include "analysis/frame_analysis.h"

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

}  // namespace kolibri
