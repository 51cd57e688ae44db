// The routines behind the gateway's own commands and their two tables.
#include "http/httpcmds.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "http/htmlcach.h"
#include "http/htmlgws.h"
#include "http/htmlreq.h"
#include "http/httpappl.h"
#include "http/httpcfg.h"
#include "http/httpdefi.h"
#include "http/httpflow.h"
#include "http/httplent.h"
#include "http/httpobj.h"
#include "http/httppac.h"
#include "http/httpreq.h"
#include "http/httpresp.h"
#include "http/httpsite.h"
#include "platform/filestor.h"
#include "platform/strutil.h"
#include "platform/trace.h"
#include "server/appinst.h"
#include "server/localreq.h"
#include "server/svrsys.h"

namespace {

constexpr const char* kPseudoHost = "Wendrake";
// These names are relative: InConfiguration puts the configuration directory in front of them when
// the files are written, while AdminTextFile hands back the bare name.
constexpr const char* kCacheListing = "CACHE.DAT";
constexpr const char* kTraceFile = "TRACE.DAT";
constexpr const char* kProfileCopy = "PROFILE.TMP";
// The largest number of copies of one saved object told apart by extension.
constexpr int kMaxOutputCopies = 999;

// Gives null for a null process as well as for a message of another class, so callers test the
// result once before they use it.
HTTPREQUEST* RequestOf(APPREQUEST* process) {
  return process ? dynamic_cast<HTTPREQUEST*>(process->message) : nullptr;
}

HTTPDEFINITION* DefinitionOf(HTTPAPPINSTANCE* instance) {
  return instance ? dynamic_cast<HTTPDEFINITION*>(instance->definition) : nullptr;
}

NETWORKINTERFACE* Lines() { return ServerSystem ? &ServerSystem->lines : nullptr; }

// A decimal number at the cursor (digits only, at most nine); -1 without one.
long ReadDecimal(const char** cursor) {
  // The cursor moves on success alone. With "60,x" the result is 60 and the cursor stands on the
  // comma; after a failure it is where it was, so the caller can still look at the same text.
  const char* at = *cursor;
  long value = 0;
  int digits = 0;
  while (std::isdigit(static_cast<unsigned char>(*at)) && digits < 9) {
    value = value * 10 + (*at++ - '0');
    ++digits;
  }
  // A tenth digit fails the whole number instead of cutting it: "1234567890" gives -1. Nine digits
  // are at most 999999999, so callers may narrow the result to 32 bits.
  if (!digits || std::isdigit(static_cast<unsigned char>(*at))) return -1;
  *cursor = at;
  return value;
}

// A hexadecimal number at the cursor (at most eight digits); -1 without one.
int64_t ReadHex(const char** cursor) {
  const char* at = *cursor;
  int64_t value = 0;
  int digits = 0;
  while (std::isxdigit(static_cast<unsigned char>(*at)) && digits < 8) {
    const char c = char(std::tolower(static_cast<unsigned char>(*at++)));
    // Letters are lower-cased first, so whatever lies above '9' is a to f. For "1f" the value goes
    // 1, then 1 * 16 + 15 = 31.
    value = value * 16 + (c <= '9' ? c - '0' : c - 'a' + 10);
    ++digits;
  }
  // Eight digits reach at most 4294967295. That fits the uint32_t numbers of sites, objects and
  // requests, and the 64-bit result keeps -1 apart from all of them.
  if (!digits || std::isxdigit(static_cast<unsigned char>(*at))) return -1;
  *cursor = at;
  return value;
}

// Text safe inside a URL query: letters, digits and "-._~*,/:" as they are,
// everything else %-escaped.
std::string QueryEscape(std::string_view text) { return PercentEscape(text, kQuerySafe); }

// A redirection made by the pseudo-host (no body).
HTTPRESPONSE* Redirect(HTTPREQUEST* request, const std::string& location) {
  // A control character such as CR or LF would end the Location line early and start another
  // header, so such a location gives no response. The loop variable is unsigned so that bytes from
  // 0x80 up don't count as negative and fall below 0x20.
  for (unsigned char c : location)
    if (c < 0x20 || c == 0x7f) return nullptr;
  HTTPRESPONSE* response = BuildStatusResponse(request, "302", nullptr, 0, 0);
  if (!response) return nullptr;
  response->SetHeader("Location", location.c_str());
  // States that no body follows, so the client doesn't wait for one on a connection that stays
  // open.
  response->SetHeader("Content-Length", "0");
  return response;
}

// "http://<gateway>/Gateway-Administration?pswd=<key>&" and the rest.
std::string AdminLink(APPREQUEST* process, const std::string& rest) {
  // The credential is escaped because an '&' or '%' in it would change how the query is split and
  // decoded. The rest is appended as it stands, so a caller has to escape whatever free text it
  // puts there, as CacheRemoveItemReply does with the site name.
  return "http://" + GatewayLinkAddress(process) + "/Gateway-Administration?pswd=" +
         QueryEscape(AdminLinkCredential()) + "&" + rest;
}

// ---- status pages and the gateway status text ---------------------------------------

HTTPOBJECT* ConnStatusPage(HTTPAPPINSTANCE*, APPREQUEST* process, const char*, const char*) {
  // The user's page reloads itself every 60 seconds through the META line; the page asked for from
  // the administration side gets an empty refresh text. ConnectionReply calls this too, with null
  // command and value, which is fine as neither is used.
  HTTPREQUEST* request = RequestOf(process);
  const bool fromAdmin = request && request->fromAdminPage;
  const std::string refresh =
      fromAdmin ? std::string()
                : "<META HTTP-EQUIV=\"refresh\" content=\"60;URL=http://" +
                      HtmlEscape(GatewayLinkAddress(process)) + "/Gateway-User?Conn-Status=\">";
  HTTPOBJECT* object = NewLocalObject();
  if (!HTMLGWSDOC::Create(object, refresh.c_str(), fromAdmin ? 1 : 0)) {
    object->Release();
    return nullptr;
  }
  return FinishLocalObject(object);
}

HTTPRESPONSE* DialingReply(HTTPAPPINSTANCE* instance, APPREQUEST* process, const char*,
                           const char* value) {
  // The dialing page is shown only while there are active lines and all of them are still dialing.
  // As soon as one is through, or the gateway is offline, the waiting browser's next reload gets
  // the "482" answer instead, and the reloading ends here.
  NETWORKINTERFACE* lines = Lines();
  if (!lines || lines->offline || lines->activeLines == 0 || lines->activeLines != lines->linesDialing)
    return ProcessLocalRequest(instance, process, "482", nullptr, 1);
  // The wait shrinks with each reload, down to 3 seconds, because the page passes its own delay
  // back as the value. With a setting of 10 the first page, asked for without a value, says 10;
  // its reload brings "10" and gets 9, then 8, and so on to 3. An unreadable value reads as -1 and
  // gives 3.
  long delay = 3;
  if (value) {
    const char* at = value;
    const long asked = ReadDecimal(&at);
    delay = asked > 3 ? asked - 1 : 3;
  } else if (HTTPDEFINITION* definition = DefinitionOf(instance)) {
    delay = definition->Settings()->dialingBannerRefresh;
  }
  const std::string address = HtmlEscape(GatewayLinkAddress(process));
  const std::string text = "<META HTTP-EQUIV=\"refresh\" content=\"" + std::to_string(delay) +
                           ";URL=http://" + address + "/Gateway-User?Conn-Dialing=" +
                           std::to_string(delay) + "\">";
  return ErrorReply(instance, "480_a", RequestOf(process), text.c_str(), 1);
}

// The peer is one this gateway knows: a user of the gateway by address.
bool IsConfiguredPeer(const std::string& address) {
  if (!ServerSystem || address.empty()) return false;
  return ServerSystem->options.users.FindUserByAddress(address.c_str()) != nullptr;
}

// The gateway status text into a new object; lines of lenders with the
// number and a redial pending are connected while the list is written.
HTTPOBJECT* StatusTextObject(uint32_t identification) {
  // An identification of 0 means a plain status: no line is touched. Otherwise the matching lines
  // are told to connect before the text is made, so the text is taken from their state after that
  // call.
  NETWORKINTERFACE* lines = Lines();
  const int listLines = ServerSystem && ServerSystem->configuration.enableProxyNetworking;
  if (identification && lines) {
    // Line numbers start at 1, and a number may lack a line or a lent record, hence both null
    // tests. The relaxed atomic load pairs with the store in ConnectionReply, which another thread
    // may be doing; only the number itself is shared this way, so no order with other fields is
    // needed.
    for (int n = 1; n <= kLineRecords; ++n) {
      LINEINTERFACE* line = lines->Line(n);
      LENTLINE* lent = LentLineRecord(n);
      if (line && lent && line->redialPending && std::atomic_ref<uint32_t>(lent->lenderIdentification).load(std::memory_order_relaxed) == identification)
        lines->ConnectLine(n, 1, 1);
    }
  }
  const std::string text = lines ? GatewayStatusText(lines, listLines) : std::string();
  HTTPOBJECT* object = NewLocalObject();
  // SetData reports how many bytes it took. Anything short of the full text drops the object, so a
  // cut status list isn't sent.
  if (object->SetData(std::string_view(text)) != int32_t(text.size())) {
    object->Release();
    return nullptr;
  }
  object->AddHeader("Content-Type", "text/plain");
  return FinishLocalObject(object);
}

// An answer with no content, which StatusQueryText gives to notices, to "Stop" and to a "Start" it
// doesn't accept.
HTTPOBJECT* EmptyObject() { return FinishLocalObject(NewLocalObject()); }

// Three kinds of sender end up here: a lender posting its status, a satellite saying
// "Start,<number>" or "Stop", and a plain query for the status text. The request's class tag
// separates the first from the others, and the text then decides between the rest.
HTTPOBJECT* StatusQueryText(HTTPAPPINSTANCE*, APPREQUEST* process, const char*, const char* value) {
  // Only a gateway that lends its lines answers other gateways.
  if (!ServerSystem || !ServerSystem->configuration.enableProxyNetworking) return nullptr;
  HTTPREQUEST* request = RequestOf(process);
  if (!request) return nullptr;
  LOCALPEER peer;
  const int hasLink = LocalPeerOf(process, &peer);
  std::string text = value ? value : "";
  if (!text.empty() && text[0] == '?') text.erase(0, 1);
  if (request->ClassTag() == MakeTag("HPST")) {
    // A lender's status: only from the lender a lent line names.
    if (const int32_t line = hasLink ? FindLentLineByLender(peer.peerAddress.c_str()) : 0) {
      // The kind and line number are left on the request for whoever handles it after this
      // routine. The answer is the same empty object whether or not the sender was matched to a
      // lent line.
      request->requestKind = LENT_NOTICE_RECEIVED;
      request->lentLineNumber = line;
    }
    return EmptyObject();
  }
  if (strncasecmp(text.c_str(), "Stop", 4) == 0) {
    // Lines() can't be null here, since it depends only on ServerSystem, which was tested on
    // entry.
    if (hasLink && !peer.peerAddress.empty()) Lines()->RemoveSatellite(peer.peerAddress.c_str());
    return EmptyObject();
  }
  uint32_t identification = 0;
  if (strncasecmp(text.c_str(), "Start,", 6) == 0) {
    const char* at = text.c_str() + 6;
    uint32_t number = 0;
    // The number must be above 0 and be followed by a comma or the end of the text, so "Start,0"
    // is refused. The checks on the text, the link and the peer all come before AddSatellite, so a
    // refused "Start" registers nothing.
    const bool valid = ReadGatewayNumber(&at, &number) && number > 0 && (*at == ',' || *at == '\0');
    if (!valid || !hasLink || !IsConfiguredPeer(peer.peerAddress)) return EmptyObject();
    Lines()->AddSatellite(peer.peerAddress.c_str());
    identification = number;
  }
  // A plain query arrives with identification still 0 and so connects no line; an accepted "Start"
  // passes its number on, and lines with a redial pending for that lender are connected.
  return StatusTextObject(identification);
}

// A request with tag HGET only gets the form page, with the credential escaped for HTML; line
// changes need tag HPST. The value is read from left to right as "form,", "line=N&", "connect=up"
// or "connect=down" and ",number", each part optional but in this order.
HTTPRESPONSE* ConnectionReply(HTTPAPPINSTANCE* instance, APPREQUEST* process, const char*,
                              const char* value) {
  HTTPREQUEST* request = RequestOf(process);
  if (!request) return nullptr;
  if (request->ClassTag() == MakeTag("HGET")) {
    const std::string key = HtmlEscape(AdminLinkCredential());
    return ProcessLocalRequest(instance, process, "L203", key.c_str(), 1);
  }
  if (request->ClassTag() != MakeTag("HPST")) return nullptr;
  const char* at = value ? value : "";
  bool form = false;
  long line = 0;
  int action = -1;
  uint32_t identification = 0;
  if (std::strncmp(at, "form,", 5) == 0) {
    form = true;
    at += 5;
  }
  if (std::strncmp(at, "line=", 5) == 0) {
    at += 5;
    // An unreadable number gives -1, which the test for line > 0 below turns away, so no line is
    // changed and the sender still gets the current status.
    line = ReadDecimal(&at);
    if (*at == '&') ++at;
  }
  if (std::strncmp(at, "connect=", 8) == 0) {
    at += 8;
    if (std::strncmp(at, "up", 2) == 0) action = 1;
    else if (std::strncmp(at, "down", 4) == 0) action = 0;
    if (action >= 0) {
      // Steps over the word just matched, two characters for "up" and four for "down", to reach a
      // comma and the identification behind it.
      at += action ? 2 : 4;
      if (*at == ',') {
        ++at;
        ReadGatewayNumber(&at, &identification);
      }
    }
  }
  NETWORKINTERFACE* lines = Lines();
  // Line() returning null rules out a number that has no line. An action of -1, when neither "up"
  // nor "down" was found, must not reach ConnectLine, where 0 and 1 stand for down and up.
  if (line > 0 && action >= 0 && lines && lines->Line(int(line))) {
    // A registered satellite's connect opens the line for it.
    LOCALPEER peer;
    if (action == 1 && LocalPeerOf(process, &peer) && !peer.peerAddress.empty())
      lines->ConnectLineForSatellite(int(line), peer.peerAddress.c_str());
    else
      lines->ConnectLine(int(line), action, 0);
    // Remembers the number in the line's lent record. StatusTextObject compares against it when a
    // "Start" with the same number comes in, to find the lines whose redial is pending. A "down"
    // or a missing number leaves the earlier value in place.
    if (action == 1 && identification > 0) {
      if (LENTLINE* lent = LentLineRecord(int32_t(line)))
        std::atomic_ref<uint32_t>(lent->lenderIdentification).store(identification, std::memory_order_relaxed);
    }
  }
  // The 0 keeps this answer to reporting: no further line is connected while the status text is
  // made.
  HTTPOBJECT* object = form ? ConnStatusPage(instance, process, nullptr, nullptr) : StatusTextObject(0);
  if (!object) return nullptr;
  return LocalObjectReply(request, "200", object);
}

// ---- files for the administrator ----------------------------------------------------

const char* WelcomeFile(HTTPAPPINSTANCE* instance, APPREQUEST*, const char*, const char*, char* path,
                        char* argument) {
  // The template argument is in milliseconds while the setting is in seconds: the default of 10
  // becomes "10000". Without a definition that same default is used. Both buffers belong to the
  // caller and must have the sizes kLocalPathSize and kLocalArgumentSize.
  HTTPDEFINITION* definition = DefinitionOf(instance);
  const long refresh = definition ? long(definition->Settings()->loginBannerRefresh) : 10;
  std::snprintf(argument, kLocalArgumentSize, "%ld", refresh * 1000);
  CopyText(path, "welcwind.htm", kLocalPathSize);
  return path;
}

// The file of the configuration directory under that name.
std::string InConfiguration(const char* name) {
  // With no configuration directory set, the current directory stands in, so the result is a
  // usable path either way.
  const std::string directory = ServerSystem && ServerSystem->configDirectory[0] ? ServerSystem->configDirectory : ".";
  return directory + "/" + name;
}

// The source's text with its secrets written as "****" into the
// configuration directory's file of that name (mode 0600).
bool WriteMaskedCopy(const std::string& source, const char* name) {
  // The source is read to its end before the target is opened. That order matters because the log
  // and the trace are masked in place: source and target are then the same file, and O_TRUNC would
  // empty it before it was read.
  std::ifstream in(source, std::ios::binary);
  if (!in) return false;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  text = MaskViewSecrets(text);
  const std::string target = InConfiguration(name);
  // O_NOFOLLOW makes the open fail when the name is a symbolic link, so the text can't land in a
  // file elsewhere.
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  size_t done = 0;
  // A write may take fewer bytes than it was given, so the loop goes on from where it stopped. An
  // error or a write of nothing ends it with done below the size, which the test after it reports
  // as failure.
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) break;
    done += size_t(n);
  }
  // The close stands first in the condition so that the descriptor is given back even after a
  // short write. A failing close counts as a failed copy too, as it can be the first sign that
  // data was not stored.
  const bool good = ::close(fd) == 0 && done == text.size();
  return good;
}

