// The content checks of the HTTP service: may a request be sent (the site list)
// and may a response be shown (PICS labels in the document's META values, the
// labels saved for its site and for the site that referred to it, and the
// Voluntary Content Rating). A refused one is replaced by a refusal page; with
// "Authenticate Censored Sites" on the page asks for Basic credentials, and a
// user who gives the security password (as user name or as password) sees the
// document after all.
//
// The security password never leaves the gateway: the credential that carried
// it is not forwarded upstream, and no page or log shows it. An empty security
// password grants no override. Label texts from documents go into refusal pages
// escaped.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "gateways/picslabl.h"
#include "platform/chain.h"

class APPREQUEST;
class HTTPREQUEST;
class HTTPRESPONSE;
class TCPSECURITY;

// The PICS label lists received for one site: lists whose labels name
// particular URLs, and lists for the site as a whole.
class SITELABELS {
 public:
  SITELABELS() = default;
  ~SITELABELS();
  SITELABELS(const SITELABELS&) = delete;
  SITELABELS& operator=(const SITELABELS&) = delete;

  // Keeps the list (with a reference of its own) when it brings a rating
  // service not yet known for its URL: among the specific lists when one of
  // its entries applies to the list's URL, else among the generic ones. 1 when kept.
  int AddLabelList(PICSLABELLIST* list);
  int HasLabels() const { return !specific.IsEmpty() || !generic.IsEmpty(); }

  CHAIN<PICSLABELLIST> specific{1};
  CHAIN<PICSLABELLIST> generic{1};
};

// The built-in refusal page of a status code with an explanation that is
// already HTML; null when there is none (the plain page of the code is sent).
using REFUSALPAGEFN = HTTPRESPONSE* (*)(HTTPREQUEST* request, const char* code, const char* html);

// What the checks need of the service besides the request.
struct CONTENTCHECKS {
  TCPSECURITY* security = nullptr;
  // The labels saved for the request's site; null when the request has no site.
  SITELABELS* siteLabels = nullptr;
  // The "Authorization" the request's user has saved for its site, or null.
  const std::string* savedAuthorization = nullptr;
  // Runs the test over the labels saved for the site of that host (lower
  // case), holding the site store's lock; answers -1 when there is no such site.
  std::function<int(const std::string& host, const std::function<int(SITELABELS&)>& test)> referringSite;
  REFUSALPAGEFN refusalPage = nullptr;
};

// 1 when the request holds the content override, or now earns it with Basic
// credentials (its own, else the saved ones) whose user name or password is
// the password; its own credential then goes no further upstream.
int HasContentOverride(HTTPREQUEST* request, const char* password,
                       const std::string* savedAuthorization = nullptr);

// The rating check of the request's response: null to let it pass, else the
// refusal that replaces it.
HTTPRESPONSE* CheckResponse(APPREQUEST* request, const CONTENTCHECKS& checks);
// The rating check from the labels saved for the site and its referrer alone.
HTTPRESPONSE* CheckSavedLabels(APPREQUEST* request, const CONTENTCHECKS& checks);
// The site-list check of the request.
HTTPRESPONSE* CheckRequest(APPREQUEST* request, const CONTENTCHECKS& checks);

// The refusal for the code with the explanation (plain text, escaped here,
// line feeds shown as "<BR>"); with the realm, a "WWW-Authenticate" challenge.
HTTPRESPONSE* MakeRefusal(HTTPREQUEST* request, const char* code, const std::string& explanation,
                          const char* realm, const CONTENTCHECKS& checks);
