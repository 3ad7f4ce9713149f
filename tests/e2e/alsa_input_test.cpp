// Capture straight from ALSA through its file plugin, which reads a file as a capture device:
// no sound card and no kernel module needed. Each test writes its own asoundrc and points
// ALSA_CONFIG_PATH at it beside ALSA's own configuration.

#include "capture/alsa_input.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "capture/sound_server.h"

namespace kolibri {
namespace {

namespace fs = std::filesystem;

// Runs capture against a private ALSA device, filein, whose input is a raw file in a fresh
// temporary directory. Tests fill that file with known random bytes, start an AlsaInput that hands
// buffers to a Collector, wait on the Collector from the test thread, stop the input and compare
// the bytes. The device definition exists from SetUp on, but the input file only once a test
// writes it, which lets a test begin with a device that cannot capture. A separate test checks how
// source names are parsed, without a device.
class AlsaFileCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so this must be a writable array, not a pointer to a
    // literal.
    char pattern[] = "/tmp/kolibri-alsa.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    infile_ = dir_ / "in.raw";
    const fs::path rc = dir_ / "asoundrc";
    // The temporary stream closes at the end of the statement, so the configuration is on disk
    // before ALSA is pointed at it.
    std::ofstream(rc) << "pcm.filein { type file; slave.pcm \"null\"; file \"/dev/null\"; infile \""
                      << infile_.string() << "\"; format \"raw\" }\n";
    const std::string path = "/usr/share/alsa/alsa.conf:" + rc.string();
    setenv("ALSA_CONFIG_PATH", path.c_str(), 1);
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::vector<uint8_t> RandomBytes(size_t size) {
    // The fixed seed gives the same bytes in each run, and a shorter request yields a prefix of a
    // longer one.
    std::mt19937 random(20261218);
    std::vector<uint8_t> bytes(size);
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
    return bytes;
  }
  void WriteInfile(const std::vector<uint8_t>& bytes) {
    std::ofstream(infile_, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
  }

  // Collects the first `count` buffers the input delivers; waits up to 20 s for them.
  struct Collector {
    explicit Collector(size_t count) : wanted(count) {}
    // The returned function keeps a pointer to this Collector, so the Collector must outlive the
    // input; the tests declare it first, so it is destroyed last.
    AlsaInput::Deliver Deliver() {
      return [this](const uint8_t* buffer) {
        std::lock_guard lock(mutex);
        ++calls;
        // Bytes grow by whole buffers and stop at the limit, so the size lands exactly on the
        // value Wait compares with; later buffers only raise calls.
        if (bytes.size() < wanted * AlsaInput::kBufferBytes) {
          bytes.insert(bytes.end(), buffer, buffer + AlsaInput::kBufferBytes);
        }
        done.notify_all();
      };
    }
    bool Wait() {
      std::unique_lock lock(mutex);
      return done.wait_for(lock, std::chrono::seconds(20),
                           [this] { return bytes.size() == wanted * AlsaInput::kBufferBytes; });
    }
    size_t wanted;
    std::mutex mutex;
    std::condition_variable done;
    std::vector<uint8_t> bytes;
    size_t calls = 0;
  };

  fs::path dir_;
  fs::path infile_;
};

TEST_F(AlsaFileCapture, DeliversTheFileByteForByteInWholeBuffersInOrder) {
  // 200 buffers (4.6 s of sound) of bytes that no reordering, loss or repetition would keep.
  const std::vector<uint8_t> file = RandomBytes(200 * AlsaInput::kBufferBytes);
  WriteInfile(file);
  std::string error;
  ASSERT_TRUE(AlsaInput::CanCapture("filein", error)) << error;

  Collector collector(200);
  AlsaInput input("filein", collector.Deliver());
  ASSERT_TRUE(input.Start());
  ASSERT_TRUE(collector.Wait()) << "only " << collector.bytes.size() << " bytes came";
  input.Stop();
  // Read without the mutex, so it relies on Stop having ended delivery.
  const size_t calls = collector.calls;
  EXPECT_EQ(collector.bytes, file);
  EXPECT_EQ(input.Delivered(), calls);
  // Nothing after Stop.
  EXPECT_FALSE(input.IsRunning());
  EXPECT_EQ(collector.calls, calls);
}

TEST_F(AlsaFileCapture, AMissingDeviceIsNamedOnceAndCaptureStartsWhenItComes) {
  // The file plugin cannot open its input file yet: the device does not capture.
  std::string error;
  EXPECT_FALSE(AlsaInput::CanCapture("filein", error));
  EXPECT_FALSE(error.empty());

  Collector collector(20);
  AlsaInput input("filein", collector.Deliver());
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(input.Start());
  // Several retries go by without a second line.
  usleep(3 * AlsaInput::kRetryMs * 1000);
  const std::vector<uint8_t> file = RandomBytes(20 * AlsaInput::kBufferBytes);
  WriteInfile(file);
  const bool came = collector.Wait();
  // Stopped before the captured stderr is fetched, so that lines the input writes up to its stop
  // are included.
  input.Stop();
  const std::string said = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(came);
  EXPECT_EQ(collector.bytes, file);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(said.rfind("kolibri: no sound capture from ALSA device filein (", 0), 0u) << said;
  // Two line ends: one for the failure, however many retries there were, and one for the
  // resumption.
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 2) << said;
  EXPECT_NE(said.find("\nkolibri: sound capture resumed\n"), std::string::npos) << said;
}

TEST(SoundSource, NamesAnAlsaDeviceOrAServerSource) {
  struct Case {
    const char* text;
    bool ok;
    bool alsa;
    const char* name;
  };
  // Only the prefix with its colon selects ALSA: "alsa:hw:1" gives "hw:1", while
  // "alsa_input.pci-..." stays a server source. An empty text is valid, an empty device name or
  // white space is not.
  for (const Case& c :
       {Case{"", true, false, ""}, Case{"organ_in", true, false, "organ_in"},
        Case{"alsa_input.pci-0000_00_1f.3.analog-stereo", true, false,
             "alsa_input.pci-0000_00_1f.3.analog-stereo"},
        Case{"alsa:default", true, true, "default"}, Case{"alsa:hw:1", true, true, "hw:1"},
        Case{"alsa:plughw:CARD=Device,DEV=0", true, true, "plughw:CARD=Device,DEV=0"},
        Case{"alsa:", false, false, ""}, Case{"line in", false, false, ""},
        Case{"tab\there", false, false, ""}}) {
    std::string error;
    const auto source = ParseSoundSource(c.text, error);
    ASSERT_EQ(source.has_value(), c.ok) << c.text;
    if (!c.ok) {
      EXPECT_FALSE(error.empty()) << c.text;
      continue;
    }
    EXPECT_EQ(source->alsa, c.alsa) << c.text;
    EXPECT_EQ(source->name, c.name) << c.text;
  }
  // A bare hw device is opened through ALSA's plug layer, which converts formats the hardware
  // lacks; other names pass unchanged.
  EXPECT_EQ(AlsaInput::OpenName("hw:1,0"), "plughw:1,0");
  EXPECT_EQ(AlsaInput::OpenName("default"), "default");
}

}  // namespace
}  // namespace kolibri
