// The pseudo-host: requests addressed to the gateway itself are answered here
// from the command tables, the status pages and the local files, and never go
// upstream.
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "comms/dataconn.h"
#include "comms/tcpsockl.h"
#include "http/htmldoc.h"
#include "http/httpappl.h"
#include "http/httpcfg.h"
#include "http/httpcmds.h"
#include "http/httpdefi.h"
#include "http/httpflow.h"
#include "http/httplog.h"
#include "http/httpobj.h"
#include "http/httpreq.h"
#include "http/httpresp.h"
#include "platform/strtable.h"
#include "platform/strutil.h"
#include "platform/timevalu.h"
#include "platform/trace.h"
#include "server/appcfg.h"
#include "server/appdef.h"
#include "server/appinst.h"
#include "server/svrsys.h"

// Recognises requests meant for the gateway itself and builds the replies to them.
// HandleLocalRequest strips the leading slash from the path and calls ProcessLocalRequest, which
// tries a command row, then a status key, then a local file, gathers the outcome in a LOCALREPLY
// and turns it into a response. If nothing comes of that, the same dispatch runs again in status
// mode for the 404 page. Administration commands pass a credential check first, and wrong tries
// are slowed per PC. ResolveLocalPath confines file names to the configured directories. The
// administration key, the host name and the table of wrong tries are shared by all requests.
LOCALPEERFN HttpLocalPeerHook = nullptr;

namespace {

// Matched without regard to case by IsPseudoHostName. It is also written into Content-Location,
// and is the link address when the connection's own address is not known.
constexpr const char* kPseudoHost = "Wendrake";
constexpr const char* kAdminPath = "Gateway-Administration";
constexpr const char* kUserPath = "Gateway-User";
// The user command that answers the proxy script.
constexpr const char* kProxyCommand = "Proxy";
constexpr const char* kLocalFilesSection = "Local Files";
constexpr int32_t kExpiresStringId = 7106;
// What a command reads of a request body, and the largest local file served.
constexpr size_t kMaxCommandText = 1023;
// The limit is inclusive: a file of 16,777,216 bytes still loads, one byte more makes
// LoadLocalFile fail. The whole file is read into memory, so this also bounds what one reply can
// take.
constexpr off_t kMaxLocalFile = 16 * 1024 * 1024;
// The trace echo's work buffer.
constexpr size_t kTraceEchoSize = 16000;

// The addresses under which a browser may be told to fetch the proxy script: the
// command's own path, the script's file name and its template's file name. Each
// answers the script filled with the gateway's address, never the bare template.
bool IsProxyScriptPath(const char* name) {
  return strcasecmp(name, kProxyCommand) == 0 || strcasecmp(name, "proxy.pac") == 0 ||
         strcasecmp(name, "proxy.pas") == 0;
}

// The cast is checked, so a missing process, a missing message and a message of another class all
// give null; callers have to test the result.
HTTPREQUEST* RequestOf(APPREQUEST* process) {
  return process ? dynamic_cast<HTTPREQUEST*>(process->message) : nullptr;
}

APPREQUEST* ProcessOf(HTTPREQUEST* request) {
  return request ? dynamic_cast<APPREQUEST*>(request->process) : nullptr;
}

// The settings of the instance's definition win over those the request carries. The result can be
// null by either way.
const HTTPCFG* SettingsOf(HTTPAPPINSTANCE* instance, HTTPREQUEST* request) {
  if (instance) {
    if (auto* definition = dynamic_cast<HTTPDEFINITION*>(instance->definition))
      return definition->Settings();
  }
  return request ? request->settings : nullptr;
}

// Empty both when no password is set and when there is no server system. Callers take empty as "no
// password", which limits administration to the gateway PC.
std::string AdminPassword() {
  return ServerSystem ? std::string(ServerSystem->options.admin.password.Text()) : std::string();
}

// Comparison that takes as long for a near miss as for a far one.
bool SameSecret(const std::string& a, const std::string& b) {
  // A difference in length is recorded up front and differences are only ORed in, so nothing ends
  // the loop early. The loop runs over a, which is the text given by the caller; positions past
  // the end of b compare with 0. Two empty strings are equal, so a caller must rule out an empty
  // password before asking.
  unsigned char differ = a.size() == b.size() ? 0 : 1;
  for (size_t i = 0; i < a.size(); ++i) differ |= uint8_t(a[i] ^ (i < b.size() ? b[i] : 0));
  return differ == 0;
}

// The administration key of this run, made on first use.
std::mutex g_keyGuard;
std::string g_adminKey;
std::string g_keyPassword;  // the password the key stands for

std::string AdminKey() {
  std::lock_guard<std::mutex> hold(g_keyGuard);
  const std::string password = AdminPassword();
  // A changed password makes a new key, so links in pages made under the old password stop being
  // accepted.
  if (g_adminKey.empty() || g_keyPassword != password) {
    std::random_device source;
    static const char kHex[] = "0123456789abcdef";
    std::string key;
    // Each pass takes four random bits as one hex digit, 32 digits or 128 bits in all. With the
    // leading "k" the key has 33 characters, none of which needs escaping in a query or in HTML.
    for (int i = 0; i < 32; ++i) key += kHex[source() & 15];
    g_adminKey = "k" + key;
    g_keyPassword = password;
  }
  return g_adminKey;
}

// The host matches one of the gateway's own names given in the peer.
bool IsOwnHost(const std::string& host, int port, const LOCALPEER& peer, int checkPort) {
  if (host.empty()) return false;
  const bool named = strcasecmp(host.c_str(), "localhost") == 0 ||
                     (!peer.localAddress.empty() && strcasecmp(host.c_str(), peer.localAddress.c_str()) == 0) ||
                     (!peer.hostName.empty() && strcasecmp(host.c_str(), peer.hostName.c_str()) == 0);
  if (!named) return false;
  // A missing port (0) stands for 80. With the gateway listening on 8080, "localhost:8080" is its
  // own, while "localhost" alone means port 80 and is not.
  return !checkPort || (port ? port : 80) == peer.localPort;
}

bool IsPseudoHostName(const std::string& host) {
  if (strcasecmp(host.c_str(), kPseudoHost) == 0) return true;
  const char* localUser = ServerSystem ? ServerSystem->options.users.localUserName : "";
  // The test for an empty name comes first, since an unset local user name would otherwise match
  // an empty host.
  return *localUser && strcasecmp(host.c_str(), localUser) == 0;
}

// A decimal value that reads as 0 (blanks around it allowed).
bool ReadsAsZero(std::string value) {
  value = TrimBlanks(value);
  // " 000 " passes, being trimmed first; an empty value and one of more than ten characters do
  // not.
  if (value.empty() || value.size() > 10) return false;
  for (char c : value)
    if (c != '0') return false;
  return true;
}

// A name the local-file path takes: one plain file name. No separators, no
// parent or hidden escapes, no control bytes, no escapes left undecoded.
bool IsPlainFileName(const std::string& name) {
  // Two dots are refused anywhere in the name, so "a..b" fails as well as "..".
  if (name.empty() || name.size() > 255 || name == "." || name.find("..") != std::string::npos)
    return false;
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7f || c == '/' || c == '\\' || c == '%' || c == ':') return false;
  return true;
}

