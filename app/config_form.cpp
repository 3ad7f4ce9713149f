#include "app/config_form.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QTimer>
#include <algorithm>
#include <memory>

#include "app/error_report.h"
#include "app/main_form.h"
#include "app/widgets.h"
#include "app/window_manager.h"
#include "core/integer_text.h"

namespace {

using kolibri::Place;
using kolibri::PlaceLabel;
using kolibri::RunHandler;

QLineEdit* PlaceEdit(QWidget* parent, const char* name, int left, int width, const char* text) {
  auto* edit = Place<QLineEdit>(parent, name, left, 24, width, 21);
  edit->setText(QString::fromLatin1(text));
  // Reached by clicking only, never by Tab.
  edit->setFocusPolicy(Qt::ClickFocus);
  return edit;
}

std::string Utf8(const QString& text) {
  return text.toStdString();
}

// Only the chosen radio button is a tab stop; the arrow keys move the choice within the group.
void FollowChoice(QRadioButton* button, bool chosen) {
  button->setFocusPolicy(chosen ? Qt::StrongFocus : Qt::ClickFocus);
}

// A bad text's box comes once (see ReportError); once the text has been changed, the same text
// may bring it again.
void ForgetErrorWhenChanged(QLineEdit* edit) {
  auto previous = std::make_shared<QString>(edit->text());
  QObject::connect(edit, &QLineEdit::textChanged, edit, [previous](const QString& now) {
    try {
      kolibri::StrToInt(Utf8(*previous));
    } catch (const kolibri::ConvertError& error) {
      kolibri::ForgetReportedError(error.what());
    }
    *previous = now;
  });
}

}  // namespace

