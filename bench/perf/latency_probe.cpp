// Latency from sound entering the sound server to the output step, end to end: the whole
// program in-process (real windows, real capture, DirectMode, so that a beat steps the
// pattern) with a port of its own that notes the time of every write. A playback stream of
// its own plays silence and, every 1.2 to 1.7 s, one thump; the time the thump's first sample
// is handed to the server is taken just before that write (so a write that has to wait only
// adds to the figure), and the latency is the time to the next port write. Captured buffers
// are watched too, to split the figure into capture and handling. A second figure starts
// when the server says the thump plays (the write time plus the latency it reports for the
// playback stream): it leaves out how far ahead the player queues. The program also sends its
// OSC messages to a socket of the probe's own on loopback, and the arrival of each thump's
// /kolibri/beat is timed the same way.
//
//   latency_probe RUNS [FRAGMENT_BYTES [PLAYER_MS [OLAD_PORT LISTEN_LOG]]]
//       FRAGMENT_BYTES: the capture fragment asked of the server (0 or none: the program's own
//       choice; 512 is the whole-buffer fragment, 128 a quarter buffer; the result line gives
//       the one in use when the last thump came). PLAYER_MS: how much sound the
//       player queues ahead at most (default 10; with so little the player, not the capture
//       stream, sets how finely a null sink renders). Needs a server that captures what is
//       played: bench/perf/latency.sh starts one.
//
// With KOLIBRI_PROBE_WEB=1 in the environment the program also serves its browser remote on
// loopback, and a WebSocket client of the probe's own times each thump to the first message
// that tells a beat (the page's beat flash).
//
// With OLAD_PORT and LISTEN_LOG the light byte also goes out as DMX (universe 1, addresses
// 1-8) to olad on OLAD_PORT, beside the time-stamping port, and when done the probe reads
// LISTEN_LOG, the frames a second OLA client received (dmx_listen, stamped with the same
// monotonic clock): the DMX latency is the time from the thump to the first changed frame at
// that client.
//
//   latency_probe tracker LEAD_MS SECONDS [PLAYER_MS [OLAD_PORT LISTEN_LOG [WAV BPM]]]
//       The beat tracker drives the clock (SyncMode, the given lead) while a steady 128 BPM
//       drum beat plays for SECONDS (tests/e2e/steady_beat.h: the server's word gives when
//       each beat plays), or the first SECONDS of WAV (16-bit stereo 44.1 kHz) whose beats
//       fall every 60/BPM s from its start (a rendered MIDI song). From 10 s on, each output step
//       and each changed DMX frame is taken against the nearest beat: "RESULT
//       tracker_step|tracker_dmx lead=MS steps=N median=MS median_abs=MS within10=N" (+ after the
//       beat, - before it).

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pulse/error.h>
#include <pulse/simple.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QRadioButton>
#include <QTcpServer>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <numbers>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/application.h"
#include "app/config_form.h"
#include "app/main_form.h"
#include "app/pulse_audio_input.h"
#include "app/tempo_sharing.h"
#include "app/web_remote.h"
#include "outputs/dmx_output.h"
#include "outputs/fan_out_port.h"
#include "tests/e2e/steady_beat.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr int kRate = 44100;
constexpr int kChunkFrames = 220;  // 5 ms
constexpr double kLoudLevel = 3;   // mean |x - 128| of a captured buffer; silence is 0

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now().time_since_epoch())
      .count();
}

struct Shared {
  std::atomic<int64_t> thumpNs{0};    // 0: no thump under way
  std::atomic<int64_t> waitNs{0};     // how long the thump's first write waited
  std::atomic<int64_t> playedNs{0};   // when the server says the thump's first sample plays
  std::atomic<int64_t> bufferNs{-1};  // first loud buffer of the thump under way
  std::atomic<int64_t> outputNs{-1};  // first port write of the thump under way
  std::atomic<int64_t> oscNs{-1};     // first /kolibri/beat received for the thump under way
  std::atomic<int64_t> webNs{-1};     // first WebSocket message with a beat, likewise
  bool web = false;                   // the browser remote is measured
  std::atomic<int64_t> capturedBuffers{0};
  std::atomic<bool> quit{false};
  std::atomic<uint32_t> fragment{0};  // the capture's fragment size while the last thump came
};

