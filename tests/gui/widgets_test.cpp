// The widgets of our own, the spectrum drawing, the key codes and the error report.

#include "app/widgets.h"

#include <QImage>
#include <QPainter>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <algorithm>

#include "app/error_report.h"
#include "app/key_mapping.h"
#include "app/paint_box_drawing.h"
#include "core/integer_text.h"
#include "gui_support.h"

namespace kolibri::testing {
namespace {

TEST(SpectrumPainter, DrawsBackgroundOutlineAndBarsCutAtTheTop) {
  SpectrumPicture picture;
  picture.outline = kRed;
  picture.barHeight.fill(0);
  picture.barColor.fill(kBlack);
  picture.barHeight[1] = 10;
  picture.barColor[1] = kRed;
  picture.barHeight[2] = 1;
  picture.barHeight[127] = 300;  // taller than the surface

  QImage image(512, 250, QImage::Format_RGB32);
  image.fill(Qt::green);
  QPainter painter(&image);
  const QColor background(0xF0, 0xF0, 0xF0);
  PaintSpectrum(painter, picture, background);
  painter.end();

  struct Pixel {
    int x, y;
    QColor color;
  };
  const Pixel pixels[] = {
      {0, 0, Qt::red},       {511, 249, Qt::red},    {300, 0, Qt::red},     // outline
      {1, 1, background},    {510, 248, background},                        // filled inside
      {4, 249, Qt::red},     {4, 240, Qt::red},      {4, 239, background},  // bin 1: 10 px
      {5, 245, background},  {3, 245, background},                          // one pixel wide
      {8, 249, Qt::black},   {8, 248, background},                          // bin 2: 1 px
      {12, 248, background},                                                // bin 3: none
      {508, 248, Qt::black}, {508, 1, Qt::black},    {508, 0, Qt::black},   // bin 127: cut
  };
  for (const Pixel& pixel : pixels) {
    EXPECT_EQ(image.pixelColor(pixel.x, pixel.y), pixel.color) << pixel.x << "," << pixel.y;
  }
}

// The level bar fills from the bottom in proportion to its value, inside a one-pixel frame;
// values beyond the range show as its ends.
TEST(LevelBar, FillsFromTheBottomInProportion) {
  LevelBar bar;
  bar.setRange(0, 500);
  bar.resize(17, 249);
  const QRgb fill = bar.palette().color(QPalette::Highlight).rgb();
  const QRgb empty = bar.palette().color(QPalette::Base).rgb();
  const QRgb frame = bar.palette().color(QPalette::Mid).rgb();
  struct Case {
    int value;
    int filledRows;  // of the 247 inside the frame
  };
  for (const Case c : {Case{0, 0}, Case{1, 0}, Case{2, 0}, Case{3, 1}, Case{250, 123},
                       Case{499, 246}, Case{500, 247}, Case{700, 247}, Case{-5, 0}}) {
    bar.setValue(c.value);
    EXPECT_EQ(bar.value(), std::clamp(c.value, 0, 500));
    const QImage image = bar.grab().toImage();
    int filled = 0;
    for (int y = 1; y < 248; ++y) {
      const QRgb pixel = image.pixel(8, y);
      ASSERT_TRUE(pixel == fill || pixel == empty) << c.value << " row " << y;
      if (pixel == fill) {
        EXPECT_GE(y, 248 - c.filledRows) << c.value << ": filled above the level";
        ++filled;
      }
    }
    EXPECT_EQ(filled, c.filledRows) << c.value;
    EXPECT_EQ(image.pixel(8, 0), frame);
    EXPECT_EQ(image.pixel(8, 248), frame);
  }
}

TEST(TrendChart, HoldsTenClampedValuesAndDrawsThemAsBars) {
  TrendChart chart;
  chart.resize(641, 73);
  const int32_t appended[] = {500, 2500, -7, 1000, 0, 0, 0, 0, 0, 0, 2000};
  for (int32_t value : appended) chart.Append(value);
  EXPECT_EQ(chart.Values(), (std::array<int32_t, 10>{2000, 0, 1000, 0, 0, 0, 0, 0, 0, 2000}));

  const QImage image = chart.grab().toImage();
  TrendSeries series;
  for (int32_t value : chart.Values()) series.Append(value);
  const TrendSeries::Bar full = series.BarAt(0, 641, 73);
  const TrendSeries::Bar half = series.BarAt(2, 641, 73);
  const TrendSeries::Bar empty = series.BarAt(1, 641, 73);
  EXPECT_EQ(full.bottom - full.top, 67);
  EXPECT_EQ(image.pixelColor(full.left, full.top), QColor(Qt::black));
  EXPECT_EQ(image.pixelColor(full.left + 5, full.top + 5), QColor(Qt::red));
  EXPECT_EQ(image.pixelColor(full.left + 5, full.top - 1), QColor(Qt::white));
  EXPECT_EQ(image.pixelColor(half.left + 5, half.bottom - 3), QColor(Qt::red));
  EXPECT_EQ(image.pixelColor(half.left + 5, half.top - 2), QColor(Qt::white));
  EXPECT_EQ(image.pixelColor((empty.left + empty.right) / 2, 60), QColor(Qt::white));
  EXPECT_EQ(image.pixelColor(1, 1), QColor(Qt::white));
}

TEST(GaugeSlider, ShowsOnlyValuesWithinItsRange) {
  GaugeSlider gauge;
  const std::pair<int, int> settings[] = {{250, 250}, {600, 500}, {-3, 0}, {500, 500}, {0, 0}};
  for (const auto& [set, shown] : settings) {
    gauge.setValue(set);
    EXPECT_EQ(gauge.value(), shown) << set;
  }
  EXPECT_FALSE(gauge.isEnabled());
  EXPECT_EQ(gauge.focusPolicy(), Qt::NoFocus);
}

TEST(RectangleShape, FillInsideABlackOutline) {
  RectangleShape shape;
  shape.resize(57, 57);
  EXPECT_EQ(shape.Fill(), QColor(Qt::white));
  shape.SetFill(Qt::red);
  const QImage image = shape.grab().toImage();
  EXPECT_EQ(image.pixelColor(28, 28), QColor(Qt::red));
  EXPECT_EQ(image.pixelColor(1, 1), QColor(Qt::red));
  EXPECT_EQ(image.pixelColor(0, 28), QColor(Qt::black));
  EXPECT_EQ(image.pixelColor(56, 56), QColor(Qt::black));
}

TEST(KeyMapping, QtKeysGiveTheTableCodes) {
  const auto kp = Qt::KeypadModifier;
  struct Case {
    int key;
    Qt::KeyboardModifiers modifiers;
    uint16_t code;
  };
  const Case cases[] = {
      // Dedicated keys, and the keypad with NumLock off, give the same codes.
      {Qt::Key_Clear, {}, 12},
      {Qt::Key_Clear, kp, 12},
      {Qt::Key_PageUp, {}, 33},
      {Qt::Key_PageUp, kp, 33},
      {Qt::Key_PageDown, kp, 34},
      {Qt::Key_End, {}, 35},
      {Qt::Key_End, kp, 35},
      {Qt::Key_Home, kp, 36},
      {Qt::Key_Left, kp, 37},
      {Qt::Key_Up, {}, 38},
      {Qt::Key_Right, kp, 39},
      {Qt::Key_Down, kp, 40},
      {Qt::Key_Insert, {}, 45},
      {Qt::Key_Insert, kp, 45},
      {Qt::Key_Delete, kp, 46},
      {Qt::Key_NumLock, {}, 144},
      // Keypad digits with NumLock on; the digits above the letters are other codes.
      {Qt::Key_0, kp, 96},
      {Qt::Key_5, kp, 101},
      {Qt::Key_9, kp, 105},
      {Qt::Key_5, {}, '5'},
      {Qt::Key_Period, kp, 110},
      {Qt::Key_Plus, kp, 107},
      {Qt::Key_Enter, kp, 13},
      {Qt::Key_A, {}, 'A'},
      // Modifiers do not change the code.
      {Qt::Key_End, Qt::ShiftModifier, 35},
      {Qt::Key_7, kp | Qt::ControlModifier, 103},
      {Qt::Key_Period, {}, 0},
  };
  for (const Case& test : cases) {
    EXPECT_EQ(VirtualKeyCode(test.key, test.modifiers), test.code)
        << QKeySequence(test.key).toString().toStdString() << " " << int(test.modifiers);
  }
}

TEST(ErrorReport, TextGetsAFullStopUnlessItEndsInOne) {
  EXPECT_EQ(ErrorBoxText("'abc' is not a valid integer value"),
            QStringLiteral("'abc' is not a valid integer value."));
  EXPECT_EQ(ErrorBoxText("Done."), QStringLiteral("Done."));
  EXPECT_EQ(ErrorBoxText("Why?"), QStringLiteral("Why?."));
  EXPECT_EQ(ErrorBoxText(""), QStringLiteral("."));
}

// A text opens one box: failing again with it, while the box is open or after it was closed,
// opens none; a different text opens its own; a forgotten text opens one again.
TEST(ErrorReport, OneBoxPerText) {
  ForgetReportedErrors();
  const auto fail = [](const char* text) { RunHandler([text] { throw ConvertError(text); }); };
  const QString first = QStringLiteral("'x' is not a valid integer value.");
  const QString second = QStringLiteral("'y' is not a valid integer value.");
  std::vector<size_t> firstBoxes, secondBoxes;
  QMessageBox* box = nullptr;

  QTimer::singleShot(0, [&] {
    fail("'x' is not a valid integer value");  // returns at once
    firstBoxes.push_back(OpenBoxes(first).size());
    QTimer::singleShot(0, [&] {
      secondBoxes.push_back(OpenBoxes(second).size());
      firstBoxes.push_back(OpenBoxes(first).size());
      for (QMessageBox* open : OpenBoxes(second)) open->accept();
    });
    fail("'y' is not a valid integer value");  // its own box, until accepted above
    firstBoxes.push_back(OpenBoxes(first).size());
    box = OpenBoxes(first).empty() ? nullptr : OpenBoxes(first).front();
    if (box != nullptr) {
      EXPECT_EQ(box->windowTitle(), QStringLiteral("Kolibri"));
      EXPECT_EQ(box->icon(), QMessageBox::Critical);
      EXPECT_EQ(box->standardButtons(), QMessageBox::Ok);
      box->accept();
    }
  });
  fail("'x' is not a valid integer value");
  EXPECT_EQ(firstBoxes, (std::vector<size_t>{1, 1, 1}));
  EXPECT_EQ(secondBoxes, (std::vector<size_t>{1}));
  EXPECT_TRUE(OpenBoxes(first).empty());

  // Closed boxes stay shown.
  EXPECT_EQ(BoxesOpenedBy([&] {
              fail("'x' is not a valid integer value");
              fail("'y' is not a valid integer value");
            }),
            0);

  ForgetReportedError("'x' is not a valid integer value");
  EXPECT_EQ(BoxesOpenedBy([&] {
              fail("'x' is not a valid integer value");
              fail("'x' is not a valid integer value");
              fail("'y' is not a valid integer value");
            }),
            1);
}

}  // namespace
}  // namespace kolibri::testing