// A relative path from the [Local Files] map: components as plain names.
bool IsPlainRelativePath(const std::string& path) {
  if (path.empty() || path[0] == '/') return false;
  size_t start = 0;
  // The comparison admits start equal to the size, so that a trailing slash is noticed: for
  // "docs/" start becomes 5, the last part is empty, and IsPlainFileName refuses it. A double
  // slash fails in the same way.
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    std::string part = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (!IsPlainFileName(part)) return false;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return true;
}

// The resolved path stays inside the directory, links followed.
bool StaysInside(const std::string& directory, const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code error;
  // The weak form accepts a path whose last parts do not exist yet, which a PUT of a new file
  // needs.
  const fs::path base = fs::weakly_canonical(fs::path(directory), error);
  if (error) return false;
  const fs::path full = fs::weakly_canonical(fs::path(path), error);
  if (error) return false;
  auto b = base.begin();
  auto f = full.begin();
  // Whole path components are compared, not characters: "/srv/www2/a" is not inside "/srv/www",
  // although the text begins alike. The directory itself counts as inside.
  for (; b != base.end(); ++b, ++f) {
    if (f == full.end() || *b != *f) return false;
  }
  return true;
}

// The Basic credential carries the administrator password (as the user name
// or as the password).
bool HasAdminBasicCredential(HTTPREQUEST* request, const std::string& password) {
  // With no password set, an empty user name or an empty password part would compare equal below.
  if (password.empty()) return false;
  std::string value = request->HeaderValue("Authorization", 1023);
  if (strncasecmp(value.c_str(), "Basic ", 6) != 0) return false;
  std::string encoded = TrimBlanks(value.substr(6));
  // Four Base64 characters make at most three bytes, and the extra 4 covers an incomplete last
  // group: 10 characters need 7 bytes and get 10.
  std::vector<char> decoded(3 * (encoded.size() / 4) + 4, '\0');
  const int length = Base64Decode(encoded.c_str(), decoded.data());
  const std::string credentials(decoded.data(), size_t(length > 0 ? length : 0));
  const size_t colon = credentials.find(':');
  // Without a colon, find gives npos and the whole text is taken as the user name, while the
  // password part stays empty and cannot match.
  const std::string user = credentials.substr(0, colon);
  const std::string secret = colon == std::string::npos ? std::string() : credentials.substr(colon + 1);
  return SameSecret(user, password) || SameSecret(secret, password);
}

// Declared ahead because MayChangeLocalFiles uses it before its body. The test comes as a callable
// so that a PC that still has to wait is turned away before its credential is even compared.
int HearAdminTry(APPREQUEST* process, bool tried, const std::function<bool()>& right);

// PUT and DELETE of local files: the administrator's Basic credential, or,
// while no password is set, the gateway PC itself. A wrong credential is a
// guess like a wrong "pswd=", slowed the same way.
bool MayChangeLocalFiles(APPREQUEST* process, HTTPREQUEST* request) {
  const std::string password = AdminPassword();
  if (password.empty()) return IsFromGatewayPc(process) != 0;
  // A request without an Authorization header is refused but not counted as a wrong try, since
  // browsers commonly send the first request without one.
  return HearAdminTry(process, request->Authorization() != nullptr,
                      [&] { return HasAdminBasicCredential(request, password); }) != 0;
}

std::string ExpiresText() {
  char buffer[64] = {};
  // Without the string resource the fixed date serves; as it lies in the past, caches take the
  // reply as already expired.
  if (LoadStringResource(uint32_t(kExpiresStringId), buffer, int(sizeof buffer)) <= 0)
    return "Mon, 01 Jan 1990 00:00:00 GMT";
  return buffer;
}

// The command text of a request: the query for GET and the status query, the
// body (at most kMaxCommandText bytes) for other methods; escapes decoded.
std::string CommandText(HTTPREQUEST* request, int fromUrl) {
  std::string text;
  const bool get = request->ClassTag() == MakeTag("HGET");
  if (get || fromUrl) {
    text = request->GetRequestQuery();  // from its "?" on
  } else if (request->body && request->body->DataLength() > 0) {
    text = request->body->Data();
    // The cut is made before the escapes are decoded, so the limit counts encoded bytes: a "%41"
    // uses three of them.
    if (text.size() > kMaxCommandText) text.resize(kMaxCommandText);
  }
  // The decoded text ends at a decoded zero byte.
  std::vector<char> work(text.begin(), text.end());
  work.push_back('\0');
  DecodeHexEscapes(work.data(), '%');
  return std::string(work.data());
}

// What one dispatch collects before it answers.
struct LOCALREPLY {
  // A key of the status table, not a number: "401_e" is one of the values.
  std::string status = "200";
  std::string file;       // the file to send, when one is named
  std::string mimeType;
  std::string argument;   // the file's placeholder text
  // Kept apart from the text because an empty argument still has an effect: it removes the "%s"
  // from the file, while no argument leaves the file's bytes as they are.
  bool hasArgument = false;
  // This and the next two choose how ResolveLocalPath treats the file name: looked up in the map,
  // taken from the configuration directory, or from the document directory. When both directories
  // are marked, the document directory wins.
  bool useMap = false;
  bool fromConfiguration = false;
  bool fromDocuments = false;
  bool expires = false;   // template documents and local files
  bool noBody = false;    // a status without template
  bool statusPage = false;  // a page of the status table: sent whatever the method
  bool temporary = false;   // a file made for this reply alone: removed once read
  // Holds one reference, which ErrorPath releases or LocalObjectReply takes over.
  HTTPOBJECT* object = nullptr;
  HTTPRESPONSE* response = nullptr;
  // What the dispatch was asked, for the trace of a failed one.
  HTTPREQUEST* request = nullptr;
  const char* name = nullptr;
  int statusMode = 0;
};

// The result is null in every case, so a failing step can end with "return ErrorPath(reply)". It
// gives back the object's reference but leaves reply.response alone.
HTTPRESPONSE* ErrorPath(LOCALREPLY& reply) {
  WD_TRACE(TRC_APP, 1, "cpsppo", "Process Local Result (error)", static_cast<void*>(reply.request),
           reply.name ? reply.name : "", static_cast<void*>(reply.response),
           static_cast<void*>(reply.object), uint32_t(reply.statusMode));
  if (reply.object) reply.object->Release();
  reply.object = nullptr;
  return nullptr;
}

