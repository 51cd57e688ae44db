// The FTP client that fetches and stores ftp:// URLs for the HTTP proxy: one
// request per retrieval, driving a server conversation over the FTP service's
// connections, and the entry table through which the proxy reaches it.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "gateways/ftpmsg.h"
#include "platform/timevalu.h"

class APPREQUEST;
class DATAOBJECT;
class LINKINTERFACE;

// What happened since the last step of a request's conversation.
enum FTPSTEPEVENT : int32_t {
  FTPEVENT_START = 0,         // the request begins (a parked connection may be given)
  FTPEVENT_REPLY = 1,         // a whole reply came on the control connection
  FTPEVENT_DATA_ENDED = 2,    // the data connection closed after its bytes
  FTPEVENT_DATA_FAILED = 3,   // the data connection failed (never came, or broke)
  FTPEVENT_CONTROL_FAILED = 4,  // the control connection broke or timed out (code given)
  FTPEVENT_ABORT = 5,         // the proxy gave the request up
};

// The parked connection offered at the start, if any.
enum FTPPOOLED : int32_t { FTPPOOLED_NONE = 0, FTPPOOLED_CLEAN = 1, FTPPOOLED_NOT_CLEAN = 2 };

struct FTPSTEPINPUT {
  int32_t event = FTPEVENT_START;
  const char* reply = nullptr;  // REPLY: the reply's text, every line with its CR LF
  int32_t pooled = FTPPOOLED_NONE;  // START
  int32_t code = 0;             // CONTROL_FAILED: the link's result code; ABORT: the reason
  int32_t dataConnected = 0;    // DATA_FAILED: the data connection had been made
  int32_t allExpected = 0;      // DATA_ENDED: closed by the end-of-data timer once every
                                // expected byte came, the server's final reply still owed
};

// What the request's world knows around it: the service's settings, the data
// object's state and the server connection.
struct FTPSTEPCONTEXT {
  int32_t strict = 0;                // "Strict Compliance"
  int32_t persistent = 1;            // "Persistant Connections" and "Persistant Timeout" set
  const char* userMail = nullptr;    // the accounting user's "Mail Address"
  const char* defaultMail = nullptr; // the default "Mail Address"
  const char* loginPassword = nullptr;  // the service's "Login Password"
  const char* hostMail = nullptr;    // the local host name in mail form
  int64_t totalLength = 0;           // the object's total length (0: not known)
  int64_t heldBytes = 0;             // the bytes the object already holds
  uint32_t objectTime = 0;           // the object's modification time (0: none)
  const char* peerAddress = nullptr; // the server connection's peer address text
};

// One thing the caller does for the request, in the order given.
struct FTPSTEPACTION {
  enum KIND : int32_t {
    CONNECT,       // open a new server connection and read its greeting
    SEND,          // send text (a command line with CR LF) on the control connection
    DATA_PORT,     // listen for a data connection and send PORT for it
    DROP_DATA,     // close the data connection (or its listener)
    TRANSFER,      // send text, the transfer command; the data connection serves it
    UPLOAD,        // send the object over the data connection, then close it
    OBJECT_TEXT,   // append text to the object (log-in only)
    REPLY,         // give the proxy text (the header reply or the failure text)
    FINISHED,      // the conversation is over: park (value 1 clean, 2 not clean) or close (0)
  };
  KIND kind;
  std::string text;
  int64_t value = 0;  // TRANSFER: the bytes expected (-1 to the close); FINISHED: how to part
};

class FTPFILEREQUEST;
class FTPCONNECTION;
class FTPPOOL;
class TCPAPPCFG;
struct FTPPOOLKEY;
struct FTPSETTINGS;

// The context from the service's settings and the request's object (either
// may be null); the mail addresses and the peer address are the caller's.
FTPSTEPCONTEXT FtpStepContext(const TCPAPPCFG* config, const FTPSETTINGS* settings,
                              DATAOBJECT* object);

