#pragma once
// Generated sound files, a scratch folder and a way to run the built kolibri-analyze.

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "capture/capture_format.h"

extern char** environ;

namespace kolibri::testing {

// A folder of its own for each test, removed afterwards.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kolibri-analyze-XXXXXX");
    path_ = ::mkdtemp(pattern.data());
  }
  ~ScratchDir() { std::filesystem::remove_all(path_); }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

inline void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A canonical 44-byte-header PCM WAV file around the given data bytes.
inline std::string PcmWav(int channels, int rate, int bits, const std::string& data) {
  std::string wav;
  const auto u32 = [&wav](uint32_t v) {
    for (int i = 0; i < 4; ++i) wav += static_cast<char>(v >> (8 * i) & 0xFF);
  };
  const auto u16 = [&wav](uint32_t v) {
    for (int i = 0; i < 2; ++i) wav += static_cast<char>(v >> (8 * i) & 0xFF);
  };
  const int blockAlign = channels * bits / 8;
  wav += "RIFF";
  u32(static_cast<uint32_t>(36 + data.size()));
  wav += "WAVEfmt ";
  u32(16);
  u16(1);  // PCM
  u16(static_cast<uint32_t>(channels));
  u32(static_cast<uint32_t>(rate));
  u32(static_cast<uint32_t>(rate * blockAlign));
  u16(static_cast<uint32_t>(blockAlign));
  u16(static_cast<uint32_t>(bits));
  wav += "data";
  u32(static_cast<uint32_t>(data.size()));
  return wav + data;
}

// A capture-format track (stereo, unsigned 8-bit, 11025 frames/s) of `buffers` 512-byte
// buffers of silence, with a thump in each buffer listed: 128 frames at 255 on both sides,
// then 128 frames at 1, a square wave of one period per buffer.
inline std::string ThumpTrack(int buffers, const std::set<int>& thumps) {
  std::string data(static_cast<size_t>(buffers) * 512, static_cast<char>(128));
  for (const int n : thumps) {
    for (int frame = 0; frame < capture_format::kFramesPerBuffer; ++frame) {
      const char value = static_cast<char>(frame < capture_format::kFramesPerBuffer / 2 ? 255 : 1);
      data[static_cast<size_t>(n) * capture_format::kBufferBytes + 2 * frame] = value;
      data[static_cast<size_t>(n) * capture_format::kBufferBytes + 2 * frame + 1] = value;
    }
  }
  return PcmWav(2, capture_format::kFrameRate, 8, data);
}

struct RunResult {
  int status = -1;  // exit status; -1 when the program did not exit normally
  std::string out, err;
  std::vector<std::string> OutLines() const { return Lines(out); }
  std::vector<std::string> ErrLines() const { return Lines(err); }

  static std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
};

// Runs the built kolibri-analyze with these arguments (no shell in between).
inline RunResult RunAnalyzer(const ScratchDir& dir, const std::vector<std::string>& args) {
  const std::string outPath = dir / "stdout.txt", errPath = dir / "stderr.txt";
  std::vector<std::string> all{KOLIBRI_ANALYZE};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& arg : all) argv.push_back(arg.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  RunResult result;
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
    int wstatus = 0;
    ::waitpid(pid, &wstatus, 0);
    if (WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
  }
  posix_spawn_file_actions_destroy(&actions);
  result.out = ReadFile(outPath);
  result.err = ReadFile(errPath);
  return result;
}

}  // namespace kolibri::testing
