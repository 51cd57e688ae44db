// The routines behind the gateway's own commands and their two tables.
#include "http/httpcmds.h"

#include <strings.h>

#include "http/httpappl.h"
#include "http/httpobj.h"
#include "http/httpreq.h"
#include "http/httpresp.h"
#include "server/appinst.h"

namespace {

HTTPOBJECT* ConnStatusPage(HTTPAPPINSTANCE*, APPREQUEST*, const char*, const char*) { return nullptr; }
HTTPOBJECT* StatusQueryText(HTTPAPPINSTANCE*, APPREQUEST*, const char*, const char*) { return nullptr; }
HTTPOBJECT* ProxyConfigPage(HTTPAPPINSTANCE*, APPREQUEST*, const char*, const char*) { return nullptr; }
HTTPOBJECT* CachePage(HTTPAPPINSTANCE*, APPREQUEST*, const char*, const char*) { return nullptr; }
HTTPOBJECT* RequestListPage(HTTPAPPINSTANCE*, APPREQUEST*, const char*, const char*) { return nullptr; }
HTTPRESPONSE* DialingReply(HTTPAPPINSTANCE*, APPREQUEST*, const char*, const char*) { return nullptr; }
HTTPRESPONSE* RequestFormReply(HTTPAPPINSTANCE*, APPREQUEST*, const char*, const char*) { return nullptr; }
HTTPRESPONSE* CacheItemReply(HTTPAPPINSTANCE*, APPREQUEST*, const char*, const char*) { return nullptr; }
HTTPRESPONSE* CacheOutputReply(HTTPAPPINSTANCE*, APPREQUEST*, const char*, const char*) { return nullptr; }
HTTPRESPONSE* CacheRemoveItemReply(HTTPAPPINSTANCE*, APPREQUEST*, const char*, const char*) { return nullptr; }
HTTPRESPONSE* CacheRemoveSiteReply(HTTPAPPINSTANCE*, APPREQUEST*, const char*, const char*) { return nullptr; }
HTTPRESPONSE* RequestRemoveItemReply(HTTPAPPINSTANCE*, APPREQUEST*, const char*, const char*) { return nullptr; }
HTTPRESPONSE* ConnectionReply(HTTPAPPINSTANCE*, APPREQUEST*, const char*, const char*) { return nullptr; }
const char* WelcomeFile(HTTPAPPINSTANCE*, APPREQUEST*, const char*, const char*, char*, char*) { return nullptr; }
const char* AdminTextFile(HTTPAPPINSTANCE*, APPREQUEST*, const char*, const char*, char*, char*) { return nullptr; }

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

const LOCALCOMMAND* FindLocalCommand(const LOCALCOMMAND* table, const char* command) {
  if (!table || !command || !*command) return nullptr;
  for (const LOCALCOMMAND* row = table; row->name; ++row)
    if (strcasecmp(row->name, command) == 0) return row;
  return nullptr;
}
