// What the surfaces that change with every buffer put on the screen. Built into both window
// test programs: under the offscreen platform Qt paints them; under Xvfb the X server draws
// them, and the screen is read through a connection of the test's own, which sees only what
// the program has actually sent.

#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QScreen>
#include <QTest>

#include "app/paint_box_drawing.h"
#include "app/x11_drawing.h"
#include "gui_support.h"
#include "tests/unit/buffers.h"

// Xlib after Qt.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace kolibri::testing {
namespace {

bool OnX11() {
  return QGuiApplication::platformName() == QLatin1String("xcb");
}

// The widget's area of the screen as the X server has it (or, offscreen, as Qt painted it).
QImage OnScreen(QWidget& widget) {
  if (!OnX11()) {
    const QPoint in = widget.mapTo(widget.window(), QPoint(0, 0));
    return widget.screen()
        ->grabWindow(widget.window()->winId(), in.x(), in.y(), widget.width(), widget.height())
        .toImage()
        .convertToFormat(QImage::Format_RGB32);
  }
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return {};
  const QPoint at = widget.mapToGlobal(QPoint(0, 0));
  XImage* x = XGetImage(display, DefaultRootWindow(display), at.x(), at.y(),
                        static_cast<unsigned>(widget.width()),
                        static_cast<unsigned>(widget.height()), AllPlanes, ZPixmap);
  QImage image(widget.size(), QImage::Format_RGB32);
  for (int y = 0; x != nullptr && y < image.height(); ++y) {
    for (int col = 0; col < image.width(); ++col) {
      image.setPixel(col, y, static_cast<QRgb>(XGetPixel(x, col, y) & 0xFFFFFFu));
    }
  }
  if (x != nullptr) XDestroyImage(x);
  XCloseDisplay(display);
  return image;
}

// Lets the server and Qt catch up, as the program's event loop would between buffers.
void Send() {
  SendX11Drawing();
  QTest::qWait(40);
}

// True once the widget's area of the screen is `expected`. On a busy machine the server may
// take longer than one wait to draw what was sent: it is looked at again for up to 5 s, so a
// picture that never arrives (or a stale one that stays) still fails.
bool ShownAfterSending(QWidget& widget, const QImage& expected) {
  return QTest::qWaitFor(
      [&] {
        Send();
        return OnScreen(widget) == expected;
      },
      5000);
}

// The same for the program's own drawing, sent without the test's help.
template <typename Condition>
bool OnScreenSoon(QWidget& widget, Condition condition) {
  return QTest::qWaitFor([&] { return condition(OnScreen(widget)); }, 5000);
}

SpectrumPicture Picture(int tallBin, int height, Rgb outline) {
  SpectrumPicture p;
  p.outline = outline;
  p.barHeight.fill(0);
  p.barColor.fill(kBlack);
  for (int bin = 1; bin <= 127; ++bin) p.barHeight[bin] = bin % 5;
  p.barHeight[tallBin] = height;
  p.barColor[tallBin] = kRed;
  p.barColor[tallBin + 1] = kRed;
  return p;
}

QImage Expected(const SpectrumPicture& picture, const QColor& background) {
  QImage expected(512, 250, QImage::Format_RGB32);
  QPainter painter(&expected);
  PaintSpectrum(painter, picture, background);
  painter.end();
  return expected;
}

class SpectrumScreen : public ::testing::Test {
 protected:
  void SetUp() override {
    box.resize(512, 250);
    box.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&box));
    background = box.palette().color(QPalette::Window);
  }
  SpectrumBox box;
  QColor background;
};

// Whatever path a picture takes to the screen, the screen must show exactly the newest one:
// lowered bars cleared, a changed outline, bars cut at the top.
TEST_F(SpectrumScreen, ShowsExactlyTheNewestPicture) {
  const SpectrumPicture sequence[] = {
      Picture(3, 200, kBlack),                            // first picture
      Picture(3, 20, kBlack),                             // the tall bar falls
      Picture(90, 120, kBlack),  Picture(90, 120, kRed),  // only the outline changes
      Picture(90, 120, kRed),                             // nothing changes
      Picture(126, 400, kBlack),                          // cut off at the top edge
  };
  for (const SpectrumPicture& picture : sequence) {
    box.Show(picture);
    EXPECT_TRUE(ShownAfterSending(box, Expected(picture, background)));
  }
}

// A picture that arrives while the window is hidden (minimised) is shown when the window
// comes back, and Qt's own rendering of the surface is the newest picture too.
TEST_F(SpectrumScreen, HiddenWindowShowsTheNewestPictureWhenItReturns) {
  box.Show(Picture(10, 240, kBlack));
  Send();
  box.hide();
  QTest::qWait(30);
  const SpectrumPicture newest = Picture(60, 100, kRed);
  box.Show(newest);
  box.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&box));
  EXPECT_TRUE(ShownAfterSending(box, Expected(newest, background)));
  EXPECT_TRUE(box.grab().toImage().convertToFormat(QImage::Format_RGB32) ==
              Expected(newest, background));
}

// The level bar on screen is what Qt paints for the same value, after rises and falls.
TEST(LevelBarScreen, ShowsTheNewestValue) {
  LevelBar bar;
  bar.setRange(0, 500);
  bar.resize(17, 249);
  bar.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&bar));
  for (int value : {0, 250, 500, 3, 700, 120, 121, 0}) {
    bar.setValue(value);
    const QImage painted = bar.grab().toImage().convertToFormat(QImage::Format_RGB32);
    EXPECT_TRUE(ShownAfterSending(bar, painted)) << value;
  }
}

// A buffer handled by the main window reaches the screen by itself, also when nothing that
// Qt paints changes with it (a tone outside the band after silence leaves level and
// threshold alone): its bars, and then its level.
TEST_F(WindowsTest, BufferReachesTheScreen) {
  Main().show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&Main()));
  // The panel, a dialog of the main window kept above it, starts at its design position over
  // the spectrum and docks under the main window at its first tick.
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return Panel().frameGeometry().top() >= Main().frameGeometry().bottom(); }, 2000));
  auto* box = Find<QWidget>(&Main(), "PaintBox");
  auto* bar = Find<LevelBar>(&Main(), "BDBar");
  const QColor background = Main().palette().color(QPalette::Window);
  const Buffer silence = Silence();
  Main().BufferFilled(silence.data(), 512);
  QTest::qWait(40);

  const Buffer outside = Tone(60, 100.0);
  Main().BufferFilled(outside.data(), 512);
  QTest::qWait(40);
  EXPECT_EQ(bar->value(), 0);
  const int top = 250 - Main().Organ().Frames().Magnitudes[60] / 2;
  ASSERT_LT(top, 200);
  EXPECT_TRUE(OnScreenSoon(*box,
                           [&](const QImage& spectrum) {
                             return QColor(spectrum.pixel(240, top)) == QColor(Qt::black) &&
                                    QColor(spectrum.pixel(240, top - 1)) == background;
                           }))
      << "the bar's top at row " << top;

  const Buffer inside = Tone(3, 100.0);
  Main().BufferFilled(inside.data(), 512);
  QTest::qWait(40);
  ASSERT_GT(bar->value(), 10);
  EXPECT_TRUE(OnScreenSoon(
      *box, [](const QImage& spectrum) { return QColor(spectrum.pixel(12, 249)) == Qt::red; }));
  const QImage level = bar->grab().toImage().convertToFormat(QImage::Format_RGB32);
  EXPECT_TRUE(OnScreenSoon(*bar, [&](const QImage& shown) { return shown == level; }));
}

}  // namespace
}  // namespace kolibri::testing