uint32_t FileTime(const std::string& path, off_t* size) {
  struct stat info {};
  // 0 stands for "no such regular file", so the caller must not take it for a time.
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return 0;
  if (size) *size = info.st_size;
  return uint32_t(info.st_mtime);
}

// The file part of a reply: loaded, written, deleted, echoed or described.
HTTPRESPONSE* AnswerWithFile(HTTPAPPINSTANCE* instance, APPREQUEST* process, HTTPREQUEST* request,
                             LOCALREPLY& reply, int statusMode) {
  // A response is returned just for OPTIONS. Failure gives null, but so do a loaded object, a 304,
  // a 401_e and a finished PUT or DELETE; the caller tells them apart by the fields of the reply.
  // The path is declared before the remover below because the remover's destructor still reads it.
  std::string path;
  if (!ResolveLocalPath(instance, reply.file.c_str(), reply.useMap, reply.fromConfiguration,
                        reply.fromDocuments, &path, &reply.mimeType))
    return ErrorPath(reply);
  // A file a handler made for this reply (a copy of the log, the settings, the
  // trace, the cache listing) is gone once the reply holds it, whatever came of it.
  struct REMOVER {
    const std::string* path;
    ~REMOVER() {
      // lstat looks at the name itself, so a symbolic link is left alone and just a regular file
      // is removed. The destructor runs on each way out of the function; by then LoadLocalFile has
      // the whole content in memory.
      struct stat info {};
      if (path && ::lstat(path->c_str(), &info) == 0 && S_ISREG(info.st_mode)) ::unlink(path->c_str());
    }
  } remover{reply.temporary ? &path : nullptr};
  const uint32_t tag = request->ClassTag();
  // Status pages are sent for other methods too. Without the first two tests, the 404 page that
  // answers a failed PUT would reach the branch below that writes the file.
  if (statusMode || reply.statusPage || tag == MakeTag("HGET")) {
    // A 304 needs a file no newer than the browser's date and, when the browser named a length,
    // the same size; a negative length leaves the size out of it. A file time of 0 gives no 304,
    // so a missing file goes on to the load and fails there.
    if (!statusMode && !reply.statusPage && request->IfModifiedSince()) {
      off_t size = 0;
      const uint32_t modified = FileTime(path, &size);
      if (modified && modified <= request->ifModifiedSince.value &&
          (request->imsLength < 0 || request->imsLength == size)) {
        reply.status = "304";
        return nullptr;
      }
    }
    HTTPOBJECT* loaded = LoadLocalFile(instance, path.c_str(), nullptr,
                                       reply.hasArgument ? reply.argument.c_str() : nullptr);
    if (!loaded) return ErrorPath(reply);
    reply.object = loaded;
    loaded->generated = 1;
    loaded->AddHeader("Content-Type", reply.mimeType.c_str());
    if (reply.expires) {
      loaded->AddHeader("Expires", ExpiresText().c_str());
      loaded->storable = 0;
    }
    return nullptr;
  }
  if (tag == MakeTag("HPUT") || tag == MakeTag("HDEL")) {
    if (!MayChangeLocalFiles(process, request)) {
      // This is not treated as a failure: ProcessLocalRequest knows the key and adds the
      // WWW-Authenticate header that makes a browser ask for the password.
      reply.status = "401_e";
      return nullptr;
    }
    if (tag == MakeTag("HPUT")) {
      const std::string body = request->body ? request->body->Data() : std::string();
      // WriteLocalFile refuses an empty body, so a PUT without content ends as a failed dispatch
      // and leaves the file as it was.
      if (!WriteLocalFile(instance, path.c_str(), body)) return ErrorPath(reply);
    } else {
      struct stat info {};
      // Directories and symbolic links are not deleted: lstat does not follow a link, and the type
      // must be a regular file.
      if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || ::unlink(path.c_str()) != 0)
        return ErrorPath(reply);
    }
    // The status is still "200", so the change is confirmed by an empty reply with Content-Length
    // 0.
    reply.noBody = true;
    return nullptr;
  }
  if (tag == MakeTag("HTRC")) {
    reply.object = MakeTraceEcho(instance, request);
    if (!reply.object) return ErrorPath(reply);
    reply.object->generated = 1;
    reply.object->AddHeader("Content-Type", "message/http");
    reply.object->AddHeader("Expires", ExpiresText().c_str());
    return nullptr;
  }
  if (tag == MakeTag("HOPT")) {
    // The file is not opened for OPTIONS, though its name had to resolve above. The finished
    // response goes straight back, and no object is involved.
    HTTPRESPONSE* response = BuildStatusResponse(request, "200", nullptr, 0, 0);
    if (!response) return ErrorPath(reply);
    response->SetHeader("Content-Length", "0");
    response->AddAllow(SettingsOf(instance, request));
    reply.response = response;
    return response;
  }
  return ErrorPath(reply);
}

// The length of a reply body: both data parts.
void SetBodyLength(HTTPRESPONSE* response, HTTPOBJECT* object) {
  const uint64_t length = uint64_t(object->DataLength()) + object->AltDataLength();
  response->SetHeader("Content-Length", std::to_string(length).c_str());
  response->length = int32_t(length);
  response->lengthRecorded = 1;
  response->hasBody = 1;
}

// The gateway PC's host name, asked of the sockets library until it gives one:
// every request compares its host with it, so once known it is read without a lock.
std::string GatewayHostName(TCPSOCKLINK* socket) {
  static std::atomic<const std::string*> known{nullptr};
  // The acquire here pairs with the release store below: a thread that sees the pointer also sees
  // the finished string behind it.
  if (const std::string* name = known.load(std::memory_order_acquire)) return *name;
  static std::mutex mutex;
  std::lock_guard<std::mutex> lock(mutex);
  // Looked at again under the lock, as another thread may have stored the name while this one
  // waited. The mutex gives the ordering, so a relaxed load is enough.
  if (const std::string* name = known.load(std::memory_order_relaxed)) return *name;
  char name[256] = {};
  // A failed lookup is not kept, so the next request asks again instead of going without a name
  // for the whole run.
  if (socket->GetLocalHostName(name, int32_t(sizeof name), 0) <= 0 || !name[0]) return std::string();
  // Kept for the rest of the run.
  const std::string* kept = new std::string(name);
  known.store(kept, std::memory_order_release);
  return *kept;
}

