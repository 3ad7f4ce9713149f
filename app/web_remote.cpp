#include "app/web_remote.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkInterface>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QVariant>
#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "app/config_form.h"
#include "app/dmx_setup.h"
#include "app/engine_host.h"
#include "lights/key_table.h"

// The page's resources live in this static library: the linker keeps them only when asked.
static void InitRemotePage() {
  Q_INIT_RESOURCE(remote_page);
}

namespace kolibri {

namespace {

// Pages at once; more are refused until one goes.
constexpr size_t kMaxPages = 32;
// Connections that have not yet sent a whole request head: in all, from one address, and how
// long one may take. A page's browser sends its head at once.
constexpr size_t kMaxHeadsWaiting = 64;
constexpr size_t kHeadsPerPeer = 16;
constexpr int kHeadTimeoutMs = 2500;
// Connections whose answer is being written, and how long that may take.
constexpr size_t kMaxAnswers = 64;
constexpr size_t kAnswersPerPeer = 16;
constexpr int kAnswerTimeoutMs = 3000;
// A message from a page above this closes its connection (1009); below it, the parser
// refuses what is longer than a command can be.
constexpr size_t kMaxIncomingBytes = 1024;
// What Qt may read ahead of the remote from a page's connection.
constexpr qint64 kPageReadBuffer = 16 * 1024;
// A page whose connection has more than this unsent is closed.
constexpr qint64 kMaxBacklogBytes = 64 * 1024;
// Buffers that have not come for this long: no sound comes in.
constexpr int64_t kNoInputMs = 2000;
// How often the pages hear whether sound comes in, when nothing else happens.
constexpr int kInputCheckMs = 500;
// Each connection's number, for the pools.
constexpr char kIdProperty[] = "kolibriConnection";

uint64_t IdOf(const QObject* socket) {
  return socket->property(kIdProperty).toULongLong();
}

std::string PeerOf(const QTcpSocket* socket) {
  return socket->peerAddress().toString().toStdString();
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

QByteArray Resource(const QString& name) {
  QFile file(QStringLiteral(":/remote/") + name);
  file.open(QIODevice::ReadOnly);
  return file.readAll();
}

bool SameIgnoringCase(const std::string& a, const char* b) {
  return QString::fromStdString(a).compare(QLatin1String(b), Qt::CaseInsensitive) == 0;
}

QByteArray Response(int code, const QByteArray& reason, const QByteArray& type,
                    const QByteArray& headers, const QByteArray& body, bool withBody) {
  return "HTTP/1.1 " + QByteArray::number(code) + ' ' + reason + "\r\nContent-Type: " + type +
         "\r\nContent-Length: " + QByteArray::number(body.size()) +
         "\r\nCache-Control: no-store\r\nConnection: close\r\n" + headers + "\r\n" +
         (withBody ? body : QByteArray());
}

}  // namespace

QString TokenFilePath() {
  return ConfigFolder() + QStringLiteral("/web-token");
}

namespace {

// Makes `folder` and the folders above it that are missing; false with `error` when it cannot.
bool MakeFolders(const std::string& folder, std::string& error) {
  struct stat info {};
  if (folder.empty() || ::stat(folder.c_str(), &info) == 0) return true;
  const size_t slash = folder.find_last_of('/');
  if (slash != std::string::npos && slash > 0 && !MakeFolders(folder.substr(0, slash), error))
    return false;
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    error = "cannot make the folder " + folder + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace

std::string LoadOrMakeToken(const QString& path, std::string& error, std::string* note) {
  const QByteArray name = QFile::encodeName(path);
  const std::string where = path.toStdString();
  const auto replacing = [&](const std::string& why) {
    if (note != nullptr)
      *note = where + " " + why +
              "; a new token replaces it (pages need the "
              "new address)";
  };
  struct stat info {};
  if (::lstat(name.constData(), &info) == 0) {
    if (S_ISLNK(info.st_mode)) {
      // Never followed: it might lead anywhere, or nowhere.
      replacing("is a symbolic link");
    } else if (!S_ISREG(info.st_mode)) {
      error = "cannot use " + where + ": it is not a file";
      return {};
    } else if ((info.st_mode & 077) != 0) {
      // A token others could read may be known to them.
      replacing("could be read by others");
    } else {
      const int fd = ::open(name.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) {
        error = "cannot read " + where + ": " + std::strerror(errno);
        return {};
      }
      char bytes[64];
      const ssize_t n = ::read(fd, bytes, sizeof bytes);
      ::close(fd);
      const QByteArray text(bytes, static_cast<int>(std::max<ssize_t>(n, 0)));
      const qsizetype lineEnd = text.indexOf('\n');
      const QByteArray first = (lineEnd < 0 ? text : text.left(lineEnd)).trimmed();
      const bool onlyToken = text.trimmed() == first;
      if (remote::IsTokenText(first.toStdString()) && onlyToken) return first.toStdString();
      replacing(remote::IsTokenText(first.toStdString()) ? "holds more than the token"
                                                         : "holds no token");
    }
    if (::unlink(name.constData()) != 0) {
      error = "cannot replace " + where + ": " + std::strerror(errno);
      return {};
    }
  } else if (errno != ENOENT) {
    error = "cannot read " + where + ": " + std::strerror(errno);
    return {};
  }
  if (!MakeFolders(QFile::encodeName(QFileInfo(path).absolutePath()).toStdString(), error))
    return {};
  std::array<uint8_t, 16> random{};
  for (size_t i = 0; i < random.size(); i += 4) {
    const quint32 word = QRandomGenerator::system()->generate();
    std::memcpy(random.data() + i, &word, 4);
  }
  const std::string token = remote::TokenText(random);
  // Created with its mode: never readable by others, not even for a moment.
  const int fd =
      ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = "cannot write " + where + ": " + std::strerror(errno);
    return {};
  }
  const std::string line = token + "\n";
  const bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  ::close(fd);
  if (!written) {
    error = "cannot write " + where;
    return {};
  }
  return token;
}

// The listening socket: every connection goes to the remote, which reads it itself.
class WebRemote::Front : public QTcpServer {
 public:
  // A child of the remote, so that it goes with it (the dialog makes and ends remotes).
  explicit Front(WebRemote& remote) : QTcpServer(&remote), remote_(remote) {}

