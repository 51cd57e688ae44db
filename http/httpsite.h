// One web site of the cache (host and port): the store of its objects, what is
// known of its range and restart support, and the request headers saved for it.
// Saved headers belong to the user they were saved for: one user's credentials
// never go out with another user's requests.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "gateways/tcphost.h"

class HTTPDEFINITION;
class HTTPMSGBASE;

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
  // presetNumber: the number its store had before a restart (0: a new one).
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

  OBJECTOWNER owner;
  DATASTORE* objects = nullptr;          // the site's own store
  HTTPDEFINITION* definition = nullptr;
  ALLOCATOR* objectAllocator = nullptr;  // the definition's allocator of HTTPOBJECTs, when set
  void* savedSiteNode = nullptr;         // place among the saved empty sites
  int32_t requests = 0;                  // requests bound to the site
  int32_t ranges = -1;                   // -1 not known, 0 ignores byte ranges, 1 honours them
  int32_t restart = -1;                  // -1 not known, 0 no, 1 FTP restart at an offset
  int32_t trials = 0;                    // trial splits answered without a range
  std::vector<SAVEDHEADER> savedHeaders;
};
