/*
 * Creates FTP file requests for the proxy, aborts them, passes on split marks, and publishes these
 * functions through two tables of function pointers. A new request is handed out with one
 * reference for the caller. An abort is fed to the request as a step event, and the actions that
 * come back are carried out by the server side serving it, if there is one. The hook pointer stays
 * null until InstallFtpClientHooks runs, so callers must test it first.
 */
#include "gateways/ftpclient.h"

#include <cstdio>
#include <cstring>

#include "gateways/ftpparse.h"
#include "gateways/ftpside.h"
#include "gateways/tcphost.h"
#include "platform/dataobj.h"
#include "platform/strutil.h"

int32_t FtpOutboundPortNumber = 0;

// Entries are positional; the mark and unmark functions share a signature, so swapping them would
// still compile.
const FTPENTRYTABLE FtpEntryTable = {&CreateFtpFileRequest, &FtpRequestAddress,
                                     &AbortFtpFileRequest, &MarkFtpTransfer,
                                     &UnmarkFtpTransfer};
const FTPCLIENTHOOKS* FtpClientHooks = nullptr;

// An empty password is not a null one: hasPassword is set for the first and not for the second, so
// an empty password from the URL still counts as given.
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
  // Both pointers are cleared before the delete, so nothing reached through the request meanwhile
  // finds the dying side. A side that is not owned is left alone.
  if (FTPSERVERSIDE* side = ownedSide) {
    ownedSide = nullptr;
    serverSide = nullptr;
    delete side;
  }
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

void FTPSERVERSIDE::Abort(FTPFILEREQUEST* request, int32_t reason) {
  FTPSTEPINPUT input;
  input.event = FTPEVENT_ABORT;
  input.code = reason;
  const std::vector<FTPSTEPACTION> actions = request->Step(input, FTPSTEPCONTEXT{});
  if (!actions.empty()) Carry(request, actions);
}

int32_t AbortFtpFileRequest(FTPFILEREQUEST* request, int32_t reason) {
  if (!request) return reason;
  if (request->serverSide) {
    request->serverSide->Abort(request, reason);
  } else {
    // Nobody is there to carry actions out, but the step still runs for its effect on the
    // request's own state.
    FTPSTEPINPUT input;
    input.event = FTPEVENT_ABORT;
    input.code = reason;
    request->Step(input, FTPSTEPCONTEXT{});
  }
  return reason;
}

namespace {

void SetSplitMark(FTPFILEREQUEST* request, int marked) {
  if (!request) return;
  // Set before the side is told, so that SplitChanged already sees the new value.
  request->splitMarked = marked;
  if (request->serverSide) request->serverSide->SplitChanged(request);
}

}  // namespace

void MarkFtpTransfer(FTPFILEREQUEST* request) { SetSplitMark(request, 1); }

void UnmarkFtpTransfer(FTPFILEREQUEST* request) { SetSplitMark(request, 0); }

int32_t FtpOutboundPort() { return FtpOutboundPortNumber; }

namespace {

// The pointer leads into the request's own string and holds until that text changes or the request
// is destroyed.
const char* ReplyTextOf(FTPFILEREQUEST* request) {
  return request ? request->ReplyText().c_str() : nullptr;
}

int CancelRequest(FTPFILEREQUEST* request, int flag) {
  if (!request || !flag) return 0;
  // Read before the abort, which may itself end the request.
  const int running = request->state != 99;
  // Nobody waits for the answer any more.
  ForgetFtpOrigin(request);
  AbortFtpFileRequest(request, 0);
  return running;
}

const FTPCLIENTHOOKS ClientHooks = {&CreateFtpFileRequest, &ReplyTextOf,       &CancelRequest,
                                    &MarkFtpTransfer,      &UnmarkFtpTransfer, &FtpOutboundPort,
                                    &FtpAnswerState,       &ResumeHeldFtpData};

}  // namespace

void InstallFtpClientHooks() { FtpClientHooks = &ClientHooks; }
