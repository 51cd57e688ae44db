// The part every HTTP message shares: the protocol version, the status code and
// the header lines in arrival order. Messages are parsed in place from the text
// the request monitor collected; forwarding writes the header chain back in the
// same order. A header the proxy suppresses stays in the chain marked omitted,
// so later look-ups still see it. Header values never hold a carriage return or
// a line feed: folded lines are joined with blanks as they are parsed, and every
// value set by the proxy is refused when it holds one.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "gateways/tcphost.h"
#include "http/httpcfg.h"
#include "platform/chain.h"
#include "platform/dataobj.h"
#include "platform/keyword.h"
#include "platform/textspan.h"
#include "platform/timevalu.h"

// Marks of a header entry, shared with the header objects of the TCP layer so
// that a copied header keeps its meaning: an omitted entry is found by every
// look-up but never written; a bare entry (a received line without a colon) is
// written as its name alone.
inline constexpr uint32_t kHeaderOmitted = kHeaderHidden;
inline constexpr uint32_t kHeaderBare = kHeaderNoValue;

// The private header marking traffic between two gateways, and its values.
inline constexpr const char* kPrivateHeader = "Wendrake";
inline constexpr const char* kPrivateClient = "Client=";
inline constexpr const char* kPrivateSplit = "Split=";
inline constexpr const char* kPrivateCached = "Cached";

// Longest header name read (longer names are cut when stored), most header
// lines one message may carry, and the longest value kept.
inline constexpr int kMaxHeaderNameRead = 255;
inline constexpr int kMaxHeaderLines = 1000;
inline constexpr int32_t kMaxHeaderValue = 16000;

class HTTPMSGBASE {
 public:
  static constexpr int kVersionSize = 20;

  // A message to be parsed from text (length -1: up to its NUL). The text
  // belongs to the caller and must live while the message is parsed.
  explicit HTTPMSGBASE(const char* text, int32_t length = -1);
  // The simple flag and the version of another message; no headers.
  HTTPMSGBASE(const HTTPMSGBASE& other, int);
  virtual ~HTTPMSGBASE();
  HTTPMSGBASE(const HTTPMSGBASE&) = delete;
  HTTPMSGBASE& operator=(const HTTPMSGBASE&) = delete;

  // The body length (0: none or not known).
  virtual int32_t BodyLength() { return length; }

  // Parses header lines from the cursor up to the blank line (the cursor is
  // left on its line feed). 0 on a malformed line, a NUL inside the head, a
  // head that ends inside the header block, or more than kMaxHeaderLines lines.
  int ParseHeaders();
  // The header block (each line with CR LF, then a blank line), NUL-terminated
  // and cut to the buffer; 1 when it fitted.
  int WriteHeaders(char* buffer, int32_t size);
  std::string HeaderText();

  // The first entry named so ignoring case (only the first n characters when n
  // is not 0); null when there is none.
  DATAVALUE* FindHeader(const char* name, int n = 0);
  // The same look-up with the caller's iterator, left on the entry (the caller
  // ends the walk).
  DATAVALUE* FindHeaderAt(const char* name, CITERATOR<DATAVALUE>& walk);
  // Copies the first entry's value as text into out; 1 when found.
  int GetHeader(TEXTSPAN* out, const char* name);
  // The first entry's value (at most `maximum` bytes); empty when absent.
  std::string HeaderValue(const char* name, uint32_t maximum = 255);
  // 1 when an entry exists and, with a value, its value (first 127 characters)
  // equals it ignoring case.
  int HasHeader(const char* name, const char* value = nullptr);

  // Appends an entry; null when the name is empty or holds a blank or a control
  // character, or the value holds a control character other than a tab.
  DATAVALUE* AddHeader(const char* name, const char* value);
  // The first entry's value replaced (its omitted mark cleared), else a new
  // entry appended, or inserted first with `atFront`. Null as for AddHeader.
  DATAVALUE* SetHeader(const char* name, const char* value, int atFront = 0);
  // Marks every entry of that name omitted; answers how many.
  int OmitHeader(const char* name);
  // Marks omitted what concerns this connection only: the hop-by-hop headers
  // ("Connection" itself among them) and every name a "Connection" line lists,
  // except those the body's framing and the target depend on.
  void OmitHopByHop();
  // Removes and releases every entry of that name; answers how many.
  int RemoveHeader(const char* name);
  // Removes and releases this entry; 1 when it was in the chain.
  int RemoveEntry(DATAVALUE* entry);

  // For each live row (name: the value text; user1: the header name) in order,
  // appends the header when no entry of that name exists yet.
  void AddDefaultHeaders(const KEYWORDREC* list);
  // Appends a copy of every entry (without marks) to the target; the count.
  int32_t CopyHeaders(HTTPMSGBASE* target);
  // Appends every entry that is not omitted to the object's header list.
  int32_t CopyHeadersToObject(TCPOBJECT* object);

  // "Via" with "1.0 " and the gateway identification, once per message, when
  // the HTTP type's settings ask for it.
  void AddVia();
  // "Allow" with the method table's names ("OPTIONS" and "TRACE" only with
  // HTTP 1.1 support), unless the message has one.
  void AddAllow(const HTTPCFG* settings);
  // The private header's entry (looked up once, remembered), or null.
  DATAVALUE* PrivateHeader();
  // Removes the private header (every entry of it) and forgets it.
  void DropPrivateHeader();
  // Sets the private header's value, reusing an existing entry.
  DATAVALUE* SetPrivateHeader(const char* value);
  int IsHttp11() const;
  static int IsHttp11Version(const char* version);

  // The status code as a number (0 when it is not three digits).
  int32_t StatusNumber();
  void SetVersionText(const char* text, int32_t n = -1);

  int32_t simple = 0;
  const char* cursor = nullptr;
  const char* end = nullptr;  // end of the text being parsed
  int32_t length = 0;
  int32_t hasBody = 0;
  int32_t headOnly = 0;
  int32_t noBody = 0;
  int32_t headSent = 0;
  int32_t viaAdded = 0;
  char version[kVersionSize] = {};
  char statusCode[4] = {};
  int32_t statusNumber = 0;
  TIMEVALUE created;
  DATAVALUE* privateHeader = nullptr;
  int32_t privateLooked = 0;
  CHAIN<DATAVALUE> headers{1};

  // ---- parsing: a header name was too long to keep whole (it was cut)
  int32_t cutHeaderName = 0;
  // ---- parsing: a "Transfer-Encoding" value ran over a continuation line
  int32_t foldedTransferCoding = 0;

 protected:
  // Skips blanks (spaces and tabs) and, with cr, carriage returns.
  void SkipBlanks(int cr);
  int AtEnd() const { return cursor >= end; }

 private:
  DATAVALUE* NewHeader(const char* name, std::string_view value);
};

// 1 when the text holds a control character other than a tab (a carriage
// return, a line feed, a NUL, DEL...).
int HasControlCharacter(std::string_view text);
// Blanks (spaces and tabs) cut from both ends.
std::string TrimBlanks(std::string_view text);
// A plain decimal number of 1 to 18 digits; -1 for anything else.
int64_t ParseDecimalValue(std::string_view text);
// The items of a comma-separated header value, trimmed, empty ones left out.
std::vector<std::string> SplitHeaderList(std::string_view value);
// Copies the text into the buffer cut to its size and NUL-terminated; 1 when
// all of it fitted.
int CopyCut(char* buffer, int32_t size, std::string_view text);
// 1 when the header name is a token: not empty, no blank, no control character,
// no colon.
int IsHeaderName(std::string_view name);
