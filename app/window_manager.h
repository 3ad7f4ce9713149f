#pragma once
// What the program tells and asks a window manager under X11, beyond what Qt does: the frame it
// will draw before a window is first shown, and keeping the panel off task bars and pagers.
// Everything here does nothing on other platforms (offscreen, Wayland without XWayland).

#include <QMargins>
#include <QPoint>
#include <chrono>
#include <optional>

class QWidget;

namespace kolibri {

// The frame (left, top, right, bottom) the window manager will draw around the window, asked
// for with _NET_REQUEST_FRAME_EXTENTS before the window is mapped; this creates the window's X
// window. Empty without X11, without a window manager that announces the request, or when
// none answers within `wait` (KWin 5 announces it but never answers).
std::optional<QMargins> RequestFrameExtents(QWidget& window, std::chrono::milliseconds wait);

// The frame the window manager declares around the window (_NET_FRAME_EXTENTS), empty while
// it declares none.
std::optional<QMargins> FrameExtents(QWidget& window);

// Where the X server has the window's client area now, in root coordinates; empty without X11.
std::optional<QPoint> ClientOrigin(QWidget& window);

// True while a window manager runs on the X server (_NET_SUPPORTING_WM_CHECK on the root).
bool WindowManagerRuns();

// Sets _NET_WM_STATE_SKIP_TASKBAR and _NET_WM_STATE_SKIP_PAGER on the window before it is
// mapped (Qt keeps states set then): no entry of its own on task bars and pagers.
void SkipTaskbarAndPager(QWidget& window);

}  // namespace kolibri
