/*
 * Writes the HTML pages that list what a cache definition holds, for display or for deletion:
 * headings for the sites, tables of their objects, and links that lead on from them. Create makes
 * the document for a target object, and Build produces it under the store mutex in two passes, a
 * sizing pass and then the real one, which must give the same text. WriteSites walks the sites and
 * calls WriteObjects for each table. They share continueFrom, the number of the object a page
 * starts at and, once a page is full, the one where the next page starts.
 */
#include "http/htmlcach.h"

#include <cstring>
#include <string>

#include "http/htmlpage.h"
#include "http/httpcfg.h"
#include "http/httpdefi.h"
#include "http/httpobj.h"
#include "http/httpresp.h"
#include "http/httpsite.h"
#include "platform/dataobj.h"
#include "platform/strutil.h"

namespace {

constexpr const char kHeadingSites[] = "<H3>Select a site from the list below to display its contents.</H3>";
constexpr const char kHeadingObjects[] =
    "<H3>Select an object from the list below to display it in your browser.</H3>";
constexpr const char kWebSite[] = "<P>Web Site ";
constexpr const char kItems[] = " <FONT SIZE=+1>(%ld Items)</FONT>";
constexpr const char kOneItem[] = " <FONT SIZE=+1>(1 Item)</FONT>";
constexpr const char kEllipsis[] = " ...";
constexpr const char kHeadingRemove[] = "<H3>Select an object from the list below to delete it from the cache.</H3>";
constexpr const char kReceiving[] = " (Receiving)";
constexpr const char kSiteTotal[] = "<P>... Total Size = ";
// The sum of every listed object, in memory or on disk.
constexpr const char kGrandTotal[] = "<P>... Total Size of the Listed Cache = ";
constexpr const char kCachedImage[] = "Cached Image";
constexpr const char kNoDate[] = "-";
constexpr const char kTitleAll[] = "Contents of the %s cache ...";
constexpr const char kTitleRemoveAll[] = "Remove items from the %s Cache ...";
constexpr const char kTitleSite[] = "Contents of the cached site %s ...";
constexpr const char kTitleRemoveSite[] = "Remove items from the cached site %s ...";
constexpr const char kMore[] = "... more ...";

constexpr const char kLinkDisplaySite[] = "http://Wendrake/Gateway-Administration?pswd=%s&Gateway-Cache=*-";
constexpr const char kLinkRemoveList[] = "http://Wendrake/Gateway-Administration?pswd=%s&Cache-Remove-List=*-";
constexpr const char kLinkRemoveSite[] = "http://Wendrake/Gateway-Administration?pswd=%s&Cache-Remove-Site=";
constexpr const char kLinkRemoveItem[] = "http://Wendrake/Gateway-Administration?pswd=%s&Cache-Remove-Item=";
constexpr const char kLinkItem[] = "http://Wendrake/Gateway-Administration?pswd=%s&Gateway-Cache-Item=";

// The fixed part of an administration link up to its "%s", the credential
// (escaped: it goes into an attribute), then the rest.
std::string AdminLink(const char* pattern) {
  const char* mark = std::strstr(pattern, "%s");
  // Percent escaping comes first, for the query, and HTML escaping second, for the attribute; the
  // 2 steps over the "%s" itself, which each pattern must therefore hold.
  return std::string(pattern, size_t(mark - pattern)) +
         HtmlEscape(PercentEscape(PageAdminCredential(), kQuerySafe)) + (mark + 2);
}

// A name as it goes into a link's query (the page reads the query decoded), so
// that names holding "%", "#", "+" or "&" come back as they are.
std::string LinkName(std::string_view name) { return PercentEscape(name, kQuerySafe); }

// The text after the last point of a name, or null when it has none.
const char* Extension(const std::string& name) {
  const size_t point = name.rfind('.');
  return point == std::string::npos ? nullptr : name.c_str() + point + 1;
}

// Null lets every name through, and "" those without a point or with nothing after it. The
// comparison minds case: "gif" takes "/logo.gif" but not "/logo.GIF".
int PassesExtension(const std::string& name, const char* extension) {
  if (!extension) return 1;
  const char* own = Extension(name);
  return own ? std::strcmp(own, extension) == 0 : extension[0] == '\0';
}

}  // namespace

HTMLCACHEDOC::HTMLCACHEDOC(HTTPOBJECT* objectArg) : HTMLDOC(objectArg) {}

// sizeRange, when given, holds the smallest and the largest size, in that order; continueAt 0
// starts at the first object. Null comes back when definition or target is null or the page could
// not be built.
HTMLCACHEDOC* HTMLCACHEDOC::Create(HTTPDEFINITION* definition, HTTPOBJECT* target, int removal,
                                   const char* site, const char* extension, uint32_t continueAt,
                                   const int32_t* sizeRange) {
  if (!definition || !target) return nullptr;
  auto* document = new HTMLCACHEDOC(target);
  document->AddRef();  // the object's reference
  target->generated = 1;
  document->continueFrom = continueAt;
  if (sizeRange) {
    document->minimumSize = sizeRange[0];
    document->maximumSize = sizeRange[1];
  }
  if (!document->Build(definition, removal, site, extension)) {
    target->SetDocument(nullptr);
    return nullptr;
  }
  return document;
}

