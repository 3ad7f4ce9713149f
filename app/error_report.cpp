#include "app/error_report.h"

#include <QMessageBox>
#include <QSet>

namespace kolibri {

namespace {

// Texts shown and not forgotten since; a text stays here while its box is open, too.
QSet<QString>& ShownTexts() {
  static QSet<QString> texts;
  return texts;
}

}  // namespace

QString ErrorBoxText(const QString& message) {
  return message.endsWith(QLatin1Char('.')) ? message : message + QLatin1Char('.');
}

void ReportError(const QString& message) {
  const QString text = ErrorBoxText(message);
  if (ShownTexts().contains(text)) return;
  ShownTexts().insert(text);
  QMessageBox box(QMessageBox::Critical, QString::fromLatin1(kApplicationTitle), text,
                  QMessageBox::Ok);
  box.setObjectName(QStringLiteral("ErrorBox"));
  box.exec();
}

void ForgetReportedError(const std::string& message) {
  ShownTexts().remove(ErrorBoxText(QString::fromStdString(message)));
}

void ForgetReportedErrors() {
  ShownTexts().clear();
}

}  // namespace kolibri
