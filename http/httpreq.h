// One HTTP request: parsed from a browser's request head or from a line
// submitted to the proxy, held while the worker serves it, rewritten and sent
// upstream. The method classes (httpmeth.h) fix how each method is parsed and
// whether it carries a body; this class holds what all methods share: the
// target (scheme, host, port, path, parameters, query), the version and the
// header lines.
//
// Requests from browsers are checked for ambiguous framing before they are
// handed on: a request whose body length cannot be told exactly (a transfer
// coding other than one plain "chunked", chunked with a length or on a method
// without a body, two different lengths, a length that is not a plain number or beyond
// kMaxStreamedBody), a header name with a blank or a control character, or a
// header line without a colon does not parse, and the browser is answered with
// the invalid-request page.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "gateways/tcpconn.h"
#include "http/httpcfg.h"
#include "http/httpmsg.h"

class HTTPDEFINITION;
class HTTPSITE;
class LINKINTERFACE;
struct HTTPCACHEUSE;

// The largest request body held whole in memory (one in chunks, or one the
// gateway itself takes: a file put to the gateway or through FTP); a larger
// one is refused before any of it is taken.
inline constexpr int32_t kMaxRequestBody = 64 * 1024 * 1024;
// The largest announced body passed on to a server as it arrives, never held
// whole (the body object counts its size in 32 bits).
inline constexpr int32_t kMaxStreamedBody = INT32_MAX;
// The user agent written on the proxy's own range fetches.
inline constexpr const char* kRangeFetchAgent = "Wendrake (Version 03.25.0474)";

class HTTPREQUEST : public TCPREQUEST, public HTTPMSGBASE {
  WD_CLASSINFO(HTTPREQUEST, "HTTPREQUEST", "HTRQ")
 public:
  static constexpr int kMethodSize = 64;

  // `text` points just behind the method word; `end` ends the head (null: the
  // text's NUL). The settings are the service's (null: the defaults).
  HTTPREQUEST(HTTPDEFINITION* definition, const HTTPCFG* settings, const char* text,
              const char* end, int makesObject, int replyCacheable, int asteriskTarget);
  // The second part of a split download: target, flags, version and headers.
  HTTPREQUEST(HTTPREQUEST& other);
  ~HTTPREQUEST() override;

  // The recorded status code of the latest result (the log reads it).
  char* GetVersion(TEXTSPAN* buffer) override;
  void SetVersion(const char* code) override;
  char* GetCommandWord(TEXTSPAN* buffer, int ignored = 0) override;
  // The request head in absolute form, cut to the buffer.
  char* GetCommand(TEXTSPAN* buffer) override;
  void Reset(int keepResult) override;

  // The method classes parse: the target, then (unless simple) the headers and
  // the framing check. 1 on success.
  virtual int Parse();
  virtual int ParseTarget();
  // The request line, "\r\n" included; 1 when it fitted. absoluteForm names
  // the scheme and host; kUpstreamForm is the line an upstream proxy gets.
  static constexpr int kUpstreamForm = 2;
  virtual int FormatRequestLine(char* buffer, int32_t size, int absoluteForm);
  // The body length the request announces (0: none).
  int32_t BodyLength() override { return 0; }

  // The version word at the end of the request line, or null (the simple flag
  // or the submitted-text version is then set).
  const char* ParseVersion();
  // Request line and header block into the buffer; on failure the buffer is
  // emptied (length 0). 1 when it fitted.
  int WriteHead(TEXTSPAN* buffer, int absoluteForm);
  std::string Head(int absoluteForm);
  // The target as text.
  std::string FormatUrl(int lowerCaseHost, int withScheme, int withPort, int withParams,
                        int withQuery) const;
  const std::string& GetRequestParams() const { return params; }
  const std::string& GetRequestQuery() const { return query; }
  const std::string& Host() const { return host; }
  const std::string& Path() const { return path; }

