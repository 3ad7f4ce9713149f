// Drives PulseAudioInput the way the main window does (constructed and started before the
// event loop runs, stopped at the end) and checks what reaches the sink. The capture tests
// run it against their own sound server.
//
//   capture_probe pipe FIFO BLOCKS [TIMEOUT_S]
//       feeds silence into FIFO until capture runs, then BLOCKS numbered 512-byte blocks;
//       passes when every block arrives unchanged, back to back, in order. With
//       PIPE_GAPS_ALLOWED in the environment, a few places where the server made up silence
//       or lost a span are counted instead (a PipeWire pipe source on a busy machine); bytes
//       out of place never pass
//   capture_probe loud READY_FILE THRESHOLD COUNT [TIMEOUT_S]
//       creates READY_FILE at the first buffer; passes after COUNT buffers whose mean
//       |x - 128| reaches THRESHOLD
//   capture_probe none SECONDS
//       runs the event loop for SECONDS; passes when no buffer came
//   capture_probe watch QUIT_FILE [TIMEOUT_S]
//       logs "buffer MS LEVEL" per buffer and "tick MS FRAGMENT" every 100 ms (MS: ms since
//       the epoch, FRAGMENT: the fragment size the capture asks for then) until QUIT_FILE exists;
//       passes when it was asked to quit
//   capture_probe stall STALL_MS [TIMEOUT_S]
//       once capture runs, holds up the main thread for STALL_MS; passes when the sound of
//       the stall is dropped and counted, not handled in a burst: at most a few buffers
//       waited when it ended, all others posted during it were dropped (at least half of
//       STALL_MS of sound: a busy server delivers less), and in the following second none
//
// FRAGMENT_BYTES in the environment sets the capture fragment asked of the server (default:
// the program's own).
//
// In every mode each buffer must be 512 bytes, arrive on the main thread, and only while the
// event loop runs, and none may arrive after Stop(). The last line is a summary; it counts
// the buffers dropped because they waited too long (a server may hand over a stretch of
// sound at once when a stream starts: that is not a fault).

#include <fcntl.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/pulse_audio_input.h"

namespace {

using kolibri::BufferDelivery;
using kolibri::PulseAudioInput;
using Block = std::array<uint8_t, BufferDelivery::kBufferSize>;

constexpr uint8_t kSilence = 0x80;
// Places where a server that may (PIPE_GAPS_ALLOWED) made up or lost sound in the pipe test:
// more than this is no longer a busy machine.
constexpr int kMaxServerGaps = 16;

double Level(const uint8_t* data, int size) {
  long sum = 0;
  for (int i = 0; i < size; ++i) sum += std::abs(static_cast<int>(data[i]) - 128);
  return static_cast<double>(sum) / size;
}

// Block i of the pipe test: a tag, its number, then bytes that differ from block to block
// and from byte to byte, so a shifted, repeated or mixed-up buffer cannot pass as one.
uint8_t ByteOfBlock(int index, size_t j) {
  switch (j) {
    case 0:
      return 'K';
    case 1:
      return 'O';
    case 2:
      return static_cast<uint8_t>(index & 0xFF);
    case 3:
      return static_cast<uint8_t>(index >> 8);
    default:
      return static_cast<uint8_t>((index * 31 + static_cast<int>(j) * 17 + (j >> 7)) & 0xFF);
  }
}

Block NumberedBlock(int index) {
  Block block;
  for (size_t j = 0; j < block.size(); ++j) block[j] = ByteOfBlock(index, j);
  return block;
}

// The byte at `position` of the numbered blocks written one after the other.
uint8_t StreamByte(int64_t position) {
  return ByteOfBlock(static_cast<int>(position / BufferDelivery::kBufferSize),
                     static_cast<size_t>(position % BufferDelivery::kBufferSize));
}

// The numbered blocks as one stream, and what came back measured against it, byte for byte.
// Where the two part, what came instead is told: silence (sound the server made up, or a gap
// it reported), a later part of the stream (a span the server lost), or bytes of no place
// ahead at all (an earlier part, or a buffer mixed with another: the capture's own fault).
// A PipeWire pipe source under load does the first two, in whole cycles of its graph: reads
// the fifo late and plays silence, or drops what piled up. Where that is allowed (`gapsAllowed`)
// such places are counted and the check goes on; anything else ends it.
struct StreamCheck {
  int64_t end = 0;  // bytes of the whole stream
  bool gapsAllowed = false;
  int64_t position = 0;  // bytes of the stream matched so far
  int64_t madeUp = 0;
  int64_t lost = 0;
  int places = 0;
  bool foreign = false;

