// The FTP client's requests as the proxy makes them: defaults, the log-in it
// will run, the MIME type of the path, and URLs whose path or log-in would add
// commands of their own.
#include "gateways/ftpclient.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gateways/ftpside.h"
#include "gateways/tcpapp.h"
#include "platform/dataobj.h"
#include "platform/profile.h"
#include "platform/strutil.h"
#include "server/appinst.h"
#include "server/appsvc.h"
#include "server/appuser.h"
#include "server/svrsys.h"

namespace {

struct HELDREQUEST {
  explicit HELDREQUEST(FTPFILEREQUEST* made) : p(made) {}
  ~HELDREQUEST() {
    if (p) p->Finish();
  }
  FTPFILEREQUEST* operator->() const { return p; }
  FTPFILEREQUEST* p;
};

}  // namespace

TEST(FtpClientRequest, DefaultsAndTheLogInItWillRun) {
  HELDREQUEST download(FtpEntryTable.CreateFtpFileRequest(0, "ftp.example.invalid", "/pub/f.bin",
                                                          nullptr, "127.0.0.9", nullptr, nullptr, 0));
  ASSERT_NE(download.p, nullptr);
  EXPECT_EQ(download->userName, "anonymous");
  EXPECT_EQ(download->hasPassword, 0);
  EXPECT_EQ(download->restartSupported, 1);
  EXPECT_EQ(download->notDirectory, 0);
  EXPECT_EQ(download->remoteSize, -1);
  EXPECT_EQ(download->contentLength, -1);
  EXPECT_EQ(download->endCall, 1);
  EXPECT_EQ(download->LoginOnly(), 0);
  ASSERT_NE(download->loginRequest, nullptr);
  EXPECT_STREQ(download->loginRequest->userName, "anonymous");
  ASSERT_NE(download->loginRequest->openRequest, nullptr);
  EXPECT_STREQ(download->loginRequest->openRequest->host, "ftp.example.invalid");
  EXPECT_STREQ(download->loginRequest->openRequest->address, "127.0.0.9");
  EXPECT_STREQ(download->loginRequest->openRequest->port, "");  // the service's outbound port
  EXPECT_STREQ(FtpEntryTable.FtpRequestAddress(download.p), "");
  EXPECT_EQ(FtpEntryTable.FtpRequestAddress(nullptr), nullptr);

  HELDREQUEST upload(CreateFtpFileRequest(1, "h", "/in/up.txt", nullptr, nullptr, "bob", "pw", 2121));
  ASSERT_NE(upload.p, nullptr);
  EXPECT_EQ(upload->upload, 1);
  EXPECT_EQ(upload->notDirectory, 1);  // an upload never tries CWD
  EXPECT_EQ(upload->restartSupported, 0);
  EXPECT_EQ(upload->password, "pw");
  EXPECT_EQ(upload->hasPassword, 1);
  EXPECT_STREQ(upload->loginRequest->openRequest->port, "2121");

  HELDREQUEST login(CreateFtpFileRequest(0, "h", "/?login", nullptr, nullptr, nullptr, nullptr, 0));
  EXPECT_EQ(login->LoginOnly(), 1);

  EXPECT_EQ(CreateFtpFileRequest(0, "", "/f", nullptr, nullptr, nullptr, nullptr, 0), nullptr);
  EXPECT_EQ(CreateFtpFileRequest(0, nullptr, "/f", nullptr, nullptr, nullptr, nullptr, 0), nullptr);
}

TEST(FtpClientRequest, ControlCharactersInThePathOrLogInAreRefused) {
  struct CASE {
    std::string path, user, password;
    int unsafe;
  } cases[] = {
      {"/pub/file", "anonymous", "me@lan", 0},
      {"/pub/file\r\nDELE /pub/other", "anonymous", "me@lan", 1},
      {"/pub/file", "bob\r\nSITE EXEC x", "pw", 1},
      {"/pub/file", "bob", "pw\nQUIT", 1},
      {std::string("/pub/f\0x", 8), "bob", "pw", 0},  // the text ends at the NUL
      {"/pub/\x7f", "bob", "pw", 1},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.path + " " + c.user + " " + c.password);
    HELDREQUEST r(CreateFtpFileRequest(0, "h", c.path.c_str(), nullptr, nullptr, c.user.c_str(),
                                       c.password.c_str(), 0));
    ASSERT_NE(r.p, nullptr);
    EXPECT_EQ(r->HasUnsafeText(), c.unsafe);
  }
}

