// FTP directory listings as HTML pages: the Unix long-listing style and the DOS
// style are recognised and written as a table with a parent-directory row.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "http/htmldoc.h"

class HTTPREQUEST;

// One row of a listing page.
struct FTPLISTENTRY {
  // 0 other file, 1 text file, 2 parent directory, 3 directory, 4 link, 5 link to a text file
  int kind = 0;
  std::string name;  // as shown
  std::string link;  // path and name
  std::string date;
  std::string size;
};

enum FTPLISTSTYLE : int { FTPLIST_NONE = -1, FTPLIST_UNIX = 0, FTPLIST_DOS = 1 };

// The entries of a listing (the parent row first when the path is below the
// root); the style found, or FTPLIST_NONE when the listing is in neither style.
int ParseFtpListing(std::string_view listing, std::string_view path, std::vector<FTPLISTENTRY>* entries);

// The path without its last component, ending in "/"; "/" when it has no "/".
std::string ParentDirectory(std::string_view path);

class HTMLFTPDOC : public HTMLDOC {
  WD_CLASSINFO(HTMLFTPDOC, "HTMLFTPDOC", "HTMF")
 public:
  explicit HTMLFTPDOC(HTTPOBJECT* object);

  // The object's listing as a page (host and path from the request; without a
  // request no icons); null when the listing is in neither style.
  static HTMLFTPDOC* Create(HTTPOBJECT* object, HTTPREQUEST* request);
  // 1 when the page is in the object.
  int Build(const char* listing, const char* path, const char* host, const char* iconBase);
  int WriteHeader(const char* path, const char* host);
  int WriteRow(const FTPLISTENTRY& entry, const char* iconBase);
  int WriteFooter();
};
