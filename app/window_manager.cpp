/*
 * Asks the X server about window frames and positions and sets window states, over the connection
 * Qt already holds. Each public function first checks that connection and gives an empty or false
 * result, or does nothing, without X11. Questions are round trips that block until the server
 * replies. RequestFrameExtents() is the one exchange with the window manager itself: it sends a
 * message and then polls a window property for the answer. Calls to winId() create the X window if
 * it does not exist yet.
 */
#include "app/window_manager.h"

#include <xcb/xcb.h>

#include <QGuiApplication>
#include <QWidget>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace kolibri {

namespace {

// xcb hands out replies in malloc'ed memory that the caller must release with free(), not delete.
struct FreeReply {
  void operator()(void* reply) const { std::free(reply); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeReply>;

xcb_connection_t* Connection() {
  if (qGuiApp == nullptr) return nullptr;
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  return x11 != nullptr ? x11->connection() : nullptr;
}

// Takes the first screen's root window.
xcb_window_t Root(xcb_connection_t* connection) {
  return xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
}

// The 0 tells the server to create the atom if the name is new, so XCB_ATOM_NONE means the request
// failed. Each call is a round trip.
xcb_atom_t Atom(xcb_connection_t* connection, const char* name) {
  const Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
      connection, xcb_intern_atom(connection, 0, static_cast<uint16_t>(std::strlen(name)), name),
      nullptr));
  return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

// The 32-bit values of a property, empty when it is missing or of another type.
std::vector<uint32_t> Values(xcb_connection_t* connection, xcb_window_t window, xcb_atom_t property,
                             xcb_atom_t type) {
  // Lengths are counted in 32-bit units here, so at most 4096 values are read.
  const Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
      connection, xcb_get_property(connection, 0, window, property, type, 0, 4096), nullptr));
  if (!reply || reply->type != type || reply->format != 32) return {};
  const auto* data = static_cast<const uint32_t*>(xcb_get_property_value(reply.get()));
  // The value length is in bytes, hence the division: 16 bytes give 4 values. The values are
  // copied because the reply is freed on return.
  return std::vector<uint32_t>(data, data + xcb_get_property_value_length(reply.get()) / 4);
}

bool Announced(xcb_connection_t* connection, xcb_atom_t feature) {
  for (uint32_t atom :
       Values(connection, Root(connection), Atom(connection, "_NET_SUPPORTED"), XCB_ATOM_ATOM)) {
    if (atom == feature) return true;
  }
  return false;
}

std::optional<QMargins> Extents(xcb_connection_t* connection, xcb_window_t window) {
  const std::vector<uint32_t> frame =
      Values(connection, window, Atom(connection, "_NET_FRAME_EXTENTS"), XCB_ATOM_CARDINAL);
  if (frame.size() != 4) return std::nullopt;
  // The property's order is left, right, top, bottom, while QMargins takes left, top, right,
  // bottom. The values 4, 4, 24, 5 become a left of 4, a top of 24, a right of 4 and a bottom of
  // 5.
  return QMargins(static_cast<int>(frame[0]), static_cast<int>(frame[2]),
                  static_cast<int>(frame[1]), static_cast<int>(frame[3]));
}

}  // namespace

bool WindowManagerRuns() {
  xcb_connection_t* connection = Connection();
  return connection != nullptr &&
         !Values(connection, Root(connection), Atom(connection, "_NET_SUPPORTING_WM_CHECK"),
                 XCB_ATOM_WINDOW)
              .empty();
}

std::optional<QMargins> RequestFrameExtents(QWidget& window, std::chrono::milliseconds wait) {
  xcb_connection_t* connection = Connection();
  if (connection == nullptr || !WindowManagerRuns()) return std::nullopt;
  const xcb_atom_t request = Atom(connection, "_NET_REQUEST_FRAME_EXTENTS");
  // Without this check and the one above, the caller would sit out the whole wait when nobody is
  // there to answer.
  if (!Announced(connection, request)) return std::nullopt;
  const auto id = static_cast<xcb_window_t>(window.winId());

  xcb_client_message_event_t message{};
  message.response_type = XCB_CLIENT_MESSAGE;
  message.format = 32;
  message.window = id;
  message.type = request;
  // Goes to the root window with the two substructure masks, which is where a window manager
  // listens; the message itself names the window it is about.
  xcb_send_event(connection, 0, Root(connection),
                 XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                 reinterpret_cast<const char*>(&message));
  xcb_flush(connection);

  // The answer is a property on the window; the window manager sets it within a millisecond
  // or two. Once, before the first show, the wait is short enough to poll for it.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  // Looks before checking the time, so even a wait of zero reads the property once, and a frame
  // that is already declared returns at once. The last sleep can overrun the deadline by about 2
  // ms.
  for (;;) {
    if (std::optional<QMargins> frame = Extents(connection, id)) return frame;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

std::optional<QMargins> FrameExtents(QWidget& window) {
  xcb_connection_t* connection = Connection();
  if (connection == nullptr) return std::nullopt;
  return Extents(connection, static_cast<xcb_window_t>(window.winId()));
}

// Has the server translate the window's corner (0, 0) into root coordinates. These are X pixels,
// which differ from Qt's coordinates when Qt scales the display.
std::optional<QPoint> ClientOrigin(QWidget& window) {
  xcb_connection_t* connection = Connection();
  if (connection == nullptr) return std::nullopt;
  const Reply<xcb_translate_coordinates_reply_t> reply(xcb_translate_coordinates_reply(
      connection,
      xcb_translate_coordinates(connection, static_cast<xcb_window_t>(window.winId()),
                                Root(connection), 0, 0),
      nullptr));
  if (!reply) return std::nullopt;
  return QPoint(reply->dst_x, reply->dst_y);
}

void SkipTaskbarAndPager(QWidget& window) {
  xcb_connection_t* connection = Connection();
  if (connection == nullptr) return;
  const xcb_atom_t skip[] = {Atom(connection, "_NET_WM_STATE_SKIP_TASKBAR"),
                             Atom(connection, "_NET_WM_STATE_SKIP_PAGER")};
  // Appending keeps states that are already on the window, where replacing would drop them. A
  // second call would add both atoms again.
  xcb_change_property(connection, XCB_PROP_MODE_APPEND, static_cast<xcb_window_t>(window.winId()),
                      Atom(connection, "_NET_WM_STATE"), XCB_ATOM_ATOM, 32, 2, skip);
  // No reply is awaited after the change, so without the flush it could stay in the buffer.
  xcb_flush(connection);
}

}  // namespace kolibri
