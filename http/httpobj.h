// A cached HTTP object: the saved response headers and body, the status it was
// stored with, the Authorization and Cookie it was fetched with and the page a
// document generated into it; and its record in the disk store.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "gateways/tcphost.h"

class HTTPCFG;
class HTTPDOC;
class HTTPMSGBASE;
class HTTPSITE;
class HTTPRESPONSE;

class HTTPOBJECT : public TCPOBJECT {
  WD_CLASSINFO(HTTPOBJECT, "HTTPOBJECT", "HTOB")
 public:
  // The record size the disk store reserves for an object's body.
  static constexpr uint32_t kBodySize = 632;
  // The class tags of a stored document.
  static constexpr uint32_t kTagHtmlDoc = MakeTag("HTMD");
  static constexpr uint32_t kTagParsedDoc = MakeTag("HTMP");

  // Objects of a site with an object allocator are entries of it.
  using DATAOBJECT::operator new;
  static void* operator new(size_t size, ALLOCATOR* allocator) { return BASEITEM::operator new(size, allocator); }
  using DATAOBJECT::operator delete;
  static void operator delete(void* p, ALLOCATOR* allocator) { BASEITEM::operator delete(p, allocator); }

  HTTPOBJECT(DATASTORE* store, HTTPSITE* site, const char* name, int takeNewNumber = 1,
             int addToStore = 1, uint32_t presetNumber = 0);
  ~HTTPOBJECT() override;

  // An object of a site whose definition gives an object allocator is an entry
  // of that allocator and goes back to it on release.
  int IsBlocked() const override;
  void Release() override;
  const char* GetDescription() override;
  void DescribeState(std::string& out) override;
  void DropData() override { DropData(0); }
  // With all: the prepared mark cleared, document, Authorization and Cookie dropped.
  void DropData(int all);
  int SetDataState(int saved, int external) override;

  // The stored body: a sub-record (two bytes, the status, the header count, the
  // document's tag, the Authorization and Cookie marks), the stored-object part,
  // the headers, the document, then the Authorization and Cookie values each in
  // a sub-record of its own. A short or damaged body answers 0 (a value's read
  // error kept in m_errorCode); what was read before the damage stays. A row
  // value claiming a form no row body carries (a block) is damage: such a
  // record could not be written again.
  int ReadBody(STREAMBUF* buffer) override;
  int WriteBody(STREAMBUF* buffer) override;
  uint32_t BodySize(int forHeader) override;

  void SetAuthorization(std::string_view value) { authorization = std::string(value); }
  void SetCookie(std::string_view value) { cookie = std::string(value); }
  // Binds a document (the object takes the caller's reference); the one before is released.
  void SetDocument(HTTPDOC* made);
  // Appends a copy of every saved header to the response; the count. The
  // headers of a settled object (complete and whole) are copied from a block
  // made once from them, without their chain's lock.
  int CopyHeadersTo(HTTPRESPONSE* response);
  // Without a "Date" header the object takes the reply's "Date" (at most 42
  // characters), else now; without "Last-Modified" the reply's, else its own
  // Date. The Last-Modified time is kept as the object's modification time and
  // the object is marked changed.
  void SetTimes(HTTPMSGBASE* reply, TIMEVALUE now);
  // The object's "Date" as a time (unset when it has none or it does not read).
  TIMEVALUE DateTime();
  // The request stops filling the object (`linked`: a split download's tail).
  // With the reply given, an object whose bytes reach its expected total is
  // finished; without one, or short of the total, it stays partial: a body cut
  // off before its end is never taken for a whole one. An object finished
  // whole answers null; otherwise the reply passes on. Unless "Cache Partial
  // Objects" is on (for a site that serves ranges, an object with bytes and a
  // known total) a partial object is no longer usable.
  STREAMABLE* EndRequest(APPREQUEST* request, STREAMABLE* result, int linked = 0) override;
  // The settings of the object's site (null for an object without one).
  const HTTPCFG* Settings() const;

  int32_t verified = 0;     // checked upstream since start (not stored)
  int32_t generated = 0;    // holds a page the gateway made
  int32_t status = 0;       // the response code it was stored with
  int32_t listingSize = 0;  // work value of the cache pages
  int32_t localRun = 0;     // run of the local request that last fetched it
  int32_t usable = 1;       // may be kept and served (not stored)
  int32_t revalidationCopy = 0;  // fills in for a cached copy being checked upstream
  std::string reason;            // the reason phrase it was received with (not stored)
  HTTPDOC* document = nullptr;  // owned
  std::optional<std::string> authorization;
  std::optional<std::string> cookie;
  HTTPSITE* site = nullptr;
  // The allocator the object is an entry of (its site's when it was made);
  // the object holds its site until it goes, so the site outlives it.
  ALLOCATOR* entryAllocator = nullptr;
  HTTPSITE* siteHold = nullptr;

 private:
  struct HEADERLINES;
  // The block of the settled object's headers as they are now (made anew when
  // their chain changed since the last one was made); null for an object
  // still arriving or partial. A stored object's headers are added, dropped
  // or replaced, never edited in place: their chain's count tells every change.
  std::shared_ptr<const HEADERLINES> SettledHeaders();

  // The last block made. Readers take it with its reference count; one
  // replaced goes when its last reader lets it go.
  std::atomic<std::shared_ptr<const HEADERLINES>> m_headerLines;
};
