/*
 * Holds what is kept for one web site: a store of its objects, the request headers saved per user,
 * and the content label lists received for it. The reader half recreates sites and their objects
 * from the disk cache. There a site is looked up or made by its lower-cased name, objects are
 * created against it, and each one enters the site's own store only after it has been accepted.
 * Lower-casing the names on both sides is what lets a lookup find a site made earlier.
 */
#include "http/httpsite.h"

#include <strings.h>

#include <cctype>
#include <cstring>

#include "gateways/picslabl.h"
#include "http/httpcach.h"
#include "http/httpcfg.h"
#include "http/httpmsg.h"
#include "http/httpobj.h"
#include "platform/diskcach.h"
#include "platform/strtable.h"
#include "platform/sysserv.h"
#include "server/svrsys.h"

namespace {

bool SameNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // The casts matter: tolower on a negative char is undefined, and bytes above 127 are negative
  // where char is signed.
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

}  // namespace

std::string HttpSiteKey(std::string_view host, int port, int defaultPort) {
  std::string key;
  // Room for ":" and a port of up to five digits.
  key.reserve(host.size() + 6);
  for (char c : host) key += char(std::tolower(static_cast<unsigned char>(c)));
  // With default port 80, "Example.COM" and 8080 give "example.com:8080", while port 80, or a port
  // of 0 or less, gives just "example.com".
  if (port > 0 && port != defaultPort) key += ":" + std::to_string(port);
  return key;
}

HTTPSITE::HTTPSITE(DATASTORE* siteStore, HTTPDEFINITION* definitionArg, const char* key, int nameIndex,
                   uint32_t presetNumber)
    : TCPHOST(siteStore, 0, key, ""), definition(definitionArg) {
  objects = new DATASTORE(1, siteStore ? siteStore->StoreName().c_str() : "HTTP Web Sites", key,
                          nullptr, siteStore, presetNumber);
  // This reference is the site's own hold on its store; the destructor gives it back.
  objects->AddRef();
  if (nameIndex) objects->CreateNameIndex();
  // Set here and not in the initializer list because it needs the store created just above.
  owner = OBJECTOWNER(objects, this);
}

HTTPSITE::~HTTPSITE() {
  savedHeaders.clear();
  // Gives back the reference AddLabelList took for each list it kept.
  for (PICSLABELLIST* list : specificLabels) list->Release();
  for (PICSLABELLIST* list : genericLabels) list->Release();
  specificLabels.clear();
  genericLabels.clear();
  if (objects) objects->Release();
  objects = nullptr;
}

void HTTPSITE::SaveHeader(std::string_view user, std::string_view name, std::string_view value) {
  for (SAVEDHEADER& saved : savedHeaders) {
    // The user must match exactly, the name only ignoring case. Replacing in place keeps one entry
    // per user and name, with the spelling of the name first saved.
    if (saved.user == user && SameNoCase(saved.name, name)) {
      saved.value = std::string(value);
      return;
    }
  }
  savedHeaders.push_back({std::string(user), std::string(name), std::string(value)});
}

const HTTPSITE::SAVEDHEADER* HTTPSITE::FindSavedHeader(std::string_view user, std::string_view name,
                                                       size_t prefixLength) const {
  for (const SAVEDHEADER& saved : savedHeaders) {
    if (saved.user != user) continue;
    // With a prefix length of 4, "Auth-A" finds a saved "AUTH-B", but a name shorter than 4
    // characters on either side finds nothing. When several match, the one saved earliest is
    // returned.
    if (prefixLength) {
      if (name.size() >= prefixLength && saved.name.size() >= prefixLength &&
          SameNoCase(std::string_view(saved.name).substr(0, prefixLength), name.substr(0, prefixLength)))
        return &saved;
    } else if (SameNoCase(saved.name, name)) {
      return &saved;
    }
  }
  return nullptr;
}