 protected:
  void incomingConnection(qintptr descriptor) override { remote_.Incoming(descriptor); }

 private:
  WebRemote& remote_;
};

WebRemote::WebRemote(const remote::ListenAddress& listen, std::vector<std::string>& errors)
    : listen_(listen),
      heads_(kMaxHeadsWaiting, kHeadsPerPeer),
      answers_(kMaxAnswers, kAnswersPerPeer) {
  const std::string where = "web remote: ";
  if (listen_.NeedsToken()) {
    std::string error, note;
    token_ = LoadOrMakeToken(TokenFilePath(), error, &note);
    if (!note.empty()) std::fprintf(stderr, "kolibri: %s%s\n", where.c_str(), note.c_str());
    if (token_.empty()) {
      errors.push_back(where + error + "; without a token the remote stays off");
      return;
    }
  }
  InitRemotePage();
  QByteArray page = Resource(QStringLiteral("index.html"));
  page.replace("/*STYLE*/", Resource(QStringLiteral("remote.css")));
  page.replace("/*SCRIPT*/", Resource(QStringLiteral("remote.js")));
  page_ = page;

  front_ = new Front(*this);
  const QHostAddress address = listen_.host == "*"
                                   ? QHostAddress(QHostAddress::Any)
                                   : QHostAddress(QString::fromStdString(listen_.host));
  if (!front_->listen(address, listen_.port)) {
    errors.push_back(where + "cannot listen on " + listen_.host + " port " +
                     std::to_string(listen_.port) + ": " + front_->errorString().toStdString());
    delete front_;
    front_ = nullptr;
    return;
  }
  listening_ = true;

  flushTimer_.setSingleShot(true);
  connect(&flushTimer_, &QTimer::timeout, this, [this] { Flush(); });
}

// Made before the windows and gone after them in a run; where it goes first, the windows no
// longer call it.
WebRemote::~WebRemote() {
  if (main_ != nullptr) main_->RemoveObserver(this);
  // A close (also through a signal) tells every page that the program goes away, so that it
  // shows it and reconnects, instead of leaving a torn connection; no event loop runs any more,
  // so the close frames are written out here.
  if (front_ != nullptr) front_->close();
  for (const auto& client : clients_) {
    QTcpSocket* socket = client->socket;
    socket->disconnect(this);
    socket->write(QByteArray::fromStdString(remote::EncodeFrame(
        remote::Opcode::Close, remote::ClosePayload(remote::kCloseGoingAway, "Kolibri closed"))));
    socket->flush();
    socket->disconnectFromHost();
  }
}

QStringList WebRemote::PageAddresses() const {
  QStringList addresses;
  const QString tail =
      QStringLiteral(":%1/").arg(listen_.port) +
      (NeedsToken() ? QStringLiteral("?token=") + QString::fromStdString(token_) : QString());
  const auto add = [&](const QHostAddress& host) {
    const QString name = host.protocol() == QAbstractSocket::IPv6Protocol
                             ? QLatin1Char('[') + host.toString() + QLatin1Char(']')
                             : host.toString();
    addresses << QStringLiteral("http://") + name + tail;
  };
  if (listen_.kind != remote::ListenAddress::Kind::Any) {
    add(QHostAddress(QString::fromStdString(listen_.host)));
    return addresses;
  }
  const bool v4Only = listen_.host == "0.0.0.0";
  const bool v6Only = listen_.host == "::";
  QList<QHostAddress> v6;
  for (const QHostAddress& host : QNetworkInterface::allAddresses()) {
    if (host.isLoopback() || host.isLinkLocal()) continue;
    if (host.protocol() == QAbstractSocket::IPv4Protocol && !v6Only) add(host);
    if (host.protocol() == QAbstractSocket::IPv6Protocol && !v4Only) v6 << host;
  }
  for (const QHostAddress& host : v6) add(host);
  add(v6Only ? QHostAddress(QHostAddress::LocalHostIPv6) : QHostAddress(QHostAddress::LocalHost));
  return addresses;
}

void WebRemote::Attach(EngineHost& host) {
  if (!listening_) return;
  // No page hears of what happens once the engine's owner is gone (QPointer).
  main_ = &host;
  host.AddObserver(this);
  connect(&host, &EngineHost::changed, this, [this] { Changed(); });
  lastBufferMs_ = NowMs();
  inputTimer_.setInterval(kInputCheckMs);
  connect(&inputTimer_, &QTimer::timeout, this, [this] { Changed(); });
  inputTimer_.start();
}

void WebRemote::Incoming(qintptr descriptor) {
  auto* socket = new QTcpSocket(this);
  if (!socket->setSocketDescriptor(descriptor)) {
    delete socket;
    return;
  }
  // Qt reads no further ahead than a head may be long: what a client sends beyond it stays
  // with the system, which stops it.
  socket->setReadBufferSize(static_cast<qint64>(remote::kMaxHeadBytes));
  const uint64_t id = ++nextId_;
  socket->setProperty(kIdProperty, QVariant::fromValue<qulonglong>(id));
  const std::optional<uint64_t> evicted = heads_.Admit(id, PeerOf(socket));
  connect(socket, &QTcpSocket::readyRead, this, [this, socket] { ReadHead(socket); });
  connect(socket, &QTcpSocket::disconnected, this, [this, socket] { Drop(socket); });
  // A head that takes too long ends its connection.
  QTimer::singleShot(kHeadTimeoutMs, socket, [this, socket] {
    if (heads_.Contains(IdOf(socket))) socket->abort();
  });
  if (evicted) {
    for (QTcpSocket* other : findChildren<QTcpSocket*>(QString(), Qt::FindDirectChildrenOnly)) {
      if (IdOf(other) == *evicted) {
        other->abort();
        break;
      }
    }
  }
}

void WebRemote::ReadHead(QTcpSocket* socket) {
  const uint64_t id = IdOf(socket);
  if (!heads_.Contains(id)) {
    // A page's frames; an answered request's leftovers are not read (Qt reads ahead only
    // as far as its buffer, and the connection closes soon).
    for (const auto& client : clients_) {
      if (client->socket == socket) {
        ReadFrames(*client);
        return;
      }
    }
    return;
  }
  // Only peeked: an upgrade reads the head once it is accepted.
  const QByteArray bytes = socket->peek(static_cast<qint64>(remote::kMaxHeadBytes));
  remote::RequestHead head;
  size_t length = 0;
  const remote::HeadStatus status = remote::ParseRequestHead(
      std::string_view(bytes.constData(), static_cast<size_t>(bytes.size())), head, length);
  if (status == remote::HeadStatus::Incomplete) return;
  heads_.Remove(id);

  if (status == remote::HeadStatus::TooLarge) {
    Refuse(socket, {431, "Request Header Fields Too Large", "The request head is too long.\n", {}});
    return;
  }
  if (status == remote::HeadStatus::Bad) {
    Refuse(socket, {400, "Bad Request", "This is not an HTTP request.\n", {}});
    return;
  }
  if (!remote::IsServedMethod(head.method)) {
    Refuse(socket, {405, "Method Not Allowed", "Only GET and HEAD are answered here.\n",
                    "Allow: GET, HEAD\r\n"});
    return;
  }
  if (head.body) {
    Refuse(socket, {413, "Content Too Large", "Requests here have no body.\n", {}});
    return;
  }
  const bool webSocket = SameIgnoringCase(head.upgrade, "websocket");
  if (const Refusal refusal = Check(head.host, head.query, head.origin, webSocket);
      refusal.code != 0) {
    Refuse(socket, refusal);
    return;
  }
  if (webSocket) {
    if (head.path != "/ws") {
      Refuse(socket, {404, "Not Found", "WebSockets open at /ws.\n", {}});
    } else if (head.method != "GET" || !remote::IsWebSocketKey(head.webSocketKey)) {
      Refuse(socket, {400, "Bad Request", "This is not a WebSocket handshake.\n", {}});
    } else if (head.webSocketVersion != "13") {
      Refuse(socket, {426, "Upgrade Required", "Only WebSocket version 13 is spoken here.\n",
                      "Sec-WebSocket-Version: 13\r\n"});
    } else if (clients_.size() >= kMaxPages) {
      Refuse(socket, {503, "Service Unavailable", "Too many pages are open.\n", {}});
    } else {
      Upgrade(socket, head, length);
    }
    return;
  }
  if (head.path != "/") {
    Refuse(socket, {404, "Not Found", "There is nothing here.\n", {}});
    return;
  }
  Answer(socket, Response(200, "OK", "text/html; charset=utf-8",
                          "Referrer-Policy: no-referrer\r\nX-Frame-Options: DENY\r\n"
                          "X-Content-Type-Options: nosniff\r\n"
                          "Content-Security-Policy: default-src 'none'; script-src "
                          "'unsafe-inline'; style-src 'unsafe-inline'; connect-src 'self'; "
                          "img-src data:; base-uri 'none'; form-action 'none'; "
                          "frame-ancestors 'none'\r\n",
                          page_, head.method == "GET"));
}

WebRemote::Refusal WebRemote::Check(const std::string& host, const std::string& query,
                                    const std::string& origin, bool webSocket) const {
  if (!HostAllowed(host))
    return {403, "Forbidden", "This address is not one of this computer's.\n", {}};
  if (NeedsToken() && !remote::TokenMatches(remote::QueryValue(query, "token"), token_)) {
    return {403,
            "Forbidden",
            "Kolibri's remote needs its address with the token, as the main window shows it "
            "(right click, \"Browser remote...\").\n",
            {}};
  }
  if (webSocket && !remote::OriginMatchesHost(origin, host))
    return {403, "Forbidden", "Only Kolibri's own page may open this WebSocket.\n", {}};
  return {};
}

// On loopback, where no token guards the page, a page of another web site might still reach it
// through a name of its own that it points at 127.0.0.1: only localhost and loopback addresses
// are let in. The machine's own name is not: whoever answers for it (a resolver, multicast
// DNS on the network) might point it anywhere. Beyond loopback the token guards it.
bool WebRemote::HostAllowed(const std::string& host) const {
  const std::optional<remote::HostPort> named = remote::SplitHostPort(host);
  if (!named) return false;
  if (NeedsToken()) return true;
  if (named->port != listen_.port) return false;
  if (named->host == "localhost") return true;
  const QHostAddress address(QString::fromStdString(named->host));
  return !address.isNull() && address.isLoopback();
}

void WebRemote::Refuse(QTcpSocket* socket, const Refusal& refusal) {
  Answer(socket, Response(refusal.code, refusal.reason, "text/plain; charset=utf-8",
                          refusal.headers, refusal.body, true));
}

void WebRemote::Answer(QTcpSocket* socket, const QByteArray& response) {
  const uint64_t id = IdOf(socket);
  if (const std::optional<uint64_t> evicted = answers_.Admit(id, PeerOf(socket))) {
    for (QTcpSocket* other : findChildren<QTcpSocket*>(QString(), Qt::FindDirectChildrenOnly)) {
      if (IdOf(other) == *evicted) {
        // Deferred: its disconnected() would otherwise run in the middle of this.
        QTimer::singleShot(0, other, [other] { other->abort(); });
        break;
      }
    }
  }
  socket->write(response);
  // A client that does not read its answer is not waited for long.
  QTimer::singleShot(kAnswerTimeoutMs, socket, [socket] { socket->abort(); });
  socket->disconnectFromHost();
}

void WebRemote::Upgrade(QTcpSocket* socket, const remote::RequestHead& head, size_t headLength) {
  socket->read(static_cast<qint64>(headLength));
  const QByteArray accept = QCryptographicHash::hash(QByteArray::fromStdString(head.webSocketKey) +
                                                         "258EAFA5-E914-47DA-95CA-C5AB0DC85B11",
                                                     QCryptographicHash::Sha1)
                                .toBase64();
  socket->write(
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
      "Connection: Upgrade\r\nSec-WebSocket-Accept: " +
      accept + "\r\n\r\n");
  socket->setReadBufferSize(kPageReadBuffer);
  auto client = std::make_unique<Client>();
  client->socket = socket;
  client->reader = remote::FrameReader(kMaxIncomingBytes);
  Client* raw = client.get();
  clients_.push_back(std::move(client));
  if (main_ != nullptr) {
    raw->sent = Snapshot();
    Write(*raw, remote::Opcode::Text, remote::FullMessage(raw->sent));
  }
  // Frames that came with the head.
  if (socket->bytesAvailable() > 0) ReadFrames(*raw);
}

void WebRemote::ReadFrames(Client& client) {
  QTcpSocket* const socket = client.socket;
  const QPointer<QTcpSocket> alive = socket;
  const auto find = [this, socket]() -> Client* {
    for (const auto& c : clients_)
      if (c->socket == socket) return c.get();
    return nullptr;
  };
  std::vector<remote::Frame> frames;
  while (!client.closing && socket->bytesAvailable() > 0) {
    const QByteArray chunk = socket->read(4096);
    const int64_t now = NowMs();
    if (!client.bytes.Take(now, chunk.size())) {
      Close(client, remote::kClosePolicyViolated, "too much data");
      return;
    }
    frames.clear();
    const uint16_t fault = client.reader.Feed(
        std::string_view(chunk.constData(), static_cast<size_t>(chunk.size())), frames);
    for (remote::Frame& frame : frames) {
      if (!client.frames.Take(now)) {
        Close(client, remote::kClosePolicyViolated, "too many messages");
        return;
      }
      switch (frame.opcode) {
        case remote::Opcode::Ping:
          Write(client, remote::Opcode::Pong, frame.payload);
          break;
        case remote::Opcode::Close:
          Close(client, 1000, "");
          return;
        case remote::Opcode::Pong:
          break;
        default:
          if (frame.messageEnds) {
            Received(client, frame.message, frame.messageOpcode == remote::Opcode::Binary);
            // The page may have gone while the command ran.
            if (!alive || find() != &client) return;
          }
          break;
      }
      if (client.closing) return;
    }
    if (fault != 0) {
      Close(client, fault,
            fault == remote::kCloseTooBig ? "message too large" : "not a WebSocket frame");
      return;
    }
  }
}

void WebRemote::Close(Client& client, uint16_t code, const char* reason) {
  if (client.closing) return;
  client.closing = true;
  QTcpSocket* socket = client.socket;
  socket->write(QByteArray::fromStdString(
      remote::EncodeFrame(remote::Opcode::Close, remote::ClosePayload(code, reason))));
  QTimer::singleShot(1000, socket, [socket] { socket->abort(); });
  socket->disconnectFromHost();
}

void WebRemote::Drop(QTcpSocket* socket) {
  const uint64_t id = IdOf(socket);
  heads_.Remove(id);
  answers_.Remove(id);
  std::erase_if(clients_, [socket](const auto& c) { return c->socket == socket; });
  socket->deleteLater();
}

void WebRemote::Received(Client& client, const std::string& text, bool binary) {
  const QPointer<QTcpSocket> socket = client.socket;
  std::string error = "binary messages are not understood";
  if (!binary) {
    const remote::ParsedCommand parsed = remote::ParseCommand(text);
    if (!parsed.command) {
      error = parsed.error;
    } else if (main_ == nullptr) {
      error = "the engine is closed";
    } else {
      error = Run(*parsed.command);
    }
  }
  if (error.empty() || !socket) return;
  // The client may be gone once the command has run (its page closed meanwhile).
  for (const auto& c : clients_) {
    if (c->socket == socket) Write(*c, remote::Opcode::Text, remote::ErrorMessage(error));
  }
}

std::string WebRemote::Run(const remote::Command& command) {
  using Kind = remote::Command::Kind;
  // The keys of channels 1 to 8: keypad 1 to 8 with NumLock off.
  static constexpr uint16_t kChannelKeys[8] = {vk::END,   vk::DOWN,  vk::NEXT, vk::LEFT,
                                               vk::CLEAR, vk::RIGHT, vk::HOME, vk::UP};
  switch (command.kind) {
    case Kind::Pattern:
      main_->PressKey(static_cast<uint16_t>(vk::NUMPAD0 + command.number));
      break;
    case Kind::Channel:
      main_->PressKey(kChannelKeys[command.number - 1]);
      break;
    case Kind::AllLights:
      main_->PressKey(command.on ? vk::PRIOR : vk::INSERT);
      break;
    case Kind::Auto:
      main_->SetNumLock(command.on);
      break;
    case Kind::Mode:
      main_->SetDirectMode(command.on);
      break;
    case Kind::Blackout:
      main_->SetBlackout(command.on);
      break;
    case Kind::Tracker:
      main_->SetTrackerMode(command.on);
      break;
    // The panel's values: the panel (where there is one) shows them from the engine.
    case Kind::Band:
      main_->SetBand(command.number, command.last);
      break;
    case Kind::MinBPM:
      // The text as typed; it is converted where the engine uses it, with the panel's error.
      main_->PanelTextChanged(EngineCommand::Kind::MinBPMText, command.text, true);
      break;
    case Kind::Adapt:
      main_->SetAutoChecked(command.on, true);
      break;
    case Kind::Tap:
    case Kind::Nudge: {
      const EngineSnapshot now = main_->Snapshot();
      // A reset ends a correction whatever the tracker hears now.
      const bool reset = command.kind == Kind::Nudge && command.text == "reset";
      if (!reset && now.outsideBeats)
        return "the beats follow the Link session: nothing to correct here";
      if (!reset && main_->TrackerMode() && !now.trackerLocked)
        return "the beat tracker has not found the beat yet: nothing to correct";
      if (!reset && command.kind == Kind::Nudge && !main_->TrackerMode() && !now.clockRunning)
        return "the tempo clock is not running yet: tap the beat (4 taps) to start it";
      if (command.kind == Kind::Tap) {
        main_->HandTap();
      } else {
        main_->HandNudge(NudgeNamed(command.text).value_or(Nudge::Reset));
      }
      break;
    }
  }
  Changed();
  return {};
}

remote::State WebRemote::Snapshot() {
  const EngineSnapshot s = main_->Snapshot();
  const auto text = [](const EngineSnapshot::Text& t) { return std::string(t.View()); };
  remote::State state;
  state.lights = s.lamps;
  state.blackout = main_->Blackout();
  state.state = std::string(s.stateText.View());
  state.directMode = main_->DirectMode();
  state.pattern = s.patternMode;
  state.bpm = text(s.bpmText);
  state.accuracy = std::string(s.accuracyText.View());
  state.tracker = main_->TrackerMode();
  state.first = s.startKan;
  state.last = s.endKan;
  state.minBPM = text(s.minBPMText);
  state.adapt = s.autoChecked;

  // A conversion error holds until MinBPM gets another text; its words are those of its box.
  if (s.errors != errorsSeen_) {
    errorsSeen_ = s.errors;
    convert_ = text(s.lastError);
    if (!convert_.empty() && convert_.back() != '.') convert_ += '.';
    convertMinBPM_ = state.minBPM;
  } else if (!convert_.empty() && state.minBPM != convertMinBPM_) {
    convert_.clear();
  }
  state.convert = convert_;

  // The sound input: buffers that stop coming mean no capture (no sound server, or none that
  // gives sound); the level over the last seconds says silence and too quiet.
  const int64_t now = NowMs();
  if (s.buffers != buffersSeen_) {
    buffersSeen_ = s.buffers;
    lastBufferMs_ = now;
  }
  if (now - lastBufferMs_ > kNoInputMs) {
    state.input = "none";
  } else if (s.level.seconds == 0) {
    state.input = "";
  } else if (s.level.silent) {
    state.input = "silent";
  } else if (s.level.loudPeak == 0 || s.level.tooQuietForBeats) {
    state.input = "quiet";
  } else {
    state.input = "sound";
  }
  if (state.input != "none" && s.level.seconds > 0 && s.level.loudPeak > 0)
    state.level = static_cast<int>(std::lround(s.level.loudPeakDbfs));

  state.taps = s.handTaps;
  if (s.correcting && s.tracker) {
    char line[64];
    std::snprintf(line, sizeof line, "%+.0f ms, %+.1f %%", s.correctionShiftMs,
                  (s.correctionFactor - 1.0) * 100.0);
    state.nudge = line;
  }
  return state;
}

void WebRemote::OnTick() {
  if (clients_.empty()) return;
  ++events_.ticks;
  Changed();
}

void WebRemote::OnBeat(int32_t, int32_t) {
  if (clients_.empty()) return;
  ++events_.beats;
  Changed();
}

void WebRemote::OnLights(uint8_t) {
  if (clients_.empty()) return;
  events_.output = true;
  Changed();
}

// Whatever happens within one handler goes out as one message once the handler has returned,
// and no faster than the outgoing budget lets it.
void WebRemote::Changed() {
  if (clients_.empty() || main_ == nullptr || flushTimer_.isActive()) return;
  flushTimer_.start(static_cast<int>(outgoing_.WaitMs(NowMs())));
}

void WebRemote::Flush() {
  if (main_ == nullptr) return;
  const int64_t now = NowMs();
  if (!outgoing_.Take(now)) {
    flushTimer_.start(static_cast<int>(outgoing_.WaitMs(now)));
    return;
  }
  const remote::State state = Snapshot();
  const remote::Events events = events_;
  events_ = {};
  // Pages that saw the same last get the same text: made once.
  const remote::State* lastState = nullptr;
  std::string lastMessage;
  for (const auto& client : clients_) {
    if (client->closing) continue;
    if (lastState == nullptr || !(*lastState == client->sent)) {
      lastMessage = remote::UpdateMessage(client->sent, state, events);
    }
    lastState = &client->sent;
    if (!lastMessage.empty()) Write(*client, remote::Opcode::Text, lastMessage);
  }
  for (const auto& client : clients_) client->sent = state;
}

void WebRemote::Write(Client& client, remote::Opcode opcode, std::string_view payload) {
  if (client.closing) return;
  QTcpSocket* socket = client.socket;
  socket->write(QByteArray::fromStdString(remote::EncodeFrame(opcode, payload)));
  if (socket->bytesToWrite() <= kMaxBacklogBytes) return;
  // A page that does not read what it asked for (pongs, updates) is let go; its close frame
  // would only wait behind the rest. Deferred, as the caller may be going through the pages.
  client.closing = true;
  QTimer::singleShot(0, socket, [socket] { socket->abort(); });
}

}  // namespace kolibri
