// The cache pages: the list of cached sites, the objects of one site or of all
// sites (optionally one file extension and a size range), and the same lists as
// removal forms whose links delete objects or whole sites.
#pragma once
#include <cstdint>

#include "http/htmldoc.h"

class HTTPDEFINITION;
class HTTPSITE;

class HTMLCACHEDOC : public HTMLDOC {
  WD_CLASSINFO(HTMLCACHEDOC, "HTMLCACHEDOC", "HTMC")
 public:
  explicit HTMLCACHEDOC(HTTPOBJECT* object);

  // A new page bound to the object, built from the selection: `site` null, "*"
  // for the site list, or a site name; `extension` null or the text after "*.";
  // `sizeRange` null or {minimum, maximum} (0 for no limit). Null when the page
  // could not be built (the object then holds no document).
  static HTMLCACHEDOC* Create(HTTPDEFINITION* definition, HTTPOBJECT* object, int removal,
                              const char* site, const char* extension, uint32_t continueFrom,
                              const int32_t* sizeRange);
  // Both passes under the site store's mutex; 1 when the page is in the object.
  int Build(HTTPDEFINITION* definition, int removal, const char* site, const char* extension);
  // 1 when the walk reached the end of the site list.
  int WriteSites(HTTPDEFINITION* definition, int removal, const char* site, const char* extension);
  // The total size in bytes of the objects listed (limit 0: no limit).
  int64_t WriteObjects(HTTPDEFINITION* definition, HTTPSITE* site, int removal, const char* extension,
                       int limit);

  int32_t minimumSize = 0;    // 0: no lower limit
  int32_t maximumSize = 0;    // 0: no upper limit
  uint32_t continueFrom = 0;  // object number the list starts at; after a build the first not shown
};
