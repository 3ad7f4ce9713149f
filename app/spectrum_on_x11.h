#pragma once
// Drawing the spectrum straight onto the surface's X window.

#include <QColor>
#include <cstdint>
#include <memory>

#include "app/interfaces.h"

namespace kolibri {

// Draws a spectrum on an X window with the server's own drawing requests: a filled
// rectangle, its outline and one rectangle per bar, grouped by colour, about 1 KB per
// buffer. Nothing waits for the server and no image is transferred, which keeps a buffer's
// cost to one write on the X connection.
class X11SpectrumDrawer {
 public:
  // Null when the application has no X connection (offscreen platform, Wayland).
  static std::unique_ptr<X11SpectrumDrawer> ForApplication();
  ~X11SpectrumDrawer();
  X11SpectrumDrawer(const X11SpectrumDrawer&) = delete;
  X11SpectrumDrawer& operator=(const X11SpectrumDrawer&) = delete;

  // Draws PICTURE on WINDOW (a window of this connection) and sends the requests at once.
  // False, with nothing drawn, when the window's pixels are not plain true colour; the
  // caller then paints through Qt.
  bool Draw(uint32_t window, const SpectrumPicture& picture, QColor background);

 private:
  explicit X11SpectrumDrawer(void* connection);
  bool Prepare(uint32_t window);
  uint32_t Pixel(QColor color) const;

  void* connection_;  // xcb_connection_t*, owned by Qt
  uint32_t window_ = 0;
  uint32_t gc_ = 0;
  bool trueColor_ = false;
  struct Channel {
    int shift = 0;
    int bits = 0;
  } red_, green_, blue_;
};

}  // namespace kolibri
