/*
 * Draws the custom widgets from state they keep themselves: setters store a value and ask for a
 * repaint, and the paint handlers read only what was stored. The level bar and the spectrum
 * surface have a second route: with an X11Drawer and a visible window they draw at once on their
 * own X window and skip Qt's repaint. They store the new state on that route too, so a later
 * paintEvent gives the same picture. What is drawn directly waits in the connection's buffer until
 * something flushes it, such as SpectrumBox::SendDrawing().
 */
#include "app/widgets.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPainter>
#include <QProxyStyle>
#include <algorithm>

#include "app/paint_box_drawing.h"
#include "app/x11_drawing.h"

namespace kolibri {

QFont FormFont() {
  QFont font(QStringLiteral("DejaVu Sans"));
  font.setPixelSize(10);
  return font;
}

// Measures with the label's current font, so a later change of text or font needs another call. An
// empty text still gets a width of 1.
void FitLabelWidth(QLabel* label) {
  const int width = label->fontMetrics().horizontalAdvance(label->text());
  label->resize(std::max(width, 1), label->height());
}

QLabel* PlaceLabel(QWidget* parent, const char* name, int left, int top, int width,
                   const char* text) {
  auto* label = Place<QLabel>(parent, name, left, top, width, 13);
  label->setText(QString::fromUtf8(text));
  label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  // Has to follow setText(), since it measures the text; its result replaces the width given
  // above.
  FitLabelWidth(label);
  return label;
}

RectangleShape::RectangleShape(QWidget* parent) : QWidget(parent) {
  // paintEvent covers the whole area, so Qt need not erase it first. This holds as long as the
  // fill is opaque.
  setAttribute(Qt::WA_OpaquePaintEvent);
}

void RectangleShape::SetFill(const QColor& fill) {
  if (fill == fill_) return;
  fill_ = fill;
  update();
}

void RectangleShape::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setPen(QPen(Qt::black, 0));
  painter.setBrush(fill_);
  // The pen adds a pixel on the right and at the bottom, hence the -1: a width of 20 paints
  // columns 0 to 19.
  painter.drawRect(0, 0, width() - 1, height() - 1);
}

GaugeSlider::GaugeSlider(QWidget* parent) : QWidget(parent) {
  setFocusPolicy(Qt::NoFocus);
  // A disabled widget gets no mouse or key input. It also makes palette() in paintEvent give the
  // disabled colours.
  setEnabled(false);
}

void GaugeSlider::setValue(int value) {
  // Clamped before the comparison, so 600 on a gauge already at 500 causes no repaint.
  value = std::clamp(value, kMinValue, kMaxValue);
  if (value == value_) return;
  value_ = value;
  update();
}

void GaugeSlider::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const QPalette& colors = palette();
  const int thumbHeight = 8;
  // The number of rows the thumb's top edge can move. The groove and its points start half a thumb
  // in, so that they line up with the thumb's middle.
  const int travel = height() - thumbHeight;
  const int middle = width() / 2;

  // Groove, with a point at every tenth of the range.
  painter.setPen(colors.color(QPalette::Dark));
  painter.drawLine(middle - 1, thumbHeight / 2, middle - 1, height() - thumbHeight / 2);
  painter.setPen(colors.color(QPalette::Light));
  painter.drawLine(middle, thumbHeight / 2, middle, height() - thumbHeight / 2);
  painter.setPen(colors.color(QPalette::Shadow));
  for (int i = 0; i <= 10; ++i) {
    const int y = thumbHeight / 2 + travel * i / 10;
    painter.drawPoint(width() - 2, y);
  }

  // The thumb at the exact value, minimum at the bottom.
  const int top = travel - travel * (value_ - kMinValue) / (kMaxValue - kMinValue);
  // With a height of 108 the travel is 100: value 0 puts the top at 100, value 100 at 80 and value
  // 500 at 0. The pen adds a row to the height of 7, so at value 0 the thumb ends on the last row,
  // 107. On the right it stops short of the column of points.
  const QRect thumb(2, top, width() - 6, thumbHeight - 1);
  painter.setPen(colors.color(QPalette::Shadow));
  painter.setBrush(colors.color(QPalette::Button));
  painter.drawRect(thumb);
  painter.setPen(colors.color(QPalette::Light));
  painter.drawLine(thumb.left() + 1, thumb.top() + 1, thumb.right() - 1, thumb.top() + 1);
}

TrendChart::TrendChart(QWidget* parent) : QWidget(parent) {
  setAttribute(Qt::WA_OpaquePaintEvent);
}

void TrendChart::Append(int32_t value) {
  series_.Append(value);
  update();
}

