#pragma once
// The browser remote's dialog, opened from the main window's context menu: the page's
// address (with its token where one is needed) as text and as a QR code for a phone's camera,
// or how to switch the remote on; and the switch that starts and stops the remote while the
// program runs.

#include <QImage>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "remote/access.h"

class QWidget;

namespace kolibri {

class WebRemote;

// The QR code of `text` (error correction M, with the quiet zone of four modules), each module
// `scale` pixels wide, black on white; null when the text does not fit into a QR code.
QImage QrCodeImage(const QString& text, int scale);

// The remote, switched on and off while the program runs: on the configured address, or on
// kDefaultListen when none is configured (a phone is what it is for; the token guards it).
// Switching off closes every page (1001, "going away") and the listener.
class RemoteSwitch {
 public:
  static constexpr char kDefaultListen[] = "*:8080";

  explicit RemoteSwitch(std::optional<remote::ListenAddress> configured);
  ~RemoteSwitch();
  RemoteSwitch(const RemoteSwitch&) = delete;
  RemoteSwitch& operator=(const RemoteSwitch&) = delete;

  // Starts listening; what went wrong, else nothing (it is then on). Each line also goes to
  // standard error, and so does the address when it starts if announce.
  std::vector<std::string> On(bool announce = true);
  void Off();
  bool IsOn() const;
  // Null while off.
  const WebRemote* Remote() const { return remote_.get(); }
  const remote::ListenAddress& Address() const { return address_; }
  // How a remote that starts follows the engine's owner; one running now is attached at once.
  void SetAttach(std::function<void(WebRemote&)> attach);

 private:
  remote::ListenAddress address_;
  std::unique_ptr<WebRemote> remote_;
  std::function<void(WebRemote&)> attach_;
};

// Opens the dialog without blocking (the lights run on while it is open); `remote` is null or
// not listening when the remote is off.
void ShowRemoteDialog(QWidget* parent, const WebRemote* remote);
// The same with the switch on top: switching shows the address or the note at once.
void ShowRemoteDialog(QWidget* parent, RemoteSwitch& control);

}  // namespace kolibri