// Makes the asked-for file in the configuration directory at the time of the request and returns
// its bare name in path. Null means an unknown command or a file that couldn't be prepared. The
// command string picks the branch, so it has to match the row names in kAdminCommands.
const char* AdminTextFile(HTTPAPPINSTANCE* instance, APPREQUEST*, const char* command, const char*,
                          char* path, char* argument) {
  (void)argument;
  if (!ServerSystem || !command) return nullptr;
  std::string name;
  if (strcasecmp(command, "Gateway-Log") == 0) {
    const std::string log = ServerSystem->systemLog.GetFileName(0);
    const std::string copy = InConfiguration("SYSTEMLOG.TMP");
    // The steps depend on their order: a log name must exist, then the log is copied, then the
    // copy is overwritten with its masked text. A failure at any of them stops the rest and leads
    // to the unlink below.
    const bool copied = !log.empty() && ServerSystem->systemLog.CopyTo(copy.c_str()) == LOGFILE::kCopied &&
                        WriteMaskedCopy(copy, "SYSTEMLOG.TMP");
    if (!copied) {
      ::unlink(copy.c_str());  // nothing of the log stays behind unmasked
      return nullptr;
    }
    name = "SYSTEMLOG.TMP";
  } else if (strcasecmp(command, "Gateway-Profile") == 0) {
    const char* file = ServerSystem->configuration.FileName();
    if (!file || !*file) return nullptr;
    std::string source = file;
    // A profile name without a slash is taken as a file of the configuration directory; one with a
    // slash is used as the path it is.
    if (source.find('/') == std::string::npos) source = InConfiguration(file);
    if (!WriteMaskedCopy(source, kProfileCopy)) return nullptr;
    name = kProfileCopy;
  } else if (strcasecmp(command, "Gateway-Trace") == 0) {
    const std::string trace = InConfiguration(kTraceFile);
    // The trace is first written unmasked and then masked in the same file. If either step fails
    // the file is deleted, so an unmasked or half-written one isn't left there.
    if (!WriteTraceLog(PlatformTraceTable(), trace.c_str()) || !WriteMaskedCopy(trace, kTraceFile)) {
      ::unlink(trace.c_str());
      return nullptr;
    }
    name = kTraceFile;
  } else if (strcasecmp(command, "Cache-File") == 0) {
    HTTPDEFINITION* definition = DefinitionOf(instance);
    auto* type = definition ? dynamic_cast<HTTPAPPTYPE*>(definition->type) : nullptr;
    if (!type) return nullptr;
    const std::string listing = InConfiguration(kCacheListing);
    type->WriteContents(listing.c_str(), 1, 0);
    name = kCacheListing;
  } else {
    return nullptr;
  }
  CopyText(path, name.c_str(), kLocalPathSize);
  return path;
}

