// The simulation obtains no memory per buffer once started: the soak test and the fuzzers run
// it for hours. Its own executable, because it links the counting operator new.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <new>

#include "core/simulation.h"
#include "tests/support/allocation_counter.h"

using kolibri::testing::AllocationCount;

namespace kolibri {
namespace {

struct Counter : SimulationEvents {
  long lights = 0, levels = 0, beats = 0;
  void OnLights(int64_t, uint8_t) override { ++lights; }
  void OnLevel(int64_t, int32_t, int32_t) override { ++levels; }
  void OnBeat(int64_t, int32_t, std::string_view, std::string_view, std::string_view) override {
    ++beats;
  }
};

// A silent buffer and a thump (a square wave of one period).
struct Sounds {
  std::array<uint8_t, 512> silence, thump;
  Sounds() {
    silence.fill(128);
    for (int i = 0; i < 512; ++i) thump[i] = i < 256 ? 255 : 1;
  }
};

TEST(SimulationMemory, NoAllocationPerBuffer) {
  // Thumps every 23 buffers (534 ms) with silence between: beats, retunes, ticks, pattern
  // steps and, with Auto, MinBPM rewritten at every beat.
  const Sounds sounds;
  const auto& [silence, thump] = sounds;

  for (const bool direct : {false, true}) {
    SimulationSettings settings;
    settings.panel.autoChecked = true;
    settings.panel.maxBer = "400";
    settings.panel.directMode = direct;
    settings.panel.pattern = 5;
    Counter counter;
    Simulation simulation(settings, &counter);
    simulation.Start();

    const int64_t before = AllocationCount();
    for (int n = 0; n < 5000; ++n) simulation.Feed(n % 23 == 22 ? thump.data() : silence.data());
    simulation.Finish();
    EXPECT_EQ(AllocationCount() - before, 0) << direct;

    EXPECT_EQ(counter.levels, 5000);
    EXPECT_EQ(counter.beats, 5000 / 23);
    EXPECT_GT(simulation.Retunes(), 10);
    EXPECT_GT(simulation.Ticks(), 200);
    EXPECT_EQ(simulation.Panel().MinBPM(), "356");
  }
}

TEST(SimulationMemory, NoAllocationPerBufferInTrackerMode) {
  // The same thumps with the tracker stepping: its onsets, tempo, phase and the step timer,
  // through a long silence (the flywheel runs out) and back.
  const Sounds sounds;
  const auto& [silence, thump] = sounds;

  for (const bool direct : {false, true}) {
    SimulationSettings settings;
    settings.tracker = true;
    settings.panel.directMode = direct;
    settings.panel.pattern = 2;
    Counter counter;
    Simulation simulation(settings, &counter);
    simulation.Start();

    const int64_t before = AllocationCount();
    for (int n = 0; n < 5000; ++n) {
      const bool quiet = n >= 2000 && n < 2600;
      simulation.Feed(n % 23 == 22 && !quiet ? thump.data() : silence.data());
    }
    simulation.Finish();
    EXPECT_EQ(AllocationCount() - before, 0) << direct;

    EXPECT_GT(simulation.Steps(), 150);
    EXPECT_GT(counter.beats, 150);
    EXPECT_GT(counter.lights, direct ? counter.beats : simulation.Steps());
  }
}

}  // namespace
}  // namespace kolibri
