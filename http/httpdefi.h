// What the HTTP service definition does for the rest of the proxy that does not
// depend on its cache: requests made from submitted texts, the refusal page of
// a failed outbound connection, and text with line breaks for a page.
#pragma once
#include <cstdint>
#include <string>

class DATACONNECTION;
class HTTPREQMONITOR;
class HTTPREQUEST;

// Kinds of outbound connection events that end in a refusal page.
inline constexpr int kOutboundClosedBeforeReply = 3;
inline constexpr int kOutboundConnectFailed = 4;
inline constexpr int kOutboundDroppedReceiving = 5;

// A request from a submitted or scheduled request text: the text is completed
// into a request line (a bare URL becomes a GET), parsed by the monitor with
// its escapes decoded, and a bare request line gains "Host", "Accept: */*" and
// a "Referer" of its own directory; TRACE gains "Max-Forwards: 1"; text behind
// the header block becomes the body. Null when the text is no request.
HTTPREQUEST* MakeSubmittedRequest(HTTPREQMONITOR* monitor, const char* text);

// The status code key of the refusal page for an outbound connection that
// failed with the event kind; empty when the kind has none.
std::string OutboundFailureCode(int kind, DATACONNECTION* connection);

// The text with every line feed written as "<BR>", cut to the buffer and
// terminated; 0 (nothing copied) when the text has no line feed.
int LineBreaksToHtml(const char* text, char* buffer, int32_t size);