// The peer of the request's connection; the browser's address only when asked
// (the tests for the gateway's own names need just its side).
int PeerOfLink(APPREQUEST* process, LOCALPEER* peer, bool browserAddress) {
  if (!peer) return 0;
  *peer = LOCALPEER();
  // An installed hook replaces the whole lookup. It is handed the emptied peer and is not told
  // whether the browser's address was wanted.
  if (HttpLocalPeerHook) return HttpLocalPeerHook(process, peer);
  COMMLINK* link = nullptr;
  // The process's inbound connection comes first; the request's own connection is the fallback
  // when that has no link.
  if (process && process->inbound) link = process->inbound->link;
  if (!link) {
    HTTPREQUEST* request = RequestOf(process);
    if (request && request->connection) link = request->connection->link;
  }
  auto* socket = dynamic_cast<TCPSOCKLINK*>(link);
  // A link that is not a TCP socket has no addresses to give; the peer stays empty and the 0 tells
  // the caller so.
  if (!socket) return 0;
  char text[64] = {};
  if (socket->GetLocalAddressText(TEXTSPAN(text, int32_t(sizeof text)))) peer->localAddress = text;
  if (browserAddress) {
    std::memset(text, 0, sizeof text);
    if (socket->GetPeerAddressText(TEXTSPAN(text, int32_t(sizeof text)))) peer->peerAddress = text;
  }
  peer->hostName = GatewayHostName(socket);
  peer->localPort = socket->GetLocalPort();
  return 1;
}

}  // namespace

// ---- where a request came from -----------------------------------------------------

int LocalPeerOf(APPREQUEST* process, LOCALPEER* peer) { return PeerOfLink(process, peer, true); }

int IsFromGatewayPc(APPREQUEST* process) {
  LOCALPEER peer;
  if (!LocalPeerOf(process, &peer)) return 0;
  // A connection made from the gateway PC to itself has the same address at both ends. An empty
  // address must not count, or two unknown ones would match and pass for the gateway PC.
  return !peer.peerAddress.empty() && peer.peerAddress == peer.localAddress;
}

std::string GatewayLinkAddress(APPREQUEST* process) {
  LOCALPEER peer;
  if (!LocalPeerOf(process, &peer) || peer.localAddress.empty()) return kPseudoHost;
  std::string address = peer.localAddress;
  // The port goes with the address unless it is the web's own: a browser that
  // follows the link without the proxy still reaches the gateway.
  if (peer.localPort && peer.localPort != 80) address += ":" + std::to_string(peer.localPort);
  if (address.size() > 63) address.resize(63);
  return address;
}

// ---- the administrator's credential ------------------------------------------------

int ADMINGUESSES::MayTry(const std::string& pc, int64_t nowMs) {
  std::lock_guard<std::mutex> hold(m_lock);
  const auto found = m_pcs.find(pc);
  // A PC without a record has no wrong tries and may go ahead; one with a record may from the
  // moment notBefore is reached.
  return found == m_pcs.end() || nowMs >= found->second.notBefore ? 1 : 0;
}

// Counts a wrong try and returns the wait it set, in milliseconds, or 0 while the PC still has
// free tries.
int64_t ADMINGUESSES::Failed(const std::string& pc, int64_t nowMs) {
  std::lock_guard<std::mutex> hold(m_lock);
  // When the table is full, a new PC takes the place of the one whose last wrong try is the
  // oldest, which keeps the table at kMostPcs records. The PC dropped starts over with a count of
  // zero.
  if (m_pcs.size() >= kMostPcs && !m_pcs.count(pc)) {
    auto quietest = m_pcs.begin();
    for (auto at = m_pcs.begin(); at != m_pcs.end(); ++at)
      if (at->second.last < quietest->second.last) quietest = at;
    m_pcs.erase(quietest);
  }
  PC& record = m_pcs[pc];
  ++record.wrong;
  record.last = nowMs;
  if (record.wrong < kFreeTries) return 0;
  int64_t delay = kFirstDelayMs;
  // The try that reaches kFreeTries waits kFirstDelayMs, and each further one doubles that: two
  // tries later it is four times the first delay. The loop ends once the longest delay is reached,
  // so a high count cannot overflow the product.
  for (int32_t n = kFreeTries; n < record.wrong && delay < kLongestDelayMs; ++n) delay *= 2;
  if (delay > kLongestDelayMs) delay = kLongestDelayMs;
  record.notBefore = nowMs + delay;
  return delay;
}

void ADMINGUESSES::Succeeded(const std::string& pc) {
  std::lock_guard<std::mutex> hold(m_lock);
  // Dropping the record gives the PC all its free tries back.
  m_pcs.erase(pc);
}

ADMINGUESSES& AdminGuesses() {
  // One table for the whole process, made on the first call; the language makes that first call
  // thread-proof, and the methods take the table's own lock.
  static ADMINGUESSES guesses;
  return guesses;
}

namespace {

// Tells the system log of a wrong administrator password and the wait it set.
void LogWrongPassword(APPREQUEST* process, const std::string& pc, int64_t delayMs) {
  APPDEFINITION* definition = process && process->instance ? process->instance->definition : nullptr;
  // The process's instance is asked first; the request's definition serves when there is none.
  if (HTTPREQUEST* request = RequestOf(process); !definition && request) definition = request->definition;
  APPLOG* log = definition && definition->type ? definition->type->log : nullptr;
  if (!log) return;
  std::string text = "Wrong administrator password from " + (pc.empty() ? std::string("unknown") : pc);
  // The wait is rounded up to whole seconds, so the log does not promise too short a time: 1500 ms
  // reads as 2 s.
  if (delayMs > 0) text += "; its next try is heard after " + std::to_string((delayMs + 999) / 1000) + " s";
  log->Write(text.c_str());
}

// One try of the administrator's credential from the request's PC: 1 when it
// is heard and right. Another PC's tries are slowed once it has given wrong
// ones; the gateway PC's never are, so that the administrator is never locked
// out. tried: a credential was given at all (none is no guess).
int HearAdminTry(APPREQUEST* process, bool tried, const std::function<bool()>& right) {
  LOCALPEER peer;
  LocalPeerOf(process, &peer);
  // When the address is not known, the request counts as coming from another PC. All such requests
  // share the record under the empty name, which the log shows as "unknown".
  const bool gatewayPc = !peer.peerAddress.empty() && peer.peerAddress == peer.localAddress;
  const int64_t now = ProcessClockMs();
  // During the wait even the right credential is refused. The refused try is neither compared nor
  // counted, so it does not lengthen the wait.
  if (!gatewayPc && !AdminGuesses().MayTry(peer.peerAddress, now)) return 0;
  if (right()) {
    if (!gatewayPc) AdminGuesses().Succeeded(peer.peerAddress);
    return 1;
  }
  // Failed is called while the arguments are put together, so the try is counted even when there
  // is no log to write to. For the gateway PC it is not called at all, only the log line is
  // written.
  if (tried)
    LogWrongPassword(process, peer.peerAddress, gatewayPc ? 0 : AdminGuesses().Failed(peer.peerAddress, now));
  return 0;
}

}  // namespace

