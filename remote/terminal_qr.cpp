#include "remote/terminal_qr.h"

#include <qrencode.h>

namespace kolibri::remote {

namespace {

constexpr int kQuietZone = 4;

}  // namespace

std::optional<QrModules> EncodeQr(const std::string& text) {
  QRcode* code = QRcode_encodeString8bit(text.c_str(), 0, QR_ECLEVEL_M);
  if (code == nullptr) return std::nullopt;
  QrModules modules;
  modules.size = code->width;
  modules.dark.resize(static_cast<size_t>(code->width) * static_cast<size_t>(code->width));
  for (size_t i = 0; i < modules.dark.size(); ++i) {
    // Bit 0 of each byte: the module is dark.
    modules.dark[i] = (code->data[i] & 1) != 0;
  }
  QRcode_free(code);
  return modules;
}

std::string QrTerminalText(const std::string& text, bool colours) {
  const std::optional<QrModules> modules = EncodeQr(text);
  if (!modules) return {};
  const int side = modules->size + 2 * kQuietZone;
  const auto light = [&](int x, int y) {
    x -= kQuietZone;
    y -= kQuietZone;
    if (x < 0 || y < 0 || x >= modules->size || y >= modules->size) return true;
    return !modules->Dark(x, y);
  };
  std::string out;
  for (int y = 0; y < side; y += 2) {
    if (colours) out += "\x1b[97;40m";
    for (int x = 0; x < side; ++x) {
      // Below the last row, the bottom half is the terminal's own background.
      const bool top = light(x, y);
      const bool bottom = y + 1 < side && light(x, y + 1);
      if (top && bottom) {
        out += "\u2588";  // █
      } else if (top) {
        out += "\u2580";  // ▀
      } else if (bottom) {
        out += "\u2584";  // ▄
      } else {
        out += ' ';
      }
    }
    if (colours) out += "\x1b[0m";
    out += '\n';
  }
  return out;
}

}  // namespace kolibri::remote
