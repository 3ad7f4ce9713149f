#pragma once
// The browser remote: a small web server inside the desktop program. It serves the remote's
// page (compiled in as Qt resources) and keeps every connected page in step over a WebSocket
// at /ws. A control pressed on a page runs what the same key or panel change runs in the
// windows, on the window thread; every page hears of each beat, tick, output step and change
// of state. Everything runs on the window thread and waits for nothing: the sockets are
// non-blocking, and a page that does not keep up is closed, not waited for.
//
// Who may connect: on loopback anyone on this machine (with a Host header that names this
// machine as localhost or a loopback address, so that no other web site's page can reach it
// through a name of its own). Beyond loopback every request needs the token (made once, kept
// in the configuration folder with mode 0600); a request without it gets 403. The WebSocket
// also checks that its Origin is the page's own host.
//
// What anyone may cost it is bounded: the server reads HTTP and WebSocket itself, so that
// nothing is kept that it did not ask for. A request is one head of at most 8 KiB (GET or
// HEAD of /, no body) and one answer, then the connection closes; heads are waited for a few
// seconds, a few at a time from each address. A page's frames of every kind and its bytes
// are counted, and a page whose unsent data passes 64 KiB is closed.

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/light_organ.h"
#include "remote/access.h"
#include "remote/connection_pool.h"
#include "remote/protocol.h"
#include "remote/websocket.h"

class QTcpSocket;

namespace kolibri {

class EngineHost;

// Where the token is kept: web-token in the configuration folder.
QString TokenFilePath();
// The token from `path`, or a new one written there (mode 0600) when there is none. A file
// that is not just a token, one others may read, or a symbolic link (never followed) is
// replaced, and `note` says why. Empty, with `error`, when it can be neither read nor made.
std::string LoadOrMakeToken(const QString& path, std::string& error, std::string* note = nullptr);

class WebRemote : public QObject, public LightOrganObserver {
 public:
  // Starts listening; what goes wrong is told in `errors`, and the remote then stays off.
  WebRemote(const remote::ListenAddress& listen, std::vector<std::string>& errors);
  ~WebRemote() override;

  bool Listening() const { return listening_; }
  quint16 Port() const { return listen_.port; }
  bool NeedsToken() const { return listen_.NeedsToken(); }
  // The page's addresses, with the token where one is needed: the machine's own addresses first
  // when it listens on all of them.
  QStringList PageAddresses() const;
  int Pages() const { return static_cast<int>(clients_.size()); }

  // Starts following the engine's owner and taking controls from the pages.
  void Attach(EngineHost& host);

  // LightOrganObserver
  void OnTick() override;
  void OnBeat(int32_t elapsed, int32_t bpm) override;
  void OnLights(uint8_t value) override;

 private:
  class Front;
  struct Client {
    QTcpSocket* socket = nullptr;
    remote::FrameReader reader{1024};
    // Every frame a page sends counts, whatever its kind, and so does every byte.
    remote::MessageBudget frames{20, 40};
    remote::MessageBudget bytes{16 * 1024, 32 * 1024};
    remote::State sent;    // what it was last told
    bool closing = false;  // being closed: nothing more is read or sent
  };
  // Empty when the request may go on, else the status line's code and text and the body.
  struct Refusal {
    int code = 0;
    QByteArray reason;
    QByteArray body;
    QByteArray headers;  // more header lines, each ending in \r\n
  };

  void Incoming(qintptr descriptor);
  void ReadHead(QTcpSocket* socket);
  Refusal Check(const std::string& host, const std::string& query, const std::string& origin,
                bool webSocket) const;
  // Writes a whole answer and closes the connection once it is out (or after a while).
  void Answer(QTcpSocket* socket, const QByteArray& response);
  void Refuse(QTcpSocket* socket, const Refusal& refusal);
  bool HostAllowed(const std::string& host) const;
  void Upgrade(QTcpSocket* socket, const remote::RequestHead& head, size_t headLength);
  void ReadFrames(Client& client);
  void Close(Client& client, uint16_t code, const char* reason);
  void Drop(QTcpSocket* socket);
  void Received(Client& client, const std::string& text, bool binary);
  // Empty when the command ran, else why not.
  std::string Run(const remote::Command& command);
  // What the pages show now (from the engine's snapshot and what the window asked for).
  remote::State Snapshot();
  void Changed();
  void Flush();
  // Writes a frame; a page whose unsent data passes the limit is closed.
  void Write(Client& client, remote::Opcode opcode, std::string_view payload);

  remote::ListenAddress listen_;
  std::string token_;
  bool listening_ = false;
  QByteArray page_;
  Front* front_ = nullptr;
  // Connections by phase: waiting for their request head, having their answer written.
  remote::ConnectionPool heads_;
  remote::ConnectionPool answers_;
  uint64_t nextId_ = 0;
  std::vector<std::unique_ptr<Client>> clients_;

  QPointer<EngineHost> main_;
  remote::MessageBudget outgoing_{30, 3};
  remote::Events events_;
  remote::State sent_;
  QTimer flushTimer_;
  // Whether sound comes in, and the conversion error that holds.
  QTimer inputTimer_;
  uint64_t buffersSeen_ = 0;
  int64_t lastBufferMs_ = 0;
  uint32_t errorsSeen_ = 0;
  std::string convert_;
  std::string convertMinBPM_;
};

}  // namespace kolibri
