/*
 * Decides whether a request may go out and whether a response may be shown, and builds the page
 * that replaces a refused one. The three checks share one shape: they return null when their
 * switch is off, when the exchange is not of their kind or when the user has earned the override,
 * then weigh their evidence and hand a status code and explanation to MakeRefusal. Null means "let
 * it pass" throughout. A negative rating answer means undecided, so the checks go on to the next
 * source until one allows or blocks.
 */
#include "http/httpsecu.h"

#include <strings.h>

#include <cstring>
#include <vector>

#include "gateways/tcpsecur.h"
#include "http/htmldoc.h"
#include "http/htmlpars.h"
#include "http/httpdefi.h"
#include "http/httpobj.h"
#include "http/httpreq.h"
#include "http/httpresp.h"
#include "platform/strtable.h"
#include "platform/strutil.h"
#include "server/appinst.h"

namespace {

// Ids of the string table texts that Text loads for explanations, page titles, realms and the
// Expires header.
constexpr uint32_t kInvalidLabelText = 6002;
constexpr uint32_t kUnsupportedServiceText = 6003;
constexpr uint32_t kBlockedMessageText = 7024;
constexpr uint32_t kBlockedTitleText = 7025;
constexpr uint32_t kSiteRealmText = 7026;
constexpr uint32_t kRatingRealmText = 7027;
constexpr uint32_t kExpiresText = 7106;
// The room of an explanation and of a site-list message.
constexpr size_t kExplanationSize = 1024;
constexpr size_t kSiteMessageSize = 256;
// The pseudo-host of the gateway's own pages.
constexpr const char* kPseudoHost = "Wendrake";

// A text that cannot be loaded comes back empty, so callers can join or pass on the result without
// testing it.
std::string Text(uint32_t id) {
  char buffer[256] = {};
  if (LoadStringResource(id, buffer, int(sizeof buffer)) <= 0) return {};
  return buffer;
}

// The room counts a terminating zero, so a room of 256 leaves 255 characters. It must be at least
// 1, since room - 1 would wrap around for 0.
void Cut(std::string* text, size_t room) {
  if (text->size() > room - 1) text->resize(room - 1);
}

// The request, its response and the response's cached object when it is no
// page of the gateway's own.
struct EXCHANGE {
  // Plain borrowed pointers: no reference is taken, and each of them may be null.
  HTTPREQUEST* request = nullptr;
  HTTPRESPONSE* response = nullptr;
  HTTPOBJECT* object = nullptr;
};

// Each cast yields null for a missing or foreign object, so callers need to test just the members
// they use.
EXCHANGE ExchangeOf(APPREQUEST* app) {
  EXCHANGE exchange;
  if (!app) return exchange;
  exchange.request = dynamic_cast<HTTPREQUEST*>(app->message);
  exchange.response = dynamic_cast<HTTPRESPONSE*>(app->GetResult());
  if (exchange.response && !exchange.response->generated)
    exchange.object = dynamic_cast<HTTPOBJECT*>(exchange.response->body);
  // The mark can sit on the object as well as on the response. Either one leaves the object null,
  // which makes the rating checks pass the page.
  if (exchange.object && exchange.object->generated) exchange.object = nullptr;
  return exchange;
}

// The service URL of every entry of the list, each behind a line feed.
std::string ServiceUrls(PICSLABELLIST* list) {
  // Entries "a" and "b" give "\na\nb". The leading line feeds let the result follow a message
  // directly, and MakeRefusal later shows them as line breaks.
  std::string urls;
  CITERATOR<PICSSERVICEINFO> walk;
  for (PICSSERVICEINFO* entry = walk.First(&list->services); entry; entry = walk.Next())
    urls += std::string("\n") + entry->serviceId;
  return urls;
}

// Tests every list of the chain: the first answer 1 or 0 ends the walk.
template <class ACCEPT>
int TestLists(CHAIN<PICSLABELLIST>& lists, ACCEPT test) {
  // An empty chain therefore answers "not rated".
  int answer = PICS_NOT_RATED;
  CITERATOR<PICSLABELLIST> walk;
  for (PICSLABELLIST* list = walk.First(&lists); list; list = walk.Next()) {
    const int one = test(list);
    if (one == PICS_ALLOWED || one == PICS_BLOCKED) {
      // The loop is left before Next has run out, so the walk is ended by hand.
      walk.End();
      return one;
    }
    // The first answer other than "not rated" is kept: not rated, unusable, not rated gives
    // unusable.
    if (answer == PICS_NOT_RATED) answer = one;
  }
  return answer;
}

// The host of a "Referer" value: after the scheme's ":" and any "/", up to the
// next "/", lower case.
std::string RefererHost(const std::string& referer) {
  size_t at = referer.find(':');
  at = at == std::string::npos ? 0 : at + 1;
  while (at < referer.size() && referer[at] == '/') ++at;
  std::string host = referer.substr(at, referer.find('/', at) - at);
  for (char& c : host) c = char(std::tolower(static_cast<unsigned char>(c)));
  return host;
}

// 1 when a label saved for the site that referred to the request lets the
// document pass: specific labels for the referring page itself, then the
// referring site's generic ones.
int ReferrerPasses(HTTPREQUEST* request, const std::string& url, const CONTENTCHECKS& checks) {
  if (!checks.referringSite) return 0;
  const std::string referer = request->HeaderValue("Referer", 1024);
  if (referer.empty()) return 0;
  const std::string refererUrl = NormalizePicsUrl(referer);
  TCPSECURITY* security = checks.security;
  // The test runs inside the callback, while the site store is locked, so the labels must not be
  // used after it returns.
  const int answer = checks.referringSite(RefererHost(referer), [&](SITELABELS& labels) {
    int specific = TestLists(labels.specific, [&](PICSLABELLIST* list) {
      // A list saved for another page of the referring site has no say here. The cast gives both
      // returns of the lambda the same type.
      if (NormalizePicsUrl(list->documentUrl) != refererUrl) return int(PICS_NOT_RATED);
      return security->CheckPicsLabels(url.c_str(), list, 0, nullptr);
    });
    // A block from a specific list does not end the matter: it is treated like no answer and the
    // generic lists are still asked.
    if (specific == PICS_ALLOWED) return 1;
    return TestLists(labels.generic, [&](PICSLABELLIST* list) {
             return security->CheckPicsLabels(url.c_str(), list, 1, nullptr);
           }) == PICS_ALLOWED
               ? 1
               : 0;
  });
  // An unknown site answers -1, which counts as "does not pass".
  return answer == 1 ? 1 : 0;
}

// The returned pointer points into *text, so the caller's string must outlive the MakeRefusal
// call. Null means that no challenge is sent.
const char* ChallengeRealm(TCPSECURITY* security, uint32_t realm, std::string* text) {
  if (!security->authenticateCensoredSites) return nullptr;
  *text = Text(realm);
  return text->c_str();
}

// The code of a rating refusal: "b" pages carry an explanation.
const char* RatingCode(TCPSECURITY* security, bool withExplanation) {
  // With authentication on the status must be 401, the one that makes a browser ask for
  // credentials and repeat the request.
  if (security->authenticateCensoredSites) return withExplanation ? "401_b" : "401_a";
  return withExplanation ? "474_b" : "474";
}

}  // namespace

