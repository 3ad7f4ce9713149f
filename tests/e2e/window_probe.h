#pragma once
// Reading the real windows as a user sees them, for programs that run the whole Kolibri
// in-process: components by object name, and the lamps as a byte.

#include <QByteArray>
#include <QColor>
#include <QWidget>
#include <cstdio>
#include <cstdlib>

#include "app/widgets.h"

namespace kolibri::probe {

// The component; a missing one ends the program with a FAIL line.
template <class T>
T* Child(QObject* window, const char* name) {
  T* child = window->findChild<T*>(QLatin1String(name));
  if (child == nullptr) {
    std::printf("FAIL no component %s\n", name);
    std::exit(1);
  }
  return child;
}

// The lamps OnOff1..OnOff8 as a byte: bit n-1 set while lamp n is red.
inline int LampByte(QWidget* main) {
  int byte = 0;
  for (int channel = 1; channel <= 8; ++channel) {
    const QByteArray name = "OnOff" + QByteArray::number(channel);
    if (Child<RectangleShape>(main, name.constData())->Fill() == QColor(Qt::red)) {
      byte |= 1 << (channel - 1);
    }
  }
  return byte;
}

}  // namespace kolibri::probe
