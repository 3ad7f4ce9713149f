#pragma once
// DMX as the program starts it: with the simple patch of `--dmx UNIVERSE[:ADDRESS]`, else with
// the patch file dmx.ini in the configuration folder when there is one, else not at all.
// Mistakes in the patch file go to stderr line by line and into one message box; DMX then stays
// off and the program runs on with the lamps and the port. The engine's owner keeps the state of
// the connection to olad as its DMX note (the lamps' tooltip in the window).

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <memory>
#include <optional>

#include "app/engine_host.h"
#include "outputs/dmx_output.h"
#include "outputs/dmx_patch.h"

namespace kolibri {

class EngineHost;

// The folder of Kolibri's settings: $XDG_CONFIG_HOME/Kolibri (~/.config/Kolibri).
QString ConfigFolder();

class DmxSetup {
 public:
  // `simple` is the patch of --dmx, if given; oladPort is olad's RPC port (Kolibri.conf's
  // [dmx] olad_port, for an olad started with --rpc-port). Starts the sender when DMX is on.
  explicit DmxSetup(const std::optional<DmxPatch>& simple, uint16_t oladPort = 9010);
  ~DmxSetup();
  DmxSetup(const DmxSetup&) = delete;
  DmxSetup& operator=(const DmxSetup&) = delete;

  // The DMX output, or null when DMX is off.
  Port* Output() const { return output_.get(); }

  // Keeps the engine's owner's DMX note up to date from now on.
  void Attach(EngineHost& host);
  // The box with the patch's mistakes over the main window (shown without blocking, so the
  // lights run on while it is open). Nothing when there are none.
  void ShowMistakes(QWidget* mainWindow) const;

  const QStringList& Errors() const { return errors_; }

 private:
  void UpdateNote();

  QObject context_;  // queued note updates die with it
  QPointer<EngineHost> host_;
  QString patchPath_;
  QStringList errors_;
  DmxOutput::Status status_;  // window thread; the sender's news arrive as queued calls
  uint16_t oladPort_ = 9010;
  std::unique_ptr<DmxOutput> output_;  // last: its thread stops before the rest goes
};

}  // namespace kolibri
