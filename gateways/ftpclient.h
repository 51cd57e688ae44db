// The FTP client that fetches and stores ftp:// URLs for the HTTP proxy: one
// request per retrieval, driving a server conversation over the FTP service's
// connections, and the entry table through which the proxy reaches it.
#pragma once
#include <cstdint>
#include <string>

#include "gateways/ftpmsg.h"
#include "platform/timevalu.h"

class DATAOBJECT;

class FTPFILEREQUEST : public TELEXTREQUEST {
  WD_CLASSINFO(FTPFILEREQUEST, "FTPFILEREQUEST", "tfQF")
 public:
  // upload: STOR the object; otherwise retrieve into it. A null user is
  // "anonymous"; a null password is chosen at log-in. port 0 is the service's
  // outbound port. address: the host's numeric address when known.
  FTPFILEREQUEST(int upload, const char* host, const char* path, DATAOBJECT* object,
                 const char* address, const char* user, const char* passwordText, int32_t port);
  ~FTPFILEREQUEST() override;

  // The path "/?login": log in, give back the server's replies, fetch nothing.
  int LoginOnly() const { return path == "/?login"; }
  // A path, user or password holding a control character would let a URL add
  // commands of its own: such a request is refused before anything is sent.
  int HasUnsafeText() const { return unsafeText; }

  FTPPORTREQUEST* portRequest = nullptr;
  FTPCMDREQUEST* transferCommand = nullptr;
  std::string host, path, userName, password;
  int32_t hasPassword = 0;
  TIMEVALUE modifiedTime;
  int64_t remoteSize = -1;
  int32_t portNumber = 0;
  int64_t contentLength = -1;
  int32_t upload = 0;
  int32_t isDirectory = 0;
  int32_t notDirectory = 0;
  int32_t asciiType = 0;
  int32_t restartSupported = 0;
  int32_t headersSent = 0;
  int32_t completed = 0;
  int32_t aborted = 0;
  int32_t rangeDropped = 0;
  int32_t unsafeText = 0;
  char contentType[64] = {};
  char serverAddress[16] = {};
};

// The module's entry table, the proxy's only way in; null entries (or a null
// table) mean ftp:// URLs are not served.
struct FTPENTRYTABLE {
  FTPFILEREQUEST* (*CreateFtpFileRequest)(int upload, const char* host, const char* path,
                                          DATAOBJECT* object, const char* address,
                                          const char* user, const char* passwordText,
                                          int32_t port);
  const char* (*FtpRequestAddress)(FTPFILEREQUEST* request);
};
extern const FTPENTRYTABLE FtpEntryTable;
// Set when the FTP service starts: the numeric value of its outbound port.
extern int32_t FtpOutboundPortNumber;

FTPFILEREQUEST* CreateFtpFileRequest(int upload, const char* host, const char* path,
                                     DATAOBJECT* object, const char* address, const char* user,
                                     const char* passwordText, int32_t port);
const char* FtpRequestAddress(FTPFILEREQUEST* request);
