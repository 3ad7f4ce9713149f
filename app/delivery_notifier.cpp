#include "app/delivery_notifier.h"

namespace kolibri {

DeliveryNotifier::DeliveryNotifier(BufferDelivery& delivery) {
  if (delivery.WakeFd() < 0) return;
  notifier_ = std::make_unique<QSocketNotifier>(delivery.WakeFd(), QSocketNotifier::Read);
  QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(),
                   [&delivery] { delivery.DeliverWaiting(); });
}

}  // namespace kolibri
