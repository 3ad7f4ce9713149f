#pragma once
// Hooks for front ends that record what the light organ does (the analyser's event stream, the
// engine's readers, tempo sharing). All default to nothing.

#include <cstdint>

namespace kolibri {

class LightOrganObserver {
 public:
  virtual ~LightOrganObserver() = default;
  // After the threshold of a buffer is known, before anything else that buffer causes.
  virtual void OnLevel(int32_t /*level*/, int32_t /*threshold*/) {}
  // At the start of a retune, with the new period. In tracker mode: at the step where the
  // tracker locks or its period changes by more than 2 %, before that step's tick, so that a
  // shared session can put its beat there.
  virtual void OnRetune(int32_t /*period*/) {}
  // At the start of a tick of the tempo clock.
  virtual void OnTick() {}
  // At the end of an accepted beat's sequence; elapsed as measured at the gate, bpm the figure
  // BPMLbl shows. In tracker mode: at the end of a heard beat's sequence, elapsed the time since
  // the tracker's previous heard beat (or since the last beat before tracker mode).
  virtual void OnBeat(int32_t /*elapsed*/, int32_t /*bpm*/) {}
  // After every output step, once the lamps show the byte.
  virtual void OnLights(uint8_t /*value*/) {}
};

}  // namespace kolibri
