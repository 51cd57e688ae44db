// Which parked server connection an FTP client request takes: the same host,
// port, user and the password its log-in would send; never for a log-in-only
// request; and whether the connection's last transfer completed.
#include <gtest/gtest.h>

#include <string>

#include "gateways/ftpclient.h"
#include "gateways/ftpconn.h"
#include "platform/strutil.h"

#include "ftplinks.h"

namespace {

struct PARKED {
  SMALLBUFFERS buffers{256};
  FTPPOOL pool;
  FTPCONNECTION* connection = nullptr;

  PARKED(int clean) {
    connection = ConnectedFtpConnection(buffers.group, 0);
    CopyText(connection->host, "ftp.example.invalid", sizeof connection->host);
    connection->serverPort = 21;
    connection->RememberLogin("anonymous", "me@lan");
    connection->clean = clean;
    FTPSETTINGS keep;
    keep.persistentConnections = 2;
    keep.persistentTimeout = 30;
    pool.Park(connection, 0, keep);
  }
  ~PARKED() {
    pool.Empty();
    if (COMMLINK* link = connection->link) link->Close(1);
    connection->Release();
  }
};

}  // namespace

TEST(FtpClientPool, ARequestTakesOnlyAConnectionThatServesIt) {
  struct CASE {
    const char* name;
    const char* path;
    int32_t urlPort;
    const char* user;
    const char* urlPassword;
    const char* userMail;
    int clean;
    int32_t taken;
  } cases[] = {
      {"the same log-in, chosen from the chain", "/f", 0, nullptr, nullptr, nullptr, 1,
       FTPPOOLED_CLEAN},
      {"the URL's password", "/f", 21, "anonymous", "me@lan", "u@lan", 1, FTPPOOLED_CLEAN},
      {"a transfer left unfinished", "/f", 0, nullptr, nullptr, nullptr, 0, FTPPOOLED_NOT_CLEAN},
      {"log-in only", "/?login", 0, nullptr, nullptr, nullptr, 1, FTPPOOLED_NONE},
      {"another port", "/f", 2121, nullptr, nullptr, nullptr, 1, FTPPOOLED_NONE},
      {"another user", "/f", 0, "bob", nullptr, nullptr, 1, FTPPOOLED_NONE},
      {"another password from the chain", "/f", 0, nullptr, nullptr, "u@lan", 1, FTPPOOLED_NONE},
      {"a refused URL", "/f\r\nDELE /g", 0, nullptr, nullptr, nullptr, 1, FTPPOOLED_NONE},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.name);
    PARKED parked(c.clean);
    FTPFILEREQUEST* request = CreateFtpFileRequest(0, "ftp.example.invalid", c.path, nullptr,
                                                   nullptr, c.user, c.urlPassword, c.urlPort);
    ASSERT_NE(request, nullptr);
    FTPSTEPCONTEXT context;
    context.userMail = c.userMail;
    context.hostMail = "me@lan";
    FTPCONNECTION* found = nullptr;
    EXPECT_EQ(TakePooledConnection(&parked.pool, request, context, 21, 0, &found), c.taken);
    EXPECT_EQ(found != nullptr, c.taken != FTPPOOLED_NONE);
    EXPECT_EQ(parked.pool.Count(), c.taken != FTPPOOLED_NONE ? 0 : 1);
    if (found) {
      EXPECT_EQ(found, parked.connection);
      found->Release();  // the pool's reference, handed over
    }
    request->Finish();
  }
}
