#pragma once
// The remote's address as a QR code for a terminal, so that a phone can open it from a box
// whose only screen is a text console or an SSH session.

#include <optional>
#include <string>
#include <vector>

namespace kolibri::remote {

// A QR code's modules, without the quiet zone around them.
struct QrModules {
  int size = 0;            // modules a side
  std::vector<bool> dark;  // row by row
  bool Dark(int x, int y) const { return dark[static_cast<size_t>(y * size + x)]; }
};

// The text as a QR code (error correction M, the bytes as they are: UTF-8 stays UTF-8);
// nothing when it is too long for one.
std::optional<QrModules> EncodeQr(const std::string& text);

// The text's QR code in UTF-8 half blocks, two rows of modules a line, with a quiet zone of
// four modules; empty when it is too long. Light modules are drawn, dark ones left blank, so
// that the code reads right on a light-on-dark terminal; with `colours` each line also sets
// a bright foreground on black (ANSI), for terminals of any colours.
std::string QrTerminalText(const std::string& text, bool colours);

}  // namespace kolibri::remote