// The server side of a request as Execute sees it: it offers a parked
// connection, knows the settings and the object, hands over what happened on
// the connections and carries the request's actions out on them. The request
// points at the side that serves it (not owned).
class FTPSERVERSIDE {
 public:
  virtual ~FTPSERVERSIDE() = default;
  // A parked connection that serves the request (FTPPOOLED_CLEAN or
  // FTPPOOLED_NOT_CLEAN, taken out of the pool), or FTPPOOLED_NONE.
  virtual int32_t TakePooled(FTPFILEREQUEST* request) = 0;
  virtual FTPSTEPCONTEXT Context(FTPFILEREQUEST* request) = 0;
  // The next thing that happened (1), or 0 when nothing did yet. A reply's text
  // stays valid until the next call.
  virtual int NextEvent(FTPFILEREQUEST* request, FTPSTEPINPUT* input) = 0;
  virtual void Carry(FTPFILEREQUEST* request, const std::vector<FTPSTEPACTION>& actions) = 0;
  // The proxy gives the request up (any thread); by default the abort is
  // stepped and carried at once.
  virtual void Abort(FTPFILEREQUEST* request, int32_t reason);
  // The request's split mark changed (any thread): while marked, a retrieval
  // puts no byte past the object's split point into its data.
  virtual void SplitChanged(FTPFILEREQUEST* request) { (void)request; }
};

class FTPFILEREQUEST : public TELEXTREQUEST {
  WD_CLASSINFO(FTPFILEREQUEST, "FTPFILEREQUEST", "tfQF")
 public:
  // upload: STOR the object; otherwise retrieve into it. A null user is
  // "anonymous"; a null password is chosen at log-in. port 0 is the service's
  // outbound port. address: the host's numeric address when known.
  FTPFILEREQUEST(int upload, const char* host, const char* path, DATAOBJECT* object,
                 const char* address, const char* user, const char* passwordText, int32_t port);
  ~FTPFILEREQUEST() override;

  // The path "/?login": log in, give back the server's replies, fetch nothing.
  int LoginOnly() const { return path == "/?login"; }
  // A path, user or password holding a control character would let a URL add
  // commands of its own: such a request is refused before anything is sent.
  int HasUnsafeText() const { return unsafeText; }

  // The proxy's range: from start (-1 the whole file), length bytes (0 or less
  // to the end).
  void SetRange(int64_t startAt, int64_t lengthWanted);
  // One step of the conversation with the server: what happened in, the
  // caller's work out. After a REPLY action with failure the state is 99 and
  // resultCode tells why.
  std::vector<FTPSTEPACTION> Step(const FTPSTEPINPUT& input, const FTPSTEPCONTEXT& context);
  // Runs on every restart: the start, then every event that is ready. ok (and
  // the answer) is 1 while the request waits for more, 0 once it has ended;
  // a request without a server side fails at once.
  int Execute(APPINSTANCE* instance) override;
  // The password the log-in sends: the URL's, else the first of the chain
  // of mail addresses, the service's log-in password and the host's mail form.
  const char* LoginPassword(const FTPSTEPCONTEXT& context) const;
  // The header reply or failure text last given to the proxy.
  const std::string& ReplyText() const { return replyText; }

