#pragma once
// What the light organ tells the programs beside it (tempo sharing over OSC and Link): beats,
// ticks of the tempo clock, output steps and retunes. Called on the thread that runs the light
// organ, at the moment each happens; an implementation must return at once and never wait for
// the network.

#include <cstdint>

namespace kolibri {

class TempoListener {
 public:
  virtual ~TempoListener() = default;
  // An accepted beat: its interval as measured and the BPM figure shown.
  virtual void Beat(int32_t /*intervalMs*/, int32_t /*bpm*/) {}
  // A tick of the tempo clock with the clock's period.
  virtual void Tick(uint32_t /*periodMs*/) {}
  // An output step: the light byte, bit n-1 for channel n.
  virtual void Lights(uint8_t /*value*/) {}
  // The tempo clock retuned to a new period; its ticks now fall on whole periods from here.
  virtual void Retune(int32_t /*periodMs*/) {}
};

}  // namespace kolibri