  // The "Authorization" and "Cookie" entries, looked up once (null when absent).
  DATAVALUE* Authorization(TEXTSPAN* out = nullptr);
  DATAVALUE* Cookie(TEXTSPAN* out = nullptr);
  int SameAuthorization(HTTPREQUEST* other);
  int SameCookie(HTTPREQUEST* other);
  // GET only: "If-Modified-Since" read once; 1 when a date was parsed.
  int IfModifiedSince();
  int IsQueryCacheable();
  int IsTextTarget();
  // Leaves at most one "Connection" header with the wanted value ("close" with
  // close, else "Keep-Alive" with keepAlive, else none). Every header the client
  // named in "Connection" and the hop-by-hop headers are omitted.
  void SetPersistence(int close, int keepAlive);
  int IsBannerAgent();
  // Rewrites the headers to fetch bytes first to last of an object whose
  // earlier bytes are held (its "ETag" header, else its modification time).
  void PrepareRangeFetch(DATAOBJECT* object, int32_t first, int32_t last);
  // Decides from a partly held object what the request still has to fetch: 1
  // when the object holds every wanted byte, 0 when a fetch is needed (and,
  // unless checkOnly, prepared with PrepareRangeFetch).
  int PlanRangeFetch(DATAOBJECT* object, int checkOnly);

  // A submitted request's body: the text from the cursor (a line feed there
  // skipped) or from the span's start, at most BodyLength bytes, into a body
  // object of exactly that length, marked complete; the request is then
  // evaluated. 0 when no body object could be made.
  int SetBodyFromText(const TEXTSPAN& span, int fromCursor);

  // Body length from "Content-Length": -1 when the header holds anything but a
  // plain decimal number no greater than kMaxStreamedBody; 0 without it.
  int32_t ContentLength();
  // The framing and header-name check of a browser's request; 1 when sound.
  int CheckFraming();

  HTTPDEFINITION* definition = nullptr;
  const HTTPCFG* settings = nullptr;
  char method[kMethodSize] = {};
  int32_t parsed = 0;
  int32_t absolute = 0;
  int32_t ftp = 0;
  int32_t asteriskTarget = 0;
  int32_t replyCacheable = 0;
  int32_t makesObject = 0;
  int32_t trialMark = 0;
  int32_t port = 0;
  int32_t hasParams = 0;
  int32_t hasQuery = 0;
  int32_t lentLineNumber = 0;
  int32_t requestKind = 0;
  int32_t fromSubmittedText = 0;
  int32_t evaluated = 0;
  int32_t ended = 0;
  int32_t upstreamProxy = 0;  // goes through an upstream proxy (absolute form)
  int32_t continuing = 0;
  // The body goes upstream as it arrives from the browser (the object fills
  // while it is sent, and what went is given back); headWritten: the head is
  // on the server's link, further sends carry only body bytes.
  int32_t bodyStreams = 0;
  int32_t headWritten = 0;
  // A body passed on in chunks (chunkFraming) has had its last chunk written.
  int32_t chunksEnded = 0;
  int32_t rangeRequest = 0;
  int32_t firstPart = 0;
  int32_t secondPartMark = 0;
  int32_t gapFetch = 0;  // the bytes after a held later piece are fetched afterwards
  HTTPSITE* site = nullptr;
  TIMEVALUE ifModifiedSince;
  int32_t imsLength = -1;
  int32_t imsParsed = 0;
  DATAVALUE* authorization = nullptr;
  DATAVALUE* cookie = nullptr;
  int32_t authorizationLooked = 0;
  int32_t cookieLooked = 0;
  uint8_t linkFlags = 0;
  int32_t linkFlagsSet = 0;
  // Result processing: marks and counts a request keeps across its attempts,
  // and the worker's cache lookup kept for the store (made on first use,
  // cleared with the request).
  int32_t woundDown = 0;       // the client's departure has been dealt with
  int32_t failureHandled = 0;  // a connect failure has been processed once
  int32_t noRetry = 0;
  int32_t retryCount = 0;
  int64_t retryBase = 0;       // bytes held when the last attempt began
  // The FTP client's transfer broke before anything of it was answered: the
  // request is tried again (set by the FTP answer, taken by result processing).
  int32_t ftpRetryDue = 0;
  HTTPCACHEUSE& CacheUse();
  HTTPCACHEUSE* cacheUse = nullptr;