// A frameless dialog of the main window (its parent): window managers keep it with the main
// window and never hide it while another program is active, as KDE's default does with tool
// windows.
TConfigForm::TConfigForm(kolibri::EngineHost& host, QWidget* parent)
    : QWidget(parent, Qt::Dialog | Qt::FramelessWindowHint), host_(host) {
  setObjectName(QStringLiteral("ConfigForm"));
  setWindowTitle(QStringLiteral("ConfigForm"));
  setAttribute(Qt::WA_QuitOnClose, false);
  setFont(kolibri::FormFont());
  QPalette colors = palette();
  colors.setColor(QPalette::Window, colors.color(QPalette::Button));
  setPalette(colors);
  setAutoFillBackground(true);

  PlaceLabel(this, "Label3", 8, 19, 99, "Verwendete Kanäle: ");
  start_kan = Place<kolibri::SpinEdit>(this, "start_kan", 112, 15, 41, 22);
  start_kan->setRange(1, 7);
  start_kan->setValue(1);
  PlaceLabel(this, "Label4", 160, 19, 13, "bis");
  end_kan = Place<kolibri::SpinEdit>(this, "end_kan", 184, 15, 41, 22);
  end_kan->setRange(1, 127);
  end_kan->setValue(7);
  PlaceLabel(this, "Label5", 8, 56, 30, "Mode:");
  DirectMode = Place<QRadioButton>(this, "DirectMode", 112, 56, 113, 17);
  DirectMode->setText(QStringLiteral("DirectMode"));
  SyncMode = Place<QRadioButton>(this, "SyncMode", 232, 56, 113, 17);
  SyncMode->setText(QStringLiteral("SyncMode"));
  SyncMode->setChecked(true);
  FollowChoice(DirectMode, false);
  FollowChoice(SyncMode, true);
  BPMCaption = PlaceLabel(this, "Label1", 320, 8, 26, "BPM:");
  BPMLbl = Place<QLabel>(this, "BPMLbl", 384, 8, 32, 13);
  BPMLbl->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  PlaceLabel(this, "Label2", 320, 29, 43, "MinBPM:");
  MinBPM = PlaceEdit(this, "MinBPM", 384, 33, "350");
  Auto = Place<QCheckBox>(this, "Auto", 432, 27, 49, 17);
  Auto->setText(QStringLiteral("Auto"));
  Auto->setFocusPolicy(Qt::ClickFocus);
  min_ber = PlaceEdit(this, "min_ber", 496, 41, "100");
  max_ber = PlaceEdit(this, "max_ber", 544, 41, "300");
  std_ber = PlaceEdit(this, "std_ber", 608, 41, "200");

  setTabOrder(start_kan, end_kan);
  setTabOrder(end_kan, DirectMode);
  setTabOrder(DirectMode, SyncMode);

  // Connected after the start values: creating the panel runs no handler.
  connect(start_kan, &QSpinBox::valueChanged, this,
          [this] { RunHandler([this] { start_kanChange(); }); });
  connect(end_kan, &QSpinBox::valueChanged, this,
          [this] { RunHandler([this] { end_kanChange(); }); });
  connect(DirectMode, &QRadioButton::toggled, this, [this](bool chosen) {
    FollowChoice(DirectMode, chosen);
    if (modeChanged_) modeChanged_();
  });
  connect(SyncMode, &QRadioButton::toggled, this,
          [this](bool chosen) { FollowChoice(SyncMode, chosen); });
  // Every change goes to the engine, which holds the values the handlers read.
  using Field = kolibri::EngineCommand::Kind;
  const std::pair<QLineEdit*, Field> fields[] = {{MinBPM, Field::MinBPMText},
                                                 {min_ber, Field::MinBerText},
                                                 {max_ber, Field::MaxBerText},
                                                 {std_ber, Field::StdBerText}};
  for (const auto& [edit, field] : fields) {
    connect(edit, &QLineEdit::textChanged, this, [this, field](const QString& text) {
      if (!showingEngine_) host_.PanelTextChanged(field, Utf8(text));
    });
  }
  connect(Auto, &QCheckBox::toggled, this, [this](bool checked) {
    if (!showingEngine_) host_.SetAutoChecked(checked);
  });
  connect(DirectMode, &QRadioButton::toggled, this, [this](bool chosen) {
    if (!showingEngine_) host_.SetDirectMode(chosen);
  });
  // A mode chosen elsewhere (the browser remote) is shown as if clicked here.
  connect(&host_, &kolibri::EngineHost::modeChosen, this, [this](bool direct) {
    QRadioButton* button = direct ? DirectMode : SyncMode;
    if (!button->isChecked()) button->click();
  });
  connect(&host_, &kolibri::EngineHost::trackerSwitched, this,
          [this](bool on) { SetTempoToolTip(TMainform::TempoHint(on)); });
  SetTempoToolTip(TMainform::TempoHint(host_.TrackerMode()));
  host_.AddView(this);
  kolibri::ForgetReportedErrors();
  for (QLineEdit* edit : {MinBPM, min_ber, max_ber, std_ber}) ForgetErrorWhenChanged(edit);

  PosTimer = new QTimer(this);
  PosTimer->setObjectName(QStringLiteral("PosTimer"));
  PosTimer->setInterval(200);
  connect(PosTimer, &QTimer::timeout, this, [this] { RunHandler([this] { PosTimerTimer(); }); });

  setFixedSize(663, 81);
  move(147, 525);
  kolibri::SkipTaskbarAndPager(*this);
  // Shown before the main window, which thus gets the focus when it appears: the keypad keys
  // go to it from the start.
  show();
  PosTimer->start();
}

TConfigForm::~TConfigForm() {
  host_.RemoveView(this);
}

void TConfigForm::Show(const kolibri::EngineSnapshot& s) {
  const auto text = [](const kolibri::EngineSnapshot::Text& t) {
    return QString::fromUtf8(t.chars, static_cast<qsizetype>(t.size));
  };
  ShowBPMText(text(s.bpmText));
  if (s.minBPMWrites != shownMinBPMWrites_) {
    shownMinBPMWrites_ = s.minBPMWrites;
    ShowMinBPMText(text(s.minBPMText));
  }
  // Changes made elsewhere (the browser remote); the panel's own are not sent back to it.
  if (s.panelChanges != shownPanelChanges_) {
    shownPanelChanges_ = s.panelChanges;
    ShowPanelValues(s.startKan, s.endKan, s.autoChecked, s.directMode);
  }
}