// ---- the labels of a site -------------------------------------------------------------

SITELABELS::~SITELABELS() {
  specific.Clear(1);
  generic.Clear(1);
}

int SITELABELS::AddLabelList(PICSLABELLIST* list) {
  if (!list || !list->valid) return 0;
  const char* url = list->documentUrl;
  // A service is new to a chain when no list there has an entry of it for the URL.
  auto known = [url](CHAIN<PICSLABELLIST>& chain, PICSSERVICEINFO* entry, bool applying) {
    // For an applying list, a kept entry of the same service must itself apply to the URL. For a
    // generic one, it is enough that the kept list came from the same document URL.
    return FindInChain(chain, [&](PICSLABELLIST* kept) {
             PICSSERVICEINFO* same = kept->FindService(entry->serviceId);
             if (!same) return false;
             return applying ? same->AppliesTo(url) != 0 : strcasecmp(kept->documentUrl, url) == 0;
           }) != nullptr;
  };
  // One new service keeps the whole list: with A known and B new, the list is appended with both.
  // As "applies" is fixed before the loop, at most one of the two flags gets set.
  bool keepSpecific = false, keepGeneric = false;
  const bool applies = list->AppliesTo(url) != 0;
  CITERATOR<PICSSERVICEINFO> walk;
  for (PICSSERVICEINFO* entry = walk.First(&list->services); entry; entry = walk.Next()) {
    if (applies) {
      if (entry->AppliesTo(url) && !known(specific, entry, true)) keepSpecific = true;
    } else if (!known(generic, entry, false)) {
      keepGeneric = true;
    }
  }
  if (keepSpecific) {
    AppendHeld(specific, list);
    return 1;
  }
  if (keepGeneric) {
    AppendHeld(generic, list);
    return 1;
  }
  return 0;
}

