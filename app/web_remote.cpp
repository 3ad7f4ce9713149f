#include "app/web_remote.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostInfo>
#include <QHttpServer>
#include <QHttpServerRequest>
#include <QHttpServerResponse>
#include <QNetworkInterface>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrl>
#include <QWebSocket>
#include <QWebSocketServer>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "app/config_form.h"
#include "app/dmx_setup.h"
#include "app/main_form.h"
#include "lights/key_table.h"

// The page's resources live in this static library: the linker keeps them only when asked.
static void InitRemotePage() {
  Q_INIT_RESOURCE(remote_page);
}

namespace kolibri {

namespace {

// Pages at once; more are refused until one goes.
constexpr size_t kMaxPages = 32;
// Connections that have not yet sent a whole request head, and how long one may take.
constexpr int kMaxHeadsWaiting = 64;
constexpr int kHeadTimeoutMs = 10'000;
// A message from a page above this closes its connection (Qt's own check); below it, the
// parser refuses what is longer than a command can be.
constexpr quint64 kMaxIncomingBytes = 1024;
// A page whose connection has this much unsent is skipped until it has caught up.
constexpr qint64 kMaxBacklogBytes = 64 * 1024;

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

}  // namespace

QString TokenFilePath() {
  return ConfigFolder() + QStringLiteral("/web-token");
}

std::string LoadOrMakeToken(const QString& path, std::string& error) {
  const QByteArray name = QFile::encodeName(path);
  struct stat info {};
  if (::stat(name.constData(), &info) == 0) {
    // A token others could read may be known to them: it is replaced.
    if (S_ISREG(info.st_mode) && (info.st_mode & 077) == 0) {
      QFile file(path);
      if (file.open(QIODevice::ReadOnly)) {
        const std::string text = file.read(64).trimmed().toStdString();
        if (remote::IsTokenText(text)) return text;
      }
    }
    if (::unlink(name.constData()) != 0) {
      error = "cannot replace " + path.toStdString() + ": " + std::strerror(errno);
      return {};
    }
  }
  QDir().mkpath(QFileInfo(path).absolutePath());
  std::array<uint8_t, 16> random{};
  for (size_t i = 0; i < random.size(); i += 4) {
    const quint32 word = QRandomGenerator::system()->generate();
    std::memcpy(random.data() + i, &word, 4);
  }
  const std::string token = remote::TokenText(random);
  // Created with its mode: never readable by others, not even for a moment.
  const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = "cannot write " + path.toStdString() + ": " + std::strerror(errno);
    return {};
  }
  const std::string line = token + "\n";
  const bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  ::close(fd);
  if (!written) {
    error = "cannot write " + path.toStdString();
    return {};
  }
  return token;
}

// The listening socket. Each connection first shows its request head to the remote: WebSocket
// upgrades to /ws go to the WebSocket server, other requests on to the HTTP server, and those
// that may not come in get their answer here.
class WebRemote::Front : public QTcpServer {
 public:
  explicit Front(WebRemote& remote) : remote_(remote) {}
  // Hands a connection whose head is waiting to be read to the HTTP server.
  void Pass(QTcpSocket* socket) {
    addPendingConnection(socket);
    emit socket->readyRead();
  }

 protected:
  void incomingConnection(qintptr descriptor) override { remote_.Incoming(descriptor); }

 private:
  WebRemote& remote_;
};

