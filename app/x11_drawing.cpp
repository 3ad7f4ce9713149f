/*
 * Turns colours and rectangles into X drawing requests on Qt's connection. Begin() comes first: it
 * picks the window, learns how its pixels are built and creates the graphics context. Fill() and
 * Outline() rely on all three, so they may be called only after it has returned true. The requests
 * just queue up, in order, until the connection is flushed.
 */
#include "app/x11_drawing.h"

#include <xcb/xcb.h>

#include <QGuiApplication>
#include <bit>
#include <cstddef>
#include <cstdlib>

namespace kolibri {

// Fill() and Outline() pass these rectangles to xcb by a pointer cast, which needs the same
// layout.
static_assert(sizeof(XRectangle16) == sizeof(xcb_rectangle_t) &&
              offsetof(XRectangle16, height) == offsetof(xcb_rectangle_t, height));

namespace {

xcb_connection_t* Connection(void* connection) {
  return static_cast<xcb_connection_t*>(connection);
}

xcb_connection_t* ApplicationConnection() {
  auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  return x11 != nullptr ? x11->connection() : nullptr;
}

// Searches each depth of each screen. The result points into the connection's setup data, so it
// must not be freed.
const xcb_visualtype_t* FindVisual(xcb_connection_t* connection, xcb_visualid_t id) {
  for (auto screen = xcb_setup_roots_iterator(xcb_get_setup(connection)); screen.rem;
       xcb_screen_next(&screen)) {
    for (auto depth = xcb_screen_allowed_depths_iterator(screen.data); depth.rem;
         xcb_depth_next(&depth)) {
      for (auto visual = xcb_depth_visuals_iterator(depth.data); visual.rem;
           xcb_visualtype_next(&visual)) {
        if (visual.data->visual_id == id) return visual.data;
      }
    }
  }
  return nullptr;
}

}  // namespace

std::unique_ptr<X11Drawer> X11Drawer::ForApplication() {
  xcb_connection_t* connection = ApplicationConnection();
  if (connection == nullptr) return nullptr;
  return std::unique_ptr<X11Drawer>(new X11Drawer(connection));
}

X11Drawer::X11Drawer(void* connection) : connection_(connection) {}

X11Drawer::~X11Drawer() {
  if (gc_ != 0) xcb_free_gc(Connection(connection_), gc_);
}

bool X11Drawer::Begin(uint32_t window) {
  // Repeats the earlier answer, a refusal included, so calling this before each drawing costs no
  // round trip.
  if (window == window_) return trueColor_;
  xcb_connection_t* connection = Connection(connection_);
  window_ = window;
  trueColor_ = false;
  // Asked once per window: the only time this class waits for the server.
  xcb_get_window_attributes_reply_t* attributes = xcb_get_window_attributes_reply(
      connection, xcb_get_window_attributes(connection, window), nullptr);
  if (attributes == nullptr) return false;
  const xcb_visualtype_t* visual = FindVisual(connection, attributes->visual);
  std::free(attributes);
  if (visual == nullptr || (visual->_class != XCB_VISUAL_CLASS_TRUE_COLOR &&
                            visual->_class != XCB_VISUAL_CLASS_DIRECT_COLOR)) {
    return false;
  }
  const auto channel = [](uint32_t mask) {
    // A mask of 0x00ff00 gives a shift of 8 and 8 bits.
    return Channel{std::countr_zero(mask), std::popcount(mask)};
  };
  red_ = channel(visual->red_mask);
  green_ = channel(visual->green_mask);
  blue_ = channel(visual->blue_mask);
  if (red_.bits == 0 || green_.bits == 0 || blue_.bits == 0) return false;
  // A graphics context fits only windows of the same root and depth, so a new window gets its own.
  if (gc_ != 0) xcb_free_gc(connection, gc_);
  gc_ = xcb_generate_id(connection);
  xcb_create_gc(connection, gc_, window, 0, nullptr);
  trueColor_ = true;
  return true;
}

// Scales each 8-bit part to the channel's width. Red 200 in 5 bits becomes 25; with 10 bits, 255
// becomes 1020 | 3 = 1023, so full brightness stays full.
void X11Drawer::SetColor(QColor color) {
  const auto part = [](int value, Channel channel) {
    const auto v = static_cast<uint32_t>(value);
    const uint32_t scaled = channel.bits <= 8
                                ? v >> (8 - channel.bits)
                                : (v << (channel.bits - 8)) | (v >> (16 - channel.bits));
    return scaled << channel.shift;
  };
  const uint32_t pixel =
      part(color.red(), red_) | part(color.green(), green_) | part(color.blue(), blue_);
  xcb_change_gc(Connection(connection_), gc_, XCB_GC_FOREGROUND, &pixel);
}

void X11Drawer::Fill(QColor color, const XRectangle16* rectangles, uint32_t count) {
  if (count == 0) return;
  // The server handles requests in order, so each fill keeps its colour even if the next one
  // changes the context before anything is sent.
  SetColor(color);
  xcb_poly_fill_rectangle(Connection(connection_), window_, gc_, count,
                          reinterpret_cast<const xcb_rectangle_t*>(rectangles));
}

// The server draws one pixel more than the size each way: x 0 with width 9 covers columns 0 to 9.
void X11Drawer::Outline(QColor color, XRectangle16 rectangle) {
  SetColor(color);
  xcb_poly_rectangle(Connection(connection_), window_, gc_, 1,
                     reinterpret_cast<const xcb_rectangle_t*>(&rectangle));
}

void X11Drawer::Send() {
  xcb_flush(Connection(connection_));
}

void SendX11Drawing() {
  if (xcb_connection_t* connection = ApplicationConnection()) xcb_flush(connection);
}

}  // namespace kolibri
