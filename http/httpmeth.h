// The HTTP methods: one class per method, and the method table mapping the
// first word of a request line to a class tag. The request-line writer and
// "Allow" read the method names from the same table.
#pragma once
#include <cstdint>

#include "http/httpreq.h"
#include "platform/keyword.h"

// The method table in its fixed order, ended by a record whose live word is 0:
// CONNECT, GET, HEAD, POST, PUT, DELETE, OPTIONS, TRACE and "*" (any other).
const KEYWORDREC* HttpMethodTable();
// The table name of a class tag; null for a tag not in the table.
const char* HttpMethodName(uint32_t tag);
// The class tag of a method word (upper-cased, whole word); "HCMD" for any
// other word.
uint32_t HttpMethodTag(const char* word);

// CONNECT: the target is a host and a port.
class HTTPCONNECTREQUEST : public HTTPREQUEST {
  WD_CLASSINFO(HTTPCONNECTREQUEST, "HTTPCONNREQ", "HCON")
 public:
  HTTPCONNECTREQUEST(HTTPDEFINITION* definition, const HTTPCFG* settings, const char* text,
                     const char* end);
  int ParseTarget() override;
  int FormatRequestLine(char* buffer, int32_t size, int absoluteForm) override;
};

class HTTPGETREQUEST : public HTTPREQUEST {
  WD_CLASSINFO(HTTPGETREQUEST, "HTTPGETREQUEST", "HGET")
 public:
  HTTPGETREQUEST(HTTPDEFINITION* definition, const HTTPCFG* settings, const char* text,
                 const char* end);
  // The request for the second part of a split download.
  explicit HTTPGETREQUEST(HTTPGETREQUEST& other) : BASEITEM(), HTTPREQUEST(other) {}
  // "Part1" or "Part2" for the split parts on a connection opened to connect
  // out; otherwise "GET".
  char* GetCommandWord(TEXTSPAN* buffer, int outbound = 0) override;
};

class HTTPHEADREQUEST : public HTTPREQUEST {
  WD_CLASSINFO(HTTPHEADREQUEST, "HTTPHEADREQUEST", "HHED")
 public:
  HTTPHEADREQUEST(HTTPDEFINITION* definition, const HTTPCFG* settings, const char* text,
                  const char* end);
};

// The methods that carry a body framed by "Content-Length".
class HTTPBODYREQUEST : public HTTPREQUEST {
 public:
  using HTTPREQUEST::HTTPREQUEST;
  int Parse() override;
  int32_t BodyLength() override;
};

class HTTPPOSTREQUEST : public HTTPBODYREQUEST {
  WD_CLASSINFO(HTTPPOSTREQUEST, "HTTPPOSTREQUEST", "HPST")
 public:
  HTTPPOSTREQUEST(HTTPDEFINITION* definition, const HTTPCFG* settings, const char* text,
                  const char* end);
};

class HTTPPUTREQUEST : public HTTPBODYREQUEST {
  WD_CLASSINFO(HTTPPUTREQUEST, "HTTPPUTREQUEST", "HPUT")
 public:
  HTTPPUTREQUEST(HTTPDEFINITION* definition, const HTTPCFG* settings, const char* text,
                 const char* end);
};

// A DELETE may carry a body like the other changing requests: it is read and forwarded.
class HTTPDELETEREQUEST : public HTTPBODYREQUEST {
  WD_CLASSINFO(HTTPDELETEREQUEST, "HTTPDELETEREQUEST", "HDEL")
 public:
  HTTPDELETEREQUEST(HTTPDEFINITION* definition, const HTTPCFG* settings, const char* text,
                    const char* end);
};

class HTTPOPTIONSREQUEST : public HTTPREQUEST {
  WD_CLASSINFO(HTTPOPTIONSREQUEST, "HTTPOPTIONSREQUEST", "HOPT")
 public:
  HTTPOPTIONSREQUEST(HTTPDEFINITION* definition, const HTTPCFG* settings, const char* text,
                     const char* end);
};

class HTTPTRACEREQUEST : public HTTPREQUEST {
  WD_CLASSINFO(HTTPTRACEREQUEST, "HTTPTRACEREQUEST", "HTRC")
 public:
  HTTPTRACEREQUEST(HTTPDEFINITION* definition, const HTTPCFG* settings, const char* text,
                   const char* end);
};

// Any other method: named by the word the client sent.
class HTTPCOMMANDREQUEST : public HTTPBODYREQUEST {
  WD_CLASSINFO(HTTPCOMMANDREQUEST, "HTTPCOMMANDREQUEST", "HCMD")
 public:
  HTTPCOMMANDREQUEST(HTTPDEFINITION* definition, const HTTPCFG* settings, const char* word,
                     const char* text, const char* end);
};

// Makes and parses the request of a request head (length -1: up to its NUL):
// the first word chooses the method class. With submitted text the request is
// marked so (a line without a version then gets one by the settings). Answers
// the request, held once for the caller, with its parsed mark set from Parse
// (the caller answers "457" for one that did not parse), or null with code set
// to "405" (TRACE and OPTIONS without HTTP 1.1 support) or "457".
HTTPREQUEST* MakeHttpRequest(HTTPDEFINITION* definition, const HTTPCFG* settings,
                             const char* text, int32_t length, int submittedText,
                             char code[4]);
