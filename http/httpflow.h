// The request path of the HTTP service, from a queued browser request to the
// answer on its connection: the worker and request admission, the outbound
// dispatch, result processing, the pseudo-host, the connection events with the
// stream framer, and split downloads. Each unit defines its own entries; the
// units meet only through the functions declared here and the members of
// HTTPAPPINSTANCE.
#pragma once
#include <cstdint>
#include <string>

class APPINSTANCE;
class APPREQUEST;
class COMMLINK;
class DATACONNECTION;
class DATAOBJECT;
class DATARESULT;
class HTTPAPPINSTANCE;
class HTTPCFG;
class HTTPCONNECTION;
class HTTPDEFINITION;
class HTTPREQUEST;
class HTTPRESPONSE;
class IOBUFFER;

// ---- worker and request admission, outbound dispatch (httpwork.cpp, httpsend.cpp)

// The instance's worker routine: takes the queued requests and hands each to
// ProcessRequest or ProcessResult.
void HttpWorkerLoop(APPINSTANCE* instance);
// One request taken from the queue, handed on as the worker loop does, then
// given back (DoneWith).
void ServeTakenRequest(HTTPAPPINSTANCE* instance, APPREQUEST* process);
// The same for a request the thread that read it serves (APPINSTANCE::runOne),
// and which requests that thread may serve (APPINSTANCE::mayRunHere).
void HttpServeOne(APPINSTANCE* instance, APPREQUEST* process);
int HttpMayServeHere(APPINSTANCE* instance, const APPREQUEST* process);
// The status page of a code for the request (text fills the page's
// placeholder; may be null): from its template, else the built-in page of the
// code, else the code's status line alone; a plain "457" when none can be made.
// With textIsHtml the text is markup the program made (a refresh line), which
// the built-in page carries as it is, as the template does.
HTTPRESPONSE* ErrorReply(HTTPAPPINSTANCE* instance, const char* code, HTTPREQUEST* request,
                         const char* text, int textIsHtml = 0);
// Marks the request path keeps on a queued request (APPREQUEST): serviceFlag
// is "sent upstream" (Retry clears it), serviceFlag2 "resumed" (restarted
// after waiting for a line or an object), cancelled "the browser went away".
// The worker hands a request with a paired result (its own or its FTP
// partner's), a sent, failed or abandoned request to ProcessResult with null.
// A "Range" value as the worker reads it: "bytes=first-last" or
// "bytes=first-" (length -1: to the end); "bytes=0-0" is the first byte. A
// suffix range, a list, a last byte before the first, a value longer than 511
// characters or anything else answers 0.
int ParseRangeRequest(const char* value, int64_t* start, int64_t* length);
// Credentials written in a URL's host text ("user:password" and the separator
// before the host): 1 with "Basic " and their Base64 form in authorization and
// the host behind the separator in host; 0 (nothing set) without them or when
// the separator lies 192 characters or more into the text.
int TakeUrlCredentials(const std::string& hostText, char separator, std::string* authorization,
                       std::string* host);
// The Authorization made of a URL's "user:password": 1 with "Basic " and their
// Base64 form; 0 without a password part or when 192 characters or longer.
int UrlCredentialsAuthorization(const std::string& userInfo, std::string* authorization);
// The port a URL names when it names none: the FTP service's for ftp URLs.
int32_t DefaultPortOf(const HTTPREQUEST* request, const HTTPCFG* cfg);
// Whether the request is served for the gateway PC (1) or another PC (0): its
// browser's standing, or for a request the gateway runs itself (scheduled,
// submitted, a link or redirect it follows) the standing of the PC that asked
// for it. Kept in the request once known.
int RequestStanding(HTTPREQUEST* request);
// Where a direct request to host and port may go: 0 anywhere, 1 the gateway's
// own pages (its own address on its proxy port), -1 refused (the gateway
// itself, loopback among it, for another PC; its service ports for anyone).
// Only names that need no look-up are judged; the address a server
// connection reached is judged again once it stands.
int TargetAtGateway(HTTPDEFINITION* owner, HTTPREQUEST* request, const std::string& host, int32_t port);
// Whether a stored copy fetched from the site's recorded address may be
// given to the request's PC: a copy from the gateway itself only to the
// gateway PC.
int MayServeFromSite(HTTPREQUEST* request, const char* siteAddress, int32_t port);
// A browser connection's current request has been answered: the first
// request that came behind it is taken up (the worker calls it after every
// request it handles).
void ResumeHeldRequest(HTTPCONNECTION* client);
// Answers the request with a banner page ("480", "481") whose META refresh
// sends the browser straight back to the URL it asked for.
int HttpBannerPage(HTTPAPPINSTANCE* instance, APPREQUEST* process, HTTPREQUEST* request, const char* code);
// The banner page itself, for a caller that answers with it.
HTTPRESPONSE* HttpBannerReply(HTTPAPPINSTANCE* instance, APPREQUEST* process, HTTPREQUEST* request,
                              const char* code);
// The FTP client failed: is the user's dialing banner due (see the dispatch)?
int FtpBannerDue(HTTPAPPINSTANCE* instance, HTTPREQUEST* request);

