// One browser or server connection of the HTTP service: the relay connection
// with the message state the request monitor and the stream framer share while
// a request or a reply is received.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gateways/telconn.h"
#include "http/httpparts.h"

class APPREQUEST;
class HTTPREQUEST;
class HTTPRESPONSE;

class HTTPCONNECTION : public TELCONNECTION {
  WD_CLASSINFO(HTTPCONNECTION, "HTTPCONNECTION", "HTCN")
 public:
  HTTPCONNECTION(LINKCONTROL* linkControl = nullptr, const char* name = nullptr,
                 const char* hostText = nullptr, const char* portText = nullptr)
      : TELCONNECTION(linkControl, name, hostText, portText) {}
  HTTPCONNECTION(APPCONNECTION& model, int32_t first, int32_t deliver)
      : TELCONNECTION(model, first, deliver) {}
  // Drops the references of the message being received.
  ~HTTPCONNECTION() override;

  // Forgets the request and the reply being received (their references dropped).
  void ForgetMessages();
  // The request being received, a reference taken for the connection (null
  // drops the one held).
  void SetCurrentRequest(HTTPREQUEST* request);
  void SetCurrentResponse(HTTPRESPONSE* response);
  HTTPREQUEST* CurrentRequest() const { return m_request; }
  HTTPRESPONSE* CurrentResponse() const { return m_response; }

  // Progress read by the activity view: the announced body bytes still to
  // come (never below 0); received bytes and sizes, 0 while parked idle.
  int32_t BytesRemaining() override;
  uint32_t ReceivedBytes() override;
  uint32_t EstimatedSize() override;
  uint32_t TotalSize() override;
  // A parked server connection taken for its next exchange: one more use, the
  // counters and the reply state cleared (the request, persistence, simple
  // request, close and relay marks and the failure code kept).
  void ResetForReuse();

  int64_t expectedSize = 0;
  int64_t totalSize = 0;
  int32_t answeredFromCache = 0;
  int32_t failureCode = 0;
  bSPOINTER* idleNode = nullptr;
  int32_t useCount = 0;
  // The message state.
  int64_t expectedLength = 0;
  int32_t lengthReached = 0;
  int32_t readingBody = 0;
  int32_t messageEnded = 0;
  int32_t chunkedBody = 0;
  int32_t framerState = 0;
  int32_t firstBytesChecked = 0;
  int32_t headReceived = 0;
  int32_t persistent = 0;
  int32_t simpleRequest = 0;
  int32_t nulFix = 0;
  int32_t serverClosed = 0;
  int32_t discardInput = 0;
  int32_t relayPending = 0;
  int32_t lengthUnknown = 0;
  // Body bytes of the message being received so far.
  int64_t bodyCount = 0;
  // Bytes received and not yet taken: a head still incomplete, a body being
  // collected, or what a browser sent behind the message being read.
  std::string pendingInput;
  std::string pendingBody;
  // The user whose credentials (Authorization, Cookie) went out on this server
  // connection: a parked connection that carried them serves only that user.
  std::string credentialUser;
  int32_t carriedCredentials = 0;
  // Connection events and result processing: the event being handled, the
  // status page name of a failed exchange ("466", "467", ...; empty when none)
  // and the body bytes relayed through a tunnel.
  int32_t lastEvent = 0;
  char failureName[8] = {};
  int64_t relayedBytes = 0;
  // The server sent bytes that answer nothing: behind the announced end of its
  // reply, or after it while nothing more was asked (or after a failure).
  int32_t surplusDropped = 0;

  // ---- the worker: requests that came behind the one being served
  // Each waits (counted) until the connection's current request is answered.
  std::vector<APPREQUEST*> heldRequests;

  // ---- the reply side: the reply on this server connection came without a head
  int32_t headless = 0;

  // ---- record-by-record delivery of a reply body
  // Server side: the reply was handed on at its head and its body goes into
  // its object as it arrives; the body bytes put there so far; reading is
  // paused while the browser is behind.
  int32_t streamingReply = 0;
  int64_t streamedBytes = 0;
  int32_t streamPaused = 0;
  // A streaming byte-range reply in several parts: its parts as they pass
  // (none for any other reply).
  std::unique_ptr<BYTEPARTSREADER> byteParts;
  size_t bytePartsRead = 0;  // of the body bytes still held, those it read
  // Both sides: the other end of a streaming reply (counted, under
  // streamLock): the server's reading resumes once the browser's sends drain.
  HTTPCONNECTION* streamPeer = nullptr;
  std::mutex streamLock;
  // Takes (peer set) or drops (null) the other end.
  void SetStreamPeer(HTTPCONNECTION* peer);
  // The other end, counted for the caller, or null.
  HTTPCONNECTION* HoldStreamPeer();
  // Both ends let each other go.
  void EndStreamPairing();

  // ---- a request body passed on as it arrives (browser side): the request
  // (counted) while bytes of its body are still to come, how many, and the
  // bytes put into its object so far; reading pauses while the server's side
  // is behind (uploadPaused).
  HTTPREQUEST* uploadRequest = nullptr;
  int64_t uploadLeft = 0;
  int64_t uploadTaken = 0;
  int32_t uploadPaused = 0;

  // ---- pipelining: a request of this browser is still unanswered; the
  // requests it wrote behind it wait in pendingInput until the answer is out
  int32_t awaitingReply = 0;

  // ---- half-close: the browser ended its sending behind a whole request;
  // an answer on its way still goes out, then the connection closes
  int32_t browserEnded = 0;
  int32_t tunnelAsked = 0;  // the browser asked for a tunnel (CONNECT)
  // A tunnel whose other side has ended: this side's quiet time (seconds)
  // after which the tunnel ends; 0 while both sides send.
  int32_t halfOpenSeconds = 0;

 private:
  HTTPREQUEST* m_request = nullptr;    // counted
  HTTPRESPONSE* m_response = nullptr;  // counted
};

// The connection's link ended with a reset, in drop mode or with a socket
// error ("would block" is none: it only records a read that found nothing);
// noLink is the answer when the connection has no link.
int LinkEndedBadly(DATACONNECTION* connection, int noLink);