class TimestampPort : public kolibri::Port {
 public:
  explicit TimestampPort(Shared& shared) : shared_(shared) { times_.reserve(1 << 16); }
  void Write(uint16_t, uint8_t) override {
    const int64_t now = NowNs();
    ++writes_;
    if (times_.size() < times_.capacity()) times_.push_back(static_cast<double>(now) / 1e6);
    const int64_t thump = shared_.thumpNs;
    if (thump != 0 && shared_.outputNs < 0 && now > thump) shared_.outputNs = now;
  }
  int64_t Writes() const { return writes_; }
  // Every write's time in ms of the steady clock (the first 65536).
  const std::vector<double>& Times() const { return times_; }

 private:
  Shared& shared_;
  int64_t writes_ = 0;
  std::vector<double> times_;
};

// Receives the program's OSC messages on a loopback port and notes the first beat message of
// each thump.
class OscReceiver {
 public:
  explicit OscReceiver(Shared& shared) : shared_(shared) {
    socket_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    timeval timeout{0, 100'000};
    setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    thread_ = std::thread([this] { Run(); });
  }
  ~OscReceiver() {
    stop_ = true;
    thread_.join();
    close(socket_);
  }
  int Port() const { return port_; }

 private:
  void Run() {
    char packet[256];
    while (!stop_) {
      const ssize_t size = recv(socket_, packet, sizeof packet, 0);
      if (size <= 0) continue;
      const int64_t now = NowNs();
      if (std::strncmp(packet, "/kolibri/beat", static_cast<size_t>(size)) != 0) continue;
      const int64_t thump = shared_.thumpNs;
      if (thump != 0 && shared_.oscNs < 0 && now > thump) shared_.oscNs = now;
    }
  }
  Shared& shared_;
  int socket_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A page of the browser remote as far as timing goes: a WebSocket client on loopback that
// notes the first message telling a beat for each thump.
class WebPage {
 public:
  WebPage(Shared& shared, uint16_t port) : shared_(shared) {
    socket_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    timeval timeout{0, 100'000};
    setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    const int one = 1;
    setsockopt(socket_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
    const std::string host = "127.0.0.1:" + std::to_string(port);
    const std::string request = "GET /ws HTTP/1.1\r\nHost: " + host +
                                "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Key: a29saWJyaS1sYXRlbmN5IQ==\r\n"
                                "Sec-WebSocket-Version: 13\r\nOrigin: http://" +
                                host + "\r\n\r\n";
    send(socket_, request.data(), request.size(), MSG_NOSIGNAL);
    thread_ = std::thread([this] { Run(); });
  }
  ~WebPage() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    close(socket_);
  }

 private:
  // Reads the handshake's answer, then frames: server frames are not masked.
  void Run() {
    std::string data;
    bool open = false;
    char chunk[4096];
    while (!stop_) {
      const ssize_t size = recv(socket_, chunk, sizeof chunk, 0);
      if (size == 0) return;
      if (size < 0) continue;
      const int64_t now = NowNs();
      data.append(chunk, static_cast<size_t>(size));
      if (!open) {
        const size_t end = data.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        if (data.compare(0, 12, "HTTP/1.1 101") != 0) {
          std::printf("web remote refused the probe: %s\n", data.substr(0, end).c_str());
          return;
        }
        data.erase(0, end + 4);
        open = true;
      }
      while (data.size() >= 2) {
        size_t length = static_cast<unsigned char>(data[1]) & 0x7F;
        size_t header = 2;
        if (length == 126) {
          if (data.size() < 4) break;
          length = static_cast<size_t>(static_cast<unsigned char>(data[2])) << 8 |
                   static_cast<unsigned char>(data[3]);
          header = 4;
        } else if (length == 127) {
          return;  // the remote never sends messages that long
        }
        if (data.size() < header + length) break;
        const std::string message = data.substr(header, length);
        data.erase(0, header + length);
        const int64_t thump = shared_.thumpNs;
        if (message.find("\"beat\"") != std::string::npos && thump != 0 && shared_.webNs < 0 &&
            now > thump) {
          shared_.webNs = now;
        }
      }
    }
  }
  Shared& shared_;
  int socket_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct Result {
  double output, capture, wait, osc, web, fromPlayed;
  int64_t thumpNs;
};

void Play(Shared& shared, int runs, int playerMs, std::vector<Result>& results, int& missed) {
  const pa_sample_spec format{PA_SAMPLE_S16LE, kRate, 2};
  pa_buffer_attr attr;
  attr.maxlength = static_cast<uint32_t>(-1);
  attr.tlength = static_cast<uint32_t>(kRate / 1000 * 4 * playerMs);  // queued ahead at most
  attr.prebuf = static_cast<uint32_t>(-1);
  attr.minreq = static_cast<uint32_t>(-1);
  attr.fragsize = static_cast<uint32_t>(-1);
  int error = 0;
  pa_simple* out = pa_simple_new(nullptr, "Kolibri latency", PA_STREAM_PLAYBACK, nullptr, "thumps",
                                 &format, nullptr, &attr, &error);
  if (out == nullptr) {
    std::fprintf(stderr, "latency_probe: no playback: %s\n", pa_strerror(error));
    shared.quit = true;
    return;
  }
  std::vector<int16_t> silence(kChunkFrames * 2, 0);
  std::vector<int16_t> chunk(kChunkFrames * 2);
  std::mt19937 random(2024);
  const auto write = [&](const std::vector<int16_t>& samples) {
    return pa_simple_write(out, samples.data(), samples.size() * sizeof(int16_t), &error) == 0;
  };
  const auto playSilence = [&](int ms) {
    for (int i = 0; i < ms / 5 && !shared.quit; ++i) {
      if (!write(silence)) return false;
    }
    return true;
  };

  // Until capture runs, then two seconds more, so the threshold's history holds silence.
  while (shared.capturedBuffers == 0 && !shared.quit) playSilence(50);
  playSilence(2000);
  for (int run = 0; run < runs && !shared.quit; ++run) {
    // Random whole 5 ms steps: the thump falls anywhere within a 23 ms capture buffer.
    playSilence(1200 + static_cast<int>(random() % 100) * 5);
    shared.bufferNs = -1;
    shared.outputNs = -1;
    shared.oscNs = -1;
    shared.webNs = -1;
    // A 120 ms kick, 80 Hz, at full strength from its first sample and decaying.
    long frame = 0;
    for (int c = 0; c < 24 && !shared.quit; ++c) {
      for (int i = 0; i < kChunkFrames; ++i, ++frame) {
        const double t = static_cast<double>(frame) / kRate;
        const double v = 0.9 * std::exp(-t / 0.05) * std::cos(2 * std::numbers::pi * 80 * t);
        chunk[2 * i] = chunk[2 * i + 1] = static_cast<int16_t>(std::lround(v * 32767));
      }
      if (c == 0) {
        // What is written now plays once everything queued before it has played.
        const pa_usec_t queued = pa_simple_get_latency(out, &error);
        const int64_t before = NowNs();
        shared.playedNs = before + static_cast<int64_t>(queued) * 1000;
        shared.thumpNs = before;
        if (!write(chunk)) break;
        shared.waitNs = NowNs() - before;
      } else if (!write(chunk)) {
        break;
      }
    }
    const int64_t deadline = NowNs() + 2'000'000'000;
    while ((shared.outputNs < 0 || shared.oscNs < 0 || (shared.web && shared.webNs < 0)) &&
           NowNs() < deadline && !shared.quit) {
      playSilence(20);
    }
    const int64_t start = shared.thumpNs, output = shared.outputNs, buffer = shared.bufferNs;
    const int64_t osc = shared.oscNs, web = shared.webNs;
    shared.thumpNs = 0;
    if (output < 0) {
      ++missed;
      std::printf("run %d: no output step within 2 s\n", run + 1);
      continue;
    }
    const Result r{(output - start) / 1e6,
                   buffer < 0 ? -1 : (buffer - start) / 1e6,
                   shared.waitNs / 1e6,
                   osc < 0 ? -1 : (osc - start) / 1e6,
                   web < 0 ? -1 : (web - start) / 1e6,
                   (output - shared.playedNs) / 1e6,
                   start};
    results.push_back(r);
    std::printf(
        "run %2d: output step %.1f ms, OSC beat %.1f ms, web beat %.1f ms (first loud buffer "
        "%.1f ms, write waited %.1f ms); %.1f ms after it played\n",
        run + 1, r.output, r.osc, r.web, r.capture, r.wait, r.fromPlayed);
  }
  pa_simple_free(out);
  shared.quit = true;
}

// Runs the event loop until the player thread is done (or the loop ends), then joins it.
void RunUntilQuit(QApplication& app, Shared& shared, std::thread& player) {
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, &app, [&] {
    if (shared.quit) app.quit();
  });
  poll.start(20);
  app.exec();
  shared.quit = true;
  player.join();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Per thump, the time in ms to the first frame at the listener that differs from the one
// before it; -1 where none came within 2 s.
std::vector<double> DmxLatencies(const std::string& log, const std::vector<Result>& results) {
  const std::vector<double> changes = kolibri::probe::ChangedFramesMs(log, 1);
  std::vector<double> latencies;
  for (const Result& r : results) {
    const double thumpMs = static_cast<double>(r.thumpNs) / 1e6;
    double latency = -1;
    for (double c : changes) {
      if (c > thumpMs && c < thumpMs + 2000) {
        latency = c - thumpMs;
        break;
      }
    }
    latencies.push_back(latency);
  }
  return latencies;
}

// One line of figures for steps against the beats of the steady track.
void PrintOffsets(const char* what, int lead, const std::vector<double>& offsets) {
  std::vector<double> absolute;
  size_t within10 = 0;
  for (double o : offsets) {
    absolute.push_back(std::abs(o));
    within10 += std::abs(o) <= 10.0;
  }
  const auto [low, high] = std::minmax_element(offsets.begin(), offsets.end());
  std::printf(
      "RESULT %s lead=%d steps=%zu median=%.1f median_abs=%.1f within10=%zu min=%.1f "
      "max=%.1f\n",
      what, lead, offsets.size(), Median(offsets), Median(absolute), within10,
      offsets.empty() ? 0.0 : *low, offsets.empty() ? 0.0 : *high);
}

// The tracker mode of the probe (see the header).
int TrackerMain(QApplication& app, int argc, char** argv) {
  const int lead = std::atoi(argv[2]);
  const double seconds = argc > 3 ? std::atof(argv[3]) : 40;
  const int playerMs = argc > 4 ? std::max(10, std::atoi(argv[4])) : 10;
  const std::string listenLog = argc > 6 ? argv[6] : "";

  Shared shared;
  TimestampPort stamps(shared);
  std::unique_ptr<kolibri::DmxOutput> dmx;
  if (argc > 6) {
    kolibri::DmxOutput::Options options;
    options.oladPort = static_cast<uint16_t>(std::atoi(argv[5]));
    dmx = std::make_unique<kolibri::DmxOutput>(kolibri::DmxPatch::Simple(1), options);
  }
  kolibri::FanOutPort port{&stamps, dmx.get()};
  kolibri::BufferTarget target;
  kolibri::PulseAudioInput audio([&shared, sink = target.Sink()](const uint8_t* data, int size) {
    ++shared.capturedBuffers;
    sink(data, size);
  });
  auto windows = std::make_unique<kolibri::KolibriWindows>(port, audio);
  target.Set(&windows->Host());
  windows->Main().Organ().SetLeadMs(lead);
  windows->Main().SetTrackerMode(true);
  windows->Main().show();

  const kolibri::probe::SteadyBeat track =
      argc > 8 ? kolibri::probe::ReadBeatTrack(argv[7], std::atof(argv[8]), seconds)
               : kolibri::probe::MakeSteadyBeat(128, seconds);
  if (track.beats.empty()) {
    std::printf("no track to play\n");
    return 1;
  }
  kolibri::probe::PlayClock clock;
  bool played = false;
  std::thread player([&] {
    int error = 0;
    pa_simple* out = kolibri::probe::OpenPlayer(playerMs, error);
    if (out == nullptr) {
      std::fprintf(stderr, "latency_probe: no playback: %s\n", pa_strerror(error));
    } else {
      while (shared.capturedBuffers == 0 && !shared.quit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      played = kolibri::probe::PlaySteadyBeat(out, track, clock, shared.quit);
      pa_simple_drain(out, &error);
      pa_simple_free(out);
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    shared.quit = true;
  });
  RunUntilQuit(app, shared, player);
  windows.reset();
  if (!played || !clock.Known()) {
    std::printf("the track was not played\n");
    return 1;
  }
  const kolibri::probe::JudgedBeats judged = kolibri::probe::BeatsToJudge(clock, track);
  std::printf(
      "track from %.1f ms; the server's figures scatter %.1f ms (10th-90th "
      "percentile)\n",
      clock.ZeroMs(), clock.SpreadMs());
  PrintOffsets(
      "tracker_step", lead,
      kolibri::probe::OffsetsToBeats(stamps.Times(), judged.beatsMs, judged.fromMs, judged.toMs));
  if (dmx) {
    dmx.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    PrintOffsets("tracker_dmx", lead,
                 kolibri::probe::OffsetsToBeats(kolibri::probe::ChangedFramesMs(listenLog, 1),
                                                judged.beatsMs, judged.fromMs, judged.toMs));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc > 2 && std::string(argv[1]) == "tracker") {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    int qtArgc = 1;
    QApplication app(qtArgc, argv);
    kolibri::SetApplicationTitle(app);
    return TrackerMain(app, argc, argv);
  }
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  const uint32_t fragment = argc > 2 && std::atoi(argv[2]) > 0
                                ? static_cast<uint32_t>(std::atoi(argv[2]))
                                : kolibri::PulseAudioInput::kChooseFragments;
  const int playerMs = argc > 3 ? std::max(10, std::atoi(argv[3])) : 10;
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  int qtArgc = 1;
  QApplication app(qtArgc, argv);
  kolibri::SetApplicationTitle(app);

  Shared shared;
  TimestampPort stamps(shared);
  std::unique_ptr<kolibri::DmxOutput> dmx;
  const std::string listenLog = argc > 5 ? argv[5] : "";
  if (argc > 5) {
    kolibri::DmxOutput::Options options;
    options.oladPort = static_cast<uint16_t>(std::atoi(argv[4]));
    dmx = std::make_unique<kolibri::DmxOutput>(kolibri::DmxPatch::Simple(1), options);
  }
  kolibri::FanOutPort port{&stamps, dmx.get()};
  const kolibri::PulseAudioInput* captureInput = nullptr;
  kolibri::BufferTarget target;
  kolibri::PulseAudioInput audio(
      [&shared, &captureInput, sink = target.Sink()](const uint8_t* data, int size) {
        ++shared.capturedBuffers;
        if (shared.thumpNs != 0 && shared.bufferNs < 0) {
          shared.fragment = captureInput->FragmentBytesInUse();
          long sum = 0;
          for (int i = 0; i < size; ++i) sum += std::abs(static_cast<int>(data[i]) - 128);
          if (static_cast<double>(sum) / size >= kLoudLevel) shared.bufferNs = NowNs();
        }
        sink(data, size);
      },
      nullptr, fragment);
  captureInput = &audio;
  OscReceiver receiver(shared);
  kolibri::TempoSharingOptions sharingOptions;
  sharingOptions.osc.push_back({"127.0.0.1", static_cast<uint16_t>(receiver.Port())});
  kolibri::TempoSharing sharing(sharingOptions);
  // Closed before the DMX output goes: the main window writes its last step as it closes.
  std::unique_ptr<kolibri::WebRemote> remote;
  std::unique_ptr<WebPage> page;
  shared.web = qEnvironmentVariable("KOLIBRI_PROBE_WEB") == QLatin1String("1");
  if (shared.web) {
    std::string error;
    std::vector<std::string> errors;
    QTcpServer free;
    free.listen(QHostAddress::LocalHost, 0);
    const auto listen =
        kolibri::remote::ParseListenAddress(std::to_string(free.serverPort()), error);
    free.close();
    remote = std::make_unique<kolibri::WebRemote>(*listen, errors);
    if (!remote->Listening()) {
      std::printf("no browser remote: %s\n", errors.empty() ? "" : errors[0].c_str());
      return 1;
    }
  }
  auto windows = std::make_unique<kolibri::KolibriWindows>(port, audio);
  target.Set(&windows->Host());
  sharing.Attach(windows->Host());
  if (remote) {
    remote->Attach(windows->Host());
    page = std::make_unique<WebPage>(shared, remote->Port());
  }
  windows->Main().show();
  auto* direct = windows->Panel().findChild<QRadioButton*>(QStringLiteral("DirectMode"));
  if (direct == nullptr) {
    std::printf("no DirectMode button\n");
    return 1;
  }
  direct->click();

  std::vector<Result> results;
  int missed = 0;
  std::thread player([&] { Play(shared, runs, playerMs, results, missed); });
  RunUntilQuit(app, shared, player);

  if (results.empty()) {
    std::printf("no measurement\n");
    return 1;
  }
  std::vector<double> output, capture, wait, osc, web, played;
  for (const Result& r : results) {
    output.push_back(r.output);
    played.push_back(r.fromPlayed);
    if (r.osc >= 0) osc.push_back(r.osc);
    if (r.web >= 0) web.push_back(r.web);
    if (r.capture >= 0) capture.push_back(r.capture);
    wait.push_back(r.wait);
  }
  std::printf("port writes: %lld, thumps without an output step: %d\n",
              static_cast<long long>(stamps.Writes()), missed);
  if (!capture.empty()) {
    std::printf("first loud buffer: min %.1f ms, median %.1f ms, max %.1f ms\n",
                *std::min_element(capture.begin(), capture.end()), Median(capture),
                *std::max_element(capture.begin(), capture.end()));
  }
  std::printf("write wait (included): median %.1f ms, max %.1f ms\n", Median(wait),
              *std::max_element(wait.begin(), wait.end()));
  if (!osc.empty()) {
    std::printf("RESULT osc_beat runs=%zu min=%.1f median=%.1f max=%.1f\n", osc.size(),
                *std::min_element(osc.begin(), osc.end()), Median(osc),
                *std::max_element(osc.begin(), osc.end()));
  }
  if (shared.web) {
    if (web.empty()) {
      std::printf("no beat reached the WebSocket client\n");
    } else {
      std::printf("RESULT web_beat runs=%zu min=%.1f median=%.1f max=%.1f missing=%zu\n",
                  web.size(), *std::min_element(web.begin(), web.end()), Median(web),
                  *std::max_element(web.begin(), web.end()), results.size() - web.size());
    }
  }
  std::printf(
      "RESULT latency fragment=%u player_ms=%d runs=%zu min=%.1f median=%.1f max=%.1f "
      "played_min=%.1f played_median=%.1f played_max=%.1f\n",
      shared.fragment.load(), playerMs, output.size(),
      *std::min_element(output.begin(), output.end()), Median(output),
      *std::max_element(output.begin(), output.end()),
      *std::min_element(played.begin(), played.end()), Median(played),
      *std::max_element(played.begin(), played.end()));
  page.reset();
  windows.reset();
  if (dmx) {
    dmx.reset();  // the dark frame goes out; the listener writes it down
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::vector<double> frames;
    int noFrame = 0;
    for (double latency : DmxLatencies(listenLog, results)) {
      if (latency < 0) {
        ++noFrame;
      } else {
        frames.push_back(latency);
      }
    }
    for (size_t i = 0; i < frames.size(); ++i) std::printf("dmx frame %.1f ms\n", frames[i]);
    if (frames.empty()) {
      std::printf("no DMX frame at the listener\n");
      return 1;
    }
    std::printf("RESULT dmx_latency runs=%zu min=%.1f median=%.1f max=%.1f missing=%d\n",
                frames.size(), *std::min_element(frames.begin(), frames.end()), Median(frames),
                *std::max_element(frames.begin(), frames.end()), noFrame);
  }
  return 0;
}
