#include "gateways/ftpclient.h"

#include <cstdio>
#include <cstring>

#include "gateways/ftpparse.h"
#include "gateways/tcphost.h"
#include "platform/dataobj.h"
#include "platform/strutil.h"

int32_t FtpOutboundPortNumber = 0;

const FTPENTRYTABLE FtpEntryTable = {&CreateFtpFileRequest, &FtpRequestAddress};

FTPFILEREQUEST::FTPFILEREQUEST(int uploadArg, const char* hostArg, const char* pathArg,
                               DATAOBJECT* object, const char* address, const char* user,
                               const char* passwordText, int32_t port)
    : host(hostArg ? hostArg : ""),
      path(pathArg ? pathArg : ""),
      userName(user && *user ? user : "anonymous"),
      password(passwordText ? passwordText : ""),
      hasPassword(passwordText ? 1 : 0),
      portNumber(port),
      upload(uploadArg ? 1 : 0),
      notDirectory(uploadArg ? 1 : 0),
      restartSupported(uploadArg ? 0 : 1) {
  unsafeText = HasControlCharacters(path.c_str()) || HasControlCharacters(userName.c_str()) ||
               HasControlCharacters(password.c_str());
  if (object) {
    object->AddRef();
    body = object;
  }
  if (!upload) CopyText(contentType, MimeTypeOfFile(path.c_str()).c_str(), sizeof contentType);
  // The log-in: its open request connects to the host, on the URL's port when given.
  loginRequest = new TELUSERREQUEST(host.c_str(), userName.c_str(), address);
  loginRequest->AddRef();
  if (port > 0 && loginRequest->openRequest)
    std::snprintf(loginRequest->openRequest->port, sizeof loginRequest->openRequest->port, "%d",
                  int(port));
}

FTPFILEREQUEST::~FTPFILEREQUEST() {
  if (portRequest) {
    portRequest->Finish();
    portRequest = nullptr;
  }
  if (transferCommand) {
    transferCommand->Finish();
    transferCommand = nullptr;
  }
  if (DATAOBJECT* held = body) {
    body = nullptr;
    held->Release();
  }
}

FTPFILEREQUEST* CreateFtpFileRequest(int upload, const char* host, const char* path,
                                     DATAOBJECT* object, const char* address, const char* user,
                                     const char* passwordText, int32_t port) {
  if (!host || !*host || !path) return nullptr;
  auto* request = new FTPFILEREQUEST(upload, host, path, object, address, user, passwordText, port);
  request->AddRef();
  return request;
}

const char* FtpRequestAddress(FTPFILEREQUEST* request) {
  return request ? request->serverAddress : nullptr;
}
