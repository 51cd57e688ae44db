// The relay layer under the TELNET, FTP and HTTP services: a client connection
// accepted on the service's port and a server connection the gateway opens for
// it point at each other (peers). Until a server connection exists the client's
// lines are commands; afterwards bytes pass through both ways. Flow control
// between the two sides is only ever pausing and resuming a link's receiving:
// a side stops reading while kRelayWindow buffers wait on its way to the other
// side (received and not taken yet, queued there, on that link's send chain),
// and reads again once that has come down to half the window. While its reads
// fill their buffers a relaying side reads into the largest buffers of its
// link's pool, so what waits between the sides stays within kRelayWindow of them.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "gateways/tcpconn.h"
#include "gateways/telframe.h"

class APPINSTANCE;
class DATAOBJECT;
class TELOPENREQUEST;
class TELUSERREQUEST;

// ---- helpers the relay services share ------------------------------------------------

// The most buffers that wait on the way from one side to the other before the
// sending side stops reading (received and not yet taken, queued to send). Half
// of them keep the other side's sends going while a resumed side reads again.
// Each pause costs the other side a wait for the resumed side's next reads, so
// the window holds enough of the largest buffers that a streaming relay pauses
// seldom.
constexpr int32_t kRelayWindow = 16;

// Two objects that point at each other, each pointer counted and kept under its
// owner's guard. SetPaired points one side (null: none) and lets go of the old
// (also for any counted pointer kept under a guard).
template <class T>
void SetPaired(std::mutex& guard, T*& slot, T* other) {
  T* old;
  {
    std::lock_guard<std::mutex> lock(guard);
    old = slot;
    slot = other;
    if (other) other->AddRef();
  }
  if (old) old->Release();
}
// The other side with a reference taken (the caller releases it), or null.
template <class T>
T* HoldPaired(std::mutex& guard, T* const& slot) {
  std::lock_guard<std::mutex> lock(guard);
  if (slot) slot->AddRef();
  return slot;
}
// Clears the pairing on both sides (the other side only while it points back).
template <class T>
void UnpairBoth(T* self, std::mutex T::*guard, T* T::*slot) {
  T* other;
  {
    std::lock_guard<std::mutex> lock(self->*guard);
    other = self->*slot;
    self->*slot = nullptr;
  }
  if (!other) return;
  T* back = nullptr;
  {
    std::lock_guard<std::mutex> lock(other->*guard);
    if (other->*slot == self) {
      back = self;
      other->*slot = nullptr;
    }
  }
  if (back) back->Release();
  other->Release();
}

// The connection's link half-closes from now on: the peer's end reaches the
// relay as such, and the relay ends the other side's sending in turn.
void HalfCloseLink(DATACONNECTION* connection);

// A buffer of the link's pool (the system's without one) holding the bytes,
// ready to read; null when none can be had or they do not fit.
IOBUFFER* BufferWith(COMMLINK* link, const void* bytes, size_t length);
// The bytes of the buffer after `end` begin the link's next message: they move
// into its carry-over buffer (answered; null when nothing was left over) and
// the buffer keeps the first `end` bytes.
IOBUFFER* CarryOver(COMMLINK* link, IOBUFFER* buffer, size_t end);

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
  // A client's end: marks it as ended and answers its server connection (a
  // reference for the caller), or null when it has none yet; then the unread
  // bytes (taken in order, references passed on) are kept for the open that
  // makes one, and `unread` is left empty.
  TELCONNECTION* EndClient(std::vector<IOBUFFER*>& unread);
  // Points the client at the server unless its end came first (0): then the
  // bytes it kept move to `unread`.
  static int PairUnlessEnded(TELCONNECTION* client, TELCONNECTION* server,
                             std::vector<IOBUFFER*>* unread);
  // The client ended with no bytes kept for an open.
  int EndedWithNothing();

  SHAREDWORD relay;
  int32_t keepLineMode = 0;
  SHAREDWORD wasConnected;
  int32_t passDisconnect = 0;
  SHAREDWORD transferActive;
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
  // Server connection: its client left. A connect that completes afterwards
  // sends what the client sent, then ends its sending.
  std::atomic<int32_t> clientLeft{0};
  // Server connection: whether its client is the gateway PC, for the check of
  // a target once the connection stands after that client left.
  int32_t clientIsGateway = 0;

  // The framer's view of the buffer it last examined (to count new bytes only).
  IOBUFFER* framedBuffer = nullptr;
  size_t framedUsed = 0;

 private:
  std::mutex m_peerGuard;  // peer, pending log-in and held-over bytes
  TELCONNECTION* m_peer = nullptr;       // counted
  DATAREQUEST* m_pendingLogin = nullptr;  // counted
  IOBUFFER* m_heldOver = nullptr;
  int32_t m_ended = 0;               // a client whose end was handled
  std::vector<IOBUFFER*> m_unread;   // its bytes kept for the open
};

