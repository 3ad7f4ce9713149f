#include "app/dmx_setup.h"

#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QStandardPaths>
#include <cstdio>

#include "app/error_report.h"

namespace kolibri {

QString ConfigFolder() {
  return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
         QStringLiteral("/Kolibri");
}

DmxSetup::DmxSetup(const std::optional<DmxPatch>& simple, uint16_t oladPort) : oladPort_(oladPort) {
  const QString folder = ConfigFolder();
  DmxPatch patch;
  if (simple) {
    patch = *simple;
  } else {
    patchPath_ = folder + QStringLiteral("/dmx.ini");
    if (!QFileInfo::exists(patchPath_)) return;
    QFile file(patchPath_);
    if (!file.open(QIODevice::ReadOnly)) {
      errors_ << QStringLiteral("cannot be read: %1").arg(file.errorString());
    } else {
      const DmxPatchResult result = ParseDmxPatch(file.readAll().toStdString());
      for (const std::string& error : result.errors) errors_ << QString::fromStdString(error);
      patch = result.patch;
    }
    if (!errors_.isEmpty()) {
      for (const QString& error : errors_)
        std::fprintf(stderr, "kolibri: %s: %s\n", qPrintable(patchPath_), qPrintable(error));
      std::fprintf(stderr, "kolibri: DMX stays off until the patch file is corrected\n");
      return;
    }
  }
  DmxOutput::Options options;
  options.oladPort = oladPort_;
  options.onStateChange = [this](const DmxOutput::Status& status) {
    QMetaObject::invokeMethod(
        &context_,
        [this, status] {
          status_ = status;
          UpdateNote();
        },
        Qt::QueuedConnection);
  };
  output_ = std::make_unique<DmxOutput>(patch, std::move(options));
}

DmxSetup::~DmxSetup() {
  output_.reset();
}

void DmxSetup::Attach(EngineHost& host) {
  host_ = &host;
  UpdateNote();
}

void DmxSetup::ShowMistakes(QWidget* mainWindow) const {
  if (errors_.isEmpty()) return;
  auto* box = new QMessageBox(QMessageBox::Critical, QString::fromLatin1(kApplicationTitle),
                              QStringLiteral("The DMX patch file %1 has mistakes; DMX stays off "
                                             "until they are corrected:\n\n%2")
                                  .arg(patchPath_, errors_.join(QLatin1Char('\n'))),
                              QMessageBox::Ok, mainWindow);
  box->setObjectName(QStringLiteral("DmxPatchErrors"));
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setModal(false);
  box->show();
}

void DmxSetup::UpdateNote() {
  if (host_ == nullptr) return;
  QString text;
  if (!errors_.isEmpty()) {
    text = QStringLiteral("DMX: off (mistakes in %1)").arg(patchPath_);
  } else if (output_ == nullptr) {
    text = QStringLiteral("DMX: off");
  } else {
    const QString universes = QString::fromStdString(output_->UniverseList());
    const QString noun =
        output_->Universes().size() > 1 ? QStringLiteral("universes") : QStringLiteral("universe");
    const QString where = QStringLiteral("olad at 127.0.0.1:%1").arg(oladPort_);
    switch (status_.state) {
      case DmxOutput::State::Connected:
        text = QStringLiteral("DMX: connected to %1, %2 %3").arg(where, noun, universes);
        if (!status_.withoutOutputPort.empty()) {
          text += QStringLiteral("; no output port in olad for %1 %2")
                      .arg(status_.withoutOutputPort.size() > 1 ? QStringLiteral("universes")
                                                                : QStringLiteral("universe"),
                           QString::fromStdString(JoinUniverses(status_.withoutOutputPort)));
        }
        break;
      case DmxOutput::State::Connecting:
        text = QStringLiteral("DMX: connecting to %1 for %2 %3").arg(where, noun, universes);
        break;
      case DmxOutput::State::Unreachable:
      case DmxOutput::State::Lost:
        text = QStringLiteral("DMX: not connected, %1 does not answer (retrying); %2 %3")
                   .arg(where, noun, universes);
        break;
    }
  }
  host_->SetDmxNote(text);
}

}  // namespace kolibri
