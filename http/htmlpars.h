// The parsed form of a cached HTML document: the URLs of the objects it embeds,
// of its frames and hyperlinks, and its META HTTP-EQUIV and META NAME values,
// with a record of which kinds were parsed already. It is attached to the cached
// object, stored with it and reused; a later need parses only the kinds not done.
//
// Link values come from outside: after every decoding step a value holding a
// control character is dropped, blanks inside a URL go out as "%20" (a URL is
// one word of a submitted request line), and the credentials a document was
// fetched with go only with links to that same host.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/htmldoc.h"
#include "platform/chain.h"
#include "platform/dataobj.h"

class APPREQUEST;
class APPTYPE;
class HTTPCFG;
class HTTPREQUEST;
class LOCALREQUEST;
class TCPSECURITY;

// Parse kinds: the bits of a request's wanted kinds and of a document's done kinds.
inline constexpr uint8_t kParseEmbedded = 0x01;      // embedded objects and frames
inline constexpr uint8_t kParseLinks = 0x02;         // hyperlinks (A, AREA)
inline constexpr uint8_t kParseMeta = 0x04;          // META values
inline constexpr uint8_t kParseOtherSites = 0x20;    // follow hyperlinks to other hosts ("*")
inline constexpr uint8_t kParseBelowDirectory = 0x40;  // only below the document's directory ("!")

// The longest URL a link entry holds, the longest META content, and the room of
// one credential line carried by same-site links.
inline constexpr size_t kMaxLinkUrl = 512;
inline constexpr size_t kMaxMetaContent = 255;
inline constexpr size_t kMaxCredentialLine = 192;

// Where a document was fetched: what its relative links resolve against and the
// credentials its same-site links carry (values; empty when the request had none).
struct HTMLDOCORIGIN {
  int ftp = 0;
  std::string host;
  int32_t port = 0;  // 0: the scheme's default
  std::string path;  // the document's path, from its first "/"
  std::string authorization;
  std::string cookie;
};
HTMLDOCORIGIN OriginOfRequest(HTTPREQUEST* request);

class HTMLDOCPARSED : public HTMLDOC {
  WD_CLASSINFO(HTMLDOCPARSED, "HTMLDOCPARSED", "HTMP")
 public:
  explicit HTMLDOCPARSED(HTTPOBJECT* object);
  ~HTMLDOCPARSED() override;
  const char* GetDescription() override { return "Parsed HTML Document"; }

  // Empties the four lists and forgets the kinds done; 1.
  int Clear();
  // Four 32-bit counts (embedded, link, HTTP-EQUIV, NAME), the done kinds, then
  // the values of the four lists in that order. A value that does not read sets
  // the error word and ends the reading. Both answer 1 unless the error word is set.
  int ReadBody(STREAMBUF* buffer) override;
  int WriteBody(STREAMBUF* buffer) override;
  uint32_t BodySize(int forHeader) override;

  // The scan of the text for the kinds asked, the links resolved against the
  // request's URL (no request: only absolute links and META values count). The
  // text is worked on in place. The number of entries added, -1 on error.
  static int Parse(HTMLDOCPARSED* document, char* text, HTTPREQUEST* request, int kinds);
  // The same over text of that length, zero bytes in it read as blanks.
  int Scan(char* text, size_t length, const HTMLDOCORIGIN* origin, int kinds);
  // The same scan fed piece by piece as the document passes, so that it is
  // never held whole: begun with the origin and kinds (a scan begun before is
  // dropped), fed each piece in order (of a tag cut between pieces only the
  // tag is held, up to kMaxHeldTag; a longer tag is passed over), ended once
  // the document is whole (its kinds then count as done: 1) or dropped with
  // what it added (whole 0).
  int BeginFeed(const HTMLDOCORIGIN& origin, int kinds);
  void Feed(std::string_view piece);
  int EndFeed(int whole);
  // Asked by other threads too (the swap files' thread keeps a document
  // that is being fed): a mark of its own, read whole.
  int Feeding() const { return feeding.load(std::memory_order_acquire); }
  // The attribute text of one META tag (behind its name); 1 when an entry was added.
  static int ParseMeta(HTMLDOCPARSED* document, const char* attributes);
  // Submits a child request for every embedded object and link of the document
  // behind the local request; the number submitted.
  static int QueueLinkRequests(HTMLDOCPARSED* document, APPREQUEST* request);

  // The first entry of the list named so (case ignored), and its value.
  static DATAVALUE* FindValue(HTMLDOCPARSED* document, const char* name, CHAIN<DATAVALUE>* list);
  static int GetValue(HTMLDOCPARSED* document, std::string* out, const char* name,
                      CHAIN<DATAVALUE>* list);
  // A META HTTP-EQUIV or NAME value with its entities decoded; 0 when there is none.
  static int GetHttpEquiv(HTMLDOCPARSED* document, std::string* out, const char* name);
  static int GetMetaName(HTMLDOCPARSED* document, std::string* out, const char* name);

