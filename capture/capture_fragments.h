#pragma once
// How much sound the capture asks the server to hand over at a time. Plain values in and out,
// so that the rule can be checked without a server.

#include <cstdint>

namespace kolibri {

// What the sound server says about the device the capture reads (for a monitor, the sink it
// shows; for a filter source, the device underneath) and about the other streams on it.
struct CaptureDeviceReport {
  // The server answered the questions at all.
  bool known = false;
  // The device's block size follows the latency its streams ask for; without this it works
  // in fixed blocks (a sound card without timer-based scheduling, a network or pipe source).
  bool dynamicLatency = true;
  // The device's block size (its configured latency, all streams' requests included), µs;
  // 0 when not reported (PipeWire's PulseAudio service reports none).
  uint64_t blockUs = 0;
  // The finest latency another stream on the device asks for (PipeWire's node.latency), µs;
  // 0 when none is reported.
  uint64_t finestOtherStreamUs = 0;
};

// A captured buffer is complete when its last byte reaches the program. Small fragments bring
// it sooner only where the capture stream's own request sets how finely the server works:
// then the server runs in blocks of the fragment's length instead of the whole buffer's.
// Where the device works in fixed blocks, or another stream already makes the server work at
// least as finely as small fragments would, the last byte comes just as soon with whole
// fragments, and small ones only add wake-ups of the server and of the capture thread.
// Returns smallBytes or wholeBytes; bytesPerSecond converts fragment sizes to time.
uint32_t ChooseFragmentBytes(const CaptureDeviceReport& report, uint32_t smallBytes,
                             uint32_t wholeBytes, uint32_t bytesPerSecond);

// The part of the capture's delay that the buffers' arrival does not show, µs (see
// PulseAudioInput::HiddenDelayMs). A PulseAudio server hands the sound over as soon as a
// fragment is full, so the earliest arrival shows the whole delay. PipeWire's PulseAudio
// service holds it back for longer, the more so the larger the fragments: measured end to end
// (the light output against the sound as the server says it plays it, a drum beat and a
// rendered song), PipeWire put the lights kPipeWireWholeUs later than PulseAudio with whole-
// buffer fragments and kPipeWireSmallUs later with quarter ones. Its own latency reports are
// no help: they put the two fragment sizes about as far apart, but wander by tens of
// milliseconds for the first 20 s of a stream and stay 6-8 ms off against PulseAudio's.
inline constexpr uint32_t kPipeWireWholeUs = 9700;
inline constexpr uint32_t kPipeWireSmallUs = 3400;
uint32_t HiddenCaptureDelayUs(bool pipeWire, uint32_t fragmentBytes, uint32_t wholeBytes);

// "N/D" (a PipeWire latency in frames at a rate) in µs; 0 when the text is not of that form.
uint64_t FractionLatencyUs(const char* text);

}  // namespace kolibri
