// The configuration panel under the offscreen platform: controls, start values, tab order,
// the spin edits' interplay and refused typing, the radio group and the texts as typed.

#include <QCheckBox>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QRandomGenerator>
#include <QStyleOptionSpinBox>
#include <QTest>
#include <QTimer>
#include <ostream>

#include "gui_support.h"

namespace kolibri {
// A setting as a failing comparison shows it.
void PrintTo(const PanelSetting& s, std::ostream* out) {
  *out << s.startKan << "-" << s.endKan << " '" << s.minBPM << "' "
       << (s.autoChecked ? "auto " : "") << "'" << s.minBer << "','" << s.maxBer << "','"
       << s.stdBer << "' " << (s.directMode ? "direct" : "sync");
  if (s.pattern) *out << " pattern " << *s.pattern;
}
}  // namespace kolibri

namespace kolibri::testing {
namespace {

class PanelTest : public WindowsTest {
 protected:
  SpinEdit* start_kan = dynamic_cast<SpinEdit*>(Find<QWidget>(&Panel(), "start_kan"));
  SpinEdit* end_kan = dynamic_cast<SpinEdit*>(Find<QWidget>(&Panel(), "end_kan"));

  // The band as the spin edits, their bounds and the main window's fields show it.
  void ExpectBand(int first, int last) const {
    EXPECT_EQ(start_kan->value(), first);
    EXPECT_EQ(end_kan->value(), last);
    EXPECT_EQ(start_kan->minimum(), 1);
    EXPECT_EQ(start_kan->maximum(), last);
    EXPECT_EQ(end_kan->minimum(), first);
    EXPECT_EQ(end_kan->maximum(), 127);
    EXPECT_EQ(Main().Organ().StartKan(), first);
    EXPECT_EQ(Main().Organ().EndKan(), last);
  }

  static void Step(SpinEdit* spin, int steps) {
    const Qt::Key key = steps > 0 ? Qt::Key_Up : Qt::Key_Down;
    for (int i = 0; i < std::abs(steps); ++i) QTest::keyClick(spin, key);
  }
};

TEST_F(PanelTest, ControlsStandAtTheirPlacesWithTheirStartValues) {
  struct Place {
    const char* name;
    QRect rect;
    const char* text;  // caption or edit text; nullptr for the spin edits
  };
  const Place places[] = {
      {"start_kan", {112, 15, 41, 22}, nullptr},
      {"end_kan", {184, 15, 41, 22}, nullptr},
      {"DirectMode", {112, 56, 113, 17}, "DirectMode"},
      {"SyncMode", {232, 56, 113, 17}, "SyncMode"},
      {"BPMLbl", {384, 8, 32, 13}, ""},
      {"MinBPM", {384, 24, 33, 21}, "350"},
      {"Auto", {432, 27, 49, 17}, "Auto"},
      {"min_ber", {496, 24, 41, 21}, "100"},
      {"max_ber", {544, 24, 41, 21}, "300"},
      {"std_ber", {608, 24, 41, 21}, "200"},
  };
  for (const Place& place : places) {
    QWidget* widget = Find<QWidget>(&Panel(), place.name);
    if (widget == nullptr) continue;
    EXPECT_EQ(widget->geometry(), place.rect) << place.name;
    if (place.text == nullptr) continue;
    QString text;
    if (auto* label = qobject_cast<QLabel*>(widget)) text = label->text();
    if (auto* edit = qobject_cast<QLineEdit*>(widget)) text = edit->text();
    if (auto* button = qobject_cast<QAbstractButton*>(widget)) text = button->text();
    EXPECT_EQ(text, QString::fromUtf8(place.text)) << place.name;
  }
  const std::pair<const char*, QPoint> labels[] = {{"Label3", {8, 19}},
                                                   {"Label4", {160, 19}},
                                                   {"Label5", {8, 56}},
                                                   {"Label1", {320, 8}},
                                                   {"Label2", {320, 29}}};
  const char* const captions[] = {"Verwendete Kanäle: ", "bis", "Mode:", "BPM:", "MinBPM:"};
  for (size_t i = 0; i < std::size(labels); ++i) {
    auto* label = Find<QLabel>(&Panel(), labels[i].first);
    if (label == nullptr) continue;
    EXPECT_EQ(label->pos(), labels[i].second) << labels[i].first;
    EXPECT_EQ(label->text(), QString::fromUtf8(captions[i])) << labels[i].first;
    EXPECT_GE(label->width(), label->fontMetrics().horizontalAdvance(label->text()));
  }

  ExpectBand(1, 7);
  EXPECT_EQ(start_kan->maximum(), 7);
  EXPECT_TRUE(Find<QRadioButton>(&Panel(), "SyncMode")->isChecked());
  EXPECT_FALSE(Find<QRadioButton>(&Panel(), "DirectMode")->isChecked());
  EXPECT_FALSE(Find<QCheckBox>(&Panel(), "Auto")->isChecked());
  auto* timer = Find<QTimer>(&Panel(), "PosTimer");
  EXPECT_TRUE(timer->isActive());
  EXPECT_EQ(timer->interval(), 200);
}

TEST_F(PanelTest, BorderlessFixedWindowVisibleAtItsDesignPosition) {
  EXPECT_TRUE(Panel().isWindow());
  EXPECT_TRUE(Panel().windowFlags().testFlag(Qt::FramelessWindowHint));
  EXPECT_EQ(Panel().size(), QSize(663, 81));
  EXPECT_EQ(Panel().minimumSize(), Panel().maximumSize());
  EXPECT_TRUE(Panel().isVisible());
  // Until the first docking tick.
  EXPECT_EQ(Panel().pos(), QPoint(147, 525));
}

TEST_F(PanelTest, TabReachesTheSpinEditsAndTheChosenRadioButtonOnly) {
  for (const char* name : {"MinBPM", "min_ber", "max_ber", "std_ber", "Auto"}) {
    EXPECT_FALSE(Find<QWidget>(&Panel(), name)->focusPolicy() & Qt::TabFocus) << name;
  }
  Panel().activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&Panel()));

