// The relay layer under the TELNET, FTP and HTTP services: a client connection
// accepted on the service's port and a server connection the gateway opens for
// it point at each other (peers). Until a server connection exists the client's
// lines are commands; afterwards bytes pass through both ways. Flow control
// between the two sides is only ever pausing and resuming a link's receiving:
// a side stops reading while the other side has more than two buffers waiting,
// and reads again once that side's link has sent its queue.
#pragma once
#include <cstdint>
#include <mutex>

#include "gateways/tcpconn.h"
#include "gateways/telframe.h"

class APPINSTANCE;
class TELOPENREQUEST;
class TELUSERREQUEST;

class TELCONNECTION : public TCPCONNECTION {
  WD_CLASSINFO(TELCONNECTION, "TELCONNECTION", "TTCN")
 public:
  // A listening or template connection: line mode, LF ends a line, '@' joins a
  // user and a host.
  TELCONNECTION(LINKCONTROL* linkControl = nullptr, const char* name = nullptr,
                const char* hostText = nullptr, const char* portText = nullptr);
  // An accepted or outbound connection: the model's framing settings.
  TELCONNECTION(APPCONNECTION& model, int32_t first, int32_t deliver);
  // Lets go of the peer and the pending log-in.
  ~TELCONNECTION() override;

  // The peer with a reference taken (the caller releases it), or null.
  TELCONNECTION* HoldPeer();
  // Points both connections at each other (null: unpairs this side only).
  static void Pair(TELCONNECTION* a, TELCONNECTION* b);
  // Clears the pairing on both sides.
  void Unpair();
  // The log-in request waiting for the server's first message (a reference is
  // kept while it waits); SetPendingLogin(null) drops it.
  void SetPendingLogin(DATAREQUEST* request);
  DATAREQUEST* TakePendingLogin();
  int HasPendingLogin();
  // Bytes a client sent after the command being handled: kept (one buffer)
  // until the command is done, then read before anything newer.
  void HoldOver(IOBUFFER* buffer);
  IOBUFFER* TakeHeldOver();

  int32_t relay = 0;
  int32_t keepLineMode = 0;
  int32_t wasConnected = 0;
  int32_t passDisconnect = 0;
  int32_t transferActive = 0;
  int32_t keepReplies = 0;
  int32_t cutTerminator = 1;
  char terminator = '\n';
  char secondTerminator = 0;
  char hostSeparator = '@';
  int32_t modelWords[2] = {0, 0};
  TELFILTERSTATE filter;  // the command filter's state across buffers
  // Fixed-target client: its relay was set up by the gateway, so a failed
  // connect closes it after the failure text.
  int32_t fixedTarget = 0;

  // The framer's view of the buffer it last examined (to count new bytes only).
  IOBUFFER* framedBuffer = nullptr;
  size_t framedUsed = 0;

 private:
  std::mutex m_peerGuard;  // peer, pending log-in and held-over bytes
  TELCONNECTION* m_peer = nullptr;       // counted
  DATAREQUEST* m_pendingLogin = nullptr;  // counted
  IOBUFFER* m_heldOver = nullptr;
};

// ---- requests ------------------------------------------------------------------------

class TELREQUEST : public TCPREQUEST {
  WD_CLASSINFO(TELREQUEST, "TELREQUEST", "TTRQ")
 public:
  TELREQUEST(IOBUFFER* received, COMMLINK* link);
  // A request the program makes itself; internal is its value word.
  explicit TELREQUEST(int32_t internal);

  // The command as the server is to see it, with CR LF when asked; 0 for none.
  virtual int32_t FormatCommand(TEXTSPAN* buffer, int withLineEnd);
  virtual int ParseArguments(const char* cursor);
  virtual int Execute(APPINSTANCE* instance);
  int32_t Internal() const { return word1; }

  int32_t endCall = 0;
};

class TELDATAREQUEST : public TELREQUEST {
  WD_CLASSINFO(TELDATAREQUEST, "TELDATAREQUEST", "TTRD")
 public:
  TELDATAREQUEST(IOBUFFER* received, COMMLINK* link) : TELREQUEST(received, link) {}
  // The text copied into a buffer of the target's link.
  TELDATAREQUEST(const char* text, DATACONNECTION* target);
};

class TELCMDREQUEST : public TELDATAREQUEST {
  WD_CLASSINFO(TELCMDREQUEST, "TELCMDREQUEST", "TTRC")
 public:
  TELCMDREQUEST(IOBUFFER* received, COMMLINK* link);
  TELCMDREQUEST(const char* text, DATACONNECTION* target);

