#pragma once
// Widgets of the two windows that Qt does not have: rectangle shapes, the display-only
// threshold gauge, the trend chart, the spectrum surface and a spin edit that takes no
// typing.

#include <QFont>
#include <QLabel>
#include <QSpinBox>
#include <QWidget>
#include <array>
#include <cstdint>
#include <memory>

#include "app/paint_box_drawing.h"
#include "core/interfaces.h"
#include "tempo/trend_series.h"

namespace kolibri {

class X11Drawer;

// The font of both windows. The design font is a 13-pixel bitmap sans serif that Linux
// desktops lack; DejaVu Sans at 10 pixels is as wide and keeps every caption in its box.
QFont FormFont();

// Labels size themselves to their text (their left and top stay), so a longer caption is
// never cut off.
void FitLabelWidth(QLabel* label);

// A new child widget with its object name at its place in the parent's client area.
template <class T>
T* Place(QWidget* parent, const char* name, int left, int top, int width, int height) {
  auto* widget = new T(parent);
  widget->setObjectName(QLatin1String(name));
  widget->setGeometry(left, top, width, height);
  return widget;
}

// A label of one text line (13 pixels high), as wide as its text needs from width up.
QLabel* PlaceLabel(QWidget* parent, const char* name, int left, int top, int width,
                   const char* text);

// A rectangle with a black one-pixel outline and a fill colour.
class RectangleShape : public QWidget {
 public:
  explicit RectangleShape(QWidget* parent = nullptr);
  QColor Fill() const { return fill_; }
  void SetFill(const QColor& fill);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QColor fill_ = Qt::white;
};

// A vertical gauge with the minimum at the bottom that only shows a value: it takes no
// input and never the focus.
class GaugeSlider : public QWidget {
 public:
  static constexpr int kMinValue = 0;
  static constexpr int kMaxValue = 500;
  static constexpr int kIncrement = 10;

  explicit GaugeSlider(QWidget* parent = nullptr);
  int value() const { return value_; }
  // Clamps into kMinValue..kMaxValue.
  void setValue(int value);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  int value_ = 100;
};

// A vertical progress bar drawn flat: a frame, the empty part and the filled part from the
// bottom. Values outside the range show as its ends. The band level moves it up to 43 times
// a second, so it redraws only when the filled part grows or shrinks by a pixel, and under
// X it is a window of its own on which the server fills the two parts (see X11Drawer). Qt's
// styled progress bar costs twenty times as much to paint.
class LevelBar : public QWidget {
 public:
  explicit LevelBar(QWidget* parent = nullptr);
  ~LevelBar() override;
  void setRange(int minimum, int maximum);
  void setValue(int value);
  int value() const { return value_; }
  int minimum() const { return minimum_; }
  int maximum() const { return maximum_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  struct Parts {
    QRect frame, empty, filled;
  };
  int FilledRows() const;
  Parts Layout() const;

  std::unique_ptr<X11Drawer> x11_;
  int minimum_ = 0;
  int maximum_ = 100;
  int value_ = 0;
};

// The beat intervals as ten bars, oldest left: white background, red bars with a black
// outline. What it holds and where the bars go is TrendSeries'.
class TrendChart : public QWidget {
 public:
  explicit TrendChart(QWidget* parent = nullptr);
  void Append(int32_t value);
  const std::array<int32_t, TrendSeries::kDivisions>& Values() const { return series_.Values(); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  TrendSeries series_;
};

// The spectrum surface. It shows the last spectrum it was given; before the first one it is
// blank and lets the window's background through. Under X it is a window of its own on which
// Show() has the server draw the picture (see X11Drawer).
class SpectrumBox : public QWidget {
 public:
  explicit SpectrumBox(QWidget* parent = nullptr);
  ~SpectrumBox() override;
  void Show(const SpectrumPicture& picture);
  // Sends what Show() and the other surfaces drew on the X connection to the server.
  void SendDrawing();

 protected:
  void paintEvent(QPaintEvent* event) override;
  bool event(QEvent* event) override;

 private:
  // The window colour of the palette as it applies now; looked up once per change, not per
  // buffer (the lookup asks the whole window whether it is active).
  QColor Background();

  SpectrumPicture picture_;
  bool shown_ = false;
  QColor background_;
  bool backgroundKnown_ = false;
  std::unique_ptr<X11Drawer> x11_;
};

// A spin edit whose value changes only by its buttons and the arrow keys: typed characters,
// backspace, cut and paste are refused with a beep. Holding a button repeats after 400 ms,
// then every 100 ms.
class SpinEdit : public QSpinBox {
 public:
  explicit SpinEdit(QWidget* parent = nullptr);

 protected:
  void keyPressEvent(QKeyEvent* event) override;
};

}  // namespace kolibri