// ---- the override ---------------------------------------------------------------------

int HasContentOverride(HTTPREQUEST* request, const char* password, const std::string* savedAuthorization) {
  if (!request) return 0;
  // Once earned, the override stays with the request, so later checks pass without looking at
  // credentials again.
  if (request->contentOverride) return 1;
  // An empty password would let any credential with an empty part through.
  if (!password || !*password) return 0;
  DATAVALUE* own = request->Authorization();
  // The request's own header takes precedence even if it does not match; the saved value is
  // consulted just when there is no header.
  std::string value = own ? own->Value() : savedAuthorization ? *savedAuthorization : std::string();
  if (value.compare(0, 6, "Basic ") != 0) return 0;
  size_t at = 6;
  while (at < value.size() && (value[at] == ' ' || value[at] == '\t' || value[at] == '\r' || value[at] == '\n'))
    ++at;
  const std::string encoded = value.substr(at);
  std::vector<char> decoded(3 * (encoded.size() / 4) + 1, '\0');
  const int length = Base64Decode(encoded.c_str(), decoded.data());
  const std::string credentials(decoded.data(), size_t(length > 0 ? length : 0));
  // Without a colon the whole text is the user name and the secret is empty, which cannot match
  // because the password is known not to be empty here.
  const size_t colon = credentials.find(':');
  const std::string user = credentials.substr(0, colon);
  const std::string secret = colon == std::string::npos ? std::string() : credentials.substr(colon + 1);
  const std::string wanted(password);
  // A decoded zero byte ends the text the password is compared with.
  auto equal = [&](const std::string& part) { return std::string(part.c_str()) == wanted; };
  if (!equal(user) && !equal(secret)) return 0;
  request->contentOverride = 1;
  // The credential was meant for the gateway alone: it goes no further.
  if (own) own->SetFlags(kHeaderOmitted);
  return 1;
}

// ---- the refusal ----------------------------------------------------------------------