TEST(FtpClientRequest, DownloadsTakeTheMimeTypeOfThePath) {
  MimeFileTypes->Clear(1);
  PROFILE profile(nullptr, 0, 1);
  ASSERT_EQ(profile.SetString("MIME File Types", "txt", "text/plain"), 1);
  ASSERT_GT(LoadMimeFileTypes(&profile), 0);
  struct CASE {
    int upload;
    const char* path;
    const char* type;
  } cases[] = {
      {0, "/pub/readme.TXT", "text/plain"},
      {0, "/pub/readme", ""},
      {0, "/pub.txt/readme", ""},
      {1, "/pub/readme.txt", ""},  // uploads send no type
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.path);
    HELDREQUEST r(CreateFtpFileRequest(c.upload, "h", c.path, nullptr, nullptr, nullptr, nullptr, 0));
    EXPECT_STREQ(r->contentType, c.type);
  }
  MimeFileTypes->Clear(1);
}

// What the HTTP proxy reaches once the FTP module has started.
TEST(FtpClientRequest, TheProxysHooksAreFilledAtStart) {
  const FTPCLIENTHOOKS* before = FtpClientHooks;
  InstallFtpClientHooks();
  ASSERT_NE(FtpClientHooks, nullptr);
  const FTPCLIENTHOOKS& hooks = *FtpClientHooks;
  HELDREQUEST request(hooks.FtpCreateRequest(0, "h", "/f", nullptr, nullptr, nullptr, nullptr, 0));
  ASSERT_NE(request.p, nullptr);
  EXPECT_STREQ(hooks.FtpReplyText(request.p), "");

  hooks.FtpSplitStarted(request.p);
  EXPECT_EQ(request->splitMarked, 1);
  hooks.FtpSplitStopped(request.p);
  EXPECT_EQ(request->splitMarked, 0);

  const int32_t port = FtpOutboundPortNumber;
  FtpOutboundPortNumber = 2121;
  EXPECT_EQ(hooks.FtpOutboundPort(), 2121);
  FtpOutboundPortNumber = port;

  // A cancel without its flag leaves the request running; with it the request
  // ends where it is.
  EXPECT_EQ(hooks.FtpCancel(request.p, 0), 0);
  EXPECT_NE(request->state, 99);
  EXPECT_EQ(hooks.FtpCancel(request.p, 1), 1);
  EXPECT_EQ(request->state, 99);
  EXPECT_EQ(request->aborted, 1);
  EXPECT_EQ(hooks.FtpCancel(request.p, 1), 0);
  EXPECT_EQ(hooks.FtpCancel(nullptr, 1), 0);
  EXPECT_EQ(hooks.FtpReplyText(nullptr), nullptr);
  FtpClientHooks = before;
}

