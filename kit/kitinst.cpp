/*
 * Lets copies of the program meet over a local socket whose name is derived from the program name,
 * the user id and the scope. The first copy calls Listen and keeps the server until the
 * KITINSTANCE is destroyed. A later copy asks OtherCopyRuns or uses TellOtherCopy, each with a
 * short-lived socket of its own. Arriving text passes through KitParseCopyMessage, and only a
 * nonzero result is posted to the window.
 */
#include "kit/kitinst.h"

#include <unistd.h>

#include <QLocalServer>
#include <QLocalSocket>

#include <cctype>
#include <cstring>

namespace {
constexpr size_t kMaxMessage = 16;
constexpr int kWaitMs = 2000;
}  // namespace

// "3204\r\n" reads four digits, skips both line-end characters and reaches the full length, so it
// answers 3204. Five digits is the limit, which keeps the value at 99999 or less, and a sixth
// digit fails the length test. "3204 " fails the same way.
uint32_t KitParseCopyMessage(const char* data, size_t length) {
  if (!data || length == 0 || length > kMaxMessage) return 0;
  // Decimal digits, then an optional line end and nothing else.
  size_t i = 0;
  uint32_t value = 0;
  while (i < length && std::isdigit(static_cast<unsigned char>(data[i])) && i < 5) {
    value = value * 10 + static_cast<uint32_t>(data[i] - '0');
    ++i;
  }
  if (i == 0) return 0;
  if (i < length && data[i] == '\r') ++i;
  if (i < length && data[i] == '\n') ++i;
  if (i != length) return 0;
  return value == kComeForwardCommand || value == kStopFromOutsideCommand ? value : 0;
}

struct KITINSTANCE::IMPL {
  QLocalServer* server = nullptr;
};

KITINSTANCE::KITINSTANCE(const char* name, const char* scope)
    : m_impl(new IMPL), m_serverName(KitCopyServerName(name, scope, getuid())) {}

// Sockets from nextPendingConnection are children of the server, so open connections go with it.
KITINSTANCE::~KITINSTANCE() { delete m_impl->server; }

int KITINSTANCE::OtherCopyRuns() {
  QLocalSocket socket;
  socket.connectToServer(QString::fromStdString(m_serverName));
  const bool up = socket.waitForConnected(kWaitMs);
  socket.abort();
  return up ? 1 : 0;
}

int KITINSTANCE::TellOtherCopy(uint32_t command) {
  QLocalSocket socket;
  socket.connectToServer(QString::fromStdString(m_serverName));
  if (!socket.waitForConnected(kWaitMs)) return 0;
  // The receiver waits for canReadLine, so without the line end the command would stay unread.
  const std::string line = std::to_string(command) + "\n";
  socket.write(line.data(), static_cast<qint64>(line.size()));
  // write may only fill a buffer; the wait pushes the bytes out before the local socket is
  // destroyed.
  const bool sent = socket.waitForBytesWritten(kWaitMs);
  socket.disconnectFromServer();
  return sent ? 1 : 0;
}

int KITINSTANCE::Listen(HWND window) {
  // A second call keeps the first window as the target.
  if (m_impl->server) return 1;
  auto* server = new QLocalServer;
  server->setSocketOptions(QLocalServer::UserAccessOption);
  const QString name = QString::fromStdString(m_serverName);
  // OtherCopyRuns comes before removeServer so that a name still answered by a live copy is not
  // taken from it.
  if (!server->listen(name)) {
    // A name nobody answers on was left by a copy that ended without closing it.
    if (OtherCopyRuns() || !QLocalServer::removeServer(name) || !server->listen(name)) {
      delete server;
      return 0;
    }
  }
  QObject::connect(server, &QLocalServer::newConnection, [server, window] {
    while (QLocalSocket* socket = server->nextPendingConnection()) {
      QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
      QObject::connect(socket, &QLocalSocket::readyRead, [socket, window] {
        // One short line per connection; anything longer is dropped unread.
        if (socket->bytesAvailable() > static_cast<qint64>(kMaxMessage)) {
          socket->abort();
          return;
        }
        if (!socket->canReadLine()) return;
        // Takes everything that has arrived, so two lines sent together fail the parser's length
        // test as one message.
        QByteArray line = socket->readAll();
        if (uint32_t command = KitParseCopyMessage(line.constData(), static_cast<size_t>(line.size())))
          PostMessage(window, WM_COMMAND, command, 0);
        socket->disconnectFromServer();
      });
    }
  });
  m_impl->server = server;
  return 1;
}