  const auto tabChain = [this] {
    start_kan->setFocus();
    std::vector<std::string> chain;
    for (int i = 0; i < 3; ++i) {
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
      QWidget* focus = QApplication::focusWidget();
      while (focus != nullptr && focus->objectName().isEmpty()) focus = focus->parentWidget();
      chain.push_back(focus != nullptr ? focus->objectName().toStdString() : "");
    }
    return chain;
  };
  EXPECT_EQ(tabChain(), (std::vector<std::string>{"end_kan", "SyncMode", "start_kan"}));
  Find<QRadioButton>(&Panel(), "DirectMode")->click();
  EXPECT_EQ(tabChain(), (std::vector<std::string>{"end_kan", "DirectMode", "start_kan"}));
}

TEST_F(PanelTest, RaisingEndLetsStartFollow) {
  Step(end_kan, 13);
  ExpectBand(1, 20);
  Step(start_kan, 19);
  ExpectBand(20, 20);
  // Bounds met: neither passes the other.
  Step(start_kan, 1);
  Step(end_kan, -1);
  ExpectBand(20, 20);
  Step(end_kan, 1);
  Step(start_kan, -3);
  ExpectBand(17, 21);
}

TEST_F(PanelTest, BandStaysWithinOneAndHundredTwentySeven) {
  Step(end_kan, -6);
  ExpectBand(1, 1);
  Step(end_kan, -1);
  Step(start_kan, 1);
  Step(start_kan, -1);
  ExpectBand(1, 1);

  end_kan->setValue(127);
  start_kan->setValue(127);
  ExpectBand(127, 127);
  Step(start_kan, 1);
  Step(end_kan, 1);
  Step(end_kan, -1);
  ExpectBand(127, 127);
  // Values from code are clamped the same way.
  end_kan->setValue(500);
  ExpectBand(127, 127);
  start_kan->setValue(-4);
  ExpectBand(1, 127);
}

TEST_F(PanelTest, SpinButtonsStep) {
  QStyleOptionSpinBox option;
  option.initFrom(end_kan);
  option.subControls = QStyle::SC_SpinBoxUp | QStyle::SC_SpinBoxDown;
  option.buttonSymbols = end_kan->buttonSymbols();
  option.stepEnabled = QAbstractSpinBox::StepUpEnabled | QAbstractSpinBox::StepDownEnabled;
  const QRect up =
      end_kan->style()->subControlRect(QStyle::CC_SpinBox, &option, QStyle::SC_SpinBoxUp, end_kan);
  const QRect down = end_kan->style()->subControlRect(QStyle::CC_SpinBox, &option,
                                                      QStyle::SC_SpinBoxDown, end_kan);
  QTest::mouseClick(end_kan, Qt::LeftButton, Qt::NoModifier, up.center());
  ExpectBand(1, 8);
  QTest::mouseClick(end_kan, Qt::LeftButton, Qt::NoModifier, down.center());
  QTest::mouseClick(end_kan, Qt::LeftButton, Qt::NoModifier, down.center());
  ExpectBand(1, 6);
}

// Whatever way the values move, the band keeps its invariants.
TEST_F(PanelTest, RandomWalkKeepsTheBandOrdered) {
  QRandomGenerator random(20240611);
  for (int i = 0; i < 3000; ++i) {
    SpinEdit* spin = random.bounded(2) == 0 ? start_kan : end_kan;
    switch (random.bounded(3)) {
      case 0:
        spin->stepBy(1);
        break;
      case 1:
        spin->stepBy(-1);
        break;
      default:
        spin->setValue(random.bounded(-5, 140));
        break;
    }
    const int first = start_kan->value();
    const int last = end_kan->value();
    ASSERT_TRUE(1 <= first && first <= last && last <= 127) << first << ".." << last;
    ASSERT_EQ(start_kan->maximum(), last);
    ASSERT_EQ(end_kan->minimum(), first);
    ASSERT_EQ(Main().Organ().StartKan(), first);
    ASSERT_EQ(Main().Organ().EndKan(), last);
  }
}