int HTTPSITE::GetSavedHeader(std::string* value, std::string_view user, std::string_view name) const {
  const SAVEDHEADER* saved = FindSavedHeader(user, name);
  if (!saved) return 0;
  if (value) *value = saved->value;
  return 1;
}

int HTTPSITE::HasSavedHeader(std::string_view user, std::string_view name, const char* value) const {
  const SAVEDHEADER* saved = FindSavedHeader(user, name);
  if (!saved) return 0;
  // A null value asks only whether the header is there.
  return !value || SameNoCase(saved->value, value) ? 1 : 0;
}

int HTTPSITE::ApplySavedHeaders(HTTPMSGBASE* request, std::string_view user) const {
  if (!request) return 0;
  int count = 0;
  for (const SAVEDHEADER& saved : savedHeaders) {
    // A header the request already carries wins over the saved one, and other users' entries are
    // passed over.
    if (saved.user != user || request->HasHeader(saved.name.c_str())) continue;
    if (request->AddHeader(saved.name.c_str(), saved.value.c_str())) ++count;
  }
  return count;
}

// ---------------------------------------------------------------- label lists

PICSLABELLIST* HTTPSITE::FindSpecificLabels(const char* url, const char* service) const {
  if (!url || !service) return nullptr;
  for (PICSLABELLIST* list : specificLabels) {
    PICSSERVICEINFO* entry = list->FindService(service);
    // A list that has the service but whose entry does not apply to the URL does not end the
    // search; a later list may still fit.
    if (entry && entry->AppliesTo(url)) return list;
  }
  return nullptr;
}

PICSLABELLIST* HTTPSITE::FindGenericLabels(const char* url, const char* service) const {
  if (!url || !service) return nullptr;
  for (PICSLABELLIST* list : genericLabels)
    if (strcasecmp(list->documentUrl, url) == 0 && list->FindService(service)) return list;
  return nullptr;
}

int HTTPSITE::AddLabelList(PICSLABELLIST* list) {
  if (!list) return 0;
  const char* url = list->documentUrl;
  int applies = 0, bringsSpecific = 0, bringsGeneric = 0;
  CITERATOR<PICSSERVICEINFO> walk;
  // Both outcomes are gathered over the whole list before one is chosen. If entry A applies and is
  // already covered while B does not apply but is new, applies is 1 and bringsSpecific 0, so the
  // list is not kept: B counts only when no entry applies. A list without entries is not kept
  // either.
  for (PICSSERVICEINFO* entry = walk.First(&list->services); entry; entry = walk.Next()) {
    if (entry->AppliesTo(url)) {
      applies = 1;
      if (!FindSpecificLabels(url, entry->serviceId)) bringsSpecific = 1;
    } else if (!FindGenericLabels(url, entry->serviceId)) {
      bringsGeneric = 1;
    }
  }
  std::vector<PICSLABELLIST*>* kept = applies ? (bringsSpecific ? &specificLabels : nullptr)
                                              : (bringsGeneric ? &genericLabels : nullptr);
  if (!kept) return 0;
  list->AddRef();
  kept->push_back(list);
  return 1;
}

// ---------------------------------------------------------------- the cache reader

namespace {
constexpr uint32_t kConvertingStringId = 214;
}  // namespace

// The base class is constructed before m_entryOwner, so its constructor may store that address but
// must not read through it. The cache must not be null, since its site store and settings are read
// here.
HTTPREADER::HTTPREADER(HTTPWEBCACHE* cacheArg, DISKCACHE* diskArg)
    : DISKREADER(&m_entryOwner, diskArg, 0, 0), cache(cacheArg), disk(diskArg),
      m_entryOwner(cacheArg->siteStore) {
  const HTTPCFG* cfg = cache->Settings();
  startupValidation = cfg ? cfg->startupValidation : 0;
  readFullDefinitions = startupValidation;
}

