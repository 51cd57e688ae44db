// The content checks of the HTTP service and its asking for parsed documents,
// over the service's settings and content filter.
#include <string>

#include "gateways/tcpsecur.h"
#include "http/htmlpars.h"
#include "http/httpcfg.h"
#include "http/httpdefi.h"
#include "http/httpresp.h"
#include "http/httpsecu.h"
#include "server/appinst.h"

namespace {

// The parser threads of the definition behind the request.
int QueueOnParserThreads(APPREQUEST* request) {
  auto* definition = request && request->instance
                         ? dynamic_cast<HTTPDEFINITION*>(request->instance->definition)
                         : nullptr;
  return definition ? definition->QueueForParsing(request) : 0;
}

// 1 when the check makes no refusal. A refusal is let go and the request's
// own result paired with it again.
template <class CHECK>
int Passes(APPREQUEST* request, CHECK refuse) {
  DATAREQUEST* message = request ? request->message : nullptr;
  DATARESULT* result = message ? message->result : nullptr;
  HTTPRESPONSE* refusal = refuse(request);
  if (!refusal) return 1;
  refusal->Release();
  if (message) message->result = result;
  return 0;
}

}  // namespace

HTTPRESPONSE* HTTPDEFINITION::RefuseResponse(APPREQUEST* request) {
  CONTENTCHECKS checks;
  checks.security = Security();
  return ::CheckResponse(request, checks);
}

HTTPRESPONSE* HTTPDEFINITION::RefuseBySavedLabels(APPREQUEST* request) {
  CONTENTCHECKS checks;
  checks.security = Security();
  return ::CheckSavedLabels(request, checks);
}

HTTPRESPONSE* HTTPDEFINITION::RefuseRequest(APPREQUEST* request) {
  CONTENTCHECKS checks;
  checks.security = Security();
  return ::CheckRequest(request, checks);
}

int HTTPDEFINITION::CheckResponse(APPREQUEST* request) {
  return Passes(request, [this](APPREQUEST* r) { return RefuseResponse(r); });
}

int HTTPDEFINITION::CheckRequest(APPREQUEST* request) {
  return Passes(request, [this](APPREQUEST* r) { return RefuseRequest(r); });
}

int HTTPDEFINITION::CheckSavedLabels(APPREQUEST* request) {
  return Passes(request, [this](APPREQUEST* r) { return RefuseBySavedLabels(r); });
}

int HTTPDEFINITION::HasContentOverride(HTTPREQUEST* request, const char* password) {
  return ::HasContentOverride(request, password);
}

HTMLDOCPARSED* HTTPDEFINITION::ParseResponseDocument(APPREQUEST* request, int forcedKinds) {
  PARSESETUP setup;
  setup.settings = Settings();
  setup.security = Security();
  // -1: the parser thread's own call, which parses the wanted kinds at once.
  if (forcedKinds >= 0) setup.parserPool = QueueOnParserThreads;
  else forcedKinds = 0;
  return ::ParseResponseDocument(request, forcedKinds, setup);
}
