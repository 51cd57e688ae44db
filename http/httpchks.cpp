// The content checks of the HTTP service and its asking for parsed documents,
// over the service's settings and content filter.
#include <functional>
#include <string>

#include "gateways/tcpsecur.h"
#include "http/htmlpars.h"
#include "http/httpcfg.h"
#include "http/httpdefi.h"
#include "http/httpreq.h"
#include "http/httpresp.h"
#include "http/httpsecu.h"
#include "http/httpsite.h"
#include "server/appuser.h"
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

// What the checks use of the cache besides the content filter: the labels
// saved for the request's site, the "Authorization" its user saved there, and
// the labels of the site that referred to it.
struct SITECHECKS {
  SITECHECKS(HTTPDEFINITION* definition, APPREQUEST* process) {
    checks.security = definition->Security();
    auto* request = process ? dynamic_cast<HTTPREQUEST*>(process->message) : nullptr;
    HTTPSITE* site = request ? request->site : nullptr;
    auto* client = request ? dynamic_cast<APPCONNECTION*>(request->connection) : nullptr;
    if (site) checks.siteLabels = &site->labels;
    // The saved "Authorization" counts only where a password lets a user past
    // a refusal: only then is it copied out, under the store's mutex.
    if (site && client && client->user && checks.security && checks.security->authenticateCensoredSites) {
      MSEMLOCK lock(definition->StoreMutex());
      if (site->GetSavedHeader(&savedAuthorization, client->user->name, "Authorization"))
        checks.savedAuthorization = &savedAuthorization;
    }
    checks.referringSite = [definition](const std::string& host, const std::function<int(SITELABELS&)>& test) {
      HTTPSITE* referrer = definition->FindSite(host.c_str());
      if (!referrer) return -1;
      int answer = 0;
      {
        MSEMLOCK lock(definition->StoreMutex());
        answer = test(referrer->labels);
      }
      referrer->Release();
      return answer;
    };
  }
  CONTENTCHECKS checks;
  std::string savedAuthorization;
};

}  // namespace

HTTPRESPONSE* HTTPDEFINITION::RefuseResponse(APPREQUEST* request) {
  SITECHECKS site(this, request);
  return ::CheckResponse(request, site.checks);
}

HTTPRESPONSE* HTTPDEFINITION::RefuseBySavedLabels(APPREQUEST* request) {
  SITECHECKS site(this, request);
  return ::CheckSavedLabels(request, site.checks);
}

HTTPRESPONSE* HTTPDEFINITION::RefuseRequest(APPREQUEST* request) {
  SITECHECKS site(this, request);
  return ::CheckRequest(request, site.checks);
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