  // ---- what the worker keeps while it serves the request
  // The target host of the URL (credentials taken out of it by the worker).
  void SetHost(const std::string& text) { host = text; }
  // "user:password" written before the host in the URL ("" when none): kept
  // apart from the host, so that it is never looked up, logged, shown or part
  // of a cache name. An FTP log-in, or an Authorization when the settings let
  // URLs carry one.
  const std::string& UserInfo() const { return userInfo; }
  int32_t proxyIsLocal = 0;          // the upstream proxy is on the LAN: no line is needed
  int32_t viaGateway = 0;            // relayed through another gateway's lent line
  int32_t authorizationFromUrl = 0;  // "Authorization" made from credentials in the URL
  LINKINTERFACE* line = nullptr;     // the line it must use (not counted)
  int32_t lineNumber = 0;            // the number of the line it went out on
  HTTPREQUEST* splitHead = nullptr;  // for a split tail: its head (not counted)
  std::string portText;              // the port the outbound connection uses
  // Whether its client is the gateway PC, kept when the worker took it for the
  // check of a tunnel's target once its connection stands (the client may be
  // leaving by then); -1 until kept.
  int32_t clientIsGateway = -1;

  // Split downloads: the head and the tail of one document fetched side by side
  // (a tail's head is splitHead above).
  int32_t splitHeadMark = 0;            // this request is a split head ...
  HTTPREQUEST* splitTail = nullptr;     // ... and this its tail (not counted)
  int32_t splitTailMark = 0;            // this request is a split tail
  DATAOBJECT* splitObject = nullptr;    // a tail's hold on the head's object (counted)
  void ReleaseSplitObject();

  // Pseudo-host marks: the administrator's credential was checked on this
  // request (set only by the pseudo-host, never from a Referer alone), the
  // test was made, and the request came from a cached-object page.
  int32_t fromAdminPage = 0;
  int32_t adminPageTested = 0;
  int32_t fromCachedObjectPage = 0;

  // ---- content checks: the request earned the content override
  int32_t contentOverride = 0;

  // ---- CONNECT tunnels
  // Pairs the browser and server connections of the request's APPREQUEST as a
  // relay: each points at the other, neither closes after a reply, and the
  // server's bytes wait (its receiving paused) until the browser has had its
  // first reply. A label names both status rows' request; a code's status
  // reply ("200": "HTTP/1.0 200 Connection established") is handed to the
  // APPREQUEST. 1 when all of it holds; otherwise the pairing is undone, both
  // connections close after sending and the answer is 0.
  int PairTunnel(const char* code, const char* label);
  // Once the server connection is up and before the first send: the peer's
  // address, through an upstream proxy into the definition's slot of that
  // proxy kind, else into the bound site; each only while still empty.
  void RecordPeerAddress(DATACONNECTION* connection);
  // Hands the code's status reply, paired with this request, to its
  // APPREQUEST (the tunnel's answer, or its refusal); 0 when it could not.
  int AnswerTunnel(const char* code);

  // ---- request bodies: the body comes in chunks ("Transfer-Encoding: chunked")
  int32_t chunkedBody = 0;

 protected:
  const HTTPCFG& Settings() const;
  // Common parse: target, then headers unless simple, then the framing check.
  int CommonParse();

  std::string host;
  std::string userInfo;
  std::string path;
  std::string params;
  std::string query;
};

// Lets a submitted line name only a URL: a line whose first word is no method
// becomes "GET", a blank and the URL ("HTTP://" put in front when no scheme is
// given); lines after the first are kept. 0 for an empty line or no room.
int CompleteRequestLine(char* line, int32_t size);

// The version word that ends a request line (from `line` up to its line end),
// or an empty view when the line names none (the old simple form).
std::string_view RequestLineVersion(const char* line, const char* lineEnd);
