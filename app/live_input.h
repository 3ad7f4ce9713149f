#pragma once
// The live sound input the program listens to: a source of the sound server, or straight an
// ALSA device, chosen at start by --source or [input] source= (see ParseSoundSource).

#include <QObject>
#include <cstdio>
#include <memory>
#include <string>

#include "app/delivery_notifier.h"
#include "capture/alsa_input.h"
#include "capture/buffer_delivery.h"
#include "capture/sound_server.h"
#include "core/interfaces.h"

namespace kolibri {

// Capture from an ALSA device, handed to the window thread as the sound server's capture is:
// whole 512-byte buffers, in order, through a BufferDelivery.
class AlsaAudioInput : public QObject, public AudioInput {
 public:
  AlsaAudioInput(std::string device, BufferDelivery::Sink sink, QObject* parent = nullptr);
  ~AlsaAudioInput() override;

  bool Start() override;
  void Stop() override;

  const BufferDelivery& Delivery() const { return delivery_; }
  // Before Start: buffers go to forward on the capture thread (BufferDelivery::SetForward).
  void ForwardTo(BufferDelivery::Forward forward) { delivery_.SetForward(std::move(forward)); }

 private:
  BufferDelivery delivery_;
  DeliveryNotifier deliveryNotifier_{delivery_};
  AlsaInput input_;
};

// The input for `source` (checked already; empty: the default). A source of the sound server
// is captured from the server, which is waited for when it is not there. Without a source,
// the server's default source is taken when a server answers, and otherwise ALSA's default
// device when that captures; when neither does, the server is waited for. The choice goes to
// standard error when it is not the server's default. Buffers go to forward first, where it
// takes them (BufferDelivery::SetForward).
std::unique_ptr<AudioInput> OpenLiveInput(const std::string& source, BufferDelivery::Sink sink,
                                          BufferDelivery::Forward forward = {});

// `kolibri --list-sources`: the sound server's sources (or that none runs) and ALSA's capture
// devices, on `out`. Returns the exit status: 0, or 1 when nothing can be captured from.
int ListSources(std::FILE* out);

}  // namespace kolibri
