#include "http/htmlcach.h"

#include "http/httpdefi.h"
#include "http/httpobj.h"

HTMLCACHEDOC::HTMLCACHEDOC(HTTPOBJECT* objectArg) : HTMLDOC(objectArg) {}

HTMLCACHEDOC* HTMLCACHEDOC::Create(HTTPDEFINITION*, HTTPOBJECT*, int, const char*, const char*, uint32_t,
                                   const int32_t*) {
  return nullptr;
}

int HTMLCACHEDOC::Build(HTTPDEFINITION*, int, const char*, const char*) { return 0; }

int HTMLCACHEDOC::WriteSites(HTTPDEFINITION*, int, const char*, const char*) { return 1; }

int64_t HTMLCACHEDOC::WriteObjects(HTTPDEFINITION*, HTTPSITE*, int, const char*, int) { return 0; }
