// The request monitor of the HTTP service: turns the bytes of a browser's
// connection into requests of their method class, waits for an announced body,
// hands complete requests to the service, and writes replies back (head, then
// the body object's bytes). CONNECT tunnels relay byte for byte as the relay
// layer does.
//
// Request heads and bodies are collected on the connection, so a head or a
// body may arrive cut into any number of reads; a head longer than
// kMaxRequestHead is refused with the invalid-request page.
#pragma once
#include <cstdint>
#include <string>

#include "gateways/telconn.h"
#include "http/httpcfg.h"
#include "http/httpconn.h"
#include "http/httpreq.h"

class HTTPDEFINITION;
class HTTPREQUEST;
class HTTPRESPONSE;

// The monitor's text buffer: the longest request head taken from a browser.
inline constexpr int32_t kMaxRequestHead = 16000;

class HTTPREQMONITOR : public TELREQMONITOR {
  WD_CLASSINFO(HTTPREQMONITOR, "HTTPREQMONITOR", "HRMN")
 public:
  // settings: the service's (null: the defaults); definition: the service the
  // requests are made for (may be null).
  HTTPREQMONITOR(LINKCONTROL* linkControl, int32_t loopDirection,
                 const HTTPCFG* settings = nullptr, HTTPDEFINITION* definition = nullptr);

  DATACONNECTION* CreateConnection(DATACONNECTION* model, int rememberModel,
                                   int32_t userValue) override;
  DATAREQUEST* CreateRequest(IOBUFFER* buffer, DATACONNECTION* connection) override;
  DATARESULT* CreateResult(IOBUFFER* buffer, DATACONNECTION* connection) override;
  int ProcessRequest(DATAREQUEST* request) override;
  int ProcessResult(DATARESULT* result) override;
  int SendRequest(DATAREQUEST* request, DATACONNECTION* connection) override;
  int SendResult(DATARESULT* result, DATACONNECTION* connection) override;
  // A browser's reply its makers have let go of (unpaired, its body no longer
  // arriving, no tunnel asked for on the connection) is sent without the
  // service's lock: the connection's serve mutex makes the reply and the
  // connection this send's alone. A request the browser wrote behind it is
  // then taken as the receive step takes one.
  int SendsUnlocked(DATARESULT* result, DATACONNECTION* connection, int finishAfter) override;
  // A browser's bytes become its request and go to the service's queue
  // without the service's lock: the parse reads only the buffer and the
  // connection's own state, the queue has its own lock. A tunnel asked for
  // (or standing), the browser's end and every server's reply keep the lock:
  // they reach the other side of a tunnel, or requests the workers hold.
  int ReceivesUnlocked(IOBUFFER* buffer, DATACONNECTION* connection) override;
  REQUESTMONITOR* CreateMonitor(int32_t loopDirection) override;

  // A request from a request head (length -1: up to its NUL); with
  // decodeEscapes the C-style escapes of a submitted text are decoded first.
  // Answers the request (a reference for the caller; its parsed mark says
  // whether it parsed), or null with code "405" or "457".
  // With parsedText, the text the request was parsed from is copied there and
  // bodyAt set to where its head ended in it.
  HTTPREQUEST* CreateRequestFromText(const char* text, int32_t length, char code[4],
                                     int decodeEscapes, std::string* parsedText = nullptr,
                                     size_t* bodyAt = nullptr);

  // The server's connection ended: a reply begun on it (or bytes of one) is
  // ended as at the close, cut short or complete, and handed on.
  void EndReply(HTTPCONNECTION* server);

  // The service's current settings (a monitor of a service), else the ones
  // given: take them once per request.
  const HTTPCFG& Settings() const;
  const HTTPCFG* settings = nullptr;
  HTTPDEFINITION* httpDefinition = nullptr;

  // ---- request bodies: the browser's connection ended; a request still
  // waiting for its body goes with it.
  void DropWaitingRequest(HTTPCONNECTION* client);