DATAOBJECT* HTTPREADER::CreateObject(void* owner, const std::string& objectName, uint32_t number, int import) {
  HTTPSITE* site = static_cast<HTTPSITE*>(owner);
  if (!site) return nullptr;
  // Number 57 is handed on only outside an import; during an import, or when the record has no
  // number, the object is requested as new with number 0.
  const int takeNew = import || number == 0;
  HTTPOBJECT* object = cache->NewObject(site, objectName.c_str(), takeNew, 0, takeNew ? 0 : number);
  return object;
}

void* HTTPREADER::CreateOwner(const std::string& storeName, const std::string&, uint32_t ownerNumber, int import) {
  std::string key;
  for (char c : storeName) key += char(std::tolower(static_cast<unsigned char>(c)));
  DATASTORE* sites = cache->siteStore;
  // Held until the return, so code that takes the same mutex cannot see the site before its
  // allocator and cache are set.
  MSEMLOCK lock(sites->Mutex());
  const HTTPCFG* cfg = cache->Settings();
  // On an import the recorded number is dropped and 0 passed, so the site does not claim the
  // number it had elsewhere.
  HTTPSITE* site = new (sites) HTTPSITE(sites, cache->definition, key.c_str(), cfg ? cfg->useSiteIndices : 0,
                                        import ? 0 : ownerNumber);
  site->AddRef();  // the store's hold
  site->objectAllocator = cache->objectAllocator;
  site->cache = cache;
  return site;
}

DATAOBJECT* HTTPREADER::FindObject(void* owner, const std::string& objectName, int makeUsable) {
  HTTPSITE* site = static_cast<HTTPSITE*>(owner);
  if (!site) return nullptr;
  DATAOBJECT* object = site->objects->FindObject(objectName);
  if (object && makeUsable && !object->prepared && disk) disk->Use(object);
  // Tested again because the disk read above may leave the object unprepared.
  if (object && makeUsable && !object->prepared) return nullptr;
  return object;
}

void* HTTPREADER::FindOwner(const std::string& storeName, uint32_t ownerNumber) {
  std::string key;
  for (char c : storeName) key += char(std::tolower(static_cast<unsigned char>(c)));
  HTTPSITE* site = dynamic_cast<HTTPSITE*>(cache->siteStore->FindObject(key));
  // An owner number of 0 accepts the site whatever its number.
  if (site && ownerNumber && site->GetOwnerNumber() != ownerNumber) return nullptr;
  return site;
}

uint32_t HTTPREADER::GetOwnerNumber(void* owner) {
  return owner ? static_cast<HTTPSITE*>(owner)->GetOwnerNumber() : 0;
}

void HTTPREADER::BeginConvert() {
  // The flags are set before any early return below, so the conversion is marked even without a
  // window or a text; EndConvert clears them both.
  cache->converting = 1;
  if (ServerSystem) ServerSystem->cacheUpdating = 1;
  // "Updating cache to new version ... please stand by." on the main window.
  void* window = ServerSystem ? reinterpret_cast<void*>(ServerSystem->mainWindow) : nullptr;
  if (!window) return;
  char text[256] = {};
  if (LoadStringResource(kConvertingStringId, text, int(sizeof text)) <= 0) return;
  // The message may be handled after this function has returned, so it needs a heap copy and not
  // the local buffer. Once posted, the copy is no longer freed here; if posting fails, it is.
  char* copy = new char[std::strlen(text) + 1];
  std::strcpy(copy, text);
  if (!PostAppMessage(window, EVT_STATUS_TEXT, copy, 1)) delete[] copy;
}
void HTTPREADER::EndConvert() {
  cache->converting = 0;
  if (ServerSystem) ServerSystem->cacheUpdating = 0;
}

void HTTPREADER::ObjectRead(DATAOBJECT* object, int accepted, int) {
  HTTPOBJECT* read = dynamic_cast<HTTPOBJECT*>(object);
  if (!accepted || !read || !read->site) return;
  read->storable = 1;
  read->usable = 1;
  // An object that already has a store node is in a store, so it is not entered a second time.
  if (!read->storeNode) read->site->objects->AddObject(read, read->added);
}