// A connection whose replies are framed by status code (multi-line replies
// with a dash after the code) or by an end marker, or that passes every buffer
// as a message (rawData).
class TELSTDCONNECTION : public TELCONNECTION {
  WD_CLASSINFO(TELSTDCONNECTION, "TELSTDCONNECTION", "TSCN")
 public:
  TELSTDCONNECTION(LINKCONTROL* linkControl = nullptr, const char* name = nullptr,
                   const char* hostText = nullptr, const char* portText = nullptr)
      : TELCONNECTION(linkControl, name, hostText, portText) {}
  // Copies rawData, holdAfterMessage, replyCodes and the marker from the model.
  TELSTDCONNECTION(APPCONNECTION& model, int32_t first, int32_t deliver);

  // Switches the end-marker framing on (null: off); at most 15 bytes.
  void SetEndMarker(const char* text);

  int32_t rawData = 0;           // every buffer is one message
  int32_t countBytes = 0;        // body bytes counted; partial messages passed on
  int32_t words[3] = {0, 0, 0};
  int32_t messageDone = 0;       // the end marker was seen
  int32_t holdAfterMessage = 0;  // receiving pauses after each message
  int32_t replyCodes = 0;        // replies framed by status code
  int32_t multiLine = 0;         // a multi-line reply is open
  int32_t endMarkerMode = 0;
  int32_t markerPos = -1;
  int32_t stuffedDots = 0;       // lines that began with a doubled dot
  int32_t markerLength = 0;
  char marker[16] = {};
};

// The gateway's side of a datagram relay for one peer of a datagram service: a
// socket of its own toward the service's target, connected there, which carries
// the peer's datagrams to the target and the target's replies back through the
// service's port (the owner connection) to the peer. It ends once neither side
// sent anything for its quiet time (the service's "UDP Reply Timeout").
class UDPCONNECTION : public TELCONNECTION {
  WD_CLASSINFO(UDPCONNECTION, "UDPCONNECTION", "TUCN")
 public:
  // A copy of the service's outbound model, for the datagram protocol.
  UDPCONNECTION(APPCONNECTION& model, int32_t first, int32_t deliver);
  // Lets go of the owner connection.
  ~UDPCONNECTION() override;

  // The quiet time ran out: the socket closes and the peer's next datagram
  // opens a new relay.
  void OnTimer() override;
  // Arms the quiet time again (a datagram went either way).
  void StayOpen();

  // The service's datagram connection its replies go back through (counted;
  // null: none).
  void SetOwnerConnection(TELCONNECTION* owner);
  TELCONNECTION* HoldOwnerConnection();

  uint32_t remoteAddress = 0;  // the peer (network order)
  uint16_t remotePort = 0;     // host order
  // A datagram of the peer went to the target and no reply came since.
  SHAREDWORD replyPending;
  // The first datagram is queued: later ones may go straight to the socket.
  SHAREDWORD ready;
  int32_t quietSeconds = kDefaultQuietSeconds;
  static constexpr int32_t kDefaultQuietSeconds = 5;

 private:
  std::mutex m_ownerGuard;
  TELCONNECTION* m_owner = nullptr;  // counted
};

// The most messages that wait on the way to a datagram socket (queued for it
// and on its link's send chain) before a further datagram for it is dropped:
// a datagram relay never stops reading its port, which serves every peer.
constexpr int32_t kDatagramBacklog = 64;
// Queues a datagram on the connection (a result or a request) and finishes it,
// or drops it (finished) when kDatagramBacklog wait there already. 1 when queued.
int QueueDatagram(DATAREQBASE* message, DATACONNECTION* connection, int asResult);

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
  int32_t extendedOwner = 0;  // a sub-command of an extended request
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

  // The command word; for a transfer into an object split in two pieces,
  // "Part1" or "Part2" by the piece its start falls in.
  char* GetCommandWord(TEXTSPAN* buffer, int ignored = 0) override;
  // Where in its object the request's transfer starts.
  virtual int64_t PieceStart() const { return partStart; }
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

  // The server connection its sub-commands go to (counted; null: none).
  void SetServerConnection(DATACONNECTION* server);
  DATACONNECTION* ServerConnection() const { return serverConnection; }
  // A command for the text, queued on the server connection (QueueSubCommand).
  int SendSubCommand(const char* text, int advance);
  // Ties the command to this request's process, marks it as owned by an
  // extended request and queues it on the server connection: ok is 1, the
  // command is pendingCommand and, with advance, state goes up by one. On
  // failure ok is 0 and the command is let go. Takes the caller's reference.
  int QueueSubCommand(TELCMDREQUEST* command, int advance);
  // With the server link connected: the pending command's paired result
  // becomes reply and the command is finished; with check the reply must be
  // positive (status beginning with 2), and is then let go. 1 when that holds.
  int TakeReply(int check);

  // 0..11, 99 finished: stepped by the instance thread, asked by the
  // requester's threads (a cancel, the waits for its end) without a lock.
  SHAREDWORD state;
  int32_t ok = 0;
  DATARESULT* reply = nullptr;
  TELUSERREQUEST* loginRequest = nullptr;
  TELCMDREQUEST* pendingCommand = nullptr;

 private:
  DATACONNECTION* serverConnection = nullptr;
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
  // Whether the client is the gateway PC, when known before the open runs;
  // -1: taken from the client's link then.
  int32_t clientIsGateway = -1;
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

