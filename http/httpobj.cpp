#include "http/httpobj.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "http/httpcach.h"
#include "http/htmldoc.h"
#include "http/htmlpars.h"
#include "http/httpcfg.h"
#include "http/httpmsg.h"
#include "http/httpsite.h"
#include "http/httpresp.h"
#include "platform/objstrea.h"

namespace {

// The fixed part of the leading sub-record: two bytes, three words, two marks.
constexpr uint32_t kLeadSize = 2 + 12 + 2;
// The room the leading sub-record is written with.
constexpr uint32_t kLeadRoom = 255;

// A text value in a sub-record of its own, as long as the text.
int WriteValue(STREAMBUF* buffer, const std::string& value) {
  STREAMHEADER header;
  header.length = uint32_t(value.size());
  if (!buffer->BeginWrite(header)) return 0;
  const size_t written = buffer->Write(value.data(), value.size());
  buffer->EndWrite();
  return written == value.size() ? 1 : 0;
}

int ReadValue(STREAMBUF* buffer, std::optional<std::string>* value) {
  STREAMHEADER header;
  buffer->BeginRead(&header);
  if (header.flags & kStreamInvalid) {
    buffer->EndRead();
    return 0;
  }
  std::string text(buffer->Remaining(), '\0');
  text.resize(buffer->Read(text.data(), text.size()));
  buffer->EndRead();
  *value = std::move(text);
  return 1;
}

}  // namespace

HTTPOBJECT::HTTPOBJECT(DATASTORE* storeArg, HTTPSITE* siteArg, const char* nameArg, int takeNewNumber,
                       int addToStore, uint32_t presetNumber)
    : TCPOBJECT(storeArg, nameArg, takeNewNumber, addToStore, presetNumber), site(siteArg) {
  if (site) {
    site->AddRef();
    siteHold = site;
    entryAllocator = site->objectAllocator;
  }
}

HTTPOBJECT::~HTTPOBJECT() {
  SetDocument(nullptr);
  // The object's own hold on its site. The releaser that ended the object holds
  // the site over the destruction (see Release): the bases below still reach
  // the site's store.
  if (HTTPSITE* held = std::exchange(siteHold, nullptr)) held->Release();
}

int HTTPOBJECT::IsBlocked() const { return entryAllocator ? 1 : 0; }

void HTTPOBJECT::Release() {
  // Whether this release ends the object is known only afterwards: the store
  // may hand it to another request meanwhile, or the disk level keep it. The
  // object keeps its site for as long as it lives; the releaser holds the site
  // over the release, so that an object ending here still reaches the site's
  // store on its way out.
  HTTPSITE* held = siteHold;
  if (held) held->AddRef();
  if (IsBlocked()) ReleaseToAllocator(entryAllocator);
  else TCPOBJECT::Release();
  if (held) held->Release();
}

const char* HTTPOBJECT::GetDescription() {
  return document ? document->GetDescription() : "HTTP Object";
}

void HTTPOBJECT::DescribeState(std::string& out) {
  if (authorization) out += " Authorization";
  if (cookie) out += " Cookie";
}

void HTTPOBJECT::DropData(int all) {
  if (all) {
    prepared = 0;
    m_headerLines.store(nullptr, std::memory_order_release);
    SetDocument(nullptr);
    authorization.reset();
    cookie.reset();
  }
  TCPOBJECT::DropData(all);
}

int HTTPOBJECT::SetDataState(int saved, int external) {
  // The bytes are no longer in memory: a document over them goes, unless
  // it is the link parser's, reading the page as it passes (it holds none of
  // the bytes, and its links are wanted once the page has come whole).
  if (saved && external && !FeedingDocument(this)) SetDocument(nullptr);
  return TCPOBJECT::SetDataState(saved, external);
}

void HTTPOBJECT::SetDocument(HTTPDOC* made) {
  if (made == document) return;
  HTTPDOC* old = document;
  document = made;
  if (old) {
    if (old->object == this) old->object = nullptr;
    old->Release();
  }
}

// The headers of a settled object as they stood at one count of their chain's
// changes: each name and value text (NUL-ended) in one block.
struct HTTPOBJECT::HEADERLINES {
  struct LINE {
    uint32_t name = 0;   // offsets into text
    uint32_t value = 0;
    int bare = 0;        // a header without a value
  };
  uint32_t changes = 0;
  std::string text;
  std::vector<LINE> lines;
};