// The log-in password: the URL's, else the "Mail Address" of the user the
// proxy's client is, else the default "Mail Address", else the host's mail form.
TEST(FtpClientRequest, TheLogInPasswordFollowsTheMailAddresses) {
  SVRSYSTEM* previous = ServerSystem;
  ServerSystem = new SVRSYSTEM;
  ServerSystem->AddRef();
  const struct {
    const char* urlPassword;
    const char* userMail;
    const char* defaultMail;
    const char* expected;
  } cases[] = {
      {nullptr, "ann@lan.example", "ops@lan.example", "ann@lan.example"},
      {nullptr, "", "ops@lan.example", "ops@lan.example"},
      {nullptr, "", "", "wendrake@"},
      {"secret", "ann@lan.example", "ops@lan.example", "secret"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    CopyText(ServerSystem->options.servers.mailAddress, c.defaultMail,
             sizeof ServerSystem->options.servers.mailAddress);
    APPUSER* user = new APPUSER("127.0.0.7", "ann");
    user->AddRef();
    user->servers = new APPSERVERS;
    user->servers->AddRef();
    CopyText(user->servers->mailAddress, c.userMail, sizeof user->servers->mailAddress);
    APPCONNECTION* client = new APPCONNECTION(nullptr, "client");
    client->AddRef();
    client->user = user;
    user->AddRef();
    APPREQUEST* origin = new APPREQUEST(nullptr);
    origin->AddRef();
    origin->SetConnection(APPREQUEST::INBOUND, client);
    HELDREQUEST request(CreateFtpFileRequest(0, "h", "/f", nullptr, nullptr, nullptr, c.urlPassword, 0));
    ASSERT_NE(request.p, nullptr);
    request->process = origin;
    FTPLINKSIDE side(nullptr);
    EXPECT_STREQ(request->LoginPassword(side.Context(request.p)), c.expected);
    request->process = nullptr;
    origin->Release();
    client->Release();
    user->Release();
  }
  ServerSystem->Release();
  ServerSystem = previous;
}

// A split head's transfer stops adding bytes at the object's split point:
// the bytes past it wait while the proxy is told, go in when the split stops
// then, and are left out (they are the tail's) once the proxy let it go on.
TEST(FtpClientRequest, ASplitHeadStopsAtTheSplitPointUntilTheSplitStops) {
  std::string bytes(9000, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = char((i * 7 + i / 256) & 0xFF);
  constexpr int32_t kSplit = 5000;
  struct PIECE {
    size_t from, to;
    int stopBefore;  // the proxy stops the split before these bytes come
    size_t added, used;
    int atSplit;
  };
  const struct {
    const char* name;
    size_t already;  // bytes in before the split started
    std::vector<PIECE> pieces;
    size_t held;     // the object's bytes at the end
  } cases[] = {
      {"goes on",
       0,
       {{0, 4000, 0, 4000, 4000, 0}, {4000, 7000, 0, 1000, 1000, 1}, {5000, 7000, 0, 0, 2000, 0},
        {7000, 9000, 0, 0, 2000, 0}},
       kSplit},
      {"stops at the point",
       0,
       {{0, 4000, 0, 4000, 4000, 0}, {4000, 7000, 0, 1000, 1000, 1}, {5000, 7000, 1, 2000, 2000, 0},
        {7000, 9000, 0, 2000, 2000, 0}},
       9000},
      {"the point passed before the split began",
       6000,
       {{6000, 7000, 0, 0, 0, 1}, {6000, 7000, 1, 1000, 1000, 0}, {7000, 9000, 0, 2000, 2000, 0}},
       9000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto* object = new DATAOBJECT(nullptr, nullptr, 0, 0);
    object->AddRef();
    HELDREQUEST request(CreateFtpFileRequest(0, "h", "/f.bin", object, nullptr, nullptr, nullptr, 0));
    FTPLINKSIDE side(nullptr);
    request->serverSide = &side;
    request->start = 0;
    FTPLINKSIDE::TAKEN taken;
    if (c.already) side.AddData(object, nullptr, bytes.data(), c.already, 0, nullptr, &taken);
    object->altStart = kSplit;  // the proxy's split point
    MarkFtpTransfer(request.p);
    for (const PIECE& piece : c.pieces) {
      SCOPED_TRACE(piece.from);
      if (piece.stopBefore) UnmarkFtpTransfer(request.p);
      taken = FTPLINKSIDE::TAKEN{};
      EXPECT_EQ(side.AddData(object, nullptr, bytes.data() + piece.from, piece.to - piece.from, 0, nullptr, &taken), 1);
      EXPECT_EQ(taken.added, piece.added);
      EXPECT_EQ(taken.used, piece.used);
      EXPECT_EQ(taken.atSplit, piece.atSplit);
    }
    EXPECT_EQ(object->Data(), bytes.substr(0, c.held));
    request->serverSide = nullptr;
    object->Release();
  }
}

// The two pieces of a split transfer name themselves by where they start.
TEST(FtpClientRequest, EachPieceOfASplitTransferNamesItself) {
  auto* object = new DATAOBJECT(nullptr, nullptr, 0, 0);
  object->AddRef();
  HELDREQUEST request(CreateFtpFileRequest(0, "h", "/f.bin", object, nullptr, nullptr, nullptr, 0));
  char word[16] = {};
  const struct {
    int32_t split;
    int64_t start;
    const char* word;
  } cases[] = {{0, -1, ""}, {5000, -1, "Part1"}, {5000, 4999, "Part1"}, {5000, 5000, "Part2"}, {5000, 7000, "Part2"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start);
    object->altStart = c.split;
    request->partStart = c.start;
    TEXTSPAN span(word, int32_t(sizeof word));
    ASSERT_NE(request->GetCommandWord(&span), nullptr);
    EXPECT_STREQ(word, c.word);
  }
  object->altStart = 0;
  object->Release();
}

// A split's tail fills the object's second piece only: with no process to
// name as its filler nothing goes in, and nothing joins the object's DATA.
TEST(FtpClientRequest, ATailsBytesNeverJoinTheObjectsData) {
  auto* object = new DATAOBJECT(nullptr, nullptr, 0, 0);
  object->AddRef();
  FTPLINKSIDE side(nullptr);
  FTPLINKSIDE::TAKEN taken;
  const std::string bytes(3000, 'x');
  EXPECT_EQ(side.AddData(object, nullptr, bytes.data(), bytes.size(), 1, nullptr, &taken), 1);
  EXPECT_EQ(taken.added, 0u);
  EXPECT_EQ(object->DataLength(), 0u);
  object->Release();
}
