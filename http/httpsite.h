// One web site of the cache (host and port): the store of its objects, what is
// known of its range and restart support, and the request headers saved for it.
// Saved headers belong to the user they were saved for: one user's credentials
// never go out with another user's requests.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "http/httpsecu.h"
#include "gateways/tcphost.h"
#include "platform/diskacce.h"

class HTTPCFG;
class HTTPDEFINITION;
class HTTPMSGBASE;
class HTTPWEBCACHE;
class PICSLABELLIST;

// The key of a site: the host lower-cased, with ":" and the port when it is not
// the default one.
std::string HttpSiteKey(std::string_view host, int port, int defaultPort = 80);

class HTTPSITE : public TCPHOST {
  WD_CLASSINFO(HTTPSITE, "HTTPSITE", "HTSS")
 public:
  static constexpr uint32_t kBodySize = 1588;

  struct SAVEDHEADER {
    std::string user;
    std::string name;
    std::string value;
  };

  // A site in the definition's site store (no number of its own; its store's
  // number is the site's), with a store of its own named by the key that shares
  // the site store's allocators, mutex and numbers.
  // A preset number (a site read back from the disk cache) keeps the number its
  // objects' files are filed under.
  HTTPSITE(DATASTORE* siteStore, HTTPDEFINITION* definition, const char* key, int nameIndex = 0,
           uint32_t presetNumber = 0);
  ~HTTPSITE() override;

  // A site stores no body of its own.
  int ReadBody(STREAMBUF*) override { return 1; }
  int WriteBody(STREAMBUF*) override { return 1; }
  uint32_t BodySize(int forHeader) override { return forHeader ? 0 : kBodySize; }
  uint32_t GetOwnerNumber() override { return objects ? objects->Number() : 0; }

  // Saves (or replaces) the user's header of that name.
  void SaveHeader(std::string_view user, std::string_view name, std::string_view value);
  // The user's header whose name equals the given one ignoring case, comparing
  // only the first prefixLength characters when that is not 0; null when none.
  const SAVEDHEADER* FindSavedHeader(std::string_view user, std::string_view name,
                                     size_t prefixLength = 0) const;
  // 1 with the value copied when the user has the header saved.
  int GetSavedHeader(std::string* value, std::string_view user, std::string_view name) const;
  // 1 when the user has the header saved and, with a value, it equals it ignoring case.
  int HasSavedHeader(std::string_view user, std::string_view name, const char* value = nullptr) const;
  // Appends a copy of each of the user's saved headers whose name the request
  // does not have; the count appended.
  int ApplySavedHeaders(HTTPMSGBASE* request, std::string_view user) const;

  // Keeps a label list received for the site (a reference taken): among the
  // specific lists when one of its entries applies to the list's URL and names
  // a rating service that no specific list covers for that URL yet; else, when
  // no entry applies, among the generic lists when one of its services is not
  // yet in a generic list of the same URL (ignoring case). 1 when kept, 0 when
  // it brought nothing new.
  int AddLabelList(PICSLABELLIST* list);
  // The generic list of the URL that holds the service, or null.
  PICSLABELLIST* FindGenericLabels(const char* url, const char* service) const;
  // The specific list whose entry of the service applies to the URL, or null.
  PICSLABELLIST* FindSpecificLabels(const char* url, const char* service) const;

  OBJECTOWNER owner;
  DATASTORE* objects = nullptr;          // the site's own store
  HTTPDEFINITION* definition = nullptr;
  ALLOCATOR* objectAllocator = nullptr;  // the definition's allocator of HTTPOBJECTs, when set
  HTTPWEBCACHE* cache = nullptr;         // the web cache the site belongs to, when set
  void* savedSiteNode = nullptr;         // place among the saved empty sites
  // Requests bound to the site. It goes up under the site store's mutex; a
  // request that leaves while others stay bound takes it down alone, so it
  // reaches 0 only under that mutex (where an empty site is let go).
  std::atomic<int32_t> requests{0};
  int32_t ranges = -1;                   // -1 not known, 0 ignores byte ranges, 1 honours them
  int32_t restart = -1;                  // -1 not known, 0 no, 1 FTP restart at an offset
  int32_t trials = 0;                    // trial splits answered without a range
  std::vector<SAVEDHEADER> savedHeaders;
  std::vector<PICSLABELLIST*> specificLabels;  // each holds a reference
  std::vector<PICSLABELLIST*> genericLabels;

  // ---- content checks: the label lists the checks saved for the site (under
  // the site store's mutex)
  SITELABELS labels;
};

class DISKCACHE;

// Rebuilds the web cache's sites and objects from the disk level at start (and
// on an import): each index record names a site (made when missing, keeping its
// number) and an object of it, which is entered in the site's store once the
// disk level has taken it.
class HTTPREADER : public DISKREADER {
 public:
  HTTPREADER(HTTPWEBCACHE* cache, DISKCACHE* disk);

  DATAOBJECT* CreateObject(void* owner, const std::string& objectName, uint32_t number, int import) override;
  void* CreateOwner(const std::string& storeName, const std::string& ownerDefinitionPath, uint32_t ownerNumber,
                    int import) override;
  // With makeUsable an object whose bytes are on disk only is read in; one that
  // still is not prepared is not answered.
  DATAOBJECT* FindObject(void* owner, const std::string& objectName, int makeUsable) override;
  // The site of the name (lower-cased); with a number, only the site of that number.
  void* FindOwner(const std::string& storeName, uint32_t ownerNumber) override;
  uint32_t GetOwnerNumber(void* owner) override;
  // The cache is being converted to the layout with a directory per site.
  void BeginConvert() override;
  void EndConvert() override;
  void ObjectRead(DATAOBJECT* object, int accepted, int flag) override;

  HTTPWEBCACHE* cache;
  DISKCACHE* disk;
  int32_t enabled = 1;
  int32_t startupValidation = 0;  // "Startup Validation": every definition read whole

 private:
  OBJECTOWNER m_entryOwner;
};
