// The analyser's file input: any bytes as a sound file, decoded and run through the light
// organ in simulated time. AudioFileError is the one failure a file may cause; any other
// exception, a sanitizer report or a hang is a fault.

#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/simulation.h"
#include "media/audio_file.h"

namespace {

[[noreturn]] void Broken(const char* what) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

// One scratch file per process, rewritten for every input.
const std::string& ScratchPath() {
  static const std::string path = [] {
    const char* dir = std::getenv("TMPDIR");
    std::string pattern = std::string(dir && *dir ? dir : "/tmp") + "/kolibri-fuzz-XXXXXX";
    const int fd = mkstemp(pattern.data());
    if (fd < 0) Broken("no scratch file");
    close(fd);
    std::atexit([] { unlink(ScratchPath().c_str()); });
    return pattern;
  }();
  return path;
}

void WriteScratch(const uint8_t* data, size_t size) {
  std::FILE* file = std::fopen(ScratchPath().c_str(), "wb");
  if (!file) Broken("cannot write the scratch file");
  if (size > 0 && std::fwrite(data, 1, size, file) != size) Broken("short write");
  std::fclose(file);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  WriteScratch(data, size);
  // A header may announce a very low frame rate, which a few bytes turn into minutes of sound;
  // a few minutes are plenty to reach every state the file can put the core in.
  constexpr int64_t kMaxBuffers = 10'000;
  try {
    kolibri::AudioFileReader reader(ScratchPath());
    kolibri::Simulation simulation(kolibri::SimulationSettings{});
    simulation.Start();
    std::array<uint8_t, kolibri::AudioFileReader::kBufferBytes> buffer;
    while (simulation.Buffers() < kMaxBuffers && reader.Next(buffer.data())) {
      simulation.Feed(buffer.data());
    }
    simulation.Finish();
    if (reader.FramesDecoded() < simulation.Buffers() * 256) Broken("more buffers than frames");
    if (simulation.Errors() != 0) Broken("the default panel texts failed to convert");
  } catch (const kolibri::AudioFileError& e) {
    const std::string_view text = e.what();
    if (text.empty() || text.find('\n') != std::string_view::npos) {
      Broken("file error not on one line");
    }
  }
  return 0;
}