  char* GetCommandWord(TEXTSPAN* buffer, int ignored = 0) override;
  // The command text; the argument of PASS is never shown.
  char* GetCommand(TEXTSPAN* buffer) override;
  int ParseArguments(const char* cursor) override;
  // Queues itself on the peer of the client connection that sent it.
  int Execute(APPINSTANCE* instance) override;

  char commandWord[kTelWordSize] = {};
  int32_t word = 0;
  const char* argumentText = nullptr;
  int32_t dataCommand[2] = {0, 0};
  int32_t partStart = 0;

 protected:
  // Cuts CR and LF at the end, keeps the rest as the command text and its first
  // word, upper-cased, as the command word.
  void TakeCommand(const char* text, size_t length);
};

class TELEXTREQUEST : public TELCMDREQUEST {
  WD_CLASSINFO(TELEXTREQUEST, "TELEXTREQUEST", "TTRX")
 public:
  TELEXTREQUEST();
  ~TELEXTREQUEST() override;

  uint8_t state = 0;  // 0..11, 99 finished
  int32_t ok = 0;
  DATARESULT* reply = nullptr;
  TELUSERREQUEST* loginRequest = nullptr;
  TELCMDREQUEST* pendingCommand = nullptr;
};

class TELOPENREQUEST : public TELREQUEST {
  WD_CLASSINFO(TELOPENREQUEST, "TELOPENREQUEST", "TTRO")
 public:
  TELOPENREQUEST(IOBUFFER* received, COMMLINK* link);
  TELOPENREQUEST(const char* hostText, const char* addressText, int32_t internal);
  ~TELOPENREQUEST() override;

  int ParseArguments(const char* cursor) override;
  int Execute(APPINSTANCE* instance) override;
  const char* Host() const { return host; }

  char host[kTelHostSize] = {};
  char port[kTelPortSize] = {};
  char address[16] = {};
  int32_t listen = 0;
  int32_t allowDial = 1;
  int32_t waitingForLine = 0;
  int32_t lineNumber = 0;
  // Both sides relay from the start although a log-in follows (a service that
  // never sends a log-in command of its own).
  int32_t relayAtOnce = 0;
  // The server connection made for the request before it runs (a log-in's), or
  // none; counted.
  TELCONNECTION* serverConnection = nullptr;
};

class TELUSERREQUEST : public TELCMDREQUEST {
  WD_CLASSINFO(TELUSERREQUEST, "TELUSERREQUEST", "tTRU")
 public:
  TELUSERREQUEST(IOBUFFER* received, COMMLINK* link);
  TELUSERREQUEST(const char* hostText, const char* userName, const char* addressText);
  ~TELUSERREQUEST() override;

  int32_t FormatCommand(TEXTSPAN* buffer, int withLineEnd) override;
  char* GetCommand(TEXTSPAN* buffer) override;
  int ParseArguments(const char* cursor) override;
  int Execute(APPINSTANCE* instance) override;

  char userName[kTelWordSize] = {};
  char secret[kTelWordSize] = {};
  TELOPENREQUEST* openRequest = nullptr;  // counted
  int32_t hasHost = 0;
  int32_t keepReplies = 0;
  int32_t useCommandText = 0;
  char commandText[kTelWordSize] = {};
  char separator = '@';

 private:
  void MakeOpenRequest(const char* hostText, const char* portText, const char* addressText);
};

// ---- results -------------------------------------------------------------------------

class TELRESPONSE : public TCPRESPONSE {
  WD_CLASSINFO(TELRESPONSE, "TELRESPONSE", "TTRS")
 public:
  TELRESPONSE(DATAREQUEST* request, IOBUFFER* buffer);
  // Writes the result as text into the buffer; none here.
  virtual int32_t FormatText(TEXTSPAN* buffer) {
    (void)buffer;
    return 0;
  }
};

class TELDATARESPONSE : public TELRESPONSE {
  WD_CLASSINFO(TELDATARESPONSE, "TELDATARESPONSE", "TTSD")
 public:
  TELDATARESPONSE(DATAREQUEST* request, IOBUFFER* buffer) : TELRESPONSE(request, buffer) {}
  explicit TELDATARESPONSE(DATAREQUEST* request) : TELRESPONSE(request, nullptr) {}
};

class TELSTDRESPONSE : public TELDATARESPONSE {
  WD_CLASSINFO(TELSTDRESPONSE, "TELSTDRESPONSE", "TSRD")
 public:
  // Without noParse the first line's code (up to three characters before a
  // blank, '-', CR or LF) and its text are taken from the buffer.
  TELSTDRESPONSE(DATAREQUEST* request, IOBUFFER* buffer, int noParse);

