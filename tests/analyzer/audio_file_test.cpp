// Sound files as the capture stream: the capture format used byte for byte, everything else
// converted to stereo unsigned 8-bit at 11025 frames/s.

#include "media/audio_file.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "analyzer_support.h"

namespace kolibri::testing {
namespace {

using Buffer = std::array<uint8_t, AudioFileReader::kBufferBytes>;

std::vector<Buffer> ReadAll(AudioFileReader& reader) {
  std::vector<Buffer> buffers;
  for (Buffer buffer; reader.Next(buffer.data());) buffers.push_back(buffer);
  return buffers;
}

// Writes interleaved samples with libsndfile in the given format.
template <typename Sample>
void WriteSound(const std::string& path, int format, int channels, int rate,
                const std::vector<Sample>& samples) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = format;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
  const sf_count_t frames = static_cast<sf_count_t>(samples.size()) / channels;
  if constexpr (std::is_same_v<Sample, short>) {
    EXPECT_EQ(sf_writef_short(file, samples.data(), frames), frames);
  } else {
    EXPECT_EQ(sf_writef_float(file, samples.data(), frames), frames);
  }
  sf_close(file);
}

TEST(AudioFile, CaptureFormatBytesAreUsedUnchanged) {
  ScratchDir dir;
  // Three whole buffers and 100 bytes more; the values run through every byte.
  std::string data(3 * 512 + 100, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 % 256);
  WriteFile(dir / "capture.wav", PcmWav(2, capture_format::kFrameRate, 8, data));

  AudioFileReader reader(dir / "capture.wav");
  EXPECT_TRUE(reader.Native());
  const std::vector<Buffer> buffers = ReadAll(reader);
  ASSERT_EQ(buffers.size(), 3u);
  for (size_t n = 0; n < buffers.size(); ++n) {
    EXPECT_EQ(std::string(buffers[n].begin(), buffers[n].end()), data.substr(n * 512, 512)) << n;
  }
  EXPECT_EQ(reader.FramesDecoded(), static_cast<int64_t>(data.size() / 2));
}

TEST(AudioFile, FortyFourKilohertzMonoIsResampledQuantisedAndDuplicated) {
  ScratchDir dir;
  // Four seconds at 44100 Hz: silence, full scale up, full scale down, silence.
  std::vector<short> samples;
  for (const short value : {short{0}, short{32767}, short{-32768}, short{0}}) {
    samples.insert(samples.end(), 44100, value);
  }
  WriteSound(dir / "mono.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 44100, samples);

  AudioFileReader reader(dir / "mono.wav");
  EXPECT_FALSE(reader.Native());
  EXPECT_EQ(reader.SourceRate(), 44100);
  EXPECT_EQ(reader.SourceChannels(), 1);
  const std::vector<Buffer> buffers = ReadAll(reader);
  // 4 s at 11025 frames/s are 88200 bytes: 172 whole buffers, the last 136 bytes dropped.
  EXPECT_EQ(reader.FramesDecoded(), 4 * capture_format::kFrameRate);
  ASSERT_EQ(buffers.size(), 172u);

  std::vector<uint8_t> bytes;
  for (const Buffer& buffer : buffers) bytes.insert(bytes.end(), buffer.begin(), buffer.end());
  for (size_t i = 0; i < bytes.size(); i += 2) ASSERT_EQ(bytes[i], bytes[i + 1]) << i;
  // The middle half of each second, away from the filter's ringing at the steps.
  const auto middle = [&](int second) {
    const auto first =
        bytes.begin() + 2 * (second * capture_format::kFrameRate + capture_format::kFrameRate / 4);
    return std::vector<uint8_t>(first, first + 2 * capture_format::kFrameRate / 2);
  };
  const auto all = [](uint8_t value) {
    return std::vector<uint8_t>(2 * capture_format::kFrameRate / 2, value);
  };
  EXPECT_EQ(middle(0), all(128));
  EXPECT_EQ(middle(1), all(255));
  EXPECT_EQ(middle(2), all(0));
}

TEST(AudioFile, QuantisationRoundsToNearestAndClips) {
  // At 11025 Hz nothing is resampled, so each sample shows the rule alone: x / 32768 * 128 +
  // 128, rounded to nearest (halves up), clipped to 0..255.
  struct Case {
    short in;
    uint8_t out;
  };
  const std::vector<Case> cases{{0, 128},    {127, 128},  {128, 129},   {-128, 128},  {-129, 127},
                                {256, 129},  {-256, 127}, {32767, 255}, {32639, 255}, {32640, 255},
                                {-32768, 0}, {-32640, 1}, {-32641, 0},  {16384, 192}, {-16384, 64}};
  ScratchDir dir;
  std::vector<short> samples;
  for (const Case& c : cases) samples.push_back(c.in);
  samples.resize(256, 0);
  WriteSound(dir / "steps.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, capture_format::kFrameRate,
             samples);

  AudioFileReader reader(dir / "steps.wav");
  Buffer buffer;
  ASSERT_TRUE(reader.Next(buffer.data()));
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(buffer[2 * i], cases[i].out) << cases[i].in;
    EXPECT_EQ(buffer[2 * i + 1], cases[i].out) << cases[i].in;
  }
  EXPECT_FALSE(reader.Next(buffer.data()));
}

TEST(AudioFile, ChannelsAreKeptForStereoAndMixedDownAboveTwo) {
  ScratchDir dir;
  // Stereo 16-bit at 11025 Hz is converted, but keeps its sides apart.
  std::vector<short> stereo;
  for (int frame = 0; frame < 256; ++frame) stereo.insert(stereo.end(), {16384, -16384});
  WriteSound(dir / "stereo.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, capture_format::kFrameRate,
             stereo);
  // Four float channels: their mean 0.1875 gives 0.1875 * 128 + 128 = 152 on both sides;
  // values beyond full scale clip.
  std::vector<float> quad, loud;
  for (int frame = 0; frame < 256; ++frame) {
    quad.insert(quad.end(), {0.5f, 0.5f, -0.5f, 0.25f});
    loud.insert(loud.end(), {frame % 2 ? 1.5f : -3.0f});
  }
  WriteSound(dir / "quad.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 4, capture_format::kFrameRate,
             quad);
  WriteSound(dir / "loud.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, capture_format::kFrameRate,
             loud);

  struct Case {
    std::string name;
    uint8_t left, right, oddLeft;
  };
  for (const Case& c : {Case{"stereo.wav", 192, 64, 192}, Case{"quad.wav", 152, 152, 152},
                        Case{"loud.wav", 0, 0, 255}}) {
    AudioFileReader reader(dir / c.name);
    EXPECT_FALSE(reader.Native()) << c.name;
    Buffer buffer;
    ASSERT_TRUE(reader.Next(buffer.data())) << c.name;
    EXPECT_EQ(buffer[0], c.left) << c.name;
    EXPECT_EQ(buffer[1], c.right) << c.name;
    EXPECT_EQ(buffer[2], c.oddLeft) << c.name;
    EXPECT_EQ(buffer[510], c.oddLeft) << c.name;
  }
}

TEST(AudioFile, ErrorsNameTheFileAndTheReason) {
  ScratchDir dir;
  WriteFile(dir / "empty.wav", "");
  WriteFile(dir / "words.txt", "no sound here\n");
  struct Case {
    std::string name, reason;
  };
  for (const Case& c :
       {Case{"missing.wav", "No such file or directory"}, Case{"empty.wav", "the file is empty"},
        Case{".", "it is a directory"}, Case{"words.txt", "as sound"}}) {
    const std::string path = dir / c.name;
    try {
      AudioFileReader reader(path);
      ADD_FAILURE() << c.name << " opened";
    } catch (const AudioFileError& error) {
      const std::string text = error.what();
      EXPECT_NE(text.find("'" + path + "'"), std::string::npos) << text;
      EXPECT_NE(text.find(c.reason), std::string::npos) << text;
      EXPECT_EQ(text.find('\n'), std::string::npos) << text;
    }
  }
}

}  // namespace
}  // namespace kolibri::testing
