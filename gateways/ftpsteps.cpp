// The conversation of an FTP client request with its server, one step per
// event: log-in (or a parked connection made ready with NOOP), a data port,
// the directory probe, TYPE, MDTM and SIZE for ranges, the REST negotiation,
// the transfer and its end. The caller carries the actions out on its
// connections; nothing here touches a socket.
#include <cstring>
#include <string>

#include "gateways/ftpcfg.h"
#include "gateways/ftpconn.h"
#include "gateways/ftpclient.h"
#include "gateways/ftpparse.h"
#include "gateways/ftpplan.h"
#include "gateways/telframe.h"
#include "platform/dataobj.h"
#include "platform/semaphor.h"
#include "platform/strutil.h"
#include "platform/trace.h"

namespace {

constexpr uint32_t kFtpClientTrace = 4;

struct REPLYPARTS {
  char code[4] = {};
  std::string text;
};

REPLYPARTS SplitReply(const char* reply) {
  REPLYPARTS parts;
  const char* end = nullptr;
  const char* text = ParseReplyCode(reply ? reply : "", parts.code, &end);
  if (text && end && end >= text) parts.text.assign(text, size_t(end - text));
  // A reply's code is three digits; anything shorter is no answer at all.
  for (int i = 0; i < 3; ++i)
    if (parts.code[i] < '0' || parts.code[i] > '9') parts.code[0] = 0;
  while (!parts.text.empty() && (parts.text.back() == '\r' || parts.text.back() == '\n'))
    parts.text.pop_back();
  return parts;
}

// The object's known size: its total length when known, else what it holds.
int64_t KnownSize(const FTPSTEPCONTEXT& context) {
  return context.totalLength > 0 ? context.totalLength : context.heldBytes;
}

}  // namespace

FTPSTEPCONTEXT FtpStepContext(const TCPAPPCFG* config, const FTPSETTINGS* settings,
                              DATAOBJECT* object) {
  FTPSTEPCONTEXT context;
  if (config) context.strict = config->strictCompliance;
  if (settings) {
    context.persistent = settings->KeepsConnections();
    if (!settings->loginPassword.IsEmpty()) context.loginPassword = settings->loginPassword.Text();
  }
  if (object) {
    // The data connection's thread may be appending to the object meanwhile
    // (bytes of a transfer still arriving when a step runs): what it holds is
    // read under its store's mutex, under which every append is made. Steps run
    // under their instance's run lock, which no holder of a store mutex takes.
    MSEMHOLD hold(object->store ? &object->store->Mutex() : nullptr);
    context.totalLength = object->expectedTotal > 0 ? object->expectedTotal : 0;
    context.heldBytes = object->DataLength();
    context.objectTime = object->modified.value;
  }
  return context;
}

const char* FTPFILEREQUEST::LoginPassword(const FTPSTEPCONTEXT& context) const {
  return ChooseLoginPassword(hasPassword ? password.c_str() : nullptr, context.userMail,
                             context.defaultMail, context.loginPassword, context.hostMail);
}

FTPPOOLKEY FtpRequestPoolKey(const FTPFILEREQUEST* request, const FTPSTEPCONTEXT& context,
                             int32_t outboundPort, int32_t line) {
  FTPPOOLKEY key;
  key.host = request->host.c_str();
  key.port = request->portNumber > 0 ? request->portNumber : outboundPort;
  key.user = request->userName.c_str();
  key.password = request->LoginPassword(context);
  key.line = line;
  return key;
}

int32_t TakePooledConnection(FTPPOOL* pool, FTPFILEREQUEST* request,
                             const FTPSTEPCONTEXT& context, int32_t outboundPort, int32_t line,
                             FTPCONNECTION** found) {
  *found = nullptr;
  if (!pool || !request || request->LoginOnly() || request->HasUnsafeText()) return FTPPOOLED_NONE;
  *found = pool->FindPooled(FtpRequestPoolKey(request, context, outboundPort, line));
  if (!*found) return FTPPOOLED_NONE;
  return (*found)->clean ? FTPPOOLED_CLEAN : FTPPOOLED_NOT_CLEAN;
}

void FTPFILEREQUEST::SetRange(int64_t startAt, int64_t lengthWanted) {
  start = startAt < 0 ? -1 : startAt;
  length = lengthWanted > 0 ? lengthWanted : 0;
  requestedStart = int32_t(start > INT32_MAX ? INT32_MAX : start);
  requestedLength = int32_t(length > INT32_MAX ? INT32_MAX : length);
  SetRangeFlag(start >= 0);
}