std::shared_ptr<const HTTPOBJECT::HEADERLINES> HTTPOBJECT::SettledHeaders() {
  if (!complete || partial) return nullptr;
  std::shared_ptr<const HEADERLINES> lines = m_headerLines.load(std::memory_order_acquire);
  if (lines && lines->changes == headers.Changes()) return lines;
  auto made = std::make_shared<HEADERLINES>();
  {
    MSEMLOCK hold(headers.Mutex());
    made->changes = headers.Changes();
    made->lines.reserve(size_t(headers.Count()));
    CITERATOR<DATAVALUE> walk;
    for (DATAVALUE* value = walk.First(&headers); value; value = walk.Next()) {
      HEADERLINES::LINE line;
      line.name = uint32_t(made->text.size());
      made->text.append(value->name);
      made->text.push_back('\0');
      line.value = uint32_t(made->text.size());
      const size_t length = value->Length();
      made->text.resize(line.value + length);
      made->text.resize(line.value + value->ReadBytes(0, made->text.data() + line.value, uint32_t(length)));
      made->text.push_back('\0');
      line.bare = (value->Flags() & kHeaderNoValue) ? 1 : 0;
      made->lines.push_back(line);
    }
  }
  // A block made meanwhile by another reader may be overwritten by this one
  // or overwrite it: the one left is checked against the count when taken.
  m_headerLines.store(made, std::memory_order_release);
  return made;
}

int HTTPOBJECT::CopyHeadersTo(HTTPRESPONSE* response) {
  if (!response) return 0;
  int count = 0;
  if (std::shared_ptr<const HEADERLINES> lines = SettledHeaders()) {
    const char* text = lines->text.c_str();
    MSEMLOCK hold(response->headers.Mutex());
    for (const HEADERLINES::LINE& line : lines->lines)
      if (response->AddHeader(text + line.name, line.bare ? nullptr : text + line.value)) ++count;
    return count;
  }
  // One text for every value in turn (a copy of each would be made and freed).
  std::string text;
  CITERATOR<DATAVALUE> walk;
  DATAVALUE* value = walk.First(&headers);
  // The reply's chain is locked once for all of them (after the object's, as
  // each append took it), not once per header added.
  MSEMLOCK hold(response->headers.Mutex());
  for (; value; value = walk.Next()) {
    text.resize(value->Length());
    text.resize(value->ReadBytes(0, text.data(), value->Length()));
    if (response->AddHeader(value->name, (value->Flags() & kHeaderNoValue) ? nullptr : text.c_str()))
      ++count;
  }
  return count;
}

uint32_t HTTPOBJECT::BodySize(int forHeader) {
  if (forHeader) return 0;
  uint32_t size = TCPOBJECT::BodySize(0) + 16 + kLeadRoom;
  if (authorization) size += uint32_t(authorization->size()) + 16;
  if (cookie) size += uint32_t(cookie->size()) + 16;
  if (document) size += document->BodySize(0) + 16;
  return std::max(size, kBodySize);
}

int HTTPOBJECT::WriteBody(STREAMBUF* buffer) {
  // Only the two document kinds have a stored form.
  uint32_t documentTag = 0;
  if (document && (document->ClassTag() == kTagHtmlDoc || document->ClassTag() == kTagParsedDoc))
    documentTag = document->ClassTag();
  uint8_t lead[kLeadSize] = {};
  lead[0] = 0;
  lead[1] = 0;
  STREAMHEADER leadHeader;
  leadHeader.length = kLeadRoom;
  if (!buffer->BeginWrite(leadHeader)) return 0;
  int ok = buffer->Write(lead, 2) == 2;
  ok &= buffer->WriteWord(uint32_t(status));
  ok &= buffer->WriteWord(uint32_t(headers.Count()));
  ok &= buffer->WriteWord(documentTag);
  lead[0] = authorization ? 1 : 0;
  lead[1] = cookie ? 1 : 0;
  ok &= buffer->Write(lead, 2) == 2;
  buffer->EndWrite();

  if (!DATAOBJECT::WriteBody(buffer)) ok = 0;
  CITERATOR<DATAVALUE> walk;
  for (DATAVALUE* value = walk.First(&headers); value; value = walk.Next())
    if (!buffer->WriteObject(value)) ok = 0;
  if (documentTag && !buffer->WriteObject(document)) ok = 0;
  if (authorization && !WriteValue(buffer, *authorization)) ok = 0;
  if (cookie && !WriteValue(buffer, *cookie)) ok = 0;
  return ok;
}