  // Checks bytes from `at` on; returns where it stopped (it waits for more where a place is
  // not yet clear).
  size_t Take(const std::vector<uint8_t>& bytes, size_t at) {
    while (at < bytes.size() && position < end && !foreign) {
      if (bytes[at] == StreamByte(position)) {
        ++at;
        ++position;
        continue;
      }
      size_t silent = 0;
      while (at + silent < bytes.size() && bytes[at + silent] == kSilence) ++silent;
      if (at + silent == bytes.size()) return at;
      if (bytes.size() - (at + silent) < 16) return at;
      // Where the bytes after the silence belong: a little back (silence that matched the
      // stream's own bytes of that value) or ahead.
      const uint8_t* next = bytes.data() + at + silent;
      int64_t shift = 0;
      bool found = false;
      for (int64_t k = -16; k <= 16 * BufferDelivery::kBufferSize && !found; ++k) {
        const int64_t from = position + k;
        if (from < 0 || from + 16 > end || (k == 0 && silent == 0)) continue;
        bool same = true;
        for (int64_t i = 0; i < 16 && same; ++i) same = next[i] == StreamByte(from + i);
        bool backOverSilence = true;
        for (int64_t i = from; i < position && backOverSilence; ++i)
          backOverSilence = StreamByte(i) == kSilence;
        if (same && backOverSilence) {
          shift = k;
          found = true;
        }
      }
      std::printf("stream parts at block %lld byte %lld: %zu bytes of silence, then ",
                  static_cast<long long>(position / BufferDelivery::kBufferSize),
                  static_cast<long long>(position % BufferDelivery::kBufferSize), silent);
      if (!found) {
        std::printf("bytes of no place ahead: %02x %02x %02x %02x\n", next[0], next[1], next[2],
                    next[3]);
        foreign = true;
        return at;
      }
      std::printf("the stream %lld bytes %s\n", static_cast<long long>(shift < 0 ? -shift : shift),
                  shift < 0 ? "back (over its own silence)" : "ahead");
      ++places;
      madeUp += static_cast<int64_t>(silent) - std::min<int64_t>(shift, 0);
      lost += std::max<int64_t>(shift, 0);
      if (!gapsAllowed) {
        foreign = true;
        return at;
      }
      at += silent;
      position += shift;
    }
    return at;
  }
};

int64_t NowMs() {
  return QDateTime::currentMSecsSinceEpoch();
}

struct Checks {
  int buffers = 0;
  int badSize = 0;
  int wrongThread = 0;
  int beforeLoop = 0;
  int afterStop = 0;
  bool loopRunning = false;
  bool stopped = false;

