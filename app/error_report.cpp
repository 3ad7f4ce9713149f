#include "app/error_report.h"

#include <QMessageBox>
#include <QSet>

namespace kolibri {

namespace {

QSet<QString>& OpenTexts() {
  static QSet<QString> texts;
  return texts;
}

}  // namespace

QString ErrorBoxText(const QString& message) {
  return message.endsWith(QLatin1Char('.')) ? message : message + QLatin1Char('.');
}

void ReportError(const QString& message) {
  const QString text = ErrorBoxText(message);
  if (OpenTexts().contains(text)) return;
  OpenTexts().insert(text);
  QMessageBox box(QMessageBox::Critical, QString::fromLatin1(kApplicationTitle), text,
                  QMessageBox::Ok);
  box.setObjectName(QStringLiteral("ErrorBox"));
  box.exec();
  OpenTexts().remove(text);
}

}  // namespace kolibri