// ---- result processing (httpresu.cpp)

// 1 when a browser can keep its connection after the reply: the reply's end is
// told by its length (added for a whole body received), by having no body, or
// by its status.
int IsKeepAliveFramed(HTTPRESPONSE* response);
// The persistence of both sides for a reply on its first processing: the
// browser's connection kept only for an HTTP/1.1 request with persistence on,
// a successful reply and framing that tells its end; the reply's "Connection"
// header rewritten for the browser; the server's connection marked reusable
// when persistence towards servers is on and the server did not ask to close.
void ApplyPersistence(const HTTPCFG& cfg, HTTPREQUEST* request, HTTPRESPONSE* response, int success,
                      DATACONNECTION* client, DATACONNECTION* server);

// 1 when the reply may go to the browser before its body's end: a reply with
// a body, whatever its status or type (a range the browser asked for and a
// reply without head included), no part of a split nor the completion of a
// stored document, no page whose links are fetched, for a browser's request
// or a local request's (which has no browser: its object fills for the cache
// levels, see OnObjectData). A page the rating check reads is held until its
// head is there (kRatingHoldBytes at most).
int MayStreamReply(HTTPREQUEST* request, HTTPRESPONSE* reply);
// The most of a streaming page held back for the rating check when its head
// does not end sooner.
inline constexpr int64_t kRatingHoldBytes = 65536;

// The data callback of a request whose reply streams while its object fills:
// the browser's reply is queued again so that it takes the new bytes, and the
// requests waiting on the object are told. A local request's object is
// offered to the cache levels again at its size; one no level keeps ends the
// run ("Local Request Aborted").
void OnObjectData(APPREQUEST* process, int32_t added, DATAOBJECT* object);
// For an ftp:// transfer into the object: the process's browser link (its
// key) while it has a stream window of buffers waiting to be sent, or is
// still sending (some waiting, or one part sent) and the object holds more
// than kStreamAheadBytes not yet handed to it; else null. The FTP client
// holds the transfer until that link has sent them.
const void* FtpBrowserBehind(APPREQUEST* process, DATAOBJECT* object);

// ---- pseudo-host (httplocl.cpp)

// 1 when the request is for the gateway itself.
int IsLocalRequest(HTTPREQUEST* request);
// The answer to a request for the gateway itself, or null.
HTTPRESPONSE* HandleLocalRequest(HTTPAPPINSTANCE* instance, APPREQUEST* process);
// The answer for a path (statusMode 0) or the status page of a code
// (statusMode 1, argument fills its placeholder), or null.
HTTPRESPONSE* ProcessLocalRequest(HTTPAPPINSTANCE* instance, APPREQUEST* process, const char* name,
                                  const char* argument, int statusMode);
// 1 when the request's Referer names the gateway (and, with checkPath, its
// administration page).
int IsFromAdminPage(HTTPREQUEST* request, int checkPath);

// ---- connection events and the stream framer (httpfram.cpp)

void HandleOutboundEvent(DATACONNECTION* connection, int event);
void HandleInboundEvent(DATACONNECTION* connection, int event);
// 1 when a message (or a batch of relayed bytes) can be delivered.
int FrameHttpStream(COMMLINK* link, IOBUFFER* buffer);
// A streaming reply's browser is behind: it has too many buffers waiting to
// be sent, or the server has put too many bytes into the object that were
// not yet handed to it; or the server's link holds too many received
// buffers that the request monitor has not taken yet.
int StreamIsBehind(HTTPCONNECTION* server);
// The send-empty hook of both link controls: the relay layer's, and a server
// paused for its browser reads on once the browser has caught up, and so does
// an ftp:// transfer held for it.
void ResumeStreamingServer(COMMLINK* link);
// A browser whose body is passed on and that waits for its server's side to
// send what it has reads on once that side has caught up.
void ResumeUploadingBrowser(HTTPCONNECTION* client);
// How far a browser may be behind a streaming reply: buffers of the object
// queued on its link (each a full one, 1 MB in all with the shipped pools),
// and bytes of the object not yet handed to it.
inline constexpr int32_t kStreamWindowBuffers = 32;
inline constexpr int64_t kStreamAheadBytes = 1 << 20;
// How many received buffers a server's link may hold for the request
// monitor before it is read no further.
inline constexpr int32_t kStreamReceivedBuffers = 128;
// A streaming reply whose object is not kept gives back what was sent every
// this many buffers.
inline constexpr int32_t kStreamTrimInterval = 8;

// ---- split downloads (httpsplt.cpp)

// 1 when a tail request was launched for the response still arriving.
int StartSplit(HTTPAPPINSTANCE* instance, APPREQUEST* process, HTTPRESPONSE* response);
// 1 when the head's object has been completed from both halves.
int MergeSplit(HTTPAPPINSTANCE* instance, APPREQUEST* process, HTTPRESPONSE* response,
               DATAOBJECT* object, int failed);
// 1 when the split point was moved once the tail's connection was made.
int AdjustSplit(HTTPREQUEST* head, HTTPREQUEST* tail);
