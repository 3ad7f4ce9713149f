#pragma once
// Drawing straight onto a widget's own X window with the server's drawing requests.

#include <QColor>
#include <cstdint>
#include <memory>

namespace kolibri {

// A rectangle as the X protocol has it.
struct XRectangle16 {
  int16_t x, y;
  uint16_t width, height;
};

// Fills and outlines rectangles on an X window: a few bytes a request, no image transfer and
// no wait for the server. The requests stay in the connection's buffer until
// SendX11Drawing() or Qt's next own request sends them; the surfaces that change with every
// buffer use this, and the main window sends once per buffer.
class X11Drawer {
 public:
  // Null when the application has no X connection (offscreen platform, Wayland).
  static std::unique_ptr<X11Drawer> ForApplication();
  ~X11Drawer();
  X11Drawer(const X11Drawer&) = delete;
  X11Drawer& operator=(const X11Drawer&) = delete;

  // Draw on WINDOW (a window of the application's connection) from now on. False when its
  // pixels are not plain true colour: the caller then paints through Qt.
  bool Begin(uint32_t window);
  void Fill(QColor color, const XRectangle16* rectangles, uint32_t count);
  void Fill(QColor color, XRectangle16 rectangle) { Fill(color, &rectangle, 1); }
  // The one-pixel outline of a rectangle that covers x .. x + width, y .. y + height.
  void Outline(QColor color, XRectangle16 rectangle);
  // Sends the requests waiting on the connection (this drawer's and any other's on it).
  void Send();

 private:
  explicit X11Drawer(void* connection);
  void SetColor(QColor color);

  void* connection_;  // xcb_connection_t*, owned by Qt
  uint32_t window_ = 0;
  uint32_t gc_ = 0;
  bool trueColor_ = false;
  struct Channel {
    int shift = 0;
    int bits = 0;
  } red_, green_, blue_;
};

// Sends the drawing requests waiting on the application's X connection, if it has one. It
// looks the connection up each time; X11Drawer::Send() does not.
void SendX11Drawing();

}  // namespace kolibri
