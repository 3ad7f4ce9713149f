#include "app/start_settings.h"

#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QStandardPaths>
#include <cstdio>

#include "app/error_report.h"
#include "capture/sound_server.h"
#include "settings/panel_options.h"

namespace kolibri {

namespace {

std::optional<LinkSession::Role> LinkRole(const std::string& mode) {
  if (mode == "lead") return LinkSession::Role::Lead;
  if (mode == "follow") return LinkSession::Role::Follow;
  return std::nullopt;
}

// "a:1, b:2": the targets, each checked.
std::vector<OscTarget> OscTargets(const std::vector<std::string>& texts,
                                  std::vector<std::string>& errors) {
  std::vector<OscTarget> targets;
  for (const std::string& text : texts) {
    std::string error;
    if (auto target = ParseOscTarget(text, error)) {
      targets.push_back(*target);
    } else {
      errors.push_back(error);
    }
  }
  return targets;
}

std::vector<std::string> SplitList(const std::string& value) {
  std::vector<std::string> items;
  size_t start = 0;
  while (start <= value.size()) {
    size_t comma = value.find(',', start);
    if (comma == std::string::npos) comma = value.size();
    const std::string item = value.substr(start, comma - start);
    const size_t first = item.find_first_not_of(" \t");
    if (first != std::string::npos) {
      items.push_back(item.substr(first, item.find_last_not_of(" \t") - first + 1));
    }
    start = comma + 1;
  }
  return items;
}

SettingsGroupSpec OscGroup(std::vector<OscTarget>& targets) {
  return {"osc", {"targets"}, [&targets](const SettingsGroup& group, GroupMistakes& mistakes) {
            std::vector<OscTarget> read;
            for (const SettingsEntry& entry : group.entries) {
              std::vector<std::string> errors;
              read = OscTargets(SplitList(entry.value), errors);
              for (const std::string& error : errors) mistakes.Add(entry, error);
            }
            if (mistakes.Empty()) targets = read;
          }};
}

SettingsGroupSpec LinkGroup(std::optional<LinkSession::Role>& role) {
  return {"link", {"mode"}, [&role](const SettingsGroup& group, GroupMistakes& mistakes) {
            for (const SettingsEntry& entry : group.entries) {
              if (entry.value != "off" && !LinkRole(entry.value)) {
                mistakes.Add(entry, "'" + entry.value + "' is not lead, follow or off");
              } else {
                role = LinkRole(entry.value);
              }
            }
          }};
}

SettingsGroupSpec DmxGroup(uint16_t& oladPort) {
  return {"dmx", {"olad_port"}, [&oladPort](const SettingsGroup& group, GroupMistakes& mistakes) {
            for (const SettingsEntry& entry : group.entries) {
              bool ok = false;
              const uint port = QString::fromStdString(entry.value).toUInt(&ok);
              if (ok && port >= 1 && port <= 65535) {
                oladPort = static_cast<uint16_t>(port);
              } else {
                mistakes.Add(entry, "'" + entry.value + "' is not a port number from 1 to 65535");
              }
            }
          }};
}

// listen=[ADDRESS:]PORT as --web takes it, or off.
SettingsGroupSpec WebGroup(std::string& listen) {
  return {"web", {"listen"}, [&listen](const SettingsGroup& group, GroupMistakes& mistakes) {
            for (const SettingsEntry& entry : group.entries) {
              std::string error;
              if (entry.value != "off" && !remote::ParseListenAddress(entry.value, error)) {
                mistakes.Add(entry, error);
              } else {
                listen = entry.value;
              }
            }
          }};
}

// source=NAME or alsa:DEVICE, as --source takes it.
SettingsGroupSpec InputGroup(std::string& source) {
  return {"input", {"source"}, [&source](const SettingsGroup& group, GroupMistakes& mistakes) {
            for (const SettingsEntry& entry : group.entries) {
              std::string error;
              if (!entry.value.empty() && !ParseSoundSource(entry.value, error)) {
                mistakes.Add(entry, error);
              } else {
                source = entry.value;
              }
            }
          }};
}

SettingsGroupSpec TempoGroup(TrackerOptions& tracker) {
  return {"tempo",
          {"tracker", "lead_ms"},
          [&tracker](const SettingsGroup& group, GroupMistakes& mistakes) {
            TrackerOptions read;
            for (const SettingsEntry& entry : group.entries) {
              if (entry.key == "tracker") {
                read.given = true;
                if (!ParseSettingsSwitch(entry.value, read.on)) {
                  mistakes.Add(entry, "is '" + entry.value + "', not true or false");
                }
              } else {
                bool ok = false;
                const int lead = QString::fromStdString(entry.value).toInt(&ok);
                if (ok && lead >= 0 && lead <= TrackerOptions::kMaxLeadMs) {
                  read.leadMs = lead;
                } else {
                  mistakes.Add(entry, "is '" + entry.value +
                                          "', not a whole number of milliseconds from 0 to " +
                                          std::to_string(TrackerOptions::kMaxLeadMs));
                }
              }
            }
            if (mistakes.Empty()) tracker = read;
          }};
}

}  // namespace

QString SettingsFilePath() {
  return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
         QStringLiteral("/Kolibri/Kolibri.conf");
}

StartSettings ReadStartSettings(const CommandLine& line, const QString& usualFile) {
  StartSettings settings;
  const bool named = !line.configFile.empty();
  const QString file = named ? QString::fromStdString(line.configFile) : usualFile;
  settings.file = file;
  std::string text;
  if (named && !QFileInfo::exists(file)) {
    // Named on purpose: its absence is worth a word; the usual file need not exist.
    settings.mistakes.mistakes.push_back("does not exist");
  } else if (QFileInfo::exists(file)) {
    QFile in(file);
    if (in.open(QIODevice::ReadOnly)) {
      text = in.readAll().toStdString();
    } else {
      settings.mistakes.mistakes.push_back("cannot be read: " + in.errorString().toStdString());
    }
  }

  // Each group's reader writes only when the whole group is right.
  PanelOptions panel;
  std::vector<OscTarget> targets;
  std::optional<LinkSession::Role> link;
  std::string web;
  const SettingsReport report = ReadSettings(
      ParseSettingsText(text),
      {PanelGroup(panel), OscGroup(targets), LinkGroup(link), DmxGroup(settings.oladPort),
       TempoGroup(settings.tracker), WebGroup(web), InputGroup(settings.source)});
  settings.mistakes.mistakes.insert(settings.mistakes.mistakes.end(), report.mistakes.begin(),
                                    report.mistakes.end());
  settings.mistakes.leftOut = report.leftOut;

  settings.panel = line.panel.Over(panel).setting;
  if (!line.oscTargets.empty()) {
    std::vector<std::string> errors;  // checked with the command line already
    targets = OscTargets(line.oscTargets, errors);
  }
  settings.sharing.osc = targets;
  settings.sharing.link = line.linkMode.empty() ? link : LinkRole(line.linkMode);
  if (line.tracker) settings.tracker.on = settings.tracker.given = true;
  if (!line.source.empty()) settings.source = line.source;
  if (!line.web.empty()) web = line.web;
  if (!web.empty() && web != "off") {
    std::string error;  // both were checked as they were read
    settings.web = remote::ParseListenAddress(web, error);
  }
  return settings;
}

void PrintSettingsMistakes(const StartSettings& settings) {
  const SettingsReport& report = settings.mistakes;
  const std::string file = settings.file.toStdString();
  for (const std::string& mistake : report.mistakes)
    std::fprintf(stderr, "kolibri: %s: %s\n", file.c_str(), mistake.c_str());
  if (!report.leftOut.empty()) {
    std::string groups;
    for (const std::string& group : report.leftOut) groups += (groups.empty() ? "" : ", ") + group;
    std::fprintf(stderr, "kolibri: %s: left out until corrected: %s\n", file.c_str(),
                 groups.c_str());
  }
}

void ShowSettingsMistakes(const StartSettings& settings, QWidget* mainWindow) {
  const SettingsReport& report = settings.mistakes;
  if (report.mistakes.empty()) return;
  QStringList groups, lines;
  for (const std::string& group : report.leftOut) groups << QString::fromStdString(group);
  for (const std::string& mistake : report.mistakes) lines << QString::fromStdString(mistake);
  const QString what = groups.isEmpty() ? QStringLiteral("the lines named are left out")
                                        : QStringLiteral("until they are corrected, %1 %2 left out")
                                              .arg(groups.join(QStringLiteral(", ")),
                                                   groups.size() == 1 ? QStringLiteral("is")
                                                                      : QStringLiteral("are"));
  auto* box = new QMessageBox(QMessageBox::Critical, QString::fromLatin1(kApplicationTitle),
                              QStringLiteral("The settings file %1 has mistakes; %2:\n\n%3")
                                  .arg(settings.file, what, lines.join(QLatin1Char('\n'))),
                              QMessageBox::Ok, mainWindow);
  box->setObjectName(QStringLiteral("SettingsMistakes"));
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setModal(false);
  box->show();
}

}  // namespace kolibri