// Accepts either the password or the key of this run. While no password is set, just the gateway
// PC passes, and then with an empty credential or the key; any other text is refused even there.
int CheckAdminCredential(APPREQUEST* process, const std::string& given) {
  const std::string password = AdminPassword();
  if (password.empty()) {
    if (!IsFromGatewayPc(process)) return 0;
    return given.empty() || SameSecret(given, AdminKey());
  }
  // An empty credential is no guess: a page asked without one.
  return HearAdminTry(process, !given.empty(),
                      [&] { return SameSecret(given, password) || SameSecret(given, AdminKey()); });
}

// CheckAdminCredential takes this in place of the password, so pages can link to each other
// without containing it. Ask for it again for each page, as it changes with the password.
std::string AdminLinkCredential() { return AdminKey(); }

std::string MaskAdminCredential(std::string text) { return MaskLogSecrets(text); }

// Works in two passes: the masking used for log text, then the values of profile lines whose key
// contains "password" in any case.
std::string MaskViewSecrets(std::string_view input) {
  std::string text = MaskLogSecrets(input);
  // Profile lines "<... password ...> = value".
  std::string out;
  size_t start = 0;
  while (start < text.size()) {
    // Each piece keeps its line feed, so joining the pieces again gives the text with its line
    // ends unchanged.
    size_t end = text.find('\n', start);
    end = end == std::string::npos ? text.size() : end + 1;
    std::string line = text.substr(start, end - start);
    const size_t equals = line.find('=');
    if (equals != std::string::npos) {
      std::string key = line.substr(0, equals);
      for (char& c : key) c = char(std::tolower(static_cast<unsigned char>(c)));
      // A "[" before the equals sign means that the line is not taken as a profile entry.
      if (key.find("password") != std::string::npos && key.find('[') == std::string::npos) {
        size_t valueEnd = line.find_first_of("\r\n", equals);
        if (valueEnd == std::string::npos) valueEnd = line.size();
        // The line end stays outside the replaced part: "AdminPassword=abc" with CR LF becomes
        // "AdminPassword= ****" with CR LF. An entry without a value stays as it is, which shows
        // that none is set.
        if (valueEnd > equals + 1) line.replace(equals + 1, valueEnd - equals - 1, " ****");
      }
    }
    out += line;
    start = end;
  }
  return out;
}

int IsPlainLocalName(const std::string& name) { return IsPlainFileName(name) ? 1 : 0; }

// ---- reply objects -------------------------------------------------------------------

HTTPOBJECT* NewLocalObject() {
  // The reference added here belongs to the caller, who has to release it or pass it on, for
  // instance to LocalObjectReply.
  auto* object = new HTTPOBJECT(nullptr, nullptr, nullptr, 0, 0);
  object->AddRef();
  object->storable = 0;
  return object;
}

// Last step for a page put together by a command: it marks the object as not to be stored, expired
// and complete. Null passes through, so a handler can return the result directly.
HTTPOBJECT* FinishLocalObject(HTTPOBJECT* object) {
  if (!object) return nullptr;
  object->storable = 0;
  object->AddHeader("Expires", ExpiresText().c_str());
  object->SetComplete(1, 0);
  return object;
}

void TrimGeneratedPage(HTTPOBJECT* object) {
  // An object with a second data part is left alone, because the end of its first part is not the
  // end of the page.
  if (!object || object->AltDataLength() > 0) return;
  const std::string data = object->Data();
  size_t length = data.size();
  while (length > 0 && data[length - 1] == '\0') --length;
  // Zero bytes at the end would otherwise be counted into Content-Length and sent: "abc" followed
  // by two zero bytes is cut to 3 bytes.
  if (length != data.size()) object->TruncateData(uint32_t(length));
}

// ---- the pseudo-host test -------------------------------------------------------------

int IsLocalRequest(HTTPREQUEST* request) {
  if (!request) return 0;
  const uint32_t tag = request->ClassTag();
  // Requests of these two classes are not answered locally even when they name the gateway as
  // their host.
  if (tag == MakeTag("HCON") || tag == MakeTag("HHED")) return 0;
  // In HTTP a TRACE or OPTIONS whose Max-Forwards has come down to 0 must be answered by whoever
  // receives it, whatever host it names. That is why this comes before the host is looked at.
  if ((tag == MakeTag("HTRC") || tag == MakeTag("HOPT")) && request->FindHeader("Max-Forwards") &&
      ReadsAsZero(request->HeaderValue("Max-Forwards", 63)))
    return 1;
  // A request line without a host was sent to the gateway as to an ordinary web server, not as to
  // a proxy, so it can only be meant for the gateway.
  if (!request->absolute) return 1;
  if (IsPseudoHostName(request->Host())) return 1;
  LOCALPEER peer;
  // The port is compared too: the gateway's name with another port means another server on the
  // same PC, and that request goes upstream.
  if (PeerOfLink(ProcessOf(request), &peer, false) && IsOwnHost(request->Host(), request->port, peer, 1))
    return 1;
  return 0;
}

int IsFromAdminPage(HTTPREQUEST* request, int checkPath) {
  if (!request) return 0;
  const std::string referer = request->HeaderValue("Referer", 2047);
  const size_t colon = referer.find(':');
  if (colon == std::string::npos) return 0;
  size_t at = colon + 1;
  while (at < referer.size() && referer[at] == '/') ++at;
  size_t end = referer.find_first_of("/\r\n", at);
  if (end == std::string::npos) end = referer.size();
  std::string host = referer.substr(at, end - at);
  if (host.empty()) return 0;
  int port = 0;
  if (size_t portAt = host.rfind(':'); portAt != std::string::npos) {
    port = std::atoi(host.c_str() + portAt + 1);
    host.resize(portAt);
  }
  if (checkPath) {
    at = end;
    while (at < referer.size() && referer[at] == '/') ++at;
    size_t pathEnd = referer.find_first_of("?\r\n", at);
    if (pathEnd == std::string::npos) pathEnd = referer.size();
    if (referer.compare(at, pathEnd - at, kAdminPath) != 0 || pathEnd - at != std::strlen(kAdminPath))
      return 0;
    // A Referer is only a claim: the page it names must carry a credential
    // that admits administration for this request.
    const std::string query = referer.substr(pathEnd);
    if (query.compare(0, 6, "?pswd=") != 0) return 0;
    const size_t amp = query.find('&');
    const std::string given = query.substr(6, amp == std::string::npos ? std::string::npos : amp - 6);
    // While a password is set, a wrong credential found here counts as a wrong try, just like one
    // given in a command.
    if (!CheckAdminCredential(ProcessOf(request), given)) return 0;
  }
  int answer = IsPseudoHostName(host) ? 1 : 0;
  if (!answer) {
    LOCALPEER peer;
    answer = PeerOfLink(ProcessOf(request), &peer, false) && IsOwnHost(host, port, peer, 0) ? 1 : 0;
  }
  // Set as a side effect, and only after the host, the path and the credential have all passed.
  if (answer && checkPath && referer.find("Gateway-Cache-Item") != std::string::npos)
    request->fromCachedObjectPage = 1;
  return answer;
}

