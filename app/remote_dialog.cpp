#include "app/remote_dialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QVBoxLayout>
#include <cstdio>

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

namespace {

// What the dialog shows for the remote as it is: its address and code, or how to switch it on.
QWidget* RemoteContent(QWidget* parent, const WebRemote* remote, const RemoteSwitch* control) {
  auto* content = new QWidget(parent);
  content->setObjectName(QStringLiteral("RemoteContent"));
  auto* layout = new QVBoxLayout(content);
  layout->setContentsMargins(0, 0, 0, 0);

  if (remote == nullptr || !remote->Listening()) {
    const QString how =
        control != nullptr
            ? QStringLiteral(
                  "The browser remote is off.\n\nSwitch it on above: it listens on %1 "
                  "(--web [ADDRESS:]PORT, or listen=[ADDRESS:]PORT in the [web] group "
                  "of Kolibri.conf, choose another; %2 when neither is given).")
                  .arg(QString::fromStdString(control->Address().host == "*"
                                                  ? "port " +
                                                        std::to_string(control->Address().port) +
                                                        " of every address"
                                                  : control->Address().host + " port " +
                                                        std::to_string(control->Address().port)),
                       QString::fromLatin1(RemoteSwitch::kDefaultListen))
            : QStringLiteral(
                  "The browser remote is off.\n\nStart Kolibri with --web [ADDRESS:]PORT, "
                  "or put listen=[ADDRESS:]PORT into the [web] group of Kolibri.conf.\n"
                  "PORT alone serves this computer only; for phones give an address of "
                  "this computer, or * for all of them.");
    auto* off = new QLabel(how, content);
    off->setObjectName(QStringLiteral("RemoteOff"));
    off->setWordWrap(true);
    layout->addWidget(off);
    return content;
  }

  const QStringList addresses = remote->PageAddresses();
  auto* intro = new QLabel(
      remote->NeedsToken()
          ? QStringLiteral("Open this address on a phone or computer in the same network, or "
                           "point the phone's camera at the code.")
          : QStringLiteral("Open this address in a browser on this computer (the remote "
                           "listens on loopback only)."),
      content);
  intro->setWordWrap(true);
  layout->addWidget(intro);

  // Several addresses when it listens on all of the machine's: the code shows the chosen one.
  auto* choice = new QComboBox(content);
  choice->setObjectName(QStringLiteral("RemoteAddress"));
  choice->addItems(addresses);
  choice->setEditable(true);  // so that the address can be selected and copied
  layout->addWidget(choice);

  auto* code = new QLabel(content);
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
        content);
    note->setObjectName(QStringLiteral("RemoteTokenNote"));
    note->setWordWrap(true);
    layout->addWidget(note);
  }
  return content;
}

QDialog* MakeDialog(QWidget* parent) {
  auto* dialog = new QDialog(parent);
  dialog->setObjectName(QStringLiteral("RemoteDialog"));
  dialog->setWindowTitle(QStringLiteral("Browser remote"));
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  new QVBoxLayout(dialog);
  return dialog;
}

void AddCloseButton(QDialog* dialog) {
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, dialog);
  QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
  dialog->layout()->addWidget(buttons);
}

}  // namespace

void ShowRemoteDialog(QWidget* parent, const WebRemote* remote) {
  QDialog* dialog = MakeDialog(parent);
  dialog->layout()->addWidget(RemoteContent(dialog, remote, nullptr));
  AddCloseButton(dialog);
  dialog->show();
}

void ShowRemoteDialog(QWidget* parent, RemoteSwitch& control) {
  QDialog* dialog = MakeDialog(parent);
  auto* layout = static_cast<QVBoxLayout*>(dialog->layout());
  auto* toggle = new QCheckBox(QStringLiteral("Browser remote on"), dialog);
  toggle->setObjectName(QStringLiteral("RemoteSwitch"));
  toggle->setChecked(control.IsOn());
  layout->addWidget(toggle);
  auto* problem = new QLabel(dialog);
  problem->setObjectName(QStringLiteral("RemoteProblem"));
  problem->setWordWrap(true);
  problem->hide();
  layout->addWidget(problem);
  auto* content = RemoteContent(dialog, control.Remote(), &control);
  layout->addWidget(content);
  AddCloseButton(dialog);
  QObject::connect(toggle, &QCheckBox::toggled, dialog,
                   [dialog, layout, toggle, problem, content, &control](bool on) mutable {
                     problem->hide();
                     if (on) {
                       const std::vector<std::string> errors = control.On();
                       if (!errors.empty()) {
                         QString text;
                         for (const std::string& e : errors)
                           text += QString::fromStdString(e) + QLatin1Char('\n');
                         problem->setText(text.trimmed());
                         problem->show();
                         const QSignalBlocker quiet(toggle);
                         toggle->setChecked(false);
                       }
                     } else {
                       control.Off();
                     }
                     QWidget* next = RemoteContent(dialog, control.Remote(), &control);
                     delete layout->replaceWidget(content, next);  // the old item is ours
                     content->deleteLater();
                     content = next;
                     dialog->adjustSize();
                   });
  dialog->show();
}

RemoteSwitch::RemoteSwitch(std::optional<remote::ListenAddress> configured) {
  if (configured) {
    address_ = *configured;
  } else {
    std::string error;
    address_ = *remote::ParseListenAddress(kDefaultListen, error);
  }
}

RemoteSwitch::~RemoteSwitch() = default;

bool RemoteSwitch::IsOn() const {
  return remote_ != nullptr && remote_->Listening();
}

std::vector<std::string> RemoteSwitch::On(bool announce) {
  if (IsOn()) return {};
  std::vector<std::string> errors;
  remote_.reset();
  auto made = std::make_unique<WebRemote>(address_, errors);
  for (const std::string& error : errors) std::fprintf(stderr, "kolibri: %s\n", error.c_str());
  if (!made->Listening()) {
    if (errors.empty()) errors.push_back("web remote: it does not listen");
    return errors;
  }
  remote_ = std::move(made);
  if (announce) {
    if (remote_->NeedsToken()) {
      std::fprintf(stderr,
                   "kolibri: browser remote on port %u; its address with the token: right "
                   "click on the main window, \"Browser remote...\"\n",
                   static_cast<unsigned>(remote_->Port()));
    } else {
      std::fprintf(stderr, "kolibri: browser remote at %s\n",
                   qPrintable(remote_->PageAddresses().value(0)));
    }
  }
  if (attach_) attach_(*remote_);
  return {};
}

void RemoteSwitch::Off() {
  if (!remote_) return;
  remote_.reset();
  std::fprintf(stderr, "kolibri: browser remote off\n");
}

void RemoteSwitch::SetAttach(std::function<void(WebRemote&)> attach) {
  attach_ = std::move(attach);
  if (attach_ && remote_) attach_(*remote_);
}

}  // namespace kolibri