HTTPRESPONSE* MakeRefusal(HTTPREQUEST* request, const char* code, const std::string& explanation,
                          const char* realm, const CONTENTCHECKS& checks) {
  // The order matters: cutting before escaping cannot split an entity such as "&lt;", and line
  // breaks are inserted after escaping so that their "<BR>" tags survive.
  std::string text = explanation;
  Cut(&text, kExplanationSize);
  std::string html = HtmlEscape(text);
  // A line feed grows from one character to the four of "<BR>", so four times the length plus a
  // zero is enough; the rest is spare. If the conversion fails, the escaped text is used without
  // breaks.
  std::vector<char> broken(kExplanationSize + 4 * html.size() + 1, '\0');
  if (LineBreaksToHtml(html.c_str(), broken.data(), int32_t(broken.size()))) html = broken.data();

  // The service's own page for the code comes first; a null from it falls through to the page
  // built below.
  HTTPRESPONSE* response = checks.refusalPage ? checks.refusalPage(request, code, html.c_str()) : nullptr;
  if (!response) {
    // The page as every generated document is built; the reply carries the page
    // alone, without the zero byte that ends such data.
    const std::string title = Text(kBlockedTitleText);
    const std::string message = Text(kBlockedMessageText);
    const std::string extra = "<P>" + html + "</P>";
    auto* object = new HTTPOBJECT(nullptr, nullptr, nullptr, 0, 0);
    // This reference is given back on both failure exits below.
    object->AddRef();
    if (!HTMLDOC::Create(object, title.c_str(), title.c_str(), message.c_str(),
                         html.empty() ? nullptr : extra.c_str()) ||
        !object->TruncateData(GeneratedPageLength(object))) {
      object->Release();
      return nullptr;
    }
    object->generated = 0;
    object->AddHeader("Expires", Text(kExpiresText).c_str());
    object->SetComplete(1, 0);
    response = BuildStatusResponse(request, code, object, 0, 1);
    if (!response) {
      object->Release();
      return nullptr;
    }
    // Taken after the truncation, so the length does not count the ending zero byte.
    response->AddHeader("Content-Length", std::to_string(object->DataLength()).c_str());
    response->length = int32_t(object->DataLength());
    response->lengthRecorded = 1;
  }
  // Applies to both kinds of page, the service's own and the one built here.
  if (realm) {
    const std::string challenge = std::string("Basic realm = \"") + realm + "\"";
    response->AddHeader("WWW-Authenticate", challenge.c_str());
  }
  return response;
}

// ---- the checks -----------------------------------------------------------------------

