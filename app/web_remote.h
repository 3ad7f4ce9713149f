#pragma once
// The browser remote: a small web server inside the desktop program. It serves the remote's
// page (compiled in as Qt resources) and keeps every connected page in step over a WebSocket
// at /ws. A control pressed on a page runs what the same key or panel change runs in the
// windows, on the window thread; every page hears of each beat, tick, output step and change
// of state. Everything runs on the window thread and waits for nothing: the sockets are
// non-blocking, and a page that does not keep up misses messages, not the lights.
//
// Who may connect: on loopback anyone on this machine (with a Host header that names this
// machine, so that no other web site's page can reach it through its own name). Beyond
// loopback every request needs the token (made once, kept in the configuration folder with
// mode 0600); a request without it gets 403. The WebSocket also checks that its Origin is the
// page's own host. Messages are small and few; a page that floods is disconnected.

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/light_organ.h"
#include "remote/access.h"
#include "remote/protocol.h"

class QHttpServer;
class QHttpServerRequest;
class QTcpSocket;
class QWebSocket;
class QWebSocketServer;
class TConfigForm;
class TMainform;

namespace kolibri {

// Where the token is kept: web-token in the configuration folder.
QString TokenFilePath();
// The token from `path`, or a new one written there (mode 0600) when there is none, it is not
// a token, or others may read the file. Empty, with `error`, when it can be neither read nor
// made.
std::string LoadOrMakeToken(const QString& path, std::string& error);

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

  // Starts following the windows and taking controls from the pages.
  void Attach(TMainform& main, TConfigForm& panel);

  // LightOrganObserver
  void OnTick() override;
  void OnBeat(int32_t elapsed, int32_t bpm) override;
  void OnLights(uint8_t value) override;

 private:
  class Front;
  struct Client {
    QWebSocket* socket = nullptr;
    QPointer<QTcpSocket> connection;  // deleted after the socket: the WebSocket does not own it
    remote::MessageBudget incoming{20, 40};
    remote::State sent;    // what it was last told
    bool missed = false;   // skipped while its backlog was full: gets the whole state next
    bool closing = false;  // flooded: being closed
  };

  void Incoming(qintptr descriptor);
  void ReadHead(QTcpSocket* socket, QObject* headPhase);
  // Empty when the request may go on, else the status line's code and text and the body.
  struct Refusal {
    int code = 0;
    QByteArray reason;
    QByteArray body;
  };
  Refusal Check(const std::string& host, const std::string& query, const std::string& origin,
                bool webSocket) const;
  static void Refuse(QTcpSocket* socket, const Refusal& refusal);
  bool HostAllowed(const std::string& host) const;
  void Upgraded();
  void Drop(QWebSocket* socket);
  void Received(Client& client, const QByteArray& text, bool binary);
  // Empty when the command ran, else why not.
  std::string Run(const remote::Command& command);
  remote::State Snapshot() const;
  void Changed();
  void Flush();
  static void Send(QWebSocket* socket, const std::string& message);

  remote::ListenAddress listen_;
  std::string token_;
  bool listening_ = false;
  QByteArray page_;
  Front* front_ = nullptr;
  QHttpServer* http_ = nullptr;
  QWebSocketServer* webSockets_ = nullptr;
  std::vector<QPointer<QTcpSocket>> handshaking_;
  std::vector<std::unique_ptr<Client>> clients_;
  int headsWaiting_ = 0;

  TMainform* main_ = nullptr;
  TConfigForm* panel_ = nullptr;
  remote::MessageBudget outgoing_{30, 3};
  remote::Events events_;
  remote::State sent_;
  QTimer flushTimer_;
};

}  // namespace kolibri