// ---- the entry and the dispatch ---------------------------------------------------------

HTTPRESPONSE* LocalObjectReply(HTTPREQUEST* request, const char* code, HTTPOBJECT* object) {
  // The caller's reference passes to this function, which releases it when no response can be
  // built; the caller must not use the object afterwards.
  if (!object) return nullptr;
  // Has to come before SetBodyLength, which measures the data as it is then.
  TrimGeneratedPage(object);
  HTTPRESPONSE* response = BuildStatusResponse(request, code, object, 0, 1);
  if (!response) {
    object->Release();
    return nullptr;
  }
  object->CopyHeadersTo(response);
  SetBodyLength(response, object);
  response->generated = 1;
  return response;
}

HTTPRESPONSE* HandleLocalRequest(HTTPAPPINSTANCE* instance, APPREQUEST* process) {
  HTTPREQUEST* request = RequestOf(process);
  if (!request) return nullptr;
  std::string path = request->Path();
  if (path.empty()) path = "/";
  // "/index.htm" becomes "index.htm", but a bare "/" stays, since the local-file map can have an
  // entry under that name.
  if (path.size() >= 2 && path[0] == '/') path.erase(0, 1);
  HTTPRESPONSE* response = ProcessLocalRequest(instance, process, path.c_str(), nullptr, 0);
  if (!response) {
    // The path comes from the browser and is put into an HTML page, so it is escaped before it
    // fills the placeholder.
    const std::string shown = HtmlEscape(path);
    response = ProcessLocalRequest(instance, process, "404", shown.c_str(), 1);
  }
  if (!response) response = BuildErrorResponse(request, "457", nullptr, SettingsOf(instance, request));
  return response;
}

