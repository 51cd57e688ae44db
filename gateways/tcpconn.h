// The TCP gateway layer's connection, request monitor and messages. Every
// received buffer becomes one request (on a client connection) or one result
// (on a server connection); a buffer without data becomes a disconnect marker,
// which closes the other side of a relay once its pending data is sent. The
// TELNET, FTP and HTTP services derive from these classes and frame their own.
#pragma once
#include <atomic>
#include <cstdint>

#include "comms/commlink.h"
#include "comms/reqmon.h"
#include "platform/semaphor.h"
#include "platform/textspan.h"
#include "server/appinst.h"

class APPDEFINITION;

class TCPCONNECTION : public APPCONNECTION {
  WD_CLASSINFO(TCPCONNECTION, "TCPCONNECTION", "tcCN")
 public:
  TCPCONNECTION(LINKCONTROL* linkControl = nullptr, const char* name = nullptr,
                const char* hostText = nullptr, const char* portText = nullptr);
  // Copy of a model (accepted connections, server connections copied from an
  // instance's template); `deliver` becomes the result-delivery mark.
  TCPCONNECTION(APPCONNECTION& model, int32_t first, int32_t deliver);
  // Every request still queued forgets the connection.
  ~TCPCONNECTION() override;

  uint32_t ReceivedBytes() override { return receivedBytes; }
  uint32_t SentBytes() override { return sentBytes; }

  // A result arriving here goes back to the request that waits for it.
  int32_t DeliversResults() const { return userValue; }

  uint32_t receivedBytes = 0;  // kept up by the services' framers
  uint32_t sentBytes = 0;
  DATAREQUEST* currentRequest = nullptr;  // not counted; cleared by either side
  // Lets go of the current request: the connection no longer names it, nor
  // does the request name the connection any more.
  void LetGoOfCurrentRequest();
  int32_t arrivedFromOutside = 0;  // the client reached the gateway on an outside line
  // The client PC's access is logged once the server connection stands, or as
  // refused when it cannot be made (RecordServerAccess); cleared once logged.
  std::atomic<int32_t> accessToLog{0};
};

// The buffer a message began with (or none); released with the message.
class TCPMSGBASE {
 public:
  TCPMSGBASE() = default;
  explicit TCPMSGBASE(IOBUFFER* received) : buffer(received) {}
  virtual ~TCPMSGBASE() { DropBuffer(); }
  TCPMSGBASE(const TCPMSGBASE&) = delete;
  TCPMSGBASE& operator=(const TCPMSGBASE&) = delete;

  void DropBuffer() {
    IOBUFFER* held = buffer;
    buffer = nullptr;
    if (held) held->Release();
  }

  IOBUFFER* buffer = nullptr;
};

class TCPREQUEST : public DATAREQUEST, public TCPMSGBASE {
  WD_CLASSINFO(TCPREQUEST, "TCPREQUEST", "tcRQ")
 public:
  // A request read from a link: takes a request id and holds the buffer.
  TCPREQUEST(IOBUFFER* received, COMMLINK* link);
  // A request of the relay layer without buffer, carrying the value.
  explicit TCPREQUEST(int32_t value);
  ~TCPREQUEST() override;

  char* GetVersion(TEXTSPAN*) override { return nullptr; }
  void SetVersion(const char*) override {}

  TCPCONNECTION* currentOf = nullptr;  // the connection holding this as current request
  int32_t words[7] = {};               // for derived requests
};

class TCPRESPONSE : public DATARESULT, public TCPMSGBASE {
  WD_CLASSINFO(TCPRESPONSE, "TCPRESPONSE", "tcRS")
 public:
  explicit TCPRESPONSE(IOBUFFER* received = nullptr);
  ~TCPRESPONSE() override;

  const char* GetStatus() override { return nullptr; }
  char* GetStatusLine(TEXTSPAN* out) override;
  void SetStatus(const char*) override {}
};

class TCPDISCREQUEST : public TCPREQUEST {
  WD_CLASSINFO(TCPDISCREQUEST, "TCPDISCREQUEST", "tcQD")
 public:
  TCPDISCREQUEST() : TCPREQUEST(int32_t(0)) {}
};

class TCPDISCRESPONSE : public TCPRESPONSE {
  WD_CLASSINFO(TCPDISCRESPONSE, "TCPDISCRESPONSE", "tcRD")
 public:
  TCPDISCRESPONSE() : TCPRESPONSE(nullptr) {}
};

// Disconnect markers are told by their class tag.
int IsDisconnectRequest(DATAREQUEST* request);
int IsDisconnectResult(DATARESULT* result);

class TCPREQMONITOR : public REQUESTMONITOR {
  WD_CLASSINFO(TCPREQMONITOR, "TCPREQMONITOR", "tcRM")
 public:
  // Direction 1 runs client connections, 2 server connections.
  TCPREQMONITOR(LINKCONTROL* linkControl, int32_t loopDirection);
  ~TCPREQMONITOR() override;

  DATACONNECTION* CreateConnection(DATACONNECTION* model, int rememberModel,
                                   int32_t userValue) override;
  // The owner's critical section around the handling of one connection.
  void Lock() override;
  void Unlock() override;
  DATAREQUEST* CreateRequest(IOBUFFER* buffer, DATACONNECTION* connection) override;
  DATARESULT* CreateResult(IOBUFFER* buffer, DATACONNECTION* connection) override;
  int ProcessRequest(DATAREQUEST* request) override;
  int ProcessResult(DATARESULT* result) override;
  int SendRequest(DATAREQUEST* request, DATACONNECTION* connection) override;
  int SendResult(DATARESULT* result, DATACONNECTION* connection) override;
  REQUESTMONITOR* CreateMonitor(int32_t loopDirection) override;
  // Restarts the request waiting on the result's connection: what the restart
  // answers, 0 when nothing waits.
  virtual int DeliverResult(DATARESULT* result);

  APPDEFINITION* owner = nullptr;  // the definition whose side it runs
  TEXTSPAN text;           // memory from the main pool (MEMORYPOOL::FreeBlock at destruction)
  CSEMAPHORE section;      // for derived monitors

 protected:
  // Queues a message's pending buffer on the link, then settles a disconnect
  // marker (close once the replies are sent, or at once).
  void SendPending(TCPMSGBASE* message, DATACONNECTION* connection, int marker);
};

// Marks a buffer whose message goes on in the next received buffer (set by the
// services' framers).
void MarkContinued(IOBUFFER* buffer, int continued);
int IsContinued(const IOBUFFER* buffer);

// Copies a message, which may go on over continued buffers taken from the link,
// into out. Without a buffer in out it only counts: the bytes plus 1. Else the
// text is NUL-terminated; when the room ran out exactly the last byte becomes
// the NUL and the bytes copied are answered, otherwise the bytes plus 1. With
// release the first buffer is released once read; buffers taken from the link
// always are.
int32_t CollectMessageText(IOBUFFER* first, COMMLINK* link, TEXTSPAN* out, int release);

// Queue a disconnect marker on the connection (finished, so that it is released
// once handled: the answer only tells that it was queued). A connection that
// takes no more messages is disconnected at once and none is answered.
TCPDISCREQUEST* QueueDisconnectRequest(DATACONNECTION* connection);
TCPDISCRESPONSE* QueueDisconnectResult(DATACONNECTION* connection);