HTTPRESPONSE* CheckResponse(APPREQUEST* app, const CONTENTCHECKS& checks) {
  // Sources are asked in order: labels in the document, labels saved for the site, those of the
  // referring site, then the Voluntary Content Rating. An allowing answer passes the document at
  // once. A PICS block skips the sources after it, and if nothing decides, viewNonRatedSites does.
  TCPSECURITY* security = checks.security;
  if (!security || !(security->contentRatingEnabled || security->vcrRatingEnabled)) return nullptr;
  const EXCHANGE exchange = ExchangeOf(app);
  if (!exchange.request || !exchange.object || !exchange.object->document ||
      exchange.object->document->ClassTag() != HTTPOBJECT::kTagParsedDoc)
    return nullptr;
  // The class tag tested above is what makes this static_cast valid.
  auto* document = static_cast<HTMLDOCPARSED*>(exchange.object->document);
  HTTPREQUEST* request = exchange.request;
  if (security->authenticateCensoredSites &&
      HasContentOverride(request, security->password.Text(), checks.savedAuthorization))
    return nullptr;
  const bool viewNonRated = security->viewNonRatedSites != 0;

  // Starting as unusable, a negative value, lets a document without labels fall through to the
  // later sources.
  int pics = PICS_UNUSABLE;
  bool explained = false;
  std::string explanation;
  int labels = 0, notRated = 0;
  bool siteGotLabels = false;
  std::string documentServices;
  const std::string url = request->FormatUrl(0, 1, 1, 1, 1);
  if (security->contentRatingEnabled) {
    CITERATOR<DATAVALUE> walk;
    for (DATAVALUE* entry = walk.First(&document->httpEquivList); entry; entry = walk.Next()) {
      if (strcasecmp(entry->name, "PICS-Label") != 0) continue;
      ++labels;
      std::string text = entry->Value();
      // Leading quotes would hide the start of the label from the parser. A text of nothing but
      // quotes becomes empty.
      text.erase(0, text.find_first_not_of("\"'"));
      // Decoding is done in place and returns the new length; the resize drops the leftover tail.
      text.resize(DecodeHtmlEntities(text.data(), 1));
      auto* list = new PICSLABELLIST(text.c_str(), url.c_str());
      list->AddRef();
      if (list->valid) {
        documentServices += ServiceUrls(list);
        // Each valid label overwrites the previous answer, while an invalid one leaves it as it
        // was.
        pics = security->CheckPicsLabels(url.c_str(), list, 0, nullptr);
        if (checks.siteLabels) {
          checks.siteLabels->AddLabelList(list);
          // Set even when the list was not kept; it makes the check skip the saved labels further
          // down.
          siteGotLabels = true;
        }
        std::string message;
        if (pics == PICS_BLOCKED) {
          // Asked a second time to get the message. A block replaces an explanation already noted,
          // whereas the weaker cases below keep the first one.
          security->CheckPicsLabels(url.c_str(), list, 0, &message);
          explanation = message;
          explained = true;
        } else if (pics == PICS_NOT_RATED) {
          ++notRated;
        } else if (pics == PICS_UNUSABLE && !explained && !viewNonRated) {
          security->CheckPicsLabels(url.c_str(), list, 0, &message);
          explanation = Text(kUnsupportedServiceText) + message;
          explained = true;
        }
      } else if (!explained && !viewNonRated) {
        explanation = Text(kInvalidLabelText) + text;
        explained = true;
      }
      // Drops this loop's reference; a list that AddLabelList kept lives on through its own.
      list->Release();
      if (pics == PICS_ALLOWED) {
        walk.End();
        return nullptr;
      }
      if (pics == PICS_BLOCKED) {
        walk.End();
        break;
      }
    }
  }

  // Labels saved for the site, then for the site that referred to the document.
  if (security->contentRatingEnabled && pics < 0 && !siteGotLabels && checks.siteLabels) {
    const auto test = [&](PICSLABELLIST* list) {
      const int answer = security->CheckPicsLabels(url.c_str(), list, 1, nullptr);
      // If the document had labels of its own, their explanation stands unless a saved list
      // blocks.
      if (answer == PICS_BLOCKED || (labels == 0 && !viewNonRated)) {
        std::string message;
        security->CheckPicsLabels(url.c_str(), list, 1, &message);
        if (answer == PICS_NOT_RATED) message = Text(kUnsupportedServiceText) + ServiceUrls(list);
        explanation = message;
        explained = true;
      }
      return answer;
    };
    int saved = TestLists(checks.siteLabels->specific, test);
    if (saved != PICS_ALLOWED && saved != PICS_BLOCKED) saved = TestLists(checks.siteLabels->generic, test);
    if (saved == PICS_ALLOWED) return nullptr;
    // Other saved answers leave pics negative, so the referring site and the voluntary rating
    // still get their turn.
    if (saved == PICS_BLOCKED) pics = PICS_BLOCKED;
  }
  if (security->contentRatingEnabled && pics < 0 && ReferrerPasses(request, url, checks)) return nullptr;

  // Holds when no label was invalid or unusable: three labels, all not rated, name the services of
  // all three. With one invalid label it is 2 against 3 and the earlier explanation stays.
  if (!viewNonRated && labels > 0 && pics == PICS_NOT_RATED && notRated == labels) {
    explanation = Text(kUnsupportedServiceText) + documentServices;
    explained = true;
  }

  // The Voluntary Content Rating, when no PICS label decided.
  bool vcrAnswered = false;
  if (security->vcrRatingEnabled && pics < 0) {
    std::string label;
    if (HTMLDOCPARSED::GetMetaName(document, &label, "Voluntary Content Rating")) {
      label.erase(0, label.find_first_not_of("\"'"));
      if (!security->vcr) return nullptr;
      std::string message;
      if (security->vcr->CheckLabel(label.c_str(), &message) == 1) return nullptr;
      // From here the document is refused even if non-rated sites may be viewed, because it did
      // carry a rating.
      vcrAnswered = true;
      explanation = message;
      explained = !message.empty();
    }
  }

  const char* code;
  // With no answer at all, viewing of non-rated sites off and authentication off, the code is
  // plain "474", or "474_b" if an explanation was noted.
  if (!vcrAnswered && pics < 0) {
    if (viewNonRated) return nullptr;
    code = RatingCode(security, explained);
  } else {
    code = RatingCode(security, true);
  }
  std::string realmText;
  return MakeRefusal(request, code, explained ? explanation : std::string(),
                     ChallengeRealm(security, kRatingRealmText, &realmText), checks);
}