  FTPPORTREQUEST* portRequest = nullptr;
  FTPCMDREQUEST* transferCommand = nullptr;
  std::string host, path, userName, password;
  int32_t hasPassword = 0;
  TIMEVALUE modifiedTime;
  int64_t remoteSize = -1;
  int32_t portNumber = 0;
  int64_t contentLength = -1;
  int32_t upload = 0;
  int32_t isDirectory = 0;
  int32_t notDirectory = 0;
  int32_t asciiType = 0;
  int32_t restartSupported = 0;
  SHAREDWORD headersSent;  // the head went to the proxy (asked by its threads)
  int32_t completed = 0;
  int32_t aborted = 0;
  int32_t rangeDropped = 0;
  int32_t unsafeText = 0;
  char contentType[64] = {};
  char serverAddress[16] = {};
  int64_t start = -1;
  int64_t partStart = -1;
  int64_t PieceStart() const override { return partStart < 0 ? 0 : partStart; }
  int64_t length = 0;
  int32_t resultCode = 0;
  int32_t dataEnded = 0;       // the data connection closed after its bytes
  int32_t pooledNotClean = 0;  // a parked connection's ABOR is being answered
  int32_t restPending350 = 0;  // the probe's 350 left a restart to put back
  int32_t dataOpen = 0;        // a data port was set up and not dropped
  int32_t parkWhenDone = 1;    // the service keeps server connections for reuse
  int32_t splitMarked = 0;     // the data connection's end does not complete the object
  int32_t secondPiece = 0;     // the bytes fill the object's second piece (from its split point)
  int32_t begun = 0;           // the start step was taken
  int32_t allArrived = 0;      // every expected byte came before the data link closed
  // The line the server connection goes out on: the proxy's request's line
  // (not counted), else the line number asked for, else one chosen; none
  // with noLine. mayDial lets the choice dial for a line.
  LINKINTERFACE* line = nullptr;
  int32_t lineNumber = 0;
  int32_t noLine = 0;
  int32_t mayDial = 1;
  // Whether the PC it is fetched for is the gateway PC: the server connection
  // is judged by the address it reached.
  int32_t clientIsGateway = 1;
  FTPSERVERSIDE* serverSide = nullptr;
  std::string replyText;
  // A retrieval's header reply handed to the proxy while the file still
  // arrives, so that its answer can go out as the bytes come (set once, under
  // the client's tie lock; headOffered tells).
  std::string headText;
  int32_t headOffered = 0;
  // Called with the proxy's process as bytes go into the object once the head
  // was offered (the proxy's data callback; none: not told).
  void (*dataNotice)(APPREQUEST* process, int32_t added, DATAOBJECT* object) = nullptr;
  // Asked with the proxy's process and the object after new bytes were told:
  // a key for its browser (only compared) while that has too much waiting to
  // be sent, and the data connection is then read no further until the
  // browser's drain; null when it keeps up. None: never held.
  const void* (*consumerBehind)(APPREQUEST* process, DATAOBJECT* object) = nullptr;
  // The server side made for the request by its instance (owned; serverSide
  // then points at it).
  FTPSERVERSIDE* ownedSide = nullptr;

 private:
  using ACTIONS = std::vector<FTPSTEPACTION>;
  void StepReply(const char* reply, const FTPSTEPCONTEXT& context, ACTIONS* out);
  void AfterPort(ACTIONS* out);
  void SendType(ACTIONS* out);
  void AfterType(const FTPSTEPCONTEXT& context, ACTIONS* out);
  void AfterTime(const FTPSTEPCONTEXT& context, ACTIONS* out);
  void AfterSize(const FTPSTEPCONTEXT& context, ACTIONS* out);
  void AfterRest(const char* code, const std::string& text, ACTIONS* out);
  void StartTransfer(ACTIONS* out);
  void TransferStarted(const char* reply, const FTPSTEPCONTEXT& context, ACTIONS* out);
  void EndIfDone(ACTIONS* out);
  void Send(ACTIONS* out, const char* word, const std::string* argument = nullptr);
  void Fail(ACTIONS* out, const char* reply, int32_t code, const FTPSTEPCONTEXT& context);
  void FailData(ACTIONS* out, int connected, const FTPSTEPCONTEXT& context);
};

// The proxy gives the request up: it ends where it is (the data connection
// dropped, the server connection parked owing its final reply, or closed); the
// carrier carries that out. Answers the reason, which becomes the result code.
int32_t AbortFtpFileRequest(FTPFILEREQUEST* request, int32_t reason);
// The object is split: the end of the data connection does not complete it,
// and the transfer stops adding bytes at the object's split point (the data
// connection's expected size), where the proxy decides how the split goes on.
// Unmark undoes that: the transfer fills the object to its end again.
void MarkFtpTransfer(FTPFILEREQUEST* request);
void UnmarkFtpTransfer(FTPFILEREQUEST* request);