void FTPFILEREQUEST::Send(ACTIONS* out, const char* word, const std::string* argument) {
  std::string line = word;
  // A byte 255 of a name goes as IAC IAC: alone, the server would take it
  // for the start of a TELNET command.
  if (argument) line += " " + DoubleTelnetIac(*argument);
  line += "\r\n";
  out->push_back({FTPSTEPACTION::SEND, line, 0});
}

int FTPFILEREQUEST::Execute(APPINSTANCE* instance) {
  (void)instance;
  ok = 0;
  if (state == 99) return 0;
  if (!serverSide) {
    // Nobody to carry the conversation: the request ends before it begins.
    state = 99;
    resultCode = kTelDropped;
    replyText = FtpText(FTPTEXT_CONNECT_FAILED);
    return 0;
  }
  const FTPSTEPCONTEXT context = serverSide->Context(this);
  if (!begun) {
    FTPSTEPINPUT input;
    if (!LoginOnly() && !unsafeText) input.pooled = serverSide->TakePooled(this);
    serverSide->Carry(this, Step(input, context));
  }
  // Each event is handled in turn; what its actions bring comes as new events.
  for (int turn = 0; turn < 64 && state != 99; ++turn) {
    FTPSTEPINPUT input;
    if (!serverSide->NextEvent(this, &input)) break;
    serverSide->Carry(this, Step(input, context));
  }
  ok = state != 99;
  return ok;
}

std::vector<FTPSTEPACTION> FTPFILEREQUEST::Step(const FTPSTEPINPUT& input,
                                                const FTPSTEPCONTEXT& context) {
  ACTIONS out;
  if (state == 99) return out;
  switch (input.event) {
    case FTPEVENT_START:
      if (state != 0 || begun) break;
      begun = 1;  // the start is taken once
      partStart = start;
      parkWhenDone = context.persistent;
      if (unsafeText) {
        // A control character would end the command line and begin another.
        state = 99;
        resultCode = kFtpBadCharacters;
        replyText = FtpText(FTPTEXT_BAD_CHARACTERS);
        out.push_back({FTPSTEPACTION::REPLY, replyText, 0});
        out.push_back({FTPSTEPACTION::FINISHED, "", 0});
        break;
      }
      if (!LoginOnly() && input.pooled != FTPPOOLED_NONE) {
        // A parked connection: NOOP proves it alive; one whose transfer did not
        // complete is told ABOR first.
        if (input.pooled == FTPPOOLED_CLEAN) {
          Send(&out, "NOOP");
          state = 1;
        } else {
          Send(&out, "ABOR");
          pooledNotClean = 1;
        }
        break;
      }
      out.push_back({FTPSTEPACTION::CONNECT, "", 0});
      break;
    case FTPEVENT_REPLY:
      StepReply(input.reply, context, &out);
      break;
    case FTPEVENT_DATA_ENDED:
      // Only the data connection of the transfer under way counts.
      if (state < 10) break;
      dataEnded = 1;
      // Every byte asked for came: done, though the server has not said so
      // (its final reply is then owed on the control connection).
      if (input.allExpected && !completed) allArrived = aborted = 1;
      if (state == 11) EndIfDone(&out);
      break;
    case FTPEVENT_DATA_FAILED:
      if (aborted && state == 11) {
        dataEnded = 1;
        EndIfDone(&out);
      } else {
        FailData(&out, input.dataConnected, context);
      }
      break;
    case FTPEVENT_CONTROL_FAILED:
      Fail(&out, nullptr, input.code ? input.code : kTelDropped, context);
      break;
    case FTPEVENT_ABORT:
      aborted = 1;
      if (input.code) resultCode = input.code;
      if (state >= 10) {
        state = 11;
        EndIfDone(&out);
      } else {
        // Given up before the transfer: the conversation is cut off where it is.
        state = 99;
        if (dataOpen) out.push_back({FTPSTEPACTION::DROP_DATA, "", 0});
        dataOpen = 0;
        out.push_back({FTPSTEPACTION::FINISHED, "", 0});
      }
      break;
    default:
      break;
  }
  return out;
}