// The name is a path without its leading slash or, in status mode, a key of the status table; the
// argument is read in status mode only. Null means that no response was made.
HTTPRESPONSE* ProcessLocalRequest(HTTPAPPINSTANCE* instance, APPREQUEST* process, const char* name,
                                  const char* argument, int statusMode) {
  HTTPREQUEST* request = RequestOf(process);
  if (!request || !name) return nullptr;
  LOCALREPLY reply;
  reply.request = request;
  reply.name = name;
  reply.statusMode = statusMode;
  const LOCALCOMMAND* row = nullptr;
  bool adminPath = false;
  std::string pageName = name;
  std::string commandText;

  // Status mode leaves out the command tables, so the second pass for the 404 page cannot run a
  // command.
  if (!statusMode) {
    const bool isAdmin = strcasecmp(name, kAdminPath) == 0;
    const bool isAdminRequest = strcasecmp(name, "Gateway-Admin-Request") == 0;
    const bool isStatusQuery = strcasecmp(name, "Gateway-Status-Query") == 0;
    const bool isProxyScript = IsProxyScriptPath(name);
    // On these paths the path itself is the command and the whole text its value. On the two
    // general paths the text is split at the first "=": "Gateway-User?Name=5" gives the command
    // "Name" with the value "5".
    const bool namesItself = isAdminRequest || isStatusQuery || isProxyScript ||
                             strcasecmp(name, "Gateway-User-Request") == 0;
    const bool isCommandPath = isAdmin || namesItself || strcasecmp(name, kUserPath) == 0;
    if (isCommandPath) {
      adminPath = isAdmin || isAdminRequest;
      std::string text = CommandText(request, isStatusQuery);
      commandText = text;
      std::string command;
      std::string value;
      bool hasValue = false;
      bool refused = false;
      if (adminPath) {
        // Every administration path begins with the credential. On the menu's
        // own path a text without one carries the empty credential, which only
        // the gateway PC passes, and only while no password is set.
        size_t skip = text.compare(0, 6, "?pswd=") == 0 ? 6 : text.compare(0, 5, "pswd=") == 0 ? 5 : 0;
        if (!skip && isAdmin) {
          refused = !CheckAdminCredential(process, std::string());
          text.erase(0, !text.empty() && text[0] == '?' ? 1 : 0);
          if (text.empty()) text = "Gateway-Admin-Menu";
        } else if (!skip) {
          // A path that names its own administration command gets no such allowance: without
          // "pswd=" it is refused even from the gateway PC.
          refused = true;
        } else {
          // With "?pswd=k1&Name=5" skip is 6 and amp is 8: the credential is "k1" and "Name=5"
          // remains as the command text. Without an "&" nothing remains, and the general path then
          // shows the menu.
          const size_t amp = text.find('&', skip);
          const std::string given = text.substr(skip, amp == std::string::npos ? std::string::npos : amp - skip);
          refused = !CheckAdminCredential(process, given);
          text = amp == std::string::npos ? std::string() : text.substr(amp + 1);
          if (isAdmin && amp == std::string::npos) text = "Gateway-Admin-Menu";
        }
        // Records the outcome on the request, for the refused case too.
        request->adminPageTested = 1;
        request->fromAdminPage = refused ? 0 : 1;
      } else if (!text.empty() && text[0] == '?') {
        text.erase(0, 1);
      }
      if (refused) {
        // No command row is looked up now, so the code below finds this key in the status table
        // instead and sends its page.
        pageName = "468";
      } else {
        if (namesItself) {
          command = isProxyScript ? kProxyCommand : name;
          value = text;
          hasValue = true;
        } else {
          const size_t equals = text.find('=');
          command = text.substr(0, equals);
          if (equals != std::string::npos) {
            value = text.substr(equals + 1);
            hasValue = true;
          }
        }
        // The two tables are searched apart, so an administration command given on a user path is
        // not found there. A command without a row leaves row null, and the path's own name is
        // then tried as a status key and as a local file.
        row = FindLocalCommand(adminPath ? LocalAdminCommands() : LocalUserCommands(), command.c_str());
      }
      if (row) {
        const char* valueText = hasValue ? value.c_str() : nullptr;
        switch (row->type) {
          case LOCAL_PAGE: {
            reply.object = row->page ? row->page(instance, process, row->name, valueText) : nullptr;
            if (!reply.object) {
              if (process->waiting || process->IsRestartQueued()) return nullptr;
              reply.status = "404";
              reply.noBody = true;
            }
            break;
          }
          case LOCAL_TEMPLATE:
            reply.file = row->fileName;
            reply.useMap = true;
            reply.expires = true;
            if (row->mimeType) reply.mimeType = row->mimeType;
            // The administration pages link back with the administration key.
            reply.argument = adminPath ? HtmlEscape(AdminLinkCredential()) : std::string();
            reply.hasArgument = true;
            break;
          case LOCAL_CONFIG_FILE:
            reply.file = row->fileName;
            reply.fromConfiguration = true;
            if (row->mimeType) reply.mimeType = row->mimeType;
            break;
          case LOCAL_TEXT_FILE:
          case LOCAL_DOC_FILE: {
            char path[kLocalPathSize] = {};
            char placeholder[kLocalArgumentSize] = {};
            const char* made = row->file ? row->file(instance, process, row->name, valueText, path, placeholder) : nullptr;
            if (!made || !*made) return ErrorPath(reply);
            // The handler may return a pointer into the path buffer above, which ends with this
            // block; the copy is what outlives it.
            reply.file = made;
            reply.fromConfiguration = row->type == LOCAL_TEXT_FILE;
            // A file named by a command of this type is deleted after the reply, so such a handler
            // must make a copy and not name a file that is to be kept.
            reply.temporary = row->type == LOCAL_TEXT_FILE;
            reply.fromDocuments = row->type == LOCAL_DOC_FILE;
            if (row->mimeType) reply.mimeType = row->mimeType;
            if (placeholder[0]) {
              reply.argument = placeholder;
              reply.hasArgument = true;
            }
            break;
          }
          case LOCAL_REPLY:
            reply.response = row->reply ? row->reply(instance, process, row->name, valueText) : nullptr;
            // This kind of handler builds the whole response itself, so the status, file and
            // object steps below are all passed over.
            if (!reply.response) return ErrorPath(reply);
            break;
          default:
            return ErrorPath(reply);
        }
      }
    }
  }

  if (!row && !reply.response) {
    // A status code, else a local file.
    const HTTPSTATUSROW* status = FindStatusRow(HttpStatusTable(), pageName.c_str(), 1);
    if (status) {
      reply.status = status->key;
      if (status->templateFile) {
        reply.file = status->templateFile;
        reply.fromDocuments = true;
        reply.mimeType = "text/html";
      } else {
        reply.noBody = true;
      }
      // The placeholder gets the caller's text, else stays empty.
      reply.argument = statusMode && argument ? argument : "";
      reply.hasArgument = true;
      // Makes AnswerWithFile load the template whatever the method, also when the page was reached
      // by its name and not in status mode.
      reply.statusPage = true;
    } else if (statusMode) {
      // An unknown key in status mode has no page to fall back on; for the 404 pass
      // HandleLocalRequest then builds its last-resort error response.
      return nullptr;
    } else {
      reply.file = pageName;
      reply.useMap = true;
      reply.expires = true;
      reply.hasArgument = true;  // a page's placeholder stays empty
    }
  }

  if (!reply.response && !reply.file.empty() && !reply.object) {
    if (AnswerWithFile(instance, process, request, reply, statusMode)) return reply.response;
    // With no object, no empty reply intended and neither a 304 nor a 401_e, the file step has
    // failed, and null lets the caller answer with the 404 page.
    if (!reply.object && !reply.noBody && reply.status != "304" && reply.status != "401_e")
      return nullptr;
  }

  // Finishing.
  HTTPRESPONSE* response = reply.response;
  if (!response) {
    if (reply.status == "401_e") {
      if (reply.object) reply.object->Release();
      response = BuildErrorResponse(request, "401_e", nullptr, SettingsOf(instance, request));
      if (response) response->SetHeader("WWW-Authenticate", "Basic realm = \"Admin Password Required\"");
      return response;
    }
    if (reply.object) {
      response = LocalObjectReply(request, reply.status.c_str(), reply.object);
      // LocalObjectReply has taken over the reference, whether or not it made a response.
      reply.object = nullptr;
      if (!response) return nullptr;
    } else {
      response = BuildStatusResponse(request, reply.status.c_str(), nullptr, 0, 0);
      if (!response) return nullptr;
      // A 304 has no body, and in HTTP a length on it would speak of the file the browser already
      // holds, so a 0 there would be misleading.
      if (reply.status != "304") response->SetHeader("Content-Length", "0");
    }
  }
  if (row) {
    std::string location = std::string("http://") + kPseudoHost + "/" + (adminPath ? kAdminPath : kUserPath);
    location += request->GetRequestQuery();
    // The query of an administration command holds the credential, which must not go back in a
    // header as it stands.
    response->SetHeader("Content-Location", MaskAdminCredential(location).c_str());
  }
  response->generated = 1;
  return response;
}

// ---- local files -------------------------------------------------------------------------

LOCALDIRS LocalDirectories(HTTPAPPINSTANCE* instance) { return LocalDirectories(SettingsOf(instance, nullptr)); }

// Relative directories are taken below the configuration directory: "docs" with "/etc/gate" gives
// "/etc/gate/docs". Unset ones stay empty and ResolveLocalPath chooses a substitute. The map is a
// pointer to the server system's own configuration, so the result must not outlive that.
LOCALDIRS LocalDirectories(const HTTPCFG* settings) {
  LOCALDIRS dirs;
  dirs.configuration = ServerSystem && ServerSystem->configDirectory[0] ? ServerSystem->configDirectory : ".";
  if (ServerSystem) dirs.map = &ServerSystem->configuration;
  auto inside = [&](const char* directory) -> std::string {
    if (!directory || !*directory) return {};
    if (directory[0] == '/') return directory;
    return dirs.configuration + "/" + directory;
  };
  if (settings) {
    dirs.retrieval = inside(settings->retrievalDirectory);
    dirs.document = inside(settings->documentDirectory);
  }
  return dirs;
}

int ResolveLocalPath(HTTPAPPINSTANCE* instance, const char* name, int useMap, int fromConfiguration,
                     int fromDocuments, std::string* path, std::string* mimeType) {
  return ResolveLocalPath(LocalDirectories(instance), name, useMap, fromConfiguration, fromDocuments,
                          path, mimeType);
}