// What a parked connection must carry to serve the request: its host, its
// port (outboundPort when the URL names none), its user and the password its
// log-in sends, and the line (0 any).
FTPPOOLKEY FtpRequestPoolKey(const FTPFILEREQUEST* request, const FTPSTEPCONTEXT& context,
                             int32_t outboundPort, int32_t line);
// A parked connection that serves the request, taken out of the pool (one
// reference for the caller) into *found: FTPPOOLED_CLEAN, or
// FTPPOOLED_NOT_CLEAN when its last transfer did not complete. Log-in-only and
// refused requests never take one (FTPPOOLED_NONE).
int32_t TakePooledConnection(FTPPOOL* pool, FTPFILEREQUEST* request,
                             const FTPSTEPCONTEXT& context, int32_t outboundPort, int32_t line,
                             FTPCONNECTION** found);

// The module's entry table, the proxy's only way in; null entries (or a null
// table) mean ftp:// URLs are not served.
struct FTPENTRYTABLE {
  FTPFILEREQUEST* (*CreateFtpFileRequest)(int upload, const char* host, const char* path,
                                          DATAOBJECT* object, const char* address,
                                          const char* user, const char* passwordText,
                                          int32_t port);
  const char* (*FtpRequestAddress)(FTPFILEREQUEST* request);
  int32_t (*AbortFtpFileRequest)(FTPFILEREQUEST* request, int32_t reason);
  void (*MarkFtpTransfer)(FTPFILEREQUEST* request);
  void (*UnmarkFtpTransfer)(FTPFILEREQUEST* request);
};
extern const FTPENTRYTABLE FtpEntryTable;
// Set when the FTP service starts: the numeric value of its outbound port.
extern int32_t FtpOutboundPortNumber;

FTPFILEREQUEST* CreateFtpFileRequest(int upload, const char* host, const char* path,
                                     DATAOBJECT* object, const char* address, const char* user,
                                     const char* passwordText, int32_t port);
const char* FtpRequestAddress(FTPFILEREQUEST* request);

// What the HTTP proxy calls: filled when the FTP module starts, null before
// (ftp:// URLs are then not served).
struct FTPCLIENTHOOKS {
  // put: store the object; the rest as CreateFtpFileRequest.
  FTPFILEREQUEST* (*FtpCreateRequest)(int put, const char* host, const char* path,
                                      DATAOBJECT* object, const char* address, const char* user,
                                      const char* passwordText, int32_t port);
  // The header reply or failure text the request gave.
  const char* (*FtpReplyText)(FTPFILEREQUEST* request);
  // With flag set the request is given up (1 when it was running).
  int (*FtpCancel)(FTPFILEREQUEST* request, int flag);
  void (*FtpSplitStarted)(FTPFILEREQUEST* request);
  void (*FtpSplitStopped)(FTPFILEREQUEST* request);
  int32_t (*FtpOutboundPort)();
  // How far the request is: FTPANSWER_DONE once its result is the answer;
  // FTPANSWER_HEAD while the file still arrives after its header reply (into
  // *head when given); else FTPANSWER_NONE.
  int32_t (*FtpAnswerState)(FTPFILEREQUEST* request, std::string* head);
  // The browser with this key (its consumerBehind answer) has sent all it
  // had waiting: the transfers held for it read on.
  void (*FtpConsumerDrained)(const void* consumer);
};
enum FTPANSWERSTATE : int32_t { FTPANSWER_NONE = 0, FTPANSWER_HEAD = 1, FTPANSWER_DONE = 2 };
extern const FTPCLIENTHOOKS* FtpClientHooks;
// Fills FtpClientHooks; the FTP module calls it when it starts.
void InstallFtpClientHooks();
// The FTP service's outbound port number.
int32_t FtpOutboundPort();
