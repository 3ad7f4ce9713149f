#include "app/spectrum_on_x11.h"

#include <xcb/xcb.h>

#include <QGuiApplication>
#include <algorithm>
#include <array>
#include <bit>

#include "app/paint_box_drawing.h"

namespace kolibri {

namespace {

constexpr int kWidth = 512;
constexpr int kHeight = 250;

xcb_connection_t* Connection(void* connection) {
  return static_cast<xcb_connection_t*>(connection);
}

xcb_visualtype_t* FindVisual(xcb_connection_t* connection, xcb_visualid_t id) {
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

std::unique_ptr<X11SpectrumDrawer> X11SpectrumDrawer::ForApplication() {
  auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  if (x11 == nullptr || x11->connection() == nullptr) return nullptr;
  return std::unique_ptr<X11SpectrumDrawer>(new X11SpectrumDrawer(x11->connection()));
}

X11SpectrumDrawer::X11SpectrumDrawer(void* connection) : connection_(connection) {}

X11SpectrumDrawer::~X11SpectrumDrawer() {
  if (gc_ != 0) {
    xcb_free_gc(Connection(connection_), gc_);
    xcb_flush(Connection(connection_));
  }
}

bool X11SpectrumDrawer::Prepare(uint32_t window) {
  if (window == window_) return trueColor_;
  xcb_connection_t* connection = Connection(connection_);
  window_ = window;
  trueColor_ = false;
  // Asked once per window: the one wait for the server this class ever does.
  xcb_get_window_attributes_reply_t* attributes = xcb_get_window_attributes_reply(
      connection, xcb_get_window_attributes(connection, window), nullptr);
  if (attributes == nullptr) return false;
  const xcb_visualtype_t* visual = FindVisual(connection, attributes->visual);
  free(attributes);
  if (visual == nullptr || (visual->_class != XCB_VISUAL_CLASS_TRUE_COLOR &&
                            visual->_class != XCB_VISUAL_CLASS_DIRECT_COLOR)) {
    return false;
  }
  const auto channel = [](uint32_t mask) {
    return Channel{std::countr_zero(mask), std::popcount(mask)};
  };
  red_ = channel(visual->red_mask);
  green_ = channel(visual->green_mask);
  blue_ = channel(visual->blue_mask);
  if (red_.bits == 0 || green_.bits == 0 || blue_.bits == 0) return false;
  if (gc_ == 0)
    gc_ = xcb_generate_id(connection);
  else
    xcb_free_gc(connection, gc_);
  xcb_create_gc(connection, gc_, window, 0, nullptr);
  trueColor_ = true;
  return true;
}

uint32_t X11SpectrumDrawer::Pixel(QColor color) const {
  const auto part = [](int value, Channel channel) {
    const uint32_t v = static_cast<uint32_t>(value);
    const uint32_t scaled = channel.bits <= 8
                                ? v >> (8 - channel.bits)
                                : (v << (channel.bits - 8)) | (v >> (16 - channel.bits));
    return scaled << channel.shift;
  };
  return part(color.red(), red_) | part(color.green(), green_) | part(color.blue(), blue_);
}

bool X11SpectrumDrawer::Draw(uint32_t window, const SpectrumPicture& picture, QColor background) {
  if (!Prepare(window)) return false;
  xcb_connection_t* connection = Connection(connection_);
  const auto setColor = [&](QColor color) {
    const uint32_t pixel = Pixel(color);
    xcb_change_gc(connection, gc_, XCB_GC_FOREGROUND, &pixel);
  };

  setColor(background);
  const xcb_rectangle_t whole{0, 0, kWidth, kHeight};
  xcb_poly_fill_rectangle(connection, window, gc_, 1, &whole);
  setColor(ToQColor(picture.outline));
  const xcb_rectangle_t outline{0, 0, kWidth - 1, kHeight - 1};
  xcb_poly_rectangle(connection, window, gc_, 1, &outline);

  // Bars in runs of one colour: one colour change and one request per run.
  std::array<xcb_rectangle_t, 127> bars;
  uint32_t count = 0;
  Rgb runColor = 0;
  const auto flushRun = [&] {
    if (count == 0) return;
    setColor(ToQColor(runColor));
    xcb_poly_fill_rectangle(connection, window, gc_, count, bars.data());
    count = 0;
  };
  for (int bin = 1; bin < 128; ++bin) {
    const int height = std::min(picture.barHeight[bin], kHeight);
    if (height <= 0) continue;
    if (count > 0 && picture.barColor[bin] != runColor) flushRun();
    runColor = picture.barColor[bin];
    bars[count++] =
        xcb_rectangle_t{static_cast<int16_t>(4 * bin), static_cast<int16_t>(kHeight - height), 1,
                        static_cast<uint16_t>(height)};
  }
  flushRun();
  xcb_flush(connection);
  return true;
}

}  // namespace kolibri
