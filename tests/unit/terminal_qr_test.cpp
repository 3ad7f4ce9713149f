// The terminal's QR code read back by a real decoder: the half blocks are turned into the
// picture a phone would see (drawn glyph parts light, the rest dark) and given to zbarimg.

#include "remote/terminal_qr.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace kolibri::remote {
namespace {

// The modules the text shows, row by row (true: light); colour escapes are skipped. Fails the
// test on any other character.
std::vector<std::vector<bool>> ReadBlocks(const std::string& text) {
  std::vector<std::vector<bool>> rows;
  std::vector<bool> top, bottom;
  for (size_t i = 0; i < text.size();) {
    if (text[i] == '\x1b') {
      i = text.find('m', i) + 1;
      continue;
    }
    if (text[i] == '\n') {
      rows.push_back(top);
      rows.push_back(bottom);
      top.clear();
      bottom.clear();
      ++i;
      continue;
    }
    bool t = false, b = false;
    if (text.compare(i, 3, "\u2588") == 0) {
      t = b = true;
      i += 3;
    } else if (text.compare(i, 3, "\u2580") == 0) {
      t = true;
      i += 3;
    } else if (text.compare(i, 3, "\u2584") == 0) {
      b = true;
      i += 3;
    } else if (text[i] == ' ') {
      ++i;
    } else {
      ADD_FAILURE() << "unexpected byte " << int(static_cast<unsigned char>(text[i]));
      return {};
    }
    top.push_back(t);
    bottom.push_back(b);
  }
  return rows;
}

// What zbarimg reads in the picture of the text, 4 pixels a module: the bytes in the code, as
// they are (its guess at their encoding left out).
std::string Decode(const std::string& text) {
  const std::vector<std::vector<bool>> rows = ReadBlocks(text);
  if (rows.empty()) return "(no picture)";
  constexpr int kScale = 4;
  const size_t width = rows[0].size() * kScale;
  char path[] = "/tmp/kolibri-qr.XXXXXX.pgm";
  const int fd = mkstemps(path, 4);
  if (fd < 0) return "(no file)";
  close(fd);
  {
    std::ofstream image(path, std::ios::binary);
    image << "P5\n" << width << ' ' << rows.size() * kScale << "\n255\n";
    for (const std::vector<bool>& row : rows) {
      EXPECT_EQ(row.size() * kScale, width);
      std::string line;
      for (const bool light : row) line.append(kScale, light ? '\xff' : '\0');
      for (int i = 0; i < kScale; ++i) image << line;
    }
  }
  std::string read;
  if (FILE* zbar =
          popen(("zbarimg --raw -q -Sbinary " + std::string(path) + " 2>/dev/null").c_str(), "r")) {
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, zbar)) > 0) read.append(chunk, n);
    pclose(zbar);
  }
  unlink(path);
  if (!read.empty() && read.back() == '\n') read.pop_back();
  return read;
}

TEST(TerminalQr, DecodesToTheTextInBothStyles) {
  const std::string token(32, 'f');
  for (const std::string& text :
       {std::string("http://192.168.1.20:8080/?token=0123456789abcdef0123456789abcdef"),
        std::string("http://[fd00::1]:8765/?token=") + token, std::string("kolibri"),
        std::string("Kolibri für Lichtorgel")}) {
    for (const bool colours : {false, true}) {
      const std::string blocks = QrTerminalText(text, colours);
      ASSERT_FALSE(blocks.empty()) << text;
      EXPECT_EQ(Decode(blocks), text) << (colours ? "with colours:\n" : "plain:\n") << blocks;
      if (colours) {
        EXPECT_EQ(blocks.rfind("\x1b[97;40m", 0), 0u);
      }
    }
  }
}

TEST(TerminalQr, TextTooLongForOneCodeGivesNothing) {
  EXPECT_FALSE(EncodeQr(std::string(3000, 'a')));
  EXPECT_EQ(QrTerminalText(std::string(3000, 'a'), false), "");
  ASSERT_TRUE(EncodeQr("kolibri"));
  EXPECT_EQ(EncodeQr("kolibri")->size, 21);  // the smallest code
}

}  // namespace
}  // namespace kolibri::remote