// ---- cache pages ---------------------------------------------------------------------

HTTPOBJECT* CachePage(HTTPAPPINSTANCE* instance, APPREQUEST*, const char* command, const char* value) {
  // Serves four commands from one parser: the cache list, the site list and their two removal
  // forms. The command decides between listing and removal and whether sites or objects are shown;
  // the value narrows the objects.
  HTTPDEFINITION* definition = DefinitionOf(instance);
  if (!definition || !command) return nullptr;
  const bool removal = strncasecmp(command, "Cache-Remove", 12) == 0;
  std::string site;
  std::string extension;
  bool siteList = strcasecmp(command, "Gateway-Sites") == 0 || strcasecmp(command, "Cache-Remove-SiteList") == 0;
  uint32_t continueFrom = 0;
  int32_t sizes[2] = {0, 0};
  bool limited = false;
  if (!siteList && value && *value) {
    const char* at = value;
    // The value is "*.extension" or "*-site", up to the first comma, then optional limits.
    // "*-host,.1f,100-200" gives site "host", continueFrom 31 and sizes 100 and 200; "*.gif,100"
    // gives extension "gif", minimum 100 and maximum 0. A value with neither prefix is ignored and
    // the page is unfiltered.
    if (std::strncmp(at, "*.", 2) == 0 || std::strncmp(at, "*-", 2) == 0) {
      const bool isSite = at[1] == '-';
      at += 2;
      const char* end = std::strchr(at, ',');
      std::string text(at, end ? size_t(end - at) : std::strlen(at));
      (isSite ? site : extension) = text;
      at = end ? end + 1 : at + text.size();
      if (isSite && *at == '.') {
        ++at;
        const int64_t number = ReadHex(&at);
        if (number > 0) continueFrom = uint32_t(number);
        if (*at == ',') ++at;
      }
      // Size limits are read for plain lists only; a removal list ignores them. A minimum that
      // can't be read leaves limited false, while a bad or missing maximum becomes 0.
      if (!removal && std::isdigit(static_cast<unsigned char>(*at))) {
        const long minimum = ReadDecimal(&at);
        long maximum = 0;
        if (*at == '-') {
          ++at;
          maximum = ReadDecimal(&at);
        }
        if (minimum >= 0) {
          sizes[0] = int32_t(minimum);
          sizes[1] = int32_t(maximum > 0 ? maximum : 0);
          limited = true;
        }
      }
    }
  }
  HTTPOBJECT* object = NewLocalObject();
  // Three cases share this argument: "*" asks for the list of sites, a name for the objects of
  // that site, and null for no site at all. In the same way the sizes go as null unless limits
  // were given, so a minimum of 0 is still told apart from none.
  const char* siteArgument = siteList ? "*" : site.empty() ? nullptr : site.c_str();
  if (!HTMLCACHEDOC::Create(definition, object, removal ? 1 : 0, siteArgument,
                            extension.empty() ? nullptr : extension.c_str(), continueFrom,
                            limited ? sizes : nullptr)) {
    object->Release();
    return nullptr;
  }
  return FinishLocalObject(object);
}