class TELSTDREQMONITOR : public TELREQMONITOR {
  WD_CLASSINFO(TELSTDREQMONITOR, "TELSTDREQMONITOR", "TSMN")
 public:
  using TELREQMONITOR::TELREQMONITOR;
  DATACONNECTION* CreateConnection(DATACONNECTION* model, int rememberModel,
                                   int32_t userValue) override;
  REQUESTMONITOR* CreateMonitor(int32_t loopDirection) override;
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
// A client the service refused (told so, its connection closing): what it
// sends is never carried out. The bytes are let go and 1 answered; 0 for an
// admitted client, one not judged yet, and for the end of its input.
int DropsRefusedInput(TCPCONNECTION* client, IOBUFFER* buffer);
// Queues the text on the connection; 1, or 0 after disconnecting a connection
// the text could not be sent to.
int SendText(DATACONNECTION* connection, const char* text, int withPrompt, int withPrefix);

// Queues the message on the connection (a result or a request) and finishes it,
// so that the loop that sends it lets it go; 0, unfinished, when not queued.
int QueueFinished(DATAREQBASE* message, DATACONNECTION* connection, int asResult);
// Queues the object's bytes (DATA, and ALT-DATA where it goes on from DATA's
// end) on the connection as data requests holding clones of the object's
// buffers, which share their bytes; paged-out buffers are brought back first.
// 1, or 0 when a piece could not be had or queued (what was queued stays).
int QueueObjectData(DATAOBJECT* object, DATACONNECTION* target);
// Puts the object's bytes, taken as QueueObjectData takes them, on the link's
// send chain. 1, or 0 when a piece could not be had (what was put stays).
int WriteObjectData(DATAOBJECT* object, COMMLINK* link);
// Queues a message for the peer and finishes it; pauses the source link while
// kRelayWindow buffers already wait on its way there. 0 when the peer took nothing.
int RelayToPeer(DATAREQBASE* message, TELCONNECTION* source, TELCONNECTION* peer, int asResult);

// A result for the request made from a reply text ("226 Done"): its status is
// the first three characters; the text is copied into a buffer of the client
// connection's link when the request has a client, else the status text is
// what follows the code and its blanks. A reference for the caller; null when
// no buffer can be had.
TELSTDRESPONSE* MakeStatusResponse(DATAREQUEST* request, const char* text);

// The link hooks of every relay service.
int FrameLine(COMMLINK* link, IOBUFFER* buffer);
// FrameLine for TELSTDCONNECTIONs: raw buffers, replies by status code, or
// messages closed by an end marker.
int FrameReply(COMMLINK* link, IOBUFFER* buffer);
// The reply step of both: counts what arrived in the buffer, which holds a
// server's reply read so far from its start, and finds the reply's end. 2 once
// it ended (the bytes after it carried over to the link's next message, whose
// buffer starts as looked at, since they are counted here); 1 when the buffer
// goes on as a piece (a reply longer than a buffer, a closing link's last
// bytes); 0 to read on.
int FrameServerReply(COMMLINK* link, TELCONNECTION* connection, IOBUFFER* buffer, TELREPLYSTATE* state);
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
// Without a client (it left meanwhile) what it sent goes out and ends the
// server's sending.
void StartRelayOnConnect(TELCONNECTION* server);
// A server connection ended: the pair is undone; a client whose server had been
// connected closes after everything queued for it is sent, one whose server
// never came is told through report (none: ReportRelayFailure).
void SettleServerEnd(TELCONNECTION* server, void (*report)(DATACONNECTION* client));
// A client connection ended: the pair is undone and the server's sending ends
// after everything queued for it is sent, also when its connection is still
// being made (then once it stands). Bytes the relaying client sent that were
// not handed on yet (held back until its server connection existed) go with
// them; with no server connection yet they wait for the open that makes one.
// A server still connecting with nothing queued for it is closed at once.
void SettleClientEnd(TELCONNECTION* client);
// The server connection's side of its client's end (the pair undone): the
// client's unread bytes (references taken) are queued on it and its sending
// ends after them, as SettleClientEnd says. 0 when it was not connected and
// nothing was queued for it: it is given up.
int SettleServerAfterClient(TELCONNECTION* server, std::vector<IOBUFFER*>& unread);
