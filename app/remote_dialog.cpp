#include "app/remote_dialog.h"

#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QVBoxLayout>

#include "app/web_remote.h"
#include "remote/terminal_qr.h"

namespace kolibri {

QImage QrCodeImage(const QString& text, int scale) {
  const std::optional<remote::QrModules> code = remote::EncodeQr(text.toUtf8().toStdString());
  if (!code) return {};
  constexpr int kQuietZone = 4;
  const int modules = code->size + 2 * kQuietZone;
  QImage image(modules * scale, modules * scale, QImage::Format_RGB32);
  image.fill(Qt::white);
  QPainter painter(&image);
  for (int y = 0; y < code->size; ++y) {
    for (int x = 0; x < code->size; ++x) {
      if (code->Dark(x, y)) {
        painter.fillRect((x + kQuietZone) * scale, (y + kQuietZone) * scale, scale, scale,
                         Qt::black);
      }
    }
  }
  painter.end();
  return image;
}

void ShowRemoteDialog(QWidget* parent, const WebRemote* remote) {
  auto* dialog = new QDialog(parent);
  dialog->setObjectName(QStringLiteral("RemoteDialog"));
  dialog->setWindowTitle(QStringLiteral("Browser remote"));
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  auto* layout = new QVBoxLayout(dialog);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, dialog);
  QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);

  if (remote == nullptr || !remote->Listening()) {
    auto* off = new QLabel(
        QStringLiteral("The browser remote is off.\n\nStart Kolibri with --web [ADDRESS:]PORT, "
                       "or put listen=[ADDRESS:]PORT into the [web] group of Kolibri.conf.\n"
                       "PORT alone serves this computer only; for phones give an address of "
                       "this computer, or * for all of them."),
        dialog);
    off->setObjectName(QStringLiteral("RemoteOff"));
    off->setWordWrap(true);
    layout->addWidget(off);
    layout->addWidget(buttons);
    dialog->show();
    return;
  }

  const QStringList addresses = remote->PageAddresses();
  auto* intro = new QLabel(
      remote->NeedsToken()
          ? QStringLiteral("Open this address on a phone or computer in the same network, or "
                           "point the phone's camera at the code.")
          : QStringLiteral("Open this address in a browser on this computer (the remote "
                           "listens on loopback only)."),
      dialog);
  intro->setWordWrap(true);
  layout->addWidget(intro);

  // Several addresses when it listens on all of the machine's: the code shows the chosen one.
  auto* choice = new QComboBox(dialog);
  choice->setObjectName(QStringLiteral("RemoteAddress"));
  choice->addItems(addresses);
  choice->setEditable(true);  // so that the address can be selected and copied
  layout->addWidget(choice);

  auto* code = new QLabel(dialog);
  code->setObjectName(QStringLiteral("RemoteQrCode"));
  code->setAlignment(Qt::AlignCenter);
  layout->addWidget(code, 0, Qt::AlignCenter);
  const auto showCode = [code](int index, const QStringList& all) {
    if (index < 0 || index >= all.size()) return;
    code->setPixmap(QPixmap::fromImage(QrCodeImage(all[index], 5)));
  };
  QObject::connect(choice, &QComboBox::currentIndexChanged, code,
                   [showCode, addresses](int index) { showCode(index, addresses); });
  showCode(0, addresses);

  if (remote->NeedsToken()) {
    auto* note = new QLabel(
        QStringLiteral("Whoever has this address can run the lights while Kolibri runs. The "
                       "token in it is kept in %1; delete that file and start Kolibri again "
                       "for a new one.")
            .arg(TokenFilePath()),
        dialog);
    note->setObjectName(QStringLiteral("RemoteTokenNote"));
    note->setWordWrap(true);
    layout->addWidget(note);
  }
  layout->addWidget(buttons);
  dialog->show();
}

}  // namespace kolibri