// Judges by saved labels without looking at the document's content, so the object need not have
// been parsed.
HTTPRESPONSE* CheckSavedLabels(APPREQUEST* app, const CONTENTCHECKS& checks) {
  TCPSECURITY* security = checks.security;
  if (!security || !security->contentRatingEnabled) return nullptr;
  const EXCHANGE exchange = ExchangeOf(app);
  if (!exchange.request || !exchange.object) return nullptr;
  HTTPREQUEST* request = exchange.request;
  if (security->authenticateCensoredSites &&
      HasContentOverride(request, security->password.Text(), checks.savedAuthorization))
    return nullptr;
  const bool viewNonRated = security->viewNonRatedSites != 0;
  const std::string url = request->FormatUrl(0, 1, 1, 1, 1);

  int answer = PICS_NOT_RATED;
  // Borrowed from siteLabels; it marks the list whose message will explain the refusal.
  PICSLABELLIST* remembered = nullptr;
  std::string services;
  if (checks.siteLabels) {
    for (CHAIN<PICSLABELLIST>* lists : {&checks.siteLabels->specific, &checks.siteLabels->generic}) {
      CITERATOR<PICSLABELLIST> walk;
      for (PICSLABELLIST* list = walk.First(lists); list; list = walk.Next()) {
        services += ServiceUrls(list);
        // The walk goes on after a block just to collect the service URLs; later lists can no
        // longer change the answer.
        if (answer == PICS_BLOCKED) continue;
        const int one = security->CheckPicsLabels(url.c_str(), list, 1, nullptr);
        if (one == PICS_ALLOWED) {
          walk.End();
          return nullptr;
        }
        // A block takes the place of a remembered unusable list, but a second unusable one does
        // not: unusable, not rated, blocked remembers the third.
        if (one == PICS_BLOCKED || (one == PICS_UNUSABLE && !remembered)) {
          remembered = list;
          answer = one;
        }
      }
    }
  }
  // The referring site can help an undecided document but cannot lift a block.
  if (answer != PICS_BLOCKED && ReferrerPasses(request, url, checks)) return nullptr;

  std::string explanation;
  if (answer == PICS_BLOCKED || !viewNonRated) {
    if (remembered) {
      // Repeats the check on the remembered list to obtain its message; the answer of this run is
      // the one used below.
      answer = security->CheckPicsLabels(url.c_str(), remembered, 1, &explanation);
    } else if (answer == PICS_NOT_RATED) {
      // With no labels saved, services is empty and the message stands alone.
      explanation = Text(kUnsupportedServiceText) + services;
    }
  }
  if (answer == PICS_ALLOWED) return nullptr;
  if (answer < 0 && viewNonRated) return nullptr;
  const char* code = RatingCode(security, answer == PICS_BLOCKED || !explanation.empty());
  std::string realmText;
  return MakeRefusal(request, code, explanation, ChallengeRealm(security, kRatingRealmText, &realmText),
                     checks);
}

// Needs no response, as it judges by host and path alone. Its refusals use the "_c" codes and a
// realm of their own, apart from those of the rating checks.
HTTPRESPONSE* CheckRequest(APPREQUEST* app, const CONTENTCHECKS& checks) {
  TCPSECURITY* security = checks.security;
  if (!security || !security->siteBlockingEnabled || !security->siteFilter) return nullptr;
  HTTPREQUEST* request = app ? dynamic_cast<HTTPREQUEST*>(app->message) : nullptr;
  if (!request) return nullptr;
  if (security->authenticateCensoredSites &&
      HasContentOverride(request, security->password.Text(), checks.savedAuthorization))
    return nullptr;
  // The gateway's own pages are never refused by the site list.
  if (strcasecmp(request->Host().c_str(), kPseudoHost) == 0) return nullptr;
  std::string message;
  if (!security->siteFilter->IsBlocked(request->Host().c_str(), request->Path().c_str(), &message))
    return nullptr;
  // Cuts to 255 characters, well within the larger limit that MakeRefusal applies.
  Cut(&message, kSiteMessageSize);
  std::string realmText;
  return MakeRefusal(request, security->authenticateCensoredSites ? "401_c" : "474_c", message,
                     ChallengeRealm(security, kSiteRealmText, &realmText), checks);
}
