#include "app/tracker_settings.h"

#include <QSettings>
#include <QStringList>
#include <optional>

namespace kolibri {

namespace {

// The entry as written; QSettings splits a value at its commas, which are put back.
std::optional<QString> Entry(const QSettings& settings, const char* key) {
  const QVariant value = settings.value(QLatin1String(key));
  if (!value.isValid()) return std::nullopt;
  if (value.userType() == QMetaType::QStringList) return value.toStringList().join(", ");
  return value.toString().trimmed();
}

}  // namespace

TrackerOptions ReadTrackerOptions(const CommandLine& line, const QString& settingsFile,
                                  std::vector<std::string>& errors) {
  TrackerOptions options;
  const QSettings settings(settingsFile, QSettings::IniFormat);
  const std::string where = settingsFile.toStdString() + ": [tempo] ";

  if (const auto text = Entry(settings, "tempo/tracker")) {
    if (text->compare(QLatin1String("true"), Qt::CaseInsensitive) == 0) {
      options.on = true;
    } else if (text->compare(QLatin1String("false"), Qt::CaseInsensitive) != 0) {
      errors.push_back(where + "tracker: '" + text->toStdString() + "' is not true or false");
    }
  }
  if (line.tracker) options.on = true;

  if (const auto text = Entry(settings, "tempo/lead_ms")) {
    bool number = false;
    const int lead = text->toInt(&number);
    if (number && lead >= 0 && lead <= TrackerOptions::kMaxLeadMs) {
      options.leadMs = lead;
    } else {
      errors.push_back(where + "lead_ms: '" + text->toStdString() +
                       "' is not a whole number of milliseconds from 0 to " +
                       std::to_string(TrackerOptions::kMaxLeadMs));
    }
  }
  return options;
}

}  // namespace kolibri
