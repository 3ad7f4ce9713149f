// What the spectrum surface puts on the screen. Built into both window test programs: under
// the offscreen platform Qt paints it; under Xvfb each buffer is drawn by the X server.

#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QScreen>
#include <QTest>

#include "app/paint_box_drawing.h"
#include "gui_support.h"

namespace kolibri::testing {
namespace {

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

QImage OnScreen(QWidget& box) {
  return box.screen()->grabWindow(box.winId()).toImage().convertToFormat(QImage::Format_RGB32);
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
    QTest::qWait(30);
    const QImage shown = OnScreen(box);
    ASSERT_EQ(shown.size(), QSize(512, 250));
    EXPECT_TRUE(shown == Expected(picture, background));
  }
}

// A picture that arrives while the window is hidden (minimised) is shown when the window
// comes back, and Qt's own rendering of the surface is the newest picture too.
TEST_F(SpectrumScreen, HiddenWindowShowsTheNewestPictureWhenItReturns) {
  box.Show(Picture(10, 240, kBlack));
  QTest::qWait(30);

  box.hide();
  QTest::qWait(30);
  const SpectrumPicture newest = Picture(60, 100, kRed);
  box.Show(newest);
  box.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&box));
  QTest::qWait(30);
  EXPECT_TRUE(OnScreen(box) == Expected(newest, background));
  EXPECT_TRUE(box.grab().toImage().convertToFormat(QImage::Format_RGB32) ==
              Expected(newest, background));
}

}  // namespace
}  // namespace kolibri::testing
