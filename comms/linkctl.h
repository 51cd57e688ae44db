// What the links of a service share (LINKCONTROL), the lines and network
// interfaces links run over (LINKINTERFACE), the two callback interfaces through
// which a link reports (LINKMONITOR, LINKOWNER), and the line status callback
// that the shell installs to show a line's new state.
#pragma once
#include <cstdint>

#include "platform/baseitem.h"
#include "platform/chain.h"
#include "platform/sharedword.h"

class COMMLINK;
class IOBUFFER;
class LINKINTERFACE;
class WINSOCKCONTROL;

// Line state codes shown by the views and status pages.
enum LINESTATE : int32_t {
  LINE_NONE = 0,
  LINE_OPENING = 1,             // dialling started, or the port is being opened
  LINE_DISCONNECTED = 2,
  LINE_FAILED = 3,              // the connection failed or ended
  LINE_DEVICE_CONNECTING = 4,
  LINE_SECOND_STAGE = 5,
  LINE_DEVICE_CONNECTED = 6,
  LINE_AUTHENTICATING = 7,
  LINE_AUTHENTICATED = 8,
  LINE_CONNECTED = 9,
  LINE_CONFIGURED = 10,         // connecting, or (re)configured
  LINE_CONNECT_REQUESTED = 11,  // dial on demand, or asked of a satellite
  LINE_DISCONNECTING = 12,      // disconnecting or removed
  LINE_CREDENTIALS_REFUSED = 14,
  LINE_EXTENSION_FAILED = 15,
  LINE_DIAL_ERROR_TEXT = 16,
  LINE_BUSY = 17,
  LINE_CANNOT_DIAL = 18,
  LINE_DIAL_ERROR_1157 = 19,
  LINE_DIAL_ERROR_NUMBER = 20,
};

// The line status callback: told of a line's new state code (set before the
// call) with a text or null. None is installed until the shell starts; every
// caller goes through NotifyLineStatus, which tests for that.
using LINESTATUSFN = void (*)(LINKINTERFACE* line, const char* text);
extern LINESTATUSFN LineStatusCallback;
// Installs fn and answers the one it replaces, so that a caller may chain it.
LINESTATUSFN SetLineStatusCallback(LINESTATUSFN fn);
// Calls the installed callback; 0 when none is installed.
int NotifyLineStatus(LINKINTERFACE* line, const char* text);

// The request monitor's handler of a link's events. The caller holds the
// listening link's lock (COMMLINK::Lock); every path of the handler releases it.
// With blockingAccept the call comes from a thread that accepts blocking.
class LINKMONITOR {
 public:
  virtual ~LINKMONITOR() = default;
  virtual void OnLinkEvent(COMMLINK* link, COMMLINK* listeningLink, int blockingAccept) = 0;
};

// The connection object that owns a link; asked after a failed connect.
class LINKOWNER {
 public:
  virtual ~LINKOWNER() = default;
  // True: the link resets its error state and connects again.
  virtual int RetryConnect(COMMLINK* link) = 0;
};

// Hooks a relay service installs on its control.
// Given each new receive buffer; answers whether the buffer is complete.
using LINKRECEIVEHOOK = int (*)(COMMLINK* link, IOBUFFER* buffer);
// Called when a link's send chain has become empty.
using LINKSENDEMPTYHOOK = void (*)(COMMLINK* link);
// Answers nonzero for a link whose receive hook never keeps received buffers
// back for a message still arriving: its reading is held ahead of its
// consumer as a plain byte stream's is.
using LINKREADAHEADHOOK = int (*)(COMMLINK* link);
// Answers nonzero to drop a buffer taken from the send chain.
using LINKSENDFILTER = int (*)(COMMLINK* link, IOBUFFER* buffer);

class LINKCONTROL : public STORABLE {
  WD_CLASSINFO(LINKCONTROL, "LINKCONTROL", "LNKC")
 public:
  LINKCONTROL();
  ~LINKCONTROL() override;

  // Makes the thread that serves the link look at it again; 0.
  virtual int UpdateLink(COMMLINK* link);
  virtual void ReleaseLink(COMMLINK* link);

  int32_t acceptedLinks = 0;      // counted against a listener's accept limit
  int32_t framed = 0;             // copied into each link at construction
  int32_t connectRetries = 0;
  int32_t connectTimeout = 0;     // seconds
  int32_t activityTimeout = 0;    // seconds
  // The most seconds an accepted client may take to send a whole request (and,
  // on a kept connection, the next one): at most the activity time-out, then
  // it is closed. 0: a client may take its time (its connection is only marked
  // idle after the activity time-out).
  int32_t requestTimeout = 0;
  int32_t shutdownTimeout = 0;    // seconds
  int32_t receiveBufferSize = 0;  // socket buffers; 0 = the system's default
  int32_t sendBufferSize = 0;
  int32_t adaptiveReceive = 0;
  int32_t receiveRateLimit = 0;   // bytes per second, copied into each link at open
  LINKMONITOR* monitor = nullptr;
  LINKRECEIVEHOOK receiveHook = nullptr;
  LINKSENDEMPTYHOOK sendEmptyHook = nullptr;
  LINKREADAHEADHOOK holdsReadAhead = nullptr;
  LINKSENDFILTER sendFilter = nullptr;
  CHAIN<LINKINTERFACE>* lines = nullptr;  // null: LinkInterfaces
  LINKINTERFACE* dialLine = nullptr;