// Picks the directory, turns the name into a relative path, splits off a MIME type and checks
// where the result leads. The path is cleared first, so it is empty after a refusal. The MIME type
// is both input and output: the caller's type holds unless the entry names another.
int ResolveLocalPath(const LOCALDIRS& dirs, const char* name, int useMap, int fromConfiguration,
                     int fromDocuments, std::string* path, std::string* mimeType) {
  if (!path || !mimeType) return 0;
  path->clear();
  if (mimeType->empty()) *mimeType = "application/octet-stream";
  if (!name) return 0;
  const std::string base = !dirs.retrieval.empty() ? dirs.retrieval
                           : !dirs.document.empty() ? dirs.document
                                                    : dirs.configuration;
  const std::string directory = fromDocuments ? (!dirs.document.empty() ? dirs.document : base)
                                : fromConfiguration ? dirs.configuration
                                                    : base;
  const std::string wanted = name;
  std::string relative;
  if (useMap) {
    if (wanted != "/" && !IsPlainFileName(wanted)) return 0;
    int found = -1;
    std::string value;
    if (dirs.map) value = dirs.map->Get(kLocalFilesSection, wanted.c_str(), &found);
    if (found < 0) {
      const size_t point = wanted.rfind('.');
      if (point != std::string::npos) {
        const std::string key = "*" + wanted.substr(point, 63);
        if (dirs.map) value = dirs.map->Get(kLocalFilesSection, key.c_str(), &found);
        if (found < 0) return 0;  // an extension the map does not name is never served
        const size_t star = value.find("*.");
        if (star != std::string::npos) {
          value = value.substr(0, star) + wanted.substr(0, std::min<size_t>(point, 127)) +
                  value.substr(star + 1);
        }
      }
    }
    relative = value;
  } else {
    // Without the map the name must be one plain file name, so it cannot lead into a subdirectory;
    // the map's entries may.
    if (!IsPlainFileName(wanted)) return 0;
    relative = wanted;
  }
  // A comma splits off the type in mapped and unmapped names alike, so the name of a served file
  // cannot contain one.
  if (const size_t comma = relative.find(','); comma != std::string::npos) {
    std::string type = relative.substr(comma + 1);
    size_t skip = 0;
    while (skip < type.size() && (type[skip] == ' ' || type[skip] == '\t')) ++skip;
    *mimeType = TrimBlanks(type.substr(skip));
    relative.resize(comma);
  }
  relative = TrimBlanks(relative);
  // The entry is checked again because it comes from the configuration, not from the name tested
  // above. An empty path is let through and stands for the directory itself, which LoadLocalFile
  // refuses as no regular file.
  if (!relative.empty() && !IsPlainRelativePath(relative)) return 0;
  std::string full = directory;
  if (!relative.empty()) full += "/" + relative;
  // The checks so far saw just the text; this one follows symbolic links that could lead out of
  // the directory.
  if (!StaysInside(directory, full)) return 0;
  *path = full;
  return 1;
}

HTTPOBJECT* LoadLocalFile(HTTPAPPINSTANCE*, const char* path, HTTPOBJECT* object,
                          const char* argument) {
  if (!path || !*path) return nullptr;
  // O_NONBLOCK keeps the open from hanging on a named pipe. The type and size are then read from
  // the open descriptor, so they belong to the file that is read below.
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return nullptr;
  struct stat info {};
  std::string bytes;
  // An empty file counts as a failure, like one that is too large.
  bool good = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0 &&
              info.st_size <= kMaxLocalFile;
  if (good) {
    bytes.resize(size_t(info.st_size));
    size_t done = 0;
    // read may return less than asked, so it is repeated. A file that became shorter in the
    // meantime ends the loop early and fails the length test after it.
    while (done < bytes.size()) {
      const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
      if (n <= 0) break;
      done += size_t(n);
    }
    good = done == bytes.size();
  }
  ::close(fd);
  if (!good) return nullptr;
  if (argument) {
    // A plain replacement of the first "%s", not a format call; other percent signs stay as they
    // are. The argument goes in unescaped, so HTML escaping is the caller's part.
    if (const size_t at = bytes.find("%s"); at != std::string::npos) bytes.replace(at, 2, argument);
  }
  HTTPOBJECT* target = object ? object : NewLocalObject();
  if (target->SetData(std::string_view(bytes)) != int32_t(bytes.size())) {
    // Only an object made here is released on failure; one passed in stays the caller's.
    if (!object) target->Release();
    return nullptr;
  }
  target->SetComplete(1, 0);
  return target;
}

// Gives null when the key has no template or the template cannot be read, so the caller needs an
// answer of its own for that case.
HTTPRESPONSE* StatusTemplateReply(const HTTPCFG* settings, HTTPREQUEST* request, const char* code) {
  const HTTPSTATUSROW* status = FindStatusRow(HttpStatusTable(), code, 1);
  std::string path, mimeType = "text/html";
  if (!status || !status->templateFile ||
      !ResolveLocalPath(LocalDirectories(settings), status->templateFile, 0, 0, 1, &path, &mimeType))
    return nullptr;
  HTTPOBJECT* page = LoadLocalFile(nullptr, path.c_str(), nullptr, "");
  if (!page) return nullptr;
  page->generated = 1;
  page->AddHeader("Content-Type", mimeType.c_str());
  HTTPRESPONSE* response = LocalObjectReply(request, status->key, page);
  // HTTP requires a 405 to list the methods that are allowed.
  if (response && std::strcmp(code, "405") == 0) response->AddAllow(settings);
  return response;
}

// The echo is the request's head, without the body, cut at kTraceEchoSize. The caller receives the
// object's reference.
HTTPOBJECT* MakeTraceEcho(HTTPAPPINSTANCE*, HTTPREQUEST* request) {
  if (!request) return nullptr;
  std::string text = request->Head(request->absolute);
  if (text.size() > kTraceEchoSize) text.resize(kTraceEchoSize);
  if (text.empty()) return nullptr;
  HTTPOBJECT* object = NewLocalObject();
  if (object->SetData(std::string_view(text)) != int32_t(text.size())) {
    object->Release();
    return nullptr;
  }
  object->SetComplete(1, 0);
  return object;
}

int WriteLocalFile(HTTPAPPINSTANCE*, const char* path, const std::string& body) {
  if (!path || !*path || body.empty()) return 0;
  // A symbolic link as the last part of the path is not opened. The old content is dropped here,
  // so a 0 returned after this point means the file holds just what was written so far.
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644);
  if (fd < 0) return 0;
  struct stat info {};
  bool good = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  size_t done = 0;
  while (good && done < body.size()) {
    const ssize_t n = ::write(fd, body.data() + done, body.size() - done);
    if (n <= 0) break;
    done += size_t(n);
  }
  good = good && done == body.size();
  // Some write errors are reported only when the file is closed, so a failed close counts as a
  // failed write.
  if (::close(fd) != 0) good = false;
  return good ? 1 : 0;
}