int HTTPOBJECT::ReadBody(STREAMBUF* buffer) {
  // The leading sub-record; values missing at its end read as 0.
  STREAMHEADER leadHeader;
  buffer->BeginRead(&leadHeader);
  int ok = (leadHeader.flags & kStreamInvalid) ? 0 : 1;
  uint8_t marks[2] = {0, 0};
  uint32_t storedStatus = 0, count = 0, documentTag = 0;
  uint8_t hasValue[2] = {0, 0};
  if (ok) {
    buffer->Read(marks, 2);
    if (!buffer->ReadWord(&storedStatus)) storedStatus = 0;
    if (!buffer->ReadWord(&count)) count = 0;
    if (!buffer->ReadWord(&documentTag)) documentTag = 0;
    buffer->Read(hasValue, 2);
  }
  buffer->EndRead();
  if (!ok) return 0;
  status = int32_t(storedStatus);

  if (!DATAOBJECT::ReadBody(buffer)) return 0;
  if (marks[1]) {
    prepared = 1;
    complete = 1;
  }

  if (!ReadHeaders(buffer, count)) return 0;

  SetDocument(nullptr);
  if (documentTag == kTagHtmlDoc || documentTag == kTagParsedDoc) {
    // A parsed document comes back with its lists; one that does not read whole
    // is dropped and the link parser makes it again when it is needed.
    HTMLDOC* made = documentTag == kTagParsedDoc ? new HTMLDOCPARSED(this) : new HTMLDOC(this);
    made->AddRef();
    if (!buffer->ReadObject(made) || made->words[0]) {
      SetDocument(nullptr);
      if (documentTag == kTagHtmlDoc) return 0;
    }
  } else if (documentTag != 0) {
    return 0;  // a document kind that has no stored form
  }

  authorization.reset();
  cookie.reset();
  if (hasValue[0] && !ReadValue(buffer, &authorization)) return 0;
  if (hasValue[1] && !ReadValue(buffer, &cookie)) return 0;
  return 1;
}

const HTTPCFG* HTTPOBJECT::Settings() const { return site && site->cache ? site->cache->Settings() : nullptr; }

TIMEVALUE HTTPOBJECT::DateTime() {
  char text[64] = {};
  TIMEVALUE when;
  if (GetHeader(TEXTSPAN(text, int32_t(sizeof text)), "Date")) when.Parse(text, 0);
  return when;
}

void HTTPOBJECT::SetTimes(HTTPMSGBASE* reply, TIMEVALUE now) {
  // An HTTP date is at most 42 characters; anything longer is no date.
  constexpr uint32_t kDateText = 42;
  if (!FindHeader("Date")) {
    std::string date = reply ? reply->HeaderValue("Date", kDateText) : std::string();
    if (date.empty() || !TIMEVALUE().Parse(date.c_str(), 0)) {
      char text[kTimeTextSize];
      date = now.Format(text, 0, 1);
    }
    AddHeader("Date", date.c_str());
  }
  // A Last-Modified is kept only when one is known: the reply's, else the
  // modification time the object was given (an FTP file's); none is made up.
  if (!FindHeader("Last-Modified")) {
    std::string modifiedText = reply ? reply->HeaderValue("Last-Modified", kDateText) : std::string();
    if (modifiedText.empty() || !TIMEVALUE().Parse(modifiedText.c_str(), 0)) {
      char text[kTimeTextSize] = {};
      modifiedText = modified.IsSet() && modified.value != TIMEVALUE::kAlways ? modified.Format(text, 0, 1) : "";
    }
    if (!modifiedText.empty()) AddHeader("Last-Modified", modifiedText.c_str());
  }
  char text[64] = {};
  TIMEVALUE last;
  if (GetHeader(TEXTSPAN(text, int32_t(sizeof text)), "Last-Modified")) last.Parse(text, 0);
  if (last.IsSet() && modified.value != TIMEVALUE::kAlways) modified = last;
  definitionChanged = 1;
}

STREAMABLE* HTTPOBJECT::EndRequest(APPREQUEST* request, STREAMABLE* result, int linked) {
  if (!linked && !result && (!request || ownerRequest == request)) SetOwnerRequest(nullptr);
  if (!prepared || complete) return result;
  if (linked && !result && altData && altData->Length() == 0) DropAltData();
  const int64_t held = int64_t(DataLength()) + AltDataLength();
  // Only a reply that arrived to its end finishes the object; a fill that
  // stopped without one, or short of the announced total, leaves it partial.
  const int reachedEnd = result && (expectedTotal == 0 || held >= expectedTotal);
  if (result && !reachedEnd) SetPartial(1);
  if (reachedEnd || !linked) {
    const int ftpObject = Name().rfind("ftp:", 0) == 0;
    const int siteCounts = site && (ftpObject ? site->restart : site->ranges) != 0;
    SetComplete(1, 1);
    if (linked || !reachedEnd) partial = 1;
    const HTTPCFG* settings = Settings();
    const int keepPartial = settings && settings->cachePartialObjects && siteCounts && DataLength() > 0 &&
                            expectedTotal > 0 && held < expectedTotal;
    if (partial && !keepPartial) usable = 0;
  }
  // A document still being parsed is stopped by the link parser when it sees
  // the object complete.
  return complete && !partial ? nullptr : result;
}
