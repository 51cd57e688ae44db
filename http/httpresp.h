// One HTTP response: parsed from a server's reply, or built by the proxy from a
// status code through the status tables, and written back to the browser. The
// status lines and page templates of the tables are what browsers and peer
// gateways see and keep their exact bytes.
//
// A server's framing is read strictly: two different "Content-Length" values, a
// length that is not a plain number or does not fit the object store, and a
// chunk-size line that is not hexadecimal are refused. A "Transfer-Encoding"
// whose last coding is "chunked" frames the body by chunks and any length is
// dropped; any other transfer coding leaves the body to run to the close.
#pragma once
#include <cstdint>
#include <string>

#include "comms/datareq.h"
#include "gateways/tcphost.h"
#include "http/httpmsg.h"

class HTTPREQUEST;

// Values of the "Cache-Control" directives a response may carry.
enum HTTPCACHEDIRECTIVE : int32_t {
  HTTP_CC_NOCACHE = 1, HTTP_CC_NOSTORE = 2, HTTP_CC_MAXAGE = 3, HTTP_CC_PRIVATE = 7,
  HTTP_CC_PUBLIC = 8, HTTP_CC_MUSTREVALIDATE = 9, HTTP_CC_PROXYREVALIDATE = 10,
};
const KEYWORDREC* HttpCacheDirectives();

// The size of a chunk-size line (its line end and any ";" extension left out):
// -1 when the line holds no hexadecimal digit, other characters before the
// extension, or a size beyond what the object store holds. Only a line
// reading 0 ends a chunked body.
int64_t ParseChunkSize(std::string_view line);

// A row of a status table: the code key, the status text parsed as the reply's
// head, the page template (main table) or the message and title string ids
// (fallback table).
struct HTTPSTATUSROW {
  const char* key;
  const char* statusText;
  const char* templateFile;
  int32_t messageId;
  int32_t titleId;
};
// The main table and the fallback table; each ends with a row whose key is null.
const HTTPSTATUSROW* HttpStatusTable();
const HTTPSTATUSROW* HttpFallbackStatusTable();
// The row of the key in the table (exact, or ignoring case), or null.
const HTTPSTATUSROW* FindStatusRow(const HTTPSTATUSROW* table, const char* key, int ignoreCase);

class HTTPRESPONSE : public DATARESULT, public HTTPMSGBASE {
  WD_CLASSINFO(HTTPRESPONSE, "HTTPRESPONSE", "HTRS")
 public:
  // A response for the request (or none) to parse from the head text (length
  // -1: up to its NUL); `continuation` marks further bytes of an earlier reply.
  HTTPRESPONSE(HTTPREQUEST* request, const char* text, int32_t length, int continuation);
  // The copy a reply is stored as: status, version, marks and every header
  // line; the body's bytes copied into an object of its own (marked complete),
  // or a storable body object shared.
  explicit HTTPRESPONSE(HTTPRESPONSE& other);
  ~HTTPRESPONSE() override;

  const char* GetStatus() override { return statusCode; }
  char* GetStatusLine(TEXTSPAN* buffer) override;
  void SetStatus(const char* status) override;
  // The status code begins with "2".
  int IsStatusSuccess() override { return IsSuccess(); }
  int IsSuccess() const { return statusCode[0] == '2'; }

  // The status line; an unreadable one makes the reply simple (all body).
  void ParseStatusLine();
  // Status line, headers and framing. 0 for a malformed header line or
  // refused framing.
  int ParseHead();
  int FormatStatusLine(char* buffer, int32_t size);
  std::string Head();
  // Status line and header block into the buffer, its length set to the text;
  // on failure the buffer becomes none with length 0.
  int WriteHead(TEXTSPAN* buffer);

  int HasBodyByStatus();
  // The framing of the body: the length (0 for chunked or unknown).
  int32_t ContentLength();
  int32_t BodyLength() override { return ContentLength(); }
  int IsCacheable();
  int StartMultipart();
  // 1 for a multipart reply other than byte ranges (a server pushing one part
  // after another): relayed as it comes, never kept.
  int IsMultipartStream();
  int IsHtml();

  HTTPREQUEST* Request() const;

  int32_t continuation = 0;
  int32_t interim = 0;
  int32_t labelsSeen = 0;
  int32_t ratingDeferred = 0;
  int32_t ratingDone = 0;
  int32_t ratingWanted = 0;
  int64_t totalSize = 0;
  int32_t cacheDirective = 0;
  int32_t maxAge = -1;          // seconds of "max-age" or "s-maxage"; -1 without
  int32_t generated = 0;
  int32_t multipart = 0;
  int32_t chunked = 0;
  int32_t runsToClose = 0;      // a transfer coding other than chunked: body ends at the close
  int32_t lengthRecorded = 0;
  int32_t framingChecked = 0;
  int32_t rangeStart = -1;      // first byte of "Content-Range"; -1 without
  int32_t rangeLength = 0;
  std::string boundary;
  int32_t htmlTested = 0;
  int32_t isHtml = 0;
  // Result processing: the reply has been through its first processing (log
  // line, persistence), and it has been queued to the browser.
  int32_t processed = 0;
  int32_t sentMark = 0;
  // ---- record-by-record delivery: the body is still arriving into the object
  int32_t moreData = 0;
  // ---- a body without length re-chunked for a kept browser connection: its last chunk is out
  int32_t chunksEnded = 0;
  // ---- all of the reply has gone to the browser (its connection's exchange
  // ended with it): a queueing of it still waiting then has nothing to send
  int32_t sentWhole = 0;

 private:
  // Refuses ambiguous lengths and drops from forwarding what is not a header.
  int CheckFraming();
};

// Makes the reply of a code key from the main table (or the fallback table),
// with the object as its body (taken over) or none. Null for an unknown code.
HTTPRESPONSE* BuildStatusResponse(HTTPREQUEST* request, const char* code, DATAOBJECT* object,
                                  int useFallback, int forceBody);
// The reply of a fallback code with its page (the row's title and message,
// then the extra text, HTML-escaped, or as it is when extraIsHtml: markup the
// program made, such as a banner's refresh line); "405" also carries "Allow".
// Null for an unknown code.
HTTPRESPONSE* BuildErrorResponse(HTTPREQUEST* request, const char* code, const char* extra,
                                 const HTTPCFG* settings = nullptr, int extraIsHtml = 0);
// Text safe inside HTML elements and attributes.
std::string HtmlEscape(std::string_view text);