  const char* GetStatus() override { return statusCode; }
  void SetStatus(const char* status) override;
  // A code beginning with 2.
  int IsStatusSuccess() override { return statusCode[0] == '2'; }

  char statusCode[4] = {};
};

// ---- the monitor ---------------------------------------------------------------------

class TELREQMONITOR : public TCPREQMONITOR {
  WD_CLASSINFO(TELREQMONITOR, "TELREQMONITOR", "TRMN")
 public:
  static constexpr int32_t kCommandBufferSize = 512;

  TELREQMONITOR(LINKCONTROL* linkControl, int32_t loopDirection);

  DATACONNECTION* CreateConnection(DATACONNECTION* model, int rememberModel,
                                   int32_t userValue) override;
  DATAREQUEST* CreateRequest(IOBUFFER* buffer, DATACONNECTION* connection) override;
  DATARESULT* CreateResult(IOBUFFER* buffer, DATACONNECTION* connection) override;
  int ProcessRequest(DATAREQUEST* request) override;
  int ProcessResult(DATARESULT* result) override;
  int SendRequest(DATAREQUEST* request, DATACONNECTION* connection) override;
  int SendResult(DATARESULT* result, DATACONNECTION* connection) override;
  REQUESTMONITOR* CreateMonitor(int32_t loopDirection) override;

 protected:
  // A first line of a client in line mode: the request it asks for, or none
  // (the invalid-command text has then been sent).
  DATAREQUEST* CreateCommand(IOBUFFER* buffer, TELCONNECTION* client);
};

// ---- what the relay services share ---------------------------------------------------

// The settings the texts depend on; a service fills them from its own.
struct TELTEXTSETTINGS {
  int32_t connectBanner = 1;
  const char* errorResponse = nullptr;
};
// The settings of the connection's service (defaults without one).
TELTEXTSETTINGS TextSettingsOf(DATACONNECTION* connection);

// A data response holding the text (with the error prefix and the prompt as
// asked), in a buffer of the connection's link; null when the link is not
// connected or no buffer can be had.
TELDATARESPONSE* MakeTextResponse(DATACONNECTION* connection, const char* text, int withPrompt,
                                  int withPrefix);
// Queues the text on the connection; 1, or 0 after disconnecting a connection
// the text could not be sent to.
int SendText(DATACONNECTION* connection, const char* text, int withPrompt, int withPrefix);

// Queues the message on the connection (a result or a request) and finishes it,
// so that the loop that sends it lets it go; 0, unfinished, when not queued.
int QueueFinished(DATAREQBASE* message, DATACONNECTION* connection, int asResult);
// Queues a message for the peer and finishes it; pauses the source link while the
// peer already has more than two buffers waiting. 0 when the peer took nothing.
int RelayToPeer(DATAREQBASE* message, TELCONNECTION* source, TELCONNECTION* peer, int asResult);

// The link hooks of every relay service.
int FrameLine(COMMLINK* link, IOBUFFER* buffer);
void ResumePeerReceive(COMMLINK* link);
int PrepareSend(COMMLINK* link, IOBUFFER* buffer);
// Installs the three hooks on a control where none is installed yet.
void InstallRelayHooks(LINKCONTROL* control);

// Resumes reading a client's commands (its link and the connection's mark);
// bytes held over behind the last command are read first.
void ResumeClient(DATACONNECTION* client);
// Queues a disconnect marker (a result or a request) and finishes it: the
// connection closes once what was queued before it is sent. A connection that
// takes no more messages is disconnected at once (0).
int QueueCloseMarker(DATACONNECTION* connection, int asResult);

// The relay's part of the status events, shared by the services.
// "Unable to connect" to the client (prompt and prefix); it reads on for another
// try, or, when the gateway chose its target, closes once the text is out.
void ReportRelayFailure(DATACONNECTION* client);
// A server connection stands: a log-in waiting for the server's first message
// (which the relay never answers itself) is dropped and the relay starts, so a
// server that waits for its client is not left waiting.
void StartRelayOnConnect(TELCONNECTION* server);
// A server connection ended: the pair is undone; a client whose server had been
// connected closes after everything queued for it is sent, one whose server
// never came is told through report (none: ReportRelayFailure).
void SettleServerEnd(TELCONNECTION* server, void (*report)(DATACONNECTION* client));
// A client connection ended: the pair is undone and the server closes after
// everything queued for it is sent.
void SettleClientEnd(TELCONNECTION* client);