WebRemote::WebRemote(const remote::ListenAddress& listen, std::vector<std::string>& errors)
    : listen_(listen) {
  const std::string where = "web remote: ";
  if (listen_.NeedsToken()) {
    std::string error;
    token_ = LoadOrMakeToken(TokenFilePath(), error);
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

  http_ = new QHttpServer(this);
  http_->route(QStringLiteral("/"), QHttpServerRequest::Method::Get,
               [this](const QHttpServerRequest& request) {
                 // Follow-up requests on a connection kept open come here without the front.
                 const Refusal refusal =
                     Check(request.value("Host").toStdString(),
                           request.url().query(QUrl::FullyEncoded).toStdString(), {}, false);
                 if (refusal.code != 0) {
                   return QHttpServerResponse(
                       "text/plain; charset=utf-8", refusal.body,
                       static_cast<QHttpServerResponse::StatusCode>(refusal.code));
                 }
                 QHttpServerResponse response("text/html; charset=utf-8", page_);
                 response.addHeader("Cache-Control", "no-store");
                 response.addHeader("Referrer-Policy", "no-referrer");
                 response.addHeader("X-Frame-Options", "DENY");
                 response.addHeader("X-Content-Type-Options", "nosniff");
                 response.addHeader("Content-Security-Policy",
                                    "default-src 'none'; script-src 'unsafe-inline'; "
                                    "style-src 'unsafe-inline'; connect-src 'self'; "
                                    "img-src data:; base-uri 'none'; form-action 'none'; "
                                    "frame-ancestors 'none'");
                 return response;
               });

  webSockets_ =
      new QWebSocketServer(QStringLiteral("Kolibri"), QWebSocketServer::NonSecureMode, this);
  connect(webSockets_, &QWebSocketServer::newConnection, this, [this] { Upgraded(); });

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
  http_->bind(front_);
  listening_ = true;

  flushTimer_.setSingleShot(true);
  connect(&flushTimer_, &QTimer::timeout, this, [this] { Flush(); });
}

// Made before the windows and gone after them in a run; where it goes first, the windows no
// longer call it.
WebRemote::~WebRemote() {
  if (main_ != nullptr) {
    main_->RemoveObserver(this);
    main_->SetChangeWatcher({});
  }
  if (panel_ != nullptr) panel_->SetModeWatcher({});
  // A close (also through a signal) tells every page that the program goes away, so that it
  // shows it and reconnects, instead of leaving a torn connection; no event loop runs any more,
  // so the close frames are written out here.
  if (front_ != nullptr) front_->close();
  for (const auto& client : clients_) {
    client->socket->disconnect(this);
    client->socket->close(QWebSocketProtocol::CloseCodeGoingAway, QStringLiteral("Kolibri closed"));
    if (client->connection) {
      client->connection->flush();
      client->connection->disconnectFromHost();
    }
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

void WebRemote::Attach(TMainform& main, TConfigForm& panel) {
  if (!listening_) return;
  main_ = &main;
  panel_ = &panel;
  main.AddObserver(this);
  main.SetChangeWatcher([this] { Changed(); });
  panel.SetModeWatcher([this] { Changed(); });
  // No page hears of what happens once the windows are gone.
  connect(&main, &QObject::destroyed, this, [this] {
    main_ = nullptr;
    panel_ = nullptr;
  });
}

void WebRemote::Incoming(qintptr descriptor) {
  auto* socket = new QTcpSocket(front_);
  if (!socket->setSocketDescriptor(descriptor)) {
    delete socket;
    return;
  }
  if (headsWaiting_ >= kMaxHeadsWaiting) {
    socket->abort();
    socket->deleteLater();
    return;
  }
  // The head phase: its timer ends a connection that takes too long, and deleting it ends the
  // phase's connections.
  ++headsWaiting_;
  auto* headPhase = new QTimer(socket);
  headPhase->setSingleShot(true);
  connect(headPhase, &QObject::destroyed, this, [this] { --headsWaiting_; });
  connect(headPhase, &QTimer::timeout, socket, [socket] {
    socket->abort();
    socket->deleteLater();
  });
  connect(socket, &QTcpSocket::readyRead, headPhase,
          [this, socket, headPhase] { ReadHead(socket, headPhase); });
  connect(socket, &QTcpSocket::disconnected, headPhase, [socket] { socket->deleteLater(); });
  headPhase->start(kHeadTimeoutMs);
}

void WebRemote::ReadHead(QTcpSocket* socket, QObject* headPhase) {
  // Only peeked: whoever takes the connection reads the head again.
  const QByteArray bytes = socket->peek(static_cast<qint64>(remote::kMaxHeadBytes));
  remote::RequestHead head;
  size_t length = 0;
  const remote::HeadStatus status = remote::ParseRequestHead(
      std::string_view(bytes.constData(), static_cast<size_t>(bytes.size())), head, length);
  if (status == remote::HeadStatus::Incomplete) return;
  socket->disconnect(headPhase);
  static_cast<QTimer*>(headPhase)->stop();
  headPhase->deleteLater();

  if (status == remote::HeadStatus::TooLarge) {
    Refuse(socket, {431, "Request Header Fields Too Large", "The request head is too long.\n"});
    return;
  }
  if (status == remote::HeadStatus::Bad) {
    Refuse(socket, {400, "Bad Request", "This is not an HTTP request.\n"});
    return;
  }
  const bool webSocket = SameIgnoringCase(head.upgrade, "websocket");
  if (const Refusal refusal = Check(head.host, head.query, head.origin, webSocket);
      refusal.code != 0) {
    Refuse(socket, refusal);
    return;
  }
  if (!webSocket) {
    front_->Pass(socket);
    return;
  }
  if (head.path != "/ws") {
    Refuse(socket, {404, "Not Found", "WebSockets open at /ws.\n"});
    return;
  }
  std::erase_if(handshaking_, [](const QPointer<QTcpSocket>& s) { return s.isNull(); });
  if (clients_.size() + handshaking_.size() >= kMaxPages) {
    Refuse(socket, {503, "Service Unavailable", "Too many pages are open.\n"});
    return;
  }
  // The WebSocket server answers the handshake; Upgraded() takes the page over.
  handshaking_.emplace_back(socket);
  webSockets_->handleConnection(socket);
  emit socket->readyRead();
}

WebRemote::Refusal WebRemote::Check(const std::string& host, const std::string& query,
                                    const std::string& origin, bool webSocket) const {
  if (!HostAllowed(host))
    return {403, "Forbidden", "This address is not one of this computer's.\n"};
  if (NeedsToken() && !remote::TokenMatches(remote::QueryValue(query, "token"), token_)) {
    return {403, "Forbidden",
            "Kolibri's remote needs its address with the token, as the main window shows it "
            "(right click, \"Browser remote...\").\n"};
  }
  if (webSocket && !remote::OriginMatchesHost(origin, host))
    return {403, "Forbidden", "Only Kolibri's own page may open this WebSocket.\n"};
  return {};
}

// On loopback, where no token guards the page, a page of another web site might still reach it
// through a name of its own that it points at 127.0.0.1: only this machine's names and
// loopback addresses are let in. Beyond loopback the token guards it.
bool WebRemote::HostAllowed(const std::string& host) const {
  const std::optional<remote::HostPort> named = remote::SplitHostPort(host);
  if (!named) return false;
  if (NeedsToken()) return true;
  if (named->port != listen_.port) return false;
  if (named->host == "localhost") return true;
  const QHostAddress address(QString::fromStdString(named->host));
  if (!address.isNull()) return address.isLoopback();
  const QString machine = QHostInfo::localHostName().toLower();
  const QString name = QString::fromStdString(named->host);
  return !machine.isEmpty() && (name == machine || name == machine + QStringLiteral(".local"));
}

void WebRemote::Refuse(QTcpSocket* socket, const Refusal& refusal) {
  QByteArray response = "HTTP/1.1 " + QByteArray::number(refusal.code) + ' ' + refusal.reason +
                        "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                        QByteArray::number(refusal.body.size()) +
                        "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + refusal.body;
  socket->write(response);
  connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
  // A client that does not read its answer is not waited for long.
  QTimer::singleShot(5000, socket, [socket] { socket->abort(); });
  socket->disconnectFromHost();
}

void WebRemote::Upgraded() {
  while (QWebSocket* socket = webSockets_->nextPendingConnection()) {
    socket->setParent(this);
    auto client = std::make_unique<Client>();
    client->socket = socket;
    // The connection it came on: matched by the peer's address and port.
    for (auto it = handshaking_.begin(); it != handshaking_.end(); ++it) {
      if (!it->isNull() && (*it)->peerPort() == socket->peerPort() &&
          (*it)->peerAddress() == socket->peerAddress()) {
        client->connection = *it;
        handshaking_.erase(it);
        break;
      }
    }
    socket->setMaxAllowedIncomingFrameSize(kMaxIncomingBytes);
    socket->setMaxAllowedIncomingMessageSize(kMaxIncomingBytes);
    Client* raw = client.get();
    connect(socket, &QWebSocket::textMessageReceived, this,
            [this, raw](const QString& text) { Received(*raw, text.toUtf8(), false); });
    connect(socket, &QWebSocket::binaryMessageReceived, this,
            [this, raw](const QByteArray& data) { Received(*raw, data, true); });
    connect(socket, &QWebSocket::disconnected, this, [this, socket] { Drop(socket); });
    clients_.push_back(std::move(client));
    if (main_ != nullptr) {
      raw->sent = Snapshot();
      Send(socket, remote::FullMessage(raw->sent));
    }
  }
}

void WebRemote::Drop(QWebSocket* socket) {
  const auto it = std::find_if(clients_.begin(), clients_.end(),
                               [socket](const auto& c) { return c->socket == socket; });
  if (it == clients_.end()) return;
  // Posted in this order, deleted in this order: the WebSocket still uses its connection.
  socket->deleteLater();
  if ((*it)->connection) (*it)->connection->deleteLater();
  clients_.erase(it);
}

void WebRemote::Received(Client& client, const QByteArray& text, bool binary) {
  if (client.closing) return;
  if (!client.incoming.Take(NowMs())) {
    client.closing = true;
    QWebSocket* socket = client.socket;
    socket->close(QWebSocketProtocol::CloseCodePolicyViolated, QStringLiteral("too many messages"));
    QTimer::singleShot(1000, socket, [socket] { socket->abort(); });
    return;
  }
  // The client may be gone once the command has run (its page closed meanwhile).
  const QPointer<QWebSocket> socket = client.socket;
  std::string error = "binary messages are not understood";
  if (!binary) {
    const remote::ParsedCommand parsed =
        remote::ParseCommand(std::string_view(text.constData(), static_cast<size_t>(text.size())));
    if (!parsed.command) {
      error = parsed.error;
    } else if (main_ == nullptr) {
      error = "the windows are closed";
    } else {
      error = Run(*parsed.command);
    }
  }
  if (!error.empty() && socket) Send(socket, remote::ErrorMessage(error));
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
      panel_->ChooseMode(command.on);
      break;
    case Kind::Blackout:
      main_->SetBlackout(command.on);
      break;
    case Kind::Tracker:
      // Through the window's entry, as the key T and the context menu switch it.
      main_->SetTrackerMode(command.on);
      break;
  }
  Changed();
  return {};
}

remote::State WebRemote::Snapshot() const {
  remote::State state;
  state.lights = main_->LampByte();
  state.blackout = main_->Blackout();
  state.state = main_->StateText().toStdString();
  state.directMode = panel_->DirectModeChosen();
  state.pattern = main_->Snapshot().patternMode;
  state.bpm = panel_->BPMText().toStdString();
  state.accuracy = main_->AccuracyText().toStdString();
  state.tracker = main_->TrackerMode();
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
    if (client->socket->bytesToWrite() > kMaxBacklogBytes) {
      client->missed = true;
      continue;
    }
    if (client->missed) {
      client->missed = false;
      client->sent = state;
      Send(client->socket, remote::FullMessage(state));
      continue;
    }
    if (lastState == nullptr || !(*lastState == client->sent)) {
      lastMessage = remote::UpdateMessage(client->sent, state, events);
    }
    lastState = &client->sent;
    if (!lastMessage.empty()) Send(client->socket, lastMessage);
  }
  for (const auto& client : clients_) client->sent = state;
}

void WebRemote::Send(QWebSocket* socket, const std::string& message) {
  socket->sendTextMessage(QString::fromStdString(message));
}

}  // namespace kolibri
