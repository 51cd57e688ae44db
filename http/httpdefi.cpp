#include "http/httpdefi.h"

#include <cstring>
#include <vector>

#include "comms/tcpsockl.h"
#include "http/httpconn.h"
#include "http/httpreq.h"
#include "http/httpreqm.h"

HTTPREQUEST* MakeSubmittedRequest(HTTPREQMONITOR* monitor, const char* text) {
  if (!monitor || !text) return nullptr;
  // Room for the method and the scheme put in front.
  std::vector<char> line(std::strlen(text) + 64);
  std::memcpy(line.data(), text, std::strlen(text) + 1);
  if (!CompleteRequestLine(line.data(), int32_t(line.size()))) return nullptr;
  char code[4];
  std::string parsed;
  size_t bodyAt = 0;
  HTTPREQUEST* request = monitor->CreateRequestFromText(line.data(), -1, code, 1, &parsed, &bodyAt);
  if (!request) return nullptr;
  if (!request->parsed) {
    request->Release();
    return nullptr;
  }
  if (!request->FindHeader("Host")) {
    // A bare request line: the headers a browser would have sent.
    request->AddHeader("Host", request->Host().c_str());
    if (!request->FindHeader("Accept")) request->AddHeader("Accept", "*/*");
    if (!request->FindHeader("Referer")) {
      // The directory of the URL (a trailing "/" dropped first), never less
      // than the site's root.
      std::string url = request->FormatUrl(0, 1, 1, 1, 1);
      const std::string base = request->FormatUrl(0, 1, 1, 0, 0);
      const std::string& path = request->Path();
      std::string site = base.substr(0, !path.empty() && path[0] == '/' ? base.size() - path.size()
                                                                        : base.size());
      if (site.empty() || site.back() != '/') site += '/';
      if (!url.empty() && url.back() == '/') url.pop_back();
      size_t slash = url.rfind('/');
      if (slash != std::string::npos && slash + 1 >= site.size()) url.resize(slash + 1);
      else url = site;
      request->AddHeader("Referer", url.c_str());
    }
  }
  if (request->ClassTag() == MakeTag("HTRC") && !request->FindHeader("Max-Forwards"))
    request->AddHeader("Max-Forwards", "1");
  // Text behind the header block is the body.
  if (request->BodyLength() > 0 && bodyAt < parsed.size()) {
    size_t from = bodyAt;
    if (parsed[from] == '\n') ++from;
    TEXTSPAN rest(parsed.data() + from, int32_t(parsed.size() - from));
    request->SetBodyFromText(rest, 0);
  }
  return request;
}

std::string OutboundFailureCode(int kind, DATACONNECTION* connection) {
  if (!connection) return "";
  auto* http = dynamic_cast<HTTPCONNECTION*>(connection);
  COMMLINK* link = connection->HoldLink();
  int32_t error = http && http->failureCode ? http->failureCode : connection->openError;
  if (!error && link) error = link->errorCode;
  if (error == kLinkConnectTimeout) kind = kOutboundConnectFailed;
  std::string code;
  if (kind == kOutboundClosedBeforeReply) {
    code = "465";
  } else if (kind == kOutboundConnectFailed || kind == kOutboundDroppedReceiving) {
    if (error == kLinkLineDown || error == 9990) {
      code = "470";
    } else if (error == 9996) {
      code = "456";
    } else if (auto* tcp = dynamic_cast<TCPSOCKLINK*>(link)) {
      if (error != 0 && error == tcp->values.hostNotFound) code = "469";
      else if (error != 0 && error == tcp->values.connectionRefused) code = "471";
    }
    if (code.empty()) code = kind == kOutboundConnectFailed ? "466" : "467";
  }
  if (link) link->Release();
  return code;
}

int LineBreaksToHtml(const char* text, char* buffer, int32_t size) {
  if (!text || !buffer || size <= 0 || !std::strchr(text, '\n')) return 0;
  std::string out;
  for (const char* p = text; *p; ++p) {
    if (*p == '\n')
      out += "<BR>";
    else
      out += *p;
  }
  CopyCut(buffer, size, out);
  return 1;
}