int HTMLCACHEDOC::Build(HTTPDEFINITION* definition, int removal, const char* site, const char* extension) {
  if (!definition || !definition->siteStore) return 0;
  const int allSites = !site || site[0] == '*';
  std::string title;
  if (allSites) {
    const char* typeName = definition->type ? definition->type->name : "HTTP";
    title = PageFormat(removal ? kTitleRemoveAll : kTitleAll, typeName);
  } else {
    title = PageFormat(removal ? kTitleRemoveSite : kTitleSite, site);
  }
  MSEMLOCK lock(definition->StoreMutex());
  // WriteObjects changes continueFrom while it runs, so the start is kept here and put back before
  // the second pass; otherwise that pass could start at another object and its text would not fit
  // the size found by the first.
  const uint32_t startAt = continueFrom;
  sizing = 1;
  // The comma drops the answer of WriteSites: its 0 means that the page was cut at the limit,
  // which is no failure.
  const int sized = WriteHead(title.c_str(), nullptr, nullptr, nullptr) &&
                    (WriteSites(definition, removal, site, extension), 1) && WriteTail() && PrepareBuffer();
  sizing = 0;
  if (!sized) return 0;
  continueFrom = startAt;
  WriteHead(title.c_str(), nullptr, nullptr, nullptr);
  WriteSites(definition, removal, site, extension);
  WriteTail();
  return StoreBuffer();
}

// The selector has three forms: text beginning with "*" gives only the headings of all sites, null
// gives every site with its objects, and anything else is the exact name of one site. Answers 0
// when the page was cut with more to follow, else 1.
int HTMLCACHEDOC::WriteSites(HTTPDEFINITION* definition, int removal, const char* selector,
                             const char* extension) {
  const int siteList = selector && selector[0] == '*';
  const char* siteName = siteList ? nullptr : selector;
  const HTTPCFG* cfg = definition->Settings();
  // Must be read before WriteObjects resets continueFrom. A continued page shows only part of a
  // site, so its totals are left out.
  const int continued = continueFrom != 0;
  if (!removal || siteList)
    Emit(siteName ? kHeadingObjects : kHeadingSites);
  else
    Emit(kHeadingRemove);
  Emit("\r\n");
  int64_t grandTotal = 0;
  int stopped = 0;
  for (bSPOINTER* node = definition->siteStore->Rows().First(); node != EndNode(); node = node->next) {
    auto* site = node->As<HTTPSITE>();
    if (!site) continue;
    const std::string name = site->Name();
    if (siteName && name != siteName) continue;
    // Only a page for one named site is cut into pieces, as only there a link to the next piece is
    // written; 0 means no limit.
    const int limit = siteName && cfg ? cfg->reviewLimit : 0;
    // What the site has to list.
    int32_t count = 0;
    // Starting from `removal` gives a deletion page its table even when no object is within the
    // size bounds; a display page needs at least one. The count takes in every storable object
    // whatever its size.
    int listable = removal;
    if (site->objects) {
      for (bSPOINTER* at = site->objects->Rows().First(); at != EndNode(); at = at->next) {
        auto* object = at->As<HTTPOBJECT>();
        if (!object || !object->storable) continue;
        ++count;
        const int64_t size = int64_t(object->DataLength()) + object->AltDataLength();
        if ((minimumSize <= 0 || size >= minimumSize) && (maximumSize <= 0 || size <= maximumSize)) listable = 1;
      }
    }
    Emit("<H2>");
    if (siteList) {
      Emit(kWebSite);
      Emit("<A HREF=\"");
      Emit(AdminLink(removal ? kLinkRemoveList : kLinkDisplaySite));
      EmitText(LinkName(name));
      Emit("\">");
      if (!removal) {
        if (site->ranges == 1) Emit("*");
        if (site->restart == 1) Emit("+");
      }
      EmitText(name);
      Emit("</A>");
      Emit(count == 1 ? std::string(kOneItem) : PageFormat(kItems, count));
      Emit(kEllipsis);
    } else if (removal) {
      Emit(kWebSite);
      Emit("<A HREF=\"");
      Emit(AdminLink(kLinkRemoveSite));
      EmitText(LinkName(name));
      Emit("\">");
      EmitText(name);
      Emit("</A>");
      Emit(kEllipsis);
    } else {
      Emit(kWebSite);
      EmitText(name);
      Emit(kEllipsis);
    }
    Emit("</H2>");
    Emit("\r\n");
    if (siteList || !listable) continue;
    Emit("<HR>");
    Emit("\r\n");
    Emit("<table width=100% cols=4 border=0>");
    Emit("<tr><td width=34%>NAME</td><td width=11%>SIZE</td><td width=27%>CREATED/UPDATED</td>"
         "<td width=28%>EXPIRES</td></tr>");
    Emit("\r\n");
    const int64_t total = WriteObjects(definition, site, removal, extension, limit);
    Emit("</table>");
    Emit("\r\n");
    // A number left in continueFrom is where the next page starts. The link carries the site, ",."
    // and that number in hexadecimal; a display link adds the size bounds, so 100 and 5000 give
    // ",100-5000".
    if (siteName && continueFrom) {
      Emit("<P>");
      Emit("<A HREF=\"");
      Emit(AdminLink(removal ? kLinkRemoveList : kLinkDisplaySite));
      EmitText(LinkName(name));
      Emit(",.");
      Emit(PageHex(continueFrom));
      if (!removal) {
        Emit(",");
        Emit(PageDecimal(minimumSize));
        Emit("-");
        Emit(PageDecimal(maximumSize));
      }
      Emit("\">");
      Emit(kMore);
      Emit("</A>");
      stopped = 1;
      break;
    }
    if (total > 0 && !continued) {
      Emit(kSiteTotal);
      Emit(PageDecimal(total));
      Emit("\r\n");
      grandTotal += total;
    }
  }
  if (stopped) return 0;
  if (!siteList && !continued) {
    Emit("<HR>");
    Emit("\r\n");
    Emit(kGrandTotal);
    Emit(PageDecimal(grandTotal));
    Emit("\r\n");
  }
  return 1;
}