void FTPFILEREQUEST::StepReply(const char* reply, const FTPSTEPCONTEXT& context, ACTIONS* out) {
  const REPLYPARTS r = SplitReply(reply);
  switch (state) {
    case 0:
      if (pooledNotClean) {
        // The answer to ABOR on a parked connection: ready for NOOP, or dropped
        // for a fresh log-in.
        pooledNotClean = 0;
        if (IsPositiveReply(r.code)) {
          Send(out, "NOOP");
          state = 1;
        } else {
          out->push_back({FTPSTEPACTION::CONNECT, "", 0});
        }
        return;
      }
      // The server's greeting on a new connection.
      if (!IsPositiveReply(r.code)) return Fail(out, reply, 0, context);
      if (LoginOnly()) out->push_back({FTPSTEPACTION::OBJECT_TEXT, reply, 0});
      Send(out, "USER", &userName);
      state = 1;
      return;
    case 1:
      if (context.peerAddress) CopyText(serverAddress, context.peerAddress, sizeof serverAddress);
      if (std::strcmp(r.code, "331") == 0) {
        if (LoginOnly()) out->push_back({FTPSTEPACTION::OBJECT_TEXT, reply, 0});
        const std::string secret = LoginPassword(context);
        Send(out, "PASS", &secret);
        state = 2;
        return;
      }
      state = 2;
      [[fallthrough]];
    case 2:
      if (LoginOnly()) {
        out->push_back({FTPSTEPACTION::OBJECT_TEXT, reply, 0});
        replyText = FormatLoginReply();
        out->push_back({FTPSTEPACTION::REPLY, replyText, 0});
        headersSent = 1;
        aborted = 1;
        completed = 1;  // nothing was transferred, so nothing is left pending
        dataEnded = 1;
        state = 11;
        return EndIfDone(out);
      }
      if (!IsPositiveReply(r.code)) return Fail(out, reply, 0, context);
      out->push_back({FTPSTEPACTION::DATA_PORT, "", 0});
      dataOpen = 1;
      dataEnded = 0;
      state = 3;
      return;
    case 3:
      if (!IsPositiveReply(r.code)) return Fail(out, reply, 0, context);
      return AfterPort(out);
    case 4:
      if (IsPositiveReply(r.code))
        isDirectory = 1;
      else
        notDirectory = 1;
      return SendType(out);
    case 5:
      if (!IsPositiveReply(r.code)) return Fail(out, reply, 0, context);
      return AfterType(context, out);
    case 6:
      modifiedTime = TIMEVALUE(TimeFromMdtmReply(r.code, r.text.c_str()));
      if (start > 0 && modifiedTime.IsSet() && context.objectTime != 0 &&
          context.objectTime != modifiedTime.value)
        return Fail(out, reply, kFtpPartialImpossible, context);  // changed since the part held
      return AfterTime(context, out);
    case 7:
      remoteSize = SizeFromSizeReply(r.code, r.text.c_str());
      return AfterSize(context, out);
    case 8: {
      const FTPRESTPLAN plan = PlanAfterRestProbe(start, r.code, r.text.c_str());
      if (plan.fail) return Fail(out, reply, kFtpPartialImpossible, context);
      restartSupported = plan.restartSupported;
      start = plan.start;
      if (!plan.sendRest) return StartTransfer(out);
      restPending350 = start < 0;
      const std::string value = std::to_string(plan.restValue);
      Send(out, "REST", &value);
      state = 9;
      return;
    }
    case 9:
      if (start >= 0) {
        const int accepted = RestAccepted(start, r.code, r.text.c_str());
        if (accepted < 0) return Fail(out, reply, kFtpPartialImpossible, context);
        if (accepted == 0) {
          // No restart after all: the whole file over a fresh data port.
          if (partStart > 0) rangeDropped = 1;
          start = -1;
          restartSupported = 0;
          out->push_back({FTPSTEPACTION::DROP_DATA, "", 0});
          dataOpen = 0;
          Send(out, "ABOR");
          state = 2;
          return;
        }
      }
      return StartTransfer(out);
    case 10:
      return TransferStarted(reply, context, out);
    case 11:
      if (!aborted && !IsPositiveReply(r.code)) return Fail(out, reply, 0, context);
      completed = 1;
      return EndIfDone(out);
    default:
      return;
  }
}

void FTPFILEREQUEST::AfterPort(ACTIONS* out) {
  if (start < 1 && !notDirectory) {
    // Only a directory takes CWD; its answer tells which the path names.
    Send(out, "CWD", &path);
    state = 4;
    return;
  }
  SendType(out);
}

void FTPFILEREQUEST::SendType(ACTIONS* out) {
  asciiType = isDirectory || std::strncmp(contentType, "text/", 5) == 0;
  const std::string type = asciiType ? "A" : "I";
  Send(out, "TYPE", &type);
  state = 5;
}

void FTPFILEREQUEST::AfterType(const FTPSTEPCONTEXT& context, ACTIONS* out) {
  if (start >= 0 && !isDirectory) {
    Send(out, "MDTM", &path);
    state = 6;
    return;
  }
  AfterTime(context, out);
}

void FTPFILEREQUEST::AfterTime(const FTPSTEPCONTEXT& context, ACTIONS* out) {
  if (start >= 0 && modifiedTime.IsSet() && !isDirectory) {
    Send(out, "SIZE", &path);
    state = 7;
    return;
  }
  AfterSize(context, out);
}

