#pragma once
// The browser remote's dialog, opened from the main window's context menu: the page's
// address (with its token where one is needed) as text and as a QR code for a phone's camera,
// or how to switch the remote on.

#include <QImage>
#include <QString>

class QWidget;

namespace kolibri {

class WebRemote;

// The QR code of `text` (error correction M, with the quiet zone of four modules), each module
// `scale` pixels wide, black on white; null when the text does not fit into a QR code.
QImage QrCodeImage(const QString& text, int scale);

// Opens the dialog without blocking (the lights run on while it is open); `remote` is null or
// not listening when the remote is off.
void ShowRemoteDialog(QWidget* parent, const WebRemote* remote);

}  // namespace kolibri