int64_t HTMLCACHEDOC::WriteObjects(HTTPDEFINITION* definition, HTTPSITE* site, int removal,
                                   const char* extension, int limit) {
  if (!site || !site->objects) return 0;
  const HTTPCFG* cfg = definition ? definition->Settings() : nullptr;
  const int advanced = !removal && cfg && cfg->advancedReview;
  const std::string siteName = site->Name();
  int64_t total = 0;
  int rows = 0;
  for (bSPOINTER* node = site->objects->Rows().First(); node != EndNode(); node = node->next) {
    auto* object = node->As<HTTPOBJECT>();
    if (!object || !object->storable) continue;
    // Objects are passed over until the wanted number; clearing continueFrom then lists this one
    // and lets those after it through, and leaves the field free for the next start.
    if (continueFrom) {
      if (object->Number() != continueFrom) continue;
      continueFrom = 0;
    }
    const std::string name = object->Name();
    if (!PassesExtension(name, extension)) continue;
    // The size is fixed in the sizing pass: an object still growing shows the
    // same size in both passes.
    if (sizing) object->listingSize = int32_t(object->DataLength() + object->AltDataLength());
    const int64_t size = object->listingSize;
    if ((minimumSize > 0 && size < minimumSize) || (maximumSize > 0 && size > maximumSize)) continue;
    Emit("<tr>");
    Emit("<td width=34%>");
    Emit("<A HREF=\"");
    // The link depends on the page: deletion names the site and the object, the advanced review
    // gives their two numbers, and the plain review points at the object's own address.
    if (removal) {
      Emit(AdminLink(kLinkRemoveItem));
      EmitText(LinkName(siteName));
      if (name.empty() || name[0] != '/') Emit("/");
      EmitText(LinkName(name));
    } else if (advanced) {
      Emit(AdminLink(kLinkItem));
      Emit(PageHex(site->GetOwnerNumber()));
      Emit(",");
      Emit(PageHex(object->Number()));
    } else {
      // A name "ftp:/pub/a.txt" loses its "ftp:" and yields the ftp scheme, the site and
      // "/pub/a.txt". Other names get the http scheme, and a "/" after the site when they do not
      // begin with one.
      std::string rest = name;
      if (rest.compare(0, 4, "ftp:") == 0) {
        Emit("ftp://");
        rest.erase(0, 4);
      } else {
        Emit("http://");
      }
      EmitText(siteName);
      if (rest.empty() || rest[0] != '/') Emit("/");
      EmitText(rest);
    }
    // This closes the quotes of HREF and opens those of TARGET; the quote written after it closes
    // whichever of the two is open.
    if (!removal) {
      Emit("\" TARGET=\"Wendrake ");
      Emit(kCachedImage);
    }
    Emit("\">");
    EmitText(name);
    Emit("</A>");
    Emit("</td>");
    Emit("<td width=11%>");
    Emit(PageDecimal(size));
    if (!object->complete && (object->prepared || !object->bufferChain)) Emit(kReceiving);
    Emit("</td>");
    Emit("<td width=27%>");
    Emit(object->prepared ? PageHttpDate(object->added) : std::string(kNoDate));
    Emit("</td>");
    Emit("<td width=28%>");
    Emit(object->expiry.IsSet() ? PageHttpDate(object->expiry) : std::string(kNoDate));
    Emit("</td>");
    Emit("</tr>");
    Emit("\r\n");
    total += size;
    // Only listed rows count. With a limit of 2, the second row ends the page and the next
    // storable object becomes the start of the following one; it is not tested against the filters
    // here. When none follows, continueFrom stays 0 and WriteSites writes no link.
    if (limit > 0 && ++rows >= limit) {
      for (bSPOINTER* next = node->next; next != EndNode(); next = next->next) {
        auto* following = next->As<HTTPOBJECT>();
        if (following && following->storable) {
          continueFrom = following->Number();
          break;
        }
      }
      break;
    }
  }
  return total;
}