// The site with that number and its object with that number (a reference
// on each for the caller), under the site store's mutex.
bool FindCachedObject(HTTPDEFINITION* definition, uint32_t siteNumber, uint32_t objectNumber,
                      HTTPSITE** siteOut, HTTPOBJECT** objectOut) {
  // The references are added while the mutex is still held, so neither the site nor the object can
  // go away between being found and being used. The caller releases both after a true result;
  // after false there is nothing to release and the outputs are unchanged.
  MSEMLOCK lock(definition->StoreMutex());
  for (bSPOINTER* node = definition->siteStore->Rows().First(); node != EndNode(); node = node->next) {
    auto* site = node->As<HTTPSITE>();
    if (!site || site->GetOwnerNumber() != siteNumber || !site->objects) continue;
    for (bSPOINTER* at = site->objects->Rows().First(); at != EndNode(); at = at->next) {
      auto* object = at->As<HTTPOBJECT>();
      if (!object || object->Number() != objectNumber) continue;
      site->AddRef();
      object->AddRef();
      *siteOut = site;
      *objectOut = object;
      return true;
    }
    // The first site with that number settles the search; if it lacks the object, no later site is
    // tried.
    return false;
  }
  return false;
}

// The numbers of the nearest storable objects of the site before and after
// the object (0 when none).
void NeighbourNumbers(HTTPDEFINITION* definition, HTTPSITE* site, HTTPOBJECT* object, uint32_t* before,
                      uint32_t* after) {
  MSEMLOCK lock(definition->StoreMutex());
  *before = *after = 0;
  // Until the object is met, before is overwritten by each storable one, so it ends as the
  // nearest; the first storable one after it ends the walk. With 3, 8, the object 9, then 12, and
  // 8 not storable, the results are 3 and 12.
  bool passed = false;
  for (bSPOINTER* at = site->objects->Rows().First(); at != EndNode(); at = at->next) {
    auto* other = at->As<HTTPOBJECT>();
    if (!other) continue;
    if (other == object) {
      passed = true;
      continue;
    }
    if (!other->storable) continue;
    if (!passed) {
      *before = other->Number();
    } else {
      *after = other->Number();
      return;
    }
  }
}