void TConfigForm::SetStartValues(const kolibri::PanelSetting& settings) {
  // Each spin edit is bounded by the other: a band above the current one moves its last bin
  // first, a band below it its first bin first, so that neither is clamped on the way.
  if (settings.endKan >= start_kan->value()) {
    end_kan->setValue(settings.endKan);
    start_kan->setValue(settings.startKan);
  } else {
    start_kan->setValue(settings.startKan);
    end_kan->setValue(settings.endKan);
  }
  const auto setText = [](QLineEdit* edit, const std::string& text) {
    const QString value = QString::fromStdString(text);
    if (edit->text() != value) edit->setText(value);
  };
  setText(MinBPM, settings.minBPM);
  setText(min_ber, settings.minBer);
  setText(max_ber, settings.maxBer);
  setText(std_ber, settings.stdBer);
  Auto->setChecked(settings.autoChecked);
  (settings.directMode ? DirectMode : SyncMode)->setChecked(true);
}

// The two spin edits keep each other's bounds: start_kan within 1..end_kan, end_kan within
// start_kan..127. Neither can pass the other, so StartKan <= EndKan always; when the bounds
// of one meet, it stays where it is.
void TConfigForm::start_kanChange() {
  end_kan->setMinimum(start_kan->value());
  if (end_kan->value() < start_kan->value()) end_kan->setValue(start_kan->value());
  if (!showingEngine_) host_.SetStartKan(start_kan->value());
}

void TConfigForm::end_kanChange() {
  start_kan->setMaximum(end_kan->value());
  if (end_kan->value() < start_kan->value()) start_kan->setValue(end_kan->value());
  if (!showingEngine_) host_.SetEndKan(end_kan->value());
}

void TConfigForm::PosTimerTimer() {
  const QWidget* mainWindow = parentWidget();
  if (mainWindow == nullptr) return;
  const QRect main = mainWindow->frameGeometry();
  move(main.left(), main.top() + main.height());
}

kolibri::PanelSetting TConfigForm::Values() const {
  kolibri::PanelSetting values;
  values.startKan = start_kan->value();
  values.endKan = end_kan->value();
  values.minBPM = Utf8(MinBPM->text());
  values.minBer = Utf8(min_ber->text());
  values.maxBer = Utf8(max_ber->text());
  values.stdBer = Utf8(std_ber->text());
  values.autoChecked = Auto->isChecked();
  values.directMode = DirectMode->isChecked();
  return values;
}

void TConfigForm::ChooseMode(bool direct) {
  (direct ? DirectMode : SyncMode)->click();
}

QString TConfigForm::BPMText() const {
  return BPMLbl->text();
}

void TConfigForm::SetTempoToolTip(const QString& text) {
  BPMCaption->setToolTip(text);
  BPMLbl->setToolTip(text);
}

void TConfigForm::ShowBPMText(const QString& text) {
  if (BPMLbl->text() != text) BPMLbl->setText(text);
}

void TConfigForm::ShowMinBPMText(const QString& text) {
  showingEngine_ = true;
  MinBPM->setText(text);
  showingEngine_ = false;
}

void TConfigForm::ShowPanelValues(int startKan, int endKan, bool autoChecked, bool directMode) {
  showingEngine_ = true;
  // Room for the new band first; the change handlers then keep the bounds as ever (the first
  // bin's upper bound the last bin, the last bin's lower bound the first bin).
  end_kan->setMinimum(std::min(end_kan->minimum(), startKan));
  start_kan->setMaximum(std::max(start_kan->maximum(), endKan));
  if (start_kan->value() != startKan) start_kan->setValue(startKan);
  if (end_kan->value() != endKan) end_kan->setValue(endKan);
  start_kanChange();
  end_kanChange();
  if (Auto->isChecked() != autoChecked) Auto->setChecked(autoChecked);
  if (DirectMode->isChecked() != directMode) (directMode ? DirectMode : SyncMode)->setChecked(true);
  showingEngine_ = false;
}