 private:
  // Answers the browser with the page of the code and closes after it.
  void RefuseRequest(HTTPCONNECTION* client, HTTPREQUEST* request, const char* code);
  // The next request from the connection's pending input: the rest of an
  // announced body, else a whole head; null while more bytes are needed or
  // when the input was refused.
  DATAREQUEST* TakeRequest(HTTPCONNECTION* client);
  // The browser's answer is out: the next request it wrote on the kept
  // connection (already read into pendingInput) is taken and processed, as
  // the receive step takes one.
  void TakePipelinedRequest(HTTPCONNECTION* client);
  // Takes body bytes from the connection's pending input into the request
  // being received (chunks decoded); 1 once the body is complete, -1 when its
  // chunks are broken or too large.
  int TakeBody(HTTPCONNECTION* client, HTTPREQUEST* request);
  // Takes the reply's body bytes from the server connection's pending input:
  // up to the announced length, chunks decoded, or everything until the close.
  // 0 when the chunk framing is broken.
  int TakeReplyBody(HTTPCONNECTION* server, HTTPRESPONSE* reply, int closed);
  // The reply from the bytes collected so far (closed: the server's link
  // ended); null while it is incomplete.
  DATARESULT* TakeReply(HTTPCONNECTION* server, int closed);
  // A reply that cannot be read: the connection is marked failed and closed;
  // a reply not yet begun becomes the "456" page. Answers the reply to hand on
  // (none when nothing was asked: no reply without a request).
  DATARESULT* FailReply(HTTPCONNECTION* server);
  // Writes the reply head to the link (made in a string of the caller's own,
  // so sends on several threads share no buffer); 1 when written.
  int WriteReplyHead(HTTPRESPONSE* reply, DATACONNECTION* connection);
  // Hands a CONNECT to the service with the browser's further bytes held back
  // until the tunnel's answer is out; 0 when the service refused it.
  int SubmitTunnel(HTTPCONNECTION* client, DATAREQUEST* request);
  // The tunnel's answer went out: bytes the browser sent behind its CONNECT go
  // to the server first, then both sides read on.
  void OpenTunnel(HTTPCONNECTION* client);
  // A reply whose body is still to come is handed on at once and its body
  // follows into its object record by record; 1 when it was handed on.
  int BeginStreaming(HTTPCONNECTION* server, HTTPRESPONSE* reply, HTTPREQUEST* request);
  // The body bytes taken so far go into the streaming reply's object and the
  // readers of the object are told. While the server's link holds further
  // received buffers and the body goes on (not `closed`), bytes too few to
  // fill an object buffer wait for them: the object is not made of
  // part-filled buffers, one for each small buffer received.
  void FeedReplyObject(HTTPCONNECTION* server, HTTPRESPONSE* reply, int closed);
  // A split's tail: its received bytes go into the second piece of the
  // head's object as they arrive (a refused answer's are dropped).
  void FeedSplitTail(HTTPCONNECTION* server, HTTPRESPONSE* reply, HTTPREQUEST* request);
  // The reply to a request that fetches the rest of a partly held document
  // is taken only when it continues that object (ContinuesObject); otherwise
  // the object is no longer kept and the reply is refused. 1 when taken.
  int ContinuesStoredObject(HTTPCONNECTION* server, HTTPRESPONSE* reply, HTTPREQUEST* request);
  // Ends a reply read for another gateway's status text at the length its
  // reader takes.
  void CutStatusText(HTTPCONNECTION* server);
  // Ends a receive burst of a server connection whose reply streams: reading
  // pauses while the browser is behind, else goes on.
  void StreamDone(HTTPCONNECTION* server);

  // ---- request bodies passed on as they arrive
  // 1 when the request's body goes to its server as it arrives: an announced
  // length beyond kStreamAheadBytes, more of it still to come, for a server
  // (not the gateway itself, not an FTP server, which take a body whole).
  int MayStreamBody(HTTPCONNECTION* client, HTTPREQUEST* request);
  // The request takes an object that fills with the browser's bytes while it
  // is sent, and is handed to the service at once.
  void StartUpload(HTTPCONNECTION* client, HTTPREQUEST* request);
  // The browser's pending bytes of the body go into the request's object, the
  // server's side is told, and the browser is read on unless its server is
  // behind.
  void FeedUpload(HTTPCONNECTION* client);
  // The request no longer takes the browser's bytes (answered before its body
  // was whole, or the browser left): the rest is not read, the connection
  // ends after the answer.
  void StopUpload(HTTPCONNECTION* client);

  // The decoded text of a submitted request, and the head written to a
  // server: used under `section`.
  std::string m_text;
};

// The longest reply head taken from a server.
inline constexpr size_t kMaxReplyHead = 65536;
// The size asked for each buffer of a streaming reply's object (the buffer
// the pools give for it is filled as far as it holds).
inline constexpr size_t kStreamPiece = 16384;
// The most of a reply body held in memory while the reply is read whole
// before it goes on (one that does not stream to a browser as it arrives):
// the bound of a request body held whole.
inline constexpr size_t kMaxHeldReply = size_t(kMaxRequestBody);
// The longest chunk-size or trailer line taken from a server.
inline constexpr size_t kMaxChunkLine = 1024;

// Chunked framing, read from the front of `in` as far as it goes: each
// chunk's bytes are appended to `out` and taken out of `in` as they come (a
// chunk not yet whole leaves a size line for its rest in `in`); the last chunk's
// trailer lines are dropped. Broken when a size line is not hex (or longer
// than kMaxChunkLine), a chunk lacks its line end, or the chunks would take
// `out` beyond `limit` bytes (told from the size line, before the chunk's
// bytes are awaited). Used for request and reply bodies alike.
enum class CHUNKS { more, ended, broken };
CHUNKS DecodeChunks(std::string& in, std::string& out, int64_t limit);

// The end of a request head in the bytes (just behind the blank line, CR LF or
// LF line ends), or 0 when the head has not ended yet.
size_t FindHeadEnd(const char* bytes, size_t length);
// The same for a browser's request, whose line without a version (the old
// simple form, which has no headers) is whole at its line end.
size_t FindRequestHeadEnd(const char* bytes, size_t length);

// One side of a tunnel ended its sending: the other side, which still sends,
// ends the tunnel once it has been quiet for the idle connection time-out
// (its timer is started here and restarted by every batch it relays).
void TimeHalfOpenTunnel(HTTPCONNECTION* ended);