  // The chain of lines links of this control may use.
  CHAIN<LINKINTERFACE>* Lines() const;

  // Gathered sends: a send filter that only looks and never drops lets them run.
  // The filter then sees each piece once, with all its bytes, as it goes out.
  int32_t sendFilterKeepsAll = 0;
  // Datagram links put the sender in front of each datagram they receive: the
  // buffer begins with kDatagramHeaderSize bytes (see tcpsockl.h), the datagram
  // follows. The send filter then addresses each datagram by the same header.
  int32_t datagramHeaders = 0;
};

// The line manager words this code keeps, each with one use. Every reader and
// writer of a word names it through these.
// The six connection counters of a line.
enum LINECOUNTER : int {
  LINECOUNT_OPENED = 0,
  LINECOUNT_CONNECTED = 1,
  LINECOUNT_OPEN_FAILED = 2,
  LINECOUNT_RETRIES = 3,
  LINECOUNT_CONNECT_FAILED = 4,
  LINECOUNT_RETRIED_CONNECTED = 5,
};
// The word of a dial line where a listener whose link failed leaves the error.
inline constexpr int kLineDialerWord = 6;
// The bytes received and sent over the line since the line manager last took them.
inline constexpr int kLineWordBytesReceived = 7;
inline constexpr int kLineWordBytesSent = 8;
static_assert(LINECOUNT_RETRIED_CONNECTED < kLineDialerWord &&
                  kLineDialerWord < kLineWordBytesReceived &&
                  kLineWordBytesReceived < kLineWordBytesSent,
              "each line manager word has one use");

class LINKINTERFACE : public STORABLE {
  WD_CLASSINFO(LINKINTERFACE, "LINKINTERFACE", "LNKI")
 public:
  static constexpr int kNameSize = 256;
  static constexpr int kDeviceTypeSize = 64;
  static constexpr int kAddressTextSize = 64;
  static constexpr int kStatusTextSize = 128;
  static constexpr int kLineManagerWords = 19;  // 76 bytes

  explicit LINKINTERFACE(const char* lineName = nullptr);
  ~LINKINTERFACE() override;

  // Up, connecting, or a satellite line whose satellite dials or was asked to.
  virtual int IsActive(int poll);
  // Up, state LINE_CONNECTED (a line brought up here is connected, not still opening);
  // the status callback is told when trigger is given.
  virtual int Connect(int trigger);
  // Down, state LINE_DISCONNECTED; the status callback is told when notify is given.
  virtual int Disconnect(int reason, int notify);
  virtual void* GetInfo();
  virtual int IsAddressValid(const char* text);

  // Stores a new state code and sets the change mark when it differs.
  void SetState(int32_t code);
  // Copies the text (cut to 127 characters; null gives an empty text).
  void SetStatusText(const char* text);
  void SetName(const char* text);
  // Adds bytes moved over the line (links on any thread), and takes the sums so
  // far, leaving 0 (the line manager's sample).
  void AddTraffic(int32_t received, int32_t sent);
  void TakeTraffic(int32_t* received, int32_t* sent);

  char name[kNameSize] = {};
  char deviceName[kNameSize] = {};
  char deviceType[kDeviceTypeSize] = {};
  char addressText[kAddressTextSize] = {};
  SHAREDWORD dialUp;
  SHAREDWORD ownLine;
  SHAREDWORD enabled;
  SHAREDWORD satellite;
  SHAREDWORD up;
  SHAREDWORD freed;
  SHAREDWORD down{1};
  SHAREDWORD connecting;
  SHAREDWORD failed;
  SHAREDWORD projectionFailed;
  SHAREDWORD unusable;
  // Set and cleared from the lines view: a stopped line takes no new connections.
  SHAREDWORD stopped;
  SHAREDWORD trafficSeen;
  SHAREDWORD viaDialExtension;
  SHAREDWORD dialledHere;
  SHAREDWORD satelliteUp;
  SHAREDWORD satelliteConnecting;
  SHAREDWORD satelliteConnectRequested;
  SHAREDWORD satelliteConnectWanted;
  SHAREDWORD changeMark;
  SHAREDWORD postedMark;
  SHAREDWORD disconnectRequest;
  SHAREDWORD lineNumber;
  WINSOCKCONTROL* dialControl = nullptr;
  SHAREDWORD links;
  SHAREDWORD spareCredit;
  SHAREDWORD idleLinks;
  int32_t lineManagerWords[kLineManagerWords] = {};
  SHAREDWORD stateCode{LINE_NONE};
  char statusText[kStatusTextSize] = {};
  uint32_t address = 0;  // network byte order; 0 when unknown
};
static_assert(kLineWordBytesSent < LINKINTERFACE::kLineManagerWords);

// Every line and network interface the gateway may use; with its own mutex.
extern CHAIN<LINKINTERFACE>* LinkInterfaces;
