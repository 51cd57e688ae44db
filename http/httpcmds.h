// The gateway's own commands: the user and administrator command tables that
// the pseudo-host dispatches to, the routines behind their rows, and what the
// dispatcher and the routines share (where a request came from, the
// administrator's credential, the directories local files come from).
//
// The administrator password never goes into a page, a link or a redirection:
// once a request passed the password check, the pages and redirections made
// for it carry the gateway's administration key instead ("?pswd=" followed by
// the key), which the check accepts as well. The key is random, made once per
// run, and stops being accepted as soon as the password changes.
#pragma once
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

class APPREQUEST;
class HTTPAPPINSTANCE;
class HTTPCFG;
class HTTPOBJECT;
class HTTPREQUEST;
class HTTPRESPONSE;
class PROFILE;

// ---- command tables ------------------------------------------------------------

// Row types: what a command row answers with.
enum LOCALROWTYPE : int32_t {
  LOCAL_PAGE = 0,        // a generated document from the handler
  LOCAL_TEMPLATE = 1,    // a template document through the [Local Files] map
  LOCAL_CONFIG_FILE = 2, // a file of the configuration directory with the row's type
  LOCAL_TEXT_FILE = 3,   // a file the handler made in the configuration directory
  LOCAL_DOC_FILE = 4,    // a document-directory file named by the handler
  LOCAL_REPLY = 5,       // a complete response from the handler
};

// Sizes of the buffers a file handler fills.
inline constexpr int kLocalPathSize = 1024;
inline constexpr int kLocalArgumentSize = 128;

using LOCALPAGEFN = HTTPOBJECT* (*)(HTTPAPPINSTANCE* instance, APPREQUEST* process,
                                    const char* command, const char* value);
// Fills path (kLocalPathSize) and may fill argument (kLocalArgumentSize, the
// text for the file's placeholder); answers path, or null.
using LOCALFILEFN = const char* (*)(HTTPAPPINSTANCE* instance, APPREQUEST* process,
                                    const char* command, const char* value, char* path,
                                    char* argument);
using LOCALREPLYFN = HTTPRESPONSE* (*)(HTTPAPPINSTANCE* instance, APPREQUEST* process,
                                       const char* command, const char* value);

struct LOCALCOMMAND {
  const char* name;  // matched whole, letter case ignored; null ends a table
  int32_t type;      // LOCALROWTYPE
  LOCALPAGEFN page;
  LOCALFILEFN file;
  LOCALREPLYFN reply;
  const char* fileName;  // row types 1 and 2
  const char* mimeType;  // or null
};
const LOCALCOMMAND* LocalUserCommands();
const LOCALCOMMAND* LocalAdminCommands();
// The row of the command in the table, or null.
const LOCALCOMMAND* FindLocalCommand(const LOCALCOMMAND* table, const char* command);

// ---- where a request came from ---------------------------------------------------

struct LOCALPEER {
  std::string localAddress;  // the gateway's side of the browser's connection
  std::string peerAddress;   // the browser's side
  std::string hostName;      // the gateway PC's host name
  uint16_t localPort = 0;
};
// Fills the peer of the request's connection; 0 when it has none.
int LocalPeerOf(APPREQUEST* process, LOCALPEER* peer);
// Tests without sockets replace the lookup (null: the connection is read).
using LOCALPEERFN = int (*)(APPREQUEST* process, LOCALPEER* peer);
extern LOCALPEERFN HttpLocalPeerHook;
// The request came from the gateway PC itself: over a connection from the
// very address it reached.
int IsFromGatewayPc(APPREQUEST* process);
// The address pages use to point back at the gateway: the address the browser
// reached (at most 63 characters), else "Wendrake".
std::string GatewayLinkAddress(APPREQUEST* process);

// ---- the administrator's credential ------------------------------------------------