  void See(int size) {
    ++buffers;
    if (size != BufferDelivery::kBufferSize) ++badSize;
    if (QThread::currentThread() != QCoreApplication::instance()->thread()) ++wrongThread;
    if (!loopRunning) ++beforeLoop;
    if (stopped) ++afterStop;
  }
  bool Clean() const {
    return badSize == 0 && wrongThread == 0 && beforeLoop == 0 && afterStop == 0;
  }
};

int Usage() {
  std::fprintf(stderr,
               "usage: capture_probe pipe FIFO BLOCKS [TIMEOUT_S]\n"
               "       capture_probe loud READY_FILE THRESHOLD COUNT [TIMEOUT_S]\n"
               "       capture_probe none SECONDS\n"
               "       capture_probe watch QUIT_FILE [TIMEOUT_S]\n"
               "       capture_probe stall STALL_MS [TIMEOUT_S]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  QCoreApplication app(argc, argv);
  if (argc < 3) return Usage();
  const std::string mode = argv[1];
  auto arg = [&](int i, const char* fallback) -> std::string {
    return i < argc ? argv[i] : fallback;
  };

  Checks checks;
  bool passed = false;
  std::function<void(const uint8_t*, int)> onBuffer = [](const uint8_t*, int) {};
  const QByteArray fragment = qgetenv("FRAGMENT_BYTES");
  PulseAudioInput input(
      [&](const uint8_t* data, int size) {
        checks.See(size);
        onBuffer(data, size);
      },
      nullptr,
      fragment.isEmpty() ? PulseAudioInput::kChooseFragments
                         : static_cast<uint32_t>(fragment.toUInt()));

  // Ends the run: Stop() as at close, then a while longer to catch late deliveries.
  bool finishing = false;
  auto finish = [&](bool ok) {
    if (finishing) return;
    finishing = true;
    passed = ok;
    const int64_t before = NowMs();
    input.Stop();
    checks.stopped = true;
    std::printf("stopped %lld %lld\n", static_cast<long long>(NowMs()),
                static_cast<long long>(NowMs() - before));
    QTimer::singleShot(300, &app, &QCoreApplication::quit);
  };
  auto startTimeout = [&](int seconds) {
    QTimer::singleShot(seconds * 1000, &app, [&] {
      std::printf("timeout\n");
      finish(false);
    });
  };

  // Pipe mode state.
  int pipeFd = -1;
  int blocks = 0;
  int written = 0;
  int received = 0;  // whole blocks matched
  int foreign = 0;
  StreamCheck stream;
  int offset = -1;  // bytes of the first buffer before block 0
  std::vector<uint8_t> pending;
  QTimer feeder;

  // Loud mode state.
  std::string readyFile;
  double threshold = 0;
  int wanted = 0;
  int loud = 0;
  double maxLevel = 0;

  if (mode == "pipe" && argc >= 4) {
    pipeFd = ::open(argv[2], O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (pipeFd < 0) {
      std::fprintf(stderr, "capture_probe: cannot open %s: %s\n", argv[2], std::strerror(errno));
      return 2;
    }
    blocks = std::atoi(argv[3]);
    startTimeout(std::atoi(arg(4, "60").c_str()));
    // The blocks must come back byte for byte, back to back, in order. Where the buffers'
    // boundaries fall in the written stream depends on where the server started the capture
    // stream: PulseAudio at a piece the pipe handed over, PipeWire at a cycle of its graph,
    // so there a block may straddle two buffers (the offset tells by how many bytes).
    stream.end = int64_t{blocks} * BufferDelivery::kBufferSize;
    stream.gapsAllowed = std::getenv("PIPE_GAPS_ALLOWED") != nullptr;
    onBuffer = [&](const uint8_t* data, int size) {
      int from = 0;
      if (offset < 0) {
        while (from < size && data[from] == kSilence) ++from;  // before block 0 ('K')
        if (from == size) return;
        offset = from;
      }
      pending.insert(pending.end(), data + from, data + size);
      const size_t at = stream.Take(pending, 0);
      pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(at));
      received = static_cast<int>(stream.position / BufferDelivery::kBufferSize);
      if (stream.foreign) {
        ++foreign;
        finish(false);
      } else if (stream.position == stream.end) {
        finish(stream.places <= kMaxServerGaps);
      }
    };
    // Silence keeps the source running until capture delivers; then the numbered blocks
    // follow, a little faster than real time while few are under way, then silence again so
    // nothing stays queued.
    QObject::connect(&feeder, &QTimer::timeout, &app, [&] {
      // At most eight blocks ahead of what came back: PipeWire's pipe source reads at its
      // graph's pace and drops what piles up beyond its latency.
      if (checks.buffers > 0 && written < blocks && written - received >= 8) return;
      Block block;
      block.fill(kSilence);
      if (checks.buffers > 0 && written < blocks) block = NumberedBlock(written);
      const ssize_t n = ::write(pipeFd, block.data(), block.size());
      if (n == static_cast<ssize_t>(block.size()) && checks.buffers > 0 && written < blocks) {
        ++written;
      } else if (n >= 0 && n != static_cast<ssize_t>(block.size())) {
        std::printf("short write to the fifo\n");
        finish(false);
      }
    });
    feeder.start(20);
  } else if (mode == "loud" && argc >= 5) {
    readyFile = argv[2];
    threshold = std::atof(argv[3]);
    wanted = std::atoi(argv[4]);
    startTimeout(std::atoi(arg(5, "60").c_str()));
    onBuffer = [&](const uint8_t* data, int size) {
      const double level = Level(data, size);
      maxLevel = std::max(maxLevel, level);
      if (checks.buffers == 1) {
        std::printf("first-buffer %lld %.2f\n", static_cast<long long>(NowMs()), level);
        QFile ready(QString::fromStdString(readyFile));
        (void)ready.open(QIODevice::WriteOnly);
      }
      if (level >= threshold && ++loud == wanted) finish(true);
    };
  } else if (mode == "none") {
    const int seconds = std::atoi(argv[2]);
    QTimer::singleShot(seconds * 1000, &app, [&] { finish(checks.buffers == 0); });
  } else if (mode == "watch") {
    const QString quitFile = QString::fromLocal8Bit(argv[2]);
    startTimeout(std::atoi(arg(3, "120").c_str()));
    onBuffer = [&](const uint8_t* data, int size) {
      std::printf("buffer %lld %.2f\n", static_cast<long long>(NowMs()), Level(data, size));
    };
    auto* ticker = new QTimer(&app);
    QObject::connect(ticker, &QTimer::timeout, &app, [&, quitFile] {
      std::printf("tick %lld %u\n", static_cast<long long>(NowMs()), input.FragmentBytesInUse());
      if (QFile::exists(quitFile)) finish(true);
    });
    ticker->start(100);
  } else if (mode == "stall") {
    const int stallMs = std::atoi(argv[2]);
    startTimeout(std::atoi(arg(3, "60").c_str()));
    // Stall: the main thread sleeps, as under a window drag or a slow X server. The
    // buffers that had waited are the ones handled after it that were posted before its end.
    // (A time window after the stall would also catch a fresh buffer now and then.)
    auto stalled = std::make_shared<bool>(false);
    auto stallEnd = std::make_shared<QElapsedTimer>();
    auto postedAtEnd = std::make_shared<uint64_t>(0);
    auto burst = std::make_shared<int>(0);
    auto droppedAfter = std::make_shared<uint64_t>(0);
    onBuffer = [&, stallMs, stalled, stallEnd, postedAtEnd, burst, droppedAfter](const uint8_t*,
                                                                                 int) {
      if (checks.buffers == 20 && !*stalled) {
        *stalled = true;
        QTimer::singleShot(0, &app, [&, stallMs, stallEnd, postedAtEnd, droppedAfter] {
          const uint64_t droppedBefore = input.Delivery().Dropped();
          const uint64_t postedBefore = input.Delivery().Posted();
          std::this_thread::sleep_for(std::chrono::milliseconds(stallMs));
          *postedAtEnd = input.Delivery().Posted();
          stallEnd->start();
          QTimer::singleShot(
              1000, &app, [&, stallMs, droppedAfter, droppedBefore, postedBefore, postedAtEnd] {
                const uint64_t later = input.Delivery().Dropped() - *droppedAfter;
                const uint64_t dropped = *droppedAfter - droppedBefore;
                const uint64_t posted = *postedAtEnd - postedBefore;
                const int sound = stallMs * kolibri::capture_format::kFrameRate /
                                  kolibri::capture_format::kFramesPerBuffer / 1000;
                std::printf(
                    "stall %d ms: %d buffers handled at its end, %llu dropped, %llu later; %llu "
                    "posted during it (%d buffers of sound)\n",
                    stallMs, *burst, static_cast<unsigned long long>(dropped),
                    static_cast<unsigned long long>(later), static_cast<unsigned long long>(posted),
                    sound);
                // What waits is handed on; of what the server posted during the stall only the
                // newest few wait, the rest is dropped. A server on a busy machine posts less than
                // the stall's sound (it hands the rest over late, as fresh buffers), but not much
                // less.
                finish(*burst >= 1 && *burst <= BufferDelivery::kMaxWaiting &&
                       dropped + BufferDelivery::kMaxWaiting >= posted &&
                       posted * 2 >= static_cast<uint64_t>(sound) && later == 0);
              });
        });
      }
      if (stallEnd->isValid() && input.Delivery().NumberBeingDelivered() < *postedAtEnd) {
        if (++*burst == 1) *droppedAfter = input.Delivery().Dropped();
      }
    };
  } else {
    return Usage();
  }

  // As in the main window: the loop's first event marks its start, and capture is started
  // before the loop runs, so any early delivery would show up as such.
  QTimer::singleShot(0, &app, [&] { checks.loopRunning = true; });
  input.Start();
  app.exec();
  if (pipeFd >= 0) ::close(pipeFd);

  if (mode == "pipe") {
    std::printf("pipe written=%d received=%d foreign=%d offset=%d\n", written, received, foreign,
                offset);
    std::printf("pipe server gaps: %d places, %lld bytes of silence made up, %lld lost\n",
                stream.places, static_cast<long long>(stream.madeUp),
                static_cast<long long>(stream.lost));
  }
  if (mode == "loud") std::printf("loud buffers=%d max_level=%.2f\n", loud, maxLevel);
  std::printf(
      "summary buffers=%d bad_size=%d wrong_thread=%d before_loop=%d after_stop=%d "
      "dropped=%llu fragment=%u\n",
      checks.buffers, checks.badSize, checks.wrongThread, checks.beforeLoop, checks.afterStop,
      static_cast<unsigned long long>(input.Delivery().Dropped()), input.FragmentBytesInUse());
  const bool ok = passed && checks.Clean();
  std::printf("%s\n", ok ? "PASS" : "FAIL");
  return ok ? 0 : 1;
}