void FTPFILEREQUEST::AfterSize(const FTPSTEPCONTEXT& context, ACTIONS* out) {
  // The part already held must belong to this file: its total length must be
  // the file's size, and without one it cannot hold more than the file.
  if (start > 0 && remoteSize >= 0 &&
      ((context.totalLength > 0 && context.totalLength != remoteSize) ||
       (context.totalLength <= 0 && context.heldBytes > remoteSize)))
    return Fail(out, nullptr, kFtpPartialImpossible, context);
  int dropped = 0;
  start = RangeStartFor(start, context.strict, asciiType, upload, &dropped);
  if (dropped) rangeDropped = 1;
  if (upload) contentLength = -1;
  if (start < 0) return StartTransfer(out);
  const std::string probe = std::to_string(RestProbeValue(start));
  Send(out, "REST", &probe);
  state = 8;
}

void FTPFILEREQUEST::StartTransfer(ACTIONS* out) {
  std::string line = isDirectory ? "LIST" : upload ? "STOR" : "RETR";
  line += " " + DoubleTelnetIac(path) + "\r\n";
  out->push_back({FTPSTEPACTION::TRANSFER, line, length > 0 ? length : -1});
  state = 10;
}

void FTPFILEREQUEST::TransferStarted(const char* reply, const FTPSTEPCONTEXT& context,
                                     ACTIONS* out) {
  const REPLYPARTS r = SplitReply(reply);
  // A server that opened the data connection already says 125, else 150.
  if (std::strcmp(r.code, "150") != 0 && std::strcmp(r.code, "125") != 0)
    return Fail(out, reply, 0, context);
  const int64_t size = TransferSize(remoteSize, upload, context.strict, reply);
  // The bytes the object holds tell a part held before only for a resumed
  // part: a whole file's own first bytes may be in already.
  contentLength = ContentLengthFor(size, start, start > 0 ? KnownSize(context) : context.totalLength,
                                   contentLength);
  if (upload) out->push_back({FTPSTEPACTION::UPLOAD, "", 0});
  FTPHEADERINFO info;
  info.contentLength = contentLength;
  info.start = start;
  info.download = !upload;
  info.restartSupported = restartSupported;
  info.rangeDropped = rangeDropped;
  info.modifiedTime = modifiedTime.value;
  info.directory = isDirectory;
  info.contentType = contentType;
  replyText = FormatHeaderReply(info);
  out->push_back({FTPSTEPACTION::REPLY, replyText, 0});
  headersSent = 1;
  state = 11;
  EndIfDone(out);
}

void FTPFILEREQUEST::EndIfDone(ACTIONS* out) {
  // Done once aborted, or once the final reply and the end of the data are
  // both in, whichever came first.
  if (!aborted && !(completed && dataEnded)) {
    WD_TRACE(TRC_APP, kFtpClientTrace, "cpii", "FTP Partial Completion", static_cast<void*>(this),
             int(completed), int(dataEnded));
    return;
  }
  if (dataOpen) out->push_back({FTPSTEPACTION::DROP_DATA, "", 0});
  dataOpen = 0;
  state = 99;
  // A parked connection whose transfer did not complete owes its final reply.
  const int64_t part = parkWhenDone ? (completed ? 1 : 2) : 0;
  out->push_back({FTPSTEPACTION::FINISHED, "", part});
}

void FTPFILEREQUEST::Fail(ACTIONS* out, const char* reply, int32_t code,
                          const FTPSTEPCONTEXT& context) {
  (void)context;
  WD_TRACE(TRC_APP, kFtpClientTrace, "cpii", "FTP Request Failed", static_cast<void*>(this),
           int(state), int(code));
  if (code) resultCode = code;
  if (reply && *reply)
    replyText = reply[0] == '2' ? FtpText(FTPTEXT_NOT_AVAILABLE) : reply;
  else
    replyText = FailureTextForCode(resultCode);
  if (dataOpen) out->push_back({FTPSTEPACTION::DROP_DATA, "", 0});
  dataOpen = 0;
  state = 99;
  out->push_back({FTPSTEPACTION::REPLY, replyText, 0});
  out->push_back({FTPSTEPACTION::FINISHED, "", 0});
}

void FTPFILEREQUEST::FailData(ACTIONS* out, int connected, const FTPSTEPCONTEXT& context) {
  Fail(out, FtpText(connected ? FTPTEXT_DROPPED : FTPTEXT_DATA_PORT_FAILED),
       resultCode ? resultCode : kTelDropped, context);
}