// 1 when the text given after "pswd=" admits administration for the request:
// the administrator password (exact), or the administration key. While no
// password is set only the gateway PC is admitted, with an empty text or the key.
int CheckAdminCredential(APPREQUEST* process, const std::string& given);
// Wrong administrator passwords, counted per PC (its address): after a few in
// a row every further try waits a delay that doubles with each wrong one, up to
// a bound; a try before its time is refused without being heard. A right one
// clears the count. The gateway PC is never held back. Bounded in the PCs it
// keeps (the longest quiet one goes first).
class ADMINGUESSES {
 public:
  static constexpr int32_t kFreeTries = 3;
  static constexpr int64_t kFirstDelayMs = 1000;
  static constexpr int64_t kLongestDelayMs = 60000;
  static constexpr size_t kMostPcs = 256;
  // 1 when the PC may try now.
  int MayTry(const std::string& pc, int64_t nowMs);
  // A wrong one from the PC: the delay before its next try (0: none yet).
  int64_t Failed(const std::string& pc, int64_t nowMs);
  void Succeeded(const std::string& pc);

 private:
  struct PC {
    int32_t wrong = 0;
    int64_t last = 0;
    int64_t notBefore = 0;
  };
  std::mutex m_lock;
  std::map<std::string, PC> m_pcs;
};
// The service's record of wrong administrator passwords.
ADMINGUESSES& AdminGuesses();
// The text administration links and redirections carry after "pswd=".
std::string AdminLinkCredential();
// Every "pswd=" value in the text replaced by "****" (for logs and headers).
std::string MaskAdminCredential(std::string text);

// ---- local files -------------------------------------------------------------------

// The directories local files come from and the [Local Files] map.
struct LOCALDIRS {
  std::string retrieval;      // "Retrieval Directory" (may be empty)
  std::string document;       // "Document Directory" (may be empty)
  std::string configuration;  // the program's configuration directory
  PROFILE* map = nullptr;     // holds the [Local Files] section, or null
};
// The directories of the running instance (relative settings are taken inside
// the configuration directory).
LOCALDIRS LocalDirectories(HTTPAPPINSTANCE* instance);
LOCALDIRS LocalDirectories(const HTTPCFG* settings);
// The full path of a local file: the name is one plain file name (or "/"),
// never a path; the map and its values keep it inside the chosen directory.
// mimeType gets the map's type (else it keeps what it held, else
// "application/octet-stream"). 0, with path emptied, when the name is refused
// or not mapped.
int ResolveLocalPath(const LOCALDIRS& dirs, const char* name, int useMap, int fromConfiguration,
                     int fromDocuments, std::string* path, std::string* mimeType);
int ResolveLocalPath(HTTPAPPINSTANCE* instance, const char* name, int useMap,
                     int fromConfiguration, int fromDocuments, std::string* path,
                     std::string* mimeType);
// The file's bytes into the object (or a new one, one reference), its first
// "%s" replaced by the argument when one is given; the object is complete.
// Null for a missing, empty, unreadable, over-large or irregular file.
HTTPOBJECT* LoadLocalFile(HTTPAPPINSTANCE* instance, const char* path, HTTPOBJECT* object,
                          const char* argument);
// A new object (one reference) holding the request's head as text.
HTTPOBJECT* MakeTraceEcho(HTTPAPPINSTANCE* instance, HTTPREQUEST* request);
// Writes exactly the body to the path (a regular file, made or truncated); 1
// when every byte was written; 0 for an empty body.
int WriteLocalFile(HTTPAPPINSTANCE* instance, const char* path, const std::string& body);

// A plain file name: no separator, no "..", no control byte, no "%" or ":".
int IsPlainLocalName(const std::string& name);
// The text with its secrets written as "****": credentials of URLs and
// headers, "pswd=" values, and the values of profile keys that name a password.
std::string MaskViewSecrets(std::string_view text);

// ---- reply objects of the handlers ---------------------------------------------------

// A new object for a page made for one request (one reference): not storable.
HTTPOBJECT* NewLocalObject();
// Marks a built page: "Expires" in the past, complete. Answers the object.
HTTPOBJECT* FinishLocalObject(HTTPOBJECT* object);
// The generated page's data without the zero bytes that end it.
void TrimGeneratedPage(HTTPOBJECT* object);
// The reply of the code with the object as its body (taken over): the page's
// zero bytes trimmed, its headers and its length given. Null when the code has
// no status (the object is then released).
HTTPRESPONSE* LocalObjectReply(HTTPREQUEST* request, const char* code, HTTPOBJECT* object);
// The status page of a code from its template in the settings' document
// folder (its placeholder left empty; "405" with "Allow"), for answers made
// before a request reaches the service. Null when the code has no template
// or it cannot be read.
HTTPRESPONSE* StatusTemplateReply(const HTTPCFG* settings, HTTPREQUEST* request, const char* code);