  int32_t& ErrorWord() { return words[0]; }
  int32_t& InProgress() { return words[1]; }

  CHAIN<DATAVALUE> httpEquivList;
  CHAIN<DATAVALUE> embeddedList;
  CHAIN<DATAVALUE> linkList;
  CHAIN<DATAVALUE> metaNameList;
  uint8_t doneKinds = 0;

 private:
  struct SCANSTATE;
  int AddEntry(CHAIN<DATAVALUE>* list, const char* name, std::string_view value);
  // Scans the text from the state's place on; without `last`, a tag the text
  // cuts is kept in the state for the next piece.
  void ScanText(SCANSTATE* state, const char* text, size_t length, int last);
  // One tag: its name begins at nameStart, its ">" is at close; 0 when the
  // scan stops at it.
  int TakeTag(SCANSTATE* state, const char* nameStart, const char* close);

  SCANSTATE* feed = nullptr;  // owned: the scan under way as the document passes
  std::atomic<int> feeding{0};
};

// The longest tag a scan fed piece by piece holds while it is cut between pieces.
inline constexpr size_t kMaxHeldTag = 65536;

// The text of the request that follows a redirect of the request to location
// (absolute, or a path on the request's own site), for a submitted request:
// the request's method, the URL as it is (no escape in it is decoded), and the
// request's Authorization and Cookie only when the URL has the request's
// scheme, host and port. Empty (not followed) for a location holding a
// control character.
std::string RedirectRequestText(HTTPREQUEST* request, std::string_view location);

// The object's parsed document (another kind of document is released and
// forgotten, a new one made and bound); null without an object.
HTMLDOCPARSED* GetParsedDocument(HTTPOBJECT* object);

// What decides a request's link level and wanted kinds besides the request:
// the service's settings and content filter, and the pool that parses large
// documents on a thread of its own (none: every parse runs at once).
using PARSERPOOLFN = int (*)(APPREQUEST* request);
struct PARSESETUP {
  const HTTPCFG* settings = nullptr;
  TCPSECURITY* security = nullptr;
  PARSERPOOLFN parserPool = nullptr;
};

// The local request behind a service request, or null.
LOCALREQUEST* LocalRequestOf(APPREQUEST* request);
// The link level: the local request's, else "HTML Link Level" when "Retrieve
// HTML Links" is on and the reply is no generated page, else -1.
int32_t RequestLinkLevel(APPREQUEST* request, const PARSESETUP& setup);
// The kinds the request wants parsed from its reply's document.
int WantedParseKinds(APPREQUEST* request, const PARSESETUP& setup);
// Parses the reply's document for the forced kinds (0: the wanted ones); the
// document (perhaps still waiting for the parser pool) or null. While the
// document is still read as it passes (BeginLinkFeed) only its META values
// are parsed, from what has come.
HTMLDOCPARSED* ParseResponseDocument(APPREQUEST* request, int forcedKinds, const PARSESETUP& setup);
// A reply whose links are to be fetched and which goes on as it arrives: its
// document is read by the link parser as it passes (FeedLinkScan with each
// piece its object takes). 1 when a feed began.
int BeginLinkFeed(APPREQUEST* request, const PARSESETUP& setup);
void FeedLinkScan(DATAOBJECT* object, std::string_view piece);
// Ends the link parser's reading of the object's document as it passed: it
// came whole (its links are then asked of ParseResponseDocument), or not.
// 1 when a reading ended whole.
int EndLinkFeed(DATAOBJECT* object, int whole);
// The object's parsed document while it is read as it passes, else null.
HTMLDOCPARSED* FeedingDocument(DATAOBJECT* object);
// Ends the reading of a page that came whole while the request for it ended
// otherwise (its browser went) and fetches its links; the number submitted.
int QueueLinksOfFedPage(APPREQUEST* request, DATAOBJECT* object, const PARSESETUP& setup);

// Submits one follow-up request text for the type at the link level, a child
// of the caller; 1 when it was made. Tests put their own in its place.
// standing: whether the PC the page was fetched for is the gateway PC.
using LINKSUBMITFN = int (*)(APPTYPE* type, const char* text, int32_t level, LOCALREQUEST* caller, int standing);
extern LINKSUBMITFN LinkRequestSubmitter;
int SubmitLinkRequest(APPTYPE* type, const char* text, int32_t level, LOCALREQUEST* caller, int standing);

// Decodes the entities quot, amp, lt, gt and "&#n;" (n from 1 to 255) in place;
// with compact the rest of the text moves left, else the freed places become
// blanks. Other entities stay. The new length.
size_t DecodeHtmlEntities(char* text, int compact);
// A link value (its entities decoded) made fit for a request line: blanks
// inside as "%20"; false when it holds a control character.
bool CleanLinkValue(std::string* value);
