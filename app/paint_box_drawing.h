#pragma once
// Drawing of one buffer's spectrum on the 512 x 250 spectrum surface.

#include <QColor>
#include <QPainter>
#include <cstdint>

#include "core/interfaces.h"

namespace kolibri {

// The core's 0xRRGGBB colours on the Qt side.
QColor ToQColor(Rgb rgb);
Rgb ToRgb(const QColor& color);

// Fills the surface with the background, outlined in picture.outline, then draws bin k
// (1..127) as a one-pixel bar at x = 4k rising barHeight[k] pixels from the bottom edge,
// cut off at the top, in barColor[k].
void PaintSpectrum(QPainter& painter, const SpectrumPicture& picture, QColor background);

class X11Drawer;
// The same picture drawn by the X server on WINDOW, pixel for pixel, about 1 KB of requests
// left for the caller to send. False, with nothing drawn, when the drawer cannot draw there.
bool DrawSpectrumOnX11(X11Drawer& drawer, uint32_t window, const SpectrumPicture& picture,
                       QColor background);

}  // namespace kolibri
