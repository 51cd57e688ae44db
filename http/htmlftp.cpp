#include "http/htmlftp.h"

#include "http/httpobj.h"

HTMLFTPDOC::HTMLFTPDOC(HTTPOBJECT* objectArg) : HTMLDOC(objectArg) {}

int ParseFtpListing(std::string_view, std::string_view, std::vector<FTPLISTENTRY>*) { return FTPLIST_NONE; }

std::string ParentDirectory(std::string_view path) {
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return "/";
  return std::string(path.substr(0, slash + 1));
}

HTMLFTPDOC* HTMLFTPDOC::Create(HTTPOBJECT*, HTTPREQUEST*) { return nullptr; }
int HTMLFTPDOC::Build(const char*, const char*, const char*, const char*) { return 0; }
int HTMLFTPDOC::WriteHeader(const char*, const char*) { return 1; }
int HTMLFTPDOC::WriteRow(const FTPLISTENTRY&, const char*) { return 1; }
int HTMLFTPDOC::WriteFooter() { return 1; }