TEST_F(PanelTest, SpinEditsRefuseTyping) {
  QApplication::clipboard()->setText(QStringLiteral("42"));
  end_kan->setFocus();
  QTest::keyClicks(end_kan, QStringLiteral("5x "));
  QTest::keyClick(end_kan, Qt::Key_Backspace);
  QTest::keyClick(end_kan, Qt::Key_Delete);
  QTest::keyClick(end_kan, Qt::Key_A, Qt::ControlModifier);
  QTest::keyClick(end_kan, Qt::Key_V, Qt::ControlModifier);
  QTest::keyClick(end_kan, Qt::Key_X, Qt::ControlModifier);
  EXPECT_EQ(end_kan->text(), QStringLiteral("7"));
  EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("42"));
  ExpectBand(1, 7);
  // The arrows still step.
  QTest::keyClick(end_kan, Qt::Key_Up);
  ExpectBand(1, 8);
}

TEST_F(PanelTest, RadioButtonsAreOneGroup) {
  auto* direct = Find<QRadioButton>(&Panel(), "DirectMode");
  auto* sync = Find<QRadioButton>(&Panel(), "SyncMode");
  QTest::mouseClick(direct, Qt::LeftButton);
  EXPECT_TRUE(direct->isChecked());
  EXPECT_FALSE(sync->isChecked());
  EXPECT_TRUE(Panel().Values().directMode);
  QTest::mouseClick(sync, Qt::LeftButton);
  QTest::mouseClick(sync, Qt::LeftButton);
  EXPECT_FALSE(direct->isChecked());
  EXPECT_TRUE(sync->isChecked());
  EXPECT_FALSE(Panel().Values().directMode);
}

TEST_F(PanelTest, TextsReachTheLightOrganExactlyAsTyped) {
  struct Case {
    const char* edit;
    QString typed;
    std::string PanelSetting::*field;
  };
  const Case cases[] = {
      {"MinBPM", QStringLiteral("abc"), &PanelSetting::minBPM},
      {"MinBPM", QString(), &PanelSetting::minBPM},
      {"min_ber", QStringLiteral(" 12 "), &PanelSetting::minBer},
      {"max_ber", QStringLiteral("$FF"), &PanelSetting::maxBer},
      {"std_ber", QStringLiteral("9999999999"), &PanelSetting::stdBer},
  };
  for (const Case& test : cases) {
    auto* edit = Find<QLineEdit>(&Panel(), test.edit);
    edit->clear();
    QTest::keyClicks(edit, test.typed);
    EXPECT_EQ(Panel().Values().*test.field, test.typed.toStdString()) << test.edit;
  }
  // Non-ASCII text arrives as UTF-8.
  Find<QLineEdit>(&Panel(), "MinBPM")->setText(QStringLiteral("3ä5"));
  EXPECT_EQ(Panel().Values().minBPM,
            "3\xC3\xA4"
            "5");

  Panel().ShowMinBPMText(QStringLiteral("233"));
  EXPECT_EQ(Find<QLineEdit>(&Panel(), "MinBPM")->text(), QStringLiteral("233"));
  Panel().ShowBPMText(QStringLiteral("60000"));
  auto* bpm = Find<QLabel>(&Panel(), "BPMLbl");
  EXPECT_EQ(bpm->text(), QStringLiteral("60000"));
  EXPECT_EQ(bpm->size(), QSize(32, 13));
  EXPECT_LE(bpm->fontMetrics().horizontalAdvance(bpm->text()), bpm->width());
}

// The start values go into the controls and read back as the same setting (the pattern is a
// key of the main window, not a control).
TEST_F(PanelTest, StartValuesAreTheControlsValues) {
  PanelSetting wide;
  wide.startKan = 3;
  wide.endKan = 127;
  wide.minBPM = "x1";
  wide.autoChecked = true;
  wide.minBer = "150";
  wide.maxBer = "";
  wide.stdBer = "2\xC3\xA4";
  wide.directMode = true;
  PanelSetting narrow;  // a band below the one before: the first bin must follow down
  narrow.startKan = 1;
  narrow.endKan = 1;
  for (const PanelSetting& setting : {PanelSetting{}, wide, narrow, PanelSetting{}}) {
    Panel().SetStartValues(setting);
    EXPECT_EQ(Panel().Values(), setting);
  }
  PanelSetting withKey = wide;
  withKey.pattern = 4;
  Panel().SetStartValues(withKey);
  EXPECT_EQ(Panel().Values(), wide);
}

}  // namespace
}  // namespace kolibri::testing