void TrendChart::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), Qt::white);
  painter.setPen(QPen(Qt::black, 0));
  painter.setBrush(Qt::red);
  for (int k = 0; k < TrendSeries::kDivisions; ++k) {
    const TrendSeries::Bar bar = series_.BarAt(k, width(), height());
    // Right and bottom are exclusive: a bar from 10 to 20 paints columns 10 to 19. An empty bar
    // would give drawRect() a negative size, so it is skipped.
    if (bar.bottom <= bar.top || bar.right <= bar.left) continue;
    painter.drawRect(bar.left, bar.top, bar.right - bar.left - 1, bar.bottom - bar.top - 1);
  }
}

LevelBar::LevelBar(QWidget* parent) : QWidget(parent), x11_(X11Drawer::ForApplication()) {
  setAttribute(Qt::WA_OpaquePaintEvent);
  if (x11_) {
    // Keeps Qt from turning the parents into native windows as well when this widget becomes one.
    setAttribute(Qt::WA_DontCreateNativeAncestors);
    setAttribute(Qt::WA_NativeWindow);
  }
}

// Defined here because the header only forward-declares X11Drawer, and unique_ptr needs the
// complete type to delete it. The same goes for SpectrumBox.
LevelBar::~LevelBar() = default;

void LevelBar::setRange(int minimum, int maximum) {
  minimum_ = minimum;
  // A maximum below the minimum collapses the range to the minimum, which std::clamp needs: its
  // lower bound must not exceed the upper one.
  maximum_ = std::max(minimum, maximum);
  value_ = std::clamp(value_, minimum_, maximum_);
  update();
}

void LevelBar::setValue(int value) {
  value = std::clamp(value, minimum_, maximum_);
  if (value == value_) return;
  // Taken before value_ changes, because FilledRows() reads it. With 50 inner rows and a range of
  // 0 to 100, going from 40 to 41 stays at 20 rows and draws nothing; 42 gives 21.
  const int before = FilledRows();
  value_ = value;
  if (FilledRows() == before) return;
  const Parts parts = Layout();
  // A hidden bar, or a window the drawer cannot handle, falls through to update(). The frame is
  // left out here because a new value does not change it.
  if (x11_ && isVisible() && x11_->Begin(static_cast<uint32_t>(winId()))) {
    const auto box = [](const QRect& r) {
      return XRectangle16{static_cast<int16_t>(r.x()), static_cast<int16_t>(r.y()),
                          static_cast<uint16_t>(r.width()), static_cast<uint16_t>(r.height())};
    };
    x11_->Fill(palette().color(QPalette::Base), box(parts.empty));
    x11_->Fill(palette().color(QPalette::Highlight), box(parts.filled));
    return;
  }
  update();
}

// Rounds down, so only the maximum fills the last row: of 50 rows, 99 of 100 fills 49. The 64-bit
// arithmetic keeps wide ranges from overflowing, and an empty range fills nothing.
int LevelBar::FilledRows() const {
  const int inside = std::max(height() - 2, 0);
  const int64_t span = int64_t{maximum_} - minimum_;
  return span > 0 ? static_cast<int>(inside * (int64_t{value_} - minimum_) / span) : 0;
}

// Both parts come from one row count, so they meet without gap or overlap. At height 52 with 20
// rows filled, the empty part is rows 1 to 30 and the filled part rows 31 to 50.
LevelBar::Parts LevelBar::Layout() const {
  const QRect inside = rect().adjusted(1, 1, -1, -1);
  const int filled = FilledRows();
  return Parts{rect().adjusted(0, 0, -1, -1), inside.adjusted(0, 0, 0, -filled),
               inside.adjusted(0, inside.height() - filled, 0, 0)};
}

void LevelBar::resizeEvent(QResizeEvent*) {
  update();
}

void LevelBar::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const QPalette& colors = palette();
  const Parts parts = Layout();
  painter.setPen(colors.color(QPalette::Mid));
  painter.drawRect(parts.frame);
  painter.fillRect(parts.empty, colors.color(QPalette::Base));
  painter.fillRect(parts.filled, colors.color(QPalette::Highlight));
}

SpectrumBox::SpectrumBox(QWidget* parent) : QWidget(parent), x11_(X11Drawer::ForApplication()) {
  // Every pixel is painted here, so the window's background beneath need not be.
  setAttribute(Qt::WA_OpaquePaintEvent);
  // Under X the surface is a window of its own that each buffer draws on directly.
  if (x11_) {
    setAttribute(Qt::WA_DontCreateNativeAncestors);
    setAttribute(Qt::WA_NativeWindow);
  }
}

