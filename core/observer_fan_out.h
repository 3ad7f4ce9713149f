#pragma once
// Several observers of one light organ at once (tempo sharing and the browser remote): every
// event goes to each, in the order they were added.

#include <cstdint>
#include <vector>

#include "core/light_organ_observer.h"

namespace kolibri {

class ObserverFanOut : public LightOrganObserver {
 public:
  // Added while the program starts; events only read the list.
  void Add(LightOrganObserver* observer) {
    if (observer != nullptr) observers_.push_back(observer);
  }
  void Remove(LightOrganObserver* observer) { std::erase(observers_, observer); }
  bool Empty() const { return observers_.empty(); }

  void OnLevel(int32_t level, int32_t threshold) override {
    for (LightOrganObserver* o : observers_) o->OnLevel(level, threshold);
  }
  void OnRetune(int32_t period) override {
    for (LightOrganObserver* o : observers_) o->OnRetune(period);
  }
  void OnTick() override {
    for (LightOrganObserver* o : observers_) o->OnTick();
  }
  void OnBeat(int32_t elapsed, int32_t bpm) override {
    for (LightOrganObserver* o : observers_) o->OnBeat(elapsed, bpm);
  }
  void OnLights(uint8_t value) override {
    for (LightOrganObserver* o : observers_) o->OnLights(value);
  }

 private:
  std::vector<LightOrganObserver*> observers_;
};

}  // namespace kolibri
