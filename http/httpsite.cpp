#include "http/httpsite.h"

#include <cctype>

#include "http/httpmsg.h"

namespace {

bool SameNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

}  // namespace

std::string HttpSiteKey(std::string_view host, int port, int defaultPort) {
  std::string key;
  key.reserve(host.size() + 6);
  for (char c : host) key += char(std::tolower(static_cast<unsigned char>(c)));
  if (port > 0 && port != defaultPort) key += ":" + std::to_string(port);
  return key;
}

HTTPSITE::HTTPSITE(DATASTORE* siteStore, HTTPDEFINITION* definitionArg, const char* key, int nameIndex,
                   uint32_t presetNumber)
    : TCPHOST(siteStore, 0, key, ""), definition(definitionArg) {
  objects = new DATASTORE(1, siteStore ? siteStore->StoreName().c_str() : "HTTP Web Sites", key,
                          nullptr, siteStore, presetNumber);
  objects->AddRef();
  if (nameIndex) objects->CreateNameIndex();
  owner = OBJECTOWNER(objects, this);
}

HTTPSITE::~HTTPSITE() {
  savedHeaders.clear();
  if (objects) objects->Release();
  objects = nullptr;
}

void HTTPSITE::SaveHeader(std::string_view user, std::string_view name, std::string_view value) {
  for (SAVEDHEADER& saved : savedHeaders) {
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
  return !value || SameNoCase(saved->value, value) ? 1 : 0;
}

int HTTPSITE::ApplySavedHeaders(HTTPMSGBASE* request, std::string_view user) const {
  if (!request) return 0;
  int count = 0;
  for (const SAVEDHEADER& saved : savedHeaders) {
    if (saved.user != user || request->HasHeader(saved.name.c_str())) continue;
    if (request->AddHeader(saved.name.c_str(), saved.value.c_str())) ++count;
  }
  return count;
}
