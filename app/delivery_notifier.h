#pragma once
// Delivers a capture's buffers on the Qt thread that creates this: that thread's event loop
// watches the delivery's wake-up, so buffers come between the timers and the keys.

#include <QSocketNotifier>
#include <memory>

#include "capture/buffer_delivery.h"

namespace kolibri {

class DeliveryNotifier {
 public:
  // The delivery must outlive this (declare this after it).
  explicit DeliveryNotifier(BufferDelivery& delivery);

 private:
  std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace kolibri