// The object's URL as it was asked for.
std::string ObjectUrl(HTTPSITE* site, HTTPOBJECT* object) {
  const std::string name = object->Name();
  const bool ftp = name.compare(0, 4, "ftp:") == 0;
  std::string path = ftp ? name.substr(4) : name;
  std::string url = std::string(ftp ? "ftp:" : "http:") + "//" + site->Name();
  if (path.empty() || path[0] != '/') url += "/";
  return url + path;
}

// Writes the form that ReadNumberPair reads back: 31 and 255 become "1f,ff". Two numbers of eight
// digits, the comma and the NUL need 18 of the 32 characters.
std::string NumberPair(uint32_t site, uint32_t object) {
  char text[32];
  std::snprintf(text, sizeof text, "%lx,%lx", static_cast<unsigned long>(site), static_cast<unsigned long>(object));
  return text;
}

HTTPOBJECT* MakeCachedImagePage(HTTPAPPINSTANCE* instance, HTTPDEFINITION* definition, HTTPSITE* site,
                                HTTPOBJECT* object) {
  uint32_t before = 0;
  uint32_t after = 0;
  NeighbourNumbers(definition, site, object, &before, &after);
  const std::string url = ObjectUrl(site, object);
  const std::string shown = url.compare(0, 4, "ftp:") == 0 ? url.substr(4) : url;
  const std::string key = HtmlEscape(AdminLinkCredential());
  const std::string own = NumberPair(site->GetOwnerNumber(), object->Number());
  std::string path;
  std::string type = "text/html";
  if (!ResolveLocalPath(instance, "creview.htm", 0, 0, 0, &path, &type)) return nullptr;
  std::ifstream in(path, std::ios::binary);
  if (!in) return nullptr;
  std::string page((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The order of these texts is bound to the order of the "%s" marks in creview.htm: the shown
  // address, key and previous pair, key and next pair, then the full URL. A missing neighbour
  // gives a pair ending in ",0", which CacheItemReply answers with "E404".
  const std::string fixed[] = {HtmlEscape(shown), key, NumberPair(site->GetOwnerNumber(), before), key,
                               NumberPair(site->GetOwnerNumber(), after), HtmlEscape(url)};
  size_t at = 0;
  // Marks after the sixth take the key and this object's own pair in turn: index 6 gets the key, 7
  // the pair, 8 the key again. The template may therefore hold more links to the object without a
  // change here.
  for (int index = 0; (at = page.find("%s", at)) != std::string::npos; ++index) {
    const std::string& text = index < 6 ? fixed[index] : (index % 2 == 0 ? key : own);
    page.replace(at, 2, text);
    // The search goes on behind the inserted text, so a "%s" inside a URL is left alone and
    // doesn't use up the next value.
    at += text.size();
  }
  HTTPOBJECT* made = NewLocalObject();
  if (made->SetData(std::string_view(page)) != int32_t(page.size())) {
    made->Release();
    return nullptr;
  }
  made->generated = 1;
  made->AddHeader("Content-Type", type.c_str());
  return FinishLocalObject(made);
}

// "site,object" in hexadecimal; 0 for either when missing.
void ReadNumberPair(const char* value, uint32_t* site, uint32_t* object, const char** rest) {
  *site = *object = 0;
  const char* at = value ? value : "";
  // Both numbers are set together or both stay 0, and a 0 in the text counts as missing.
  // "1f,2a,pics" gives 31 and 42 with rest at ",pics", where CacheOutputReply looks for its folder
  // name.
  const int64_t first = ReadHex(&at);
  if (first > 0 && *at == ',') {
    ++at;
    const int64_t second = ReadHex(&at);
    if (second > 0) {
      *site = uint32_t(first);
      *object = uint32_t(second);
    }
  }
  if (rest) *rest = at;
}

HTTPRESPONSE* CacheItemReply(HTTPAPPINSTANCE* instance, APPREQUEST* process, const char*,
                             const char* value) {
  HTTPDEFINITION* definition = DefinitionOf(instance);
  HTTPREQUEST* request = RequestOf(process);
  uint32_t siteNumber = 0;
  uint32_t objectNumber = 0;
  ReadNumberPair(value, &siteNumber, &objectNumber, nullptr);
  // A value without two usable numbers gets the "E404" page, while a well-formed pair that isn't
  // in the cache gives null further down.
  if (!siteNumber || !objectNumber) return ProcessLocalRequest(instance, process, "E404", nullptr, 1);
  HTTPSITE* site = nullptr;
  HTTPOBJECT* object = nullptr;
  if (!definition || !request || !FindCachedObject(definition, siteNumber, objectNumber, &site, &object))
    return nullptr;
  HTTPRESPONSE* response = nullptr;
  char type[64] = {};
  object->GetHeader(TEXTSPAN(type, int32_t(sizeof type)), "Content-Type");
  // An image is shown inside the review page with its links to the neighbours; other types are
  // opened by sending the browser to their own URL. An object without a Content-Type leaves the
  // buffer empty and takes the redirect.
  if (strncasecmp(type, "image/", 6) == 0) {
    if (HTTPOBJECT* page = MakeCachedImagePage(instance, definition, site, object))
      response = LocalObjectReply(request, "200", page);
  } else {
    response = Redirect(request, ObjectUrl(site, object));
    if (response) response->SetHeader("Referer", "http://Wendrake/Gateway-Administration");
  }
  // Gives back the two references from FindCachedObject. The branches above only set response and
  // don't return, so this point is reached even when no page could be made.
  object->Release();
  site->Release();
  return response;
}

HTTPRESPONSE* CacheOutputReply(HTTPAPPINSTANCE* instance, APPREQUEST* process, const char*,
                               const char* value) {
  HTTPDEFINITION* definition = DefinitionOf(instance);
  HTTPREQUEST* request = RequestOf(process);
  if (!definition || !request) return nullptr;
  uint32_t siteNumber = 0;
  uint32_t objectNumber = 0;
  const char* rest = nullptr;
  ReadNumberPair(value, &siteNumber, &objectNumber, &rest);
  const char* storage = definition->Settings()->storageDirectory;
  // Needs "site,object,folder" and a storage directory in the settings. ReadNumberPair has set
  // rest in every case, and testing for the comma first makes it valid to look at the character
  // behind it.
  if (!siteNumber || !objectNumber || *rest != ',' || !rest[1] || !*storage) return nullptr;
  const std::string folder = rest + 1;
  // The name is one folder of the storage directory, never a path.
  if (!IsPlainLocalName(folder)) return nullptr;
  HTTPSITE* site = nullptr;
  HTTPOBJECT* object = nullptr;
  if (!FindCachedObject(definition, siteNumber, objectNumber, &site, &object)) return nullptr;
  const std::string url = ObjectUrl(site, object);
  const size_t slash = url.rfind('/');
  std::string file = slash == std::string::npos ? url : url.substr(slash + 1);
  HTTPRESPONSE* response = nullptr;
  uint32_t before = 0;
  uint32_t next = 0;
  // The neighbour is looked up before the file is written, because the final redirect goes to the
  // next object: saving one item moves the administrator on through the site.
  NeighbourNumbers(definition, site, object, &before, &next);
  if (IsPlainLocalName(file)) {
    std::string path = std::string(storage) + "/" + folder + "/" + file;
    // The stem is the name without its last extension, since copies replace the extension by a
    // number: a second "pic.gif" is saved as "pic.001", a third as "pic.002".
    const size_t point = file.rfind('.');
    const std::string stem = std::string(storage) + "/" + folder + "/" +
                             (point == std::string::npos ? file : file.substr(0, point));
    struct stat info {};
    // lstat looks at a symbolic link itself, so even a link that leads nowhere counts as a taken
    // name. The loop stops at the first free name or after copy 999.
    for (int copy = 1; ::lstat(path.c_str(), &info) == 0 && copy <= kMaxOutputCopies; ++copy) {
      char extension[16];
      std::snprintf(extension, sizeof extension, ".%03i", copy);
      path = stem + extension;
    }
    // Asked again because the loop also ends when the numbers run out. In that case nothing is
    // overwritten and the reply stays null.
    if (::lstat(path.c_str(), &info) != 0) {
      FILESTREAM stream;
      stream.lengthPrefix = 0;
      int written = 0;
      if (stream.Open(path.c_str(), 1024, 2) == 0) {
        // The store's mutex is held while the object's data is written out and let go before the
        // stream is closed. A failing close resets written, so the redirect is sent only after the
        // file was fully stored.
        MSEMLOCK lock(definition->StoreMutex());
        written = object->WriteData(&stream) == 1;
      }
      if (stream.Close() != 0) written = 0;
      if (written)
        response = Redirect(request, AdminLink(process, "Gateway-Cache-Item=" + NumberPair(siteNumber, next)));
    }
  }
  object->Release();
  site->Release();
  return response;
}

// The site of the name given (lower-cased) with one reference, or null.
HTTPSITE* FindSiteNamed(HTTPDEFINITION* definition, std::string name) {
  // The name comes by value, so the caller's text keeps its case. The cast is needed since tolower
  // is undefined for negative characters. A null definition or an empty name gives null, and a
  // site that is found must be released by the caller.
  for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
  return definition && !name.empty() ? definition->FindSite(name.c_str()) : nullptr;
}

HTTPRESPONSE* CacheRemoveItemReply(HTTPAPPINSTANCE* instance, APPREQUEST* process, const char*,
                                   const char* value) {
  HTTPDEFINITION* definition = DefinitionOf(instance);
  HTTPREQUEST* request = RequestOf(process);
  const std::string text = value ? value : "";
  const size_t slash = text.find('/');
  // Without a slash the whole value is the site name and the path is empty, which then stands for
  // the object "/".
  const std::string siteName = text.substr(0, slash);
  const std::string path = slash == std::string::npos ? std::string() : text.substr(slash + 1);
  HTTPSITE* site = FindSiteNamed(definition, siteName);
  if (!site || !request) {
    if (site) site->Release();
    return nullptr;
  }
  {
    MSEMLOCK lock(definition->StoreMutex());
    // Builds the name as the site stores it, the reverse of ObjectUrl: "host/pics/a.gif" looks for
    // "/pics/a.gif", while "host/ftp:/pub/a" keeps "ftp:/pub/a".
    std::string name = path.compare(0, 4, "ftp:") == 0 ? path : "/" + path;
    auto* object = dynamic_cast<HTTPOBJECT*>(site->objects->FindObject(name));
    // A second try without the trailing slash finds an object saved under the shorter name. The
    // size test keeps the root name "/" from becoming empty.
    if (!object && name.size() > 1 && name.back() == '/') {
      name.pop_back();
      object = dynamic_cast<HTTPOBJECT*>(site->objects->FindObject(name));
    }
    // Still being sent to someone: no longer served nor listed, and gone
    // from the cache once its last holder lets it go.
    if (object) definition->RemoveCachedObject(object, 1);
  }
  // Leads back to the site's removal list, whether or not an object was found. The "*-" prefix is
  // what CachePage reads as a site, and the redirect has to be made before the Release below
  // because it uses the site's name.
  HTTPRESPONSE* response =
      Redirect(request, AdminLink(process, "Cache-Remove-List=*-" + QueryEscape(site->Name())));
  site->Release();
  return response;
}

HTTPRESPONSE* CacheRemoveSiteReply(HTTPAPPINSTANCE* instance, APPREQUEST* process, const char*,
                                   const char* value) {
  HTTPDEFINITION* definition = DefinitionOf(instance);
  HTTPREQUEST* request = RequestOf(process);
  if (!definition || !request) return nullptr;
  const std::string text = value ? value : "";
  if (HTTPSITE* site = FindSiteNamed(definition, text.substr(0, text.find('/')))) {
    // The objects go first, before the mutex is taken here. The site may still hold some
    // afterwards or be in use by a request, so the count and the requests are tested under the
    // mutex and the site is taken out only when both are 0.
    definition->ReleaseSiteObjects(site, 0);
    {
      // Out of the store once empty; it goes when the disk level has deleted
      // its objects' files.
      MSEMLOCK lock(definition->StoreMutex());
      if (site->objects && site->objects->Rows().Count() == 0 && site->requests == 0)
        definition->TakeOutLeavingSite(site);
    }
    site->Release();
    definition->ReleaseLeavingSites(0);
  }
  return Redirect(request, AdminLink(process, "Cache-Remove-SiteList=*"));
}

// ---- requests -----------------------------------------------------------------------

HTTPOBJECT* RequestListPage(HTTPAPPINSTANCE* instance, APPREQUEST*, const char* command, const char*) {
  HTTPOBJECT* object = NewLocalObject();
  // The two list commands share this routine, and the command name alone makes the difference
  // between viewing and removing.
  const int removal = command && strcasecmp(command, "Request-Remove-List") == 0;
  if (!HTMLREQDOC::Create(DefinitionOf(instance), object, removal)) {
    object->Release();
    return nullptr;
  }
  return FinishLocalObject(object);
}

HTTPRESPONSE* RequestRemoveItemReply(HTTPAPPINSTANCE*, APPREQUEST* process, const char*, const char* value) {
  HTTPREQUEST* request = RequestOf(process);
  if (!request || !ServerSystem) return nullptr;
  const char* at = value ? value : "";
  const int64_t id = ReadHex(&at);
  int cancelled = 0;
  // The id is hexadecimal, as in the other links; a missing or zero id cancels nothing and just
  // shows the list again.
  if (id > 0) {
    // The mutex covers the walk and the cancelling, so the list can't change under the loop.
    // Leaving right after Cancel means the node isn't used to go further once its request has been
    // cancelled.
    MSEMLOCK lock(ServerSystem->localRequests.Mutex());
    for (bSPOINTER* node = ServerSystem->localRequests.First(); node != EndNode(); node = node->next) {
      auto* local = node->As<LOCALREQUEST>();
      if (local && local->request && local->request->requestId.id == uint32_t(id)) {
        local->Cancel(1);
        cancelled = 1;
        break;
      }
    }
  }
  // Saved after the mutex is released, so the file work doesn't hold up other users of the list,
  // and only when a request was really cancelled.
  if (cancelled) SaveLocalRequests(InConfiguration(kRequestFile).c_str());
  return Redirect(request, AdminLink(process, "Request-Remove-List=*"));
}

HTTPRESPONSE* RequestFormReply(HTTPAPPINSTANCE*, APPREQUEST* process, const char* command, const char* value) {
  return SubmitRequestForm(process, command, value ? value : "");
}

HTTPOBJECT* ProxyConfigPage(HTTPAPPINSTANCE* instance, APPREQUEST* process, const char*, const char*) {
  return MakeProxyAutoConfig(instance, process);
}

// These four helpers fill the fields that their kind of row uses and set the others to null. The
// type field tells the reader of the table which one is set, so type and pointer must be changed
// together.
constexpr LOCALCOMMAND Page(const char* name, LOCALPAGEFN fn) {
  return {name, LOCAL_PAGE, fn, nullptr, nullptr, nullptr, nullptr};
}
constexpr LOCALCOMMAND Reply(const char* name, LOCALREPLYFN fn) {
  return {name, LOCAL_REPLY, nullptr, nullptr, fn, nullptr, nullptr};
}
constexpr LOCALCOMMAND Template(const char* name, const char* file) {
  return {name, LOCAL_TEMPLATE, nullptr, nullptr, nullptr, file, nullptr};
}
constexpr LOCALCOMMAND File(const char* name, int32_t type, LOCALFILEFN fn, const char* mime) {
  return {name, type, nullptr, fn, nullptr, nullptr, mime};
}

// The row with the null name ends the table; FindLocalCommand runs until it meets that row, so it
// has to stay last. "Conn-Status" is in both tables with the same routine, which tells the two
// sides apart by the request's fromAdminPage.
constexpr LOCALCOMMAND kUserCommands[] = {
    Page("Conn-Status", ConnStatusPage),
    Reply("Conn-Dialing", DialingReply),
    Page("Gateway-Status-Query", StatusQueryText),
    Reply("Gateway-User-Request", RequestFormReply),
    Template("Help-Menu", "wendocs.htm"),
    Template("Admin-Menu", "wenadmin.htm"),
    Template("Gateway-User-Doc", "help.htm"),
    Template("Gateway-Info-Doc", "info.htm"),
    Template("Gateway-Know-Doc", "didyou.htm"),
    Template("Gateway-How-Doc", "howdoi.htm"),
    Template("Gateway-Faq-Doc", "wkfaq.htm"),
    Template("Gateway-Quick-Doc", "quickref.htm"),
    File("Gateway-Welcome", LOCAL_DOC_FILE, WelcomeFile, "text/html"),
    Page("Proxy", ProxyConfigPage),
    {nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr},
};

// CachePage, AdminTextFile and RequestListPage each serve several rows and compare the command
// name themselves. Renaming such a row without the matching string in the routine would send it
// down another branch or give null.
constexpr LOCALCOMMAND kAdminCommands[] = {
    Page("Gateway-Cache", CachePage),
    Reply("Gateway-Cache-Item", CacheItemReply),
    Reply("Gateway-Cache-Output", CacheOutputReply),
    Page("Gateway-Sites", CachePage),
    File("Cache-File", LOCAL_TEXT_FILE, AdminTextFile, "text/plain"),
    Page("Cache-Remove-List", CachePage),
    Page("Cache-Remove-SiteList", CachePage),
    Reply("Cache-Remove-Item", CacheRemoveItemReply),
    Reply("Cache-Remove-Site", CacheRemoveSiteReply),
    Page("Conn-Status", ConnStatusPage),
    Page("Gateway-Request-List", RequestListPage),
    Page("Request-Remove-List", RequestListPage),
    Reply("Request-Remove-Item", RequestRemoveItemReply),
    Template("Gateway-Help", "help.htm"),
    Template("Gateway-Help-Menu", "wendocs.htm"),
    Template("Gateway-Admin-Menu", "wenadmin.htm"),
    {"Gateway-Install-Log", LOCAL_CONFIG_FILE, nullptr, nullptr, nullptr, "INSTALL.LOG",
     "text/plain"},
    File("Gateway-Log", LOCAL_TEXT_FILE, AdminTextFile, "text/plain"),
    File("Gateway-Profile", LOCAL_TEXT_FILE, AdminTextFile, "text/plain"),
    Reply("Gateway-User-Request", RequestFormReply),
    Reply("Gateway-Admin-Request", RequestFormReply),
    Page("Gateway-Status", ConnStatusPage),
    File("Gateway-Trace", LOCAL_TEXT_FILE, AdminTextFile, "text/plain"),
    Reply("Gateway-Connection", ConnectionReply),
    {nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

const LOCALCOMMAND* LocalUserCommands() { return kUserCommands; }
const LOCALCOMMAND* LocalAdminCommands() { return kAdminCommands; }

// Upper and lower case are alike, and the first matching row wins. The pointer leads into a
// constant table, so it stays valid and is not to be freed; a null table, a null or empty command
// and an unknown name all give null.
const LOCALCOMMAND* FindLocalCommand(const LOCALCOMMAND* table, const char* command) {
  if (!table || !command || !*command) return nullptr;
  for (const LOCALCOMMAND* row = table; row->name; ++row)
    if (strcasecmp(row->name, command) == 0) return row;
  return nullptr;
}
