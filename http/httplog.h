// The HTTP service's writer into the system log, and its handler of local
// requests. One line per request (full detail) and per result (full or brief
// detail). Secrets never reach the log: the administrator password given in a
// URL ("pswd=") and the values of credential headers are written as "****".
#pragma once
#include <cstdint>
#include <string>

#include "server/appcfg.h"
#include "server/appstat.h"
#include "server/localreq.h"

class APPREQUEST;
class HTTPREQUEST;
class HTTPRESPONSE;

// What one log line is made of, gathered from the request, its result and
// their connections.
struct HTTPLOGFACTS {
  int hasResult = 0;
  std::string application;  // "HTTP" when no definition names it
  std::string user;         // empty: the "<client>" text
  uint32_t requestId = 0;
  std::string target;       // the caller's target text, else the request's host
  std::string command;      // the request text (request lines)
  std::string server;       // result lines: who answered; empty: "<server>"
  int32_t resetCount = 0;
  std::string status;
  std::string statusText;
  std::string location;     // 301, 302 and 305 with "Location"
  std::string optionsHead;  // a successful OPTIONS: the result's head
  std::string hostAndPath;  // the brief line's target
};

class HTTPLOG : public APPLOG {
 public:
  static constexpr int32_t kLineSize = 16000;

  HTTPLOG();
  ~HTTPLOG() override;

  // Writes the request's line in the log's detail level (nothing at levels 2
  // and 3, or without a client request).
  void LogRequest(APPREQUEST* request, const char* applicationName, const char* userName,
                  const char* cacheMark) override;
  // The same with the caller's target text (a reply from the cache names the cache).
  void LogRequestTo(APPREQUEST* request, const char* applicationName, const char* userName,
                    const char* target);

  // The facts of the request's line; 0 without a client request. With a
  // detail level only those its line shows (the target and command of a
  // request line, the URL of a brief one); every one without.
  static int GatherFacts(APPREQUEST* request, const char* applicationName, const char* userName,
                         const char* target, HTTPLOGFACTS* facts, int detail = -1);
  // The line for the detail level (empty when that level writes none), masked
  // and cut to kLineSize characters.
  static std::string ComposeLine(const HTTPLOGFACTS& facts, int detail);
};

// The server's masking of secrets (URL passwords, credential header lines),
// and the administrator password of "pswd=" parameters.
std::string MaskLogSecrets(std::string_view text);

// The HTTP service's local-request handler: its command words and the buffer a
// submitted line is copied into.
class HTTPLOCAL : public APPLOCAL {
  WD_CLASSINFO(HTTPLOCAL, "HTTPLOCAL", "HLOC")
 public:
  static constexpr int32_t kBufferSize = 16000;

  explicit HTTPLOCAL(APPTYPE* type = nullptr);
  ~HTTPLOCAL() override;
};

// The words that mark a submitted line as an HTTP request: "FTP", "HTTP",
// "DELETE", "GET", "HEAD", "POST", "PUT", "TRACE".
const KEYWORDREC* HttpLocalCommands();
