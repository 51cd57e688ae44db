#include "http/htmlreq.h"

#include "http/httpobj.h"

HTTPRESPONSE* SubmitRequestForm(APPREQUEST*, const char*, const char*) { return nullptr; }
std::map<std::string, std::string> ReadRequestForm(std::string_view) { return {}; }
int MakeRequestLine(const std::map<std::string, std::string>&, std::string*, int* error) {
  if (error) *error = 7109;
  return 0;
}

HTMLREQDOC::HTMLREQDOC(HTTPOBJECT* objectArg) : HTMLDOC(objectArg) {}
HTMLREQDOC* HTMLREQDOC::Create(HTTPDEFINITION*, HTTPOBJECT*, int) { return nullptr; }
int HTMLREQDOC::Build(HTTPDEFINITION*, int) { return 0; }
int HTMLREQDOC::WriteList(int) { return 1; }
