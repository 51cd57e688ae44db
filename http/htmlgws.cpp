#include "http/htmlgws.h"

#include "http/httpobj.h"

HTMLGWSDOC::HTMLGWSDOC(HTTPOBJECT* objectArg) : HTMLDOC(objectArg) {}
HTMLGWSDOC* HTMLGWSDOC::Create(HTTPOBJECT*, const char*, int) { return nullptr; }
int HTMLGWSDOC::Build(const char*) { return 0; }
int HTMLGWSDOC::WriteBody() { return 1; }