SpectrumBox::~SpectrumBox() = default;

void SpectrumBox::Show(const SpectrumPicture& picture) {
  if (x11_ && isVisible() &&
      DrawSpectrumOnX11(*x11_, static_cast<uint32_t>(winId()), picture, Background())) {
    // Kept although it is already on screen: paintEvent redraws from it, and the next call may
    // compare with it.
    picture_ = picture;
    shown_ = true;
    return;
  }
  // Through Qt: above the highest bar that changed, the new picture is the same as the one
  // on screen (background and outline), so only the rows up to that bar are repainted.
  bool whole = !shown_ || picture.outline != picture_.outline;
  // Takes the old height as well as the new one, so that a bar that shrinks is erased: from 40
  // down to 25 gives 40.
  int reach = 0;
  for (int bin = 1; bin <= 127 && !whole; ++bin) {
    if (picture.barHeight[bin] != picture_.barHeight[bin] ||
        picture.barColor[bin] != picture_.barColor[bin]) {
      reach = std::max({reach, picture.barHeight[bin], picture_.barHeight[bin]});
    }
  }
  picture_ = picture;
  shown_ = true;
  if (whole) {
    update();
  } else if (reach > 0) {
    // One row more than the bar's height: at height 100 a reach of 40 repaints rows 59 to 99. A
    // bar taller than the widget starts at row 0.
    const int top = std::max(0, height() - reach - 1);
    update(0, top, width(), height() - top);
  }
}

QColor SpectrumBox::Background() {
  if (!backgroundKnown_) {
    background_ = palette().color(QPalette::Window);
    backgroundKnown_ = true;
  }
  return background_;
}

bool SpectrumBox::event(QEvent* event) {
  // What palette() gives depends on the palette, on whether the window is active and on
  // whether the widget is enabled; a hidden widget hears of no activation.
  switch (event->type()) {
    case QEvent::PaletteChange:
    case QEvent::ActivationChange:
    case QEvent::WindowActivate:
    case QEvent::WindowDeactivate:
    case QEvent::EnabledChange:
    case QEvent::Show:
      // Only marks the colour as stale; the next direct drawing looks it up again.
      backgroundKnown_ = false;
      break;
    default:
      break;
  }
  return QWidget::event(event);
}

void SpectrumBox::SendDrawing() {
  if (x11_) x11_->Send();
}

// Qt also calls this under X, for example when the window is uncovered, and then it restores what
// Show() drew directly.
void SpectrumBox::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  if (!shown_) {
    painter.fillRect(rect(), palette().color(QPalette::Window));
    return;
  }
  PaintSpectrum(painter, picture_, palette().color(QPalette::Window));
}

namespace {

// The repeat timing of a held spin button.
class SpinRepeatStyle : public QProxyStyle {
 public:
  int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                QStyleHintReturn* returnData) const override {
    if (hint == SH_SpinBox_ClickAutoRepeatThreshold) return 400;
    if (hint == SH_SpinBox_ClickAutoRepeatRate) return 100;
    return QProxyStyle::styleHint(hint, option, widget, returnData);
  }
};

}  // namespace

SpinEdit::SpinEdit(QWidget* parent) : QSpinBox(parent) {
  auto* style = new SpinRepeatStyle;
  // setStyle() does not take ownership; as a child, the style is deleted with the spin edit.
  style->setParent(this);
  setStyle(style);
  setSingleStep(1);
  // Acceleration would speed up the steps while a button is held and undo the fixed repeat rate.
  setAccelerated(false);
  // Read-only refuses typing, cut, paste and drops, while the buttons and arrows still step.
  lineEdit()->setReadOnly(true);
  setContextMenuPolicy(Qt::NoContextMenu);
  // A line edit without a menu hands the request to its parent, so both have to refuse it.
  lineEdit()->setContextMenuPolicy(Qt::NoContextMenu);
}

void SpinEdit::keyPressEvent(QKeyEvent* event) {
  // Arrow keys carry no text, and Enter, Tab and Escape carry control characters, so these pass on
  // to QSpinBox. Backspace and Delete are not printable either and are therefore tested by key.
  const bool typed = !event->text().isEmpty() && event->text().at(0).isPrint();
  if (typed || event->key() == Qt::Key_Backspace || event->key() == Qt::Key_Delete ||
      event->matches(QKeySequence::Cut) || event->matches(QKeySequence::Paste)) {
    QApplication::beep();
    event->accept();
    return;
  }
  QSpinBox::keyPressEvent(event);
}

}  // namespace kolibri
