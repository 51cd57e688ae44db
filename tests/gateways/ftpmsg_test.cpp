// The FTP service's messages: a client's PORT becomes the address and port the
// gateway connects to, the gateway's own PORT is written the way servers read
// it, command lines keep their data-command marks, and replies give their code.
#include "gateways/ftpmsg.h"

#include <gtest/gtest.h>

#include <string>

#include "support/iobuftest.h"
#include "support/linktest.h"

namespace {

// Takes one reference when made and gives it back when it goes out of scope, so a test that leaves
// early through a failed ASSERT still releases its message. The pointer must not be null: the
// constructor calls through it.
template <class T>
struct HELD {
  explicit HELD(T* made) : p(made) { p->AddRef(); }
  ~HELD() { p->Release(); }
  T* operator->() const { return p; }
  T* p;
};

// Turns a refused GetCommand into "(none)", so the unfilled text array is read after success alone
// and a refusal shows up as a plain mismatch.
std::string CommandOf(DATAREQUEST* request) {
  char text[128];
  TEXTSPAN span(text, int32_t(sizeof text));
  return request->GetCommand(&span) ? std::string(text) : std::string("(none)");
}

}  // namespace

TEST(FtpMessages, AClientsPortGivesAddressAndPort) {
  // The cast picks the constructor that takes a buffer; a bare nullptr would fit the one taking
  // address text just as well.
  HELD<FTPPORTREQUEST> port(new FTPPORTREQUEST(static_cast<IOBUFFER*>(nullptr), nullptr));
  EXPECT_EQ(port->fromClient, 1);
  ASSERT_EQ(port->ParseArguments(" 10,0,0,5,4,1"), 1);
  EXPECT_STREQ(port->clientAddress, "10.0.0.5");
  EXPECT_STREQ(port->host, "10.0.0.5");
  EXPECT_STREQ(port->port, "1025");
  EXPECT_EQ(port->portNumber, 1025);
  EXPECT_EQ(CommandOf(port.p), "PORT 10,0,0,5,4,1");

  // A failed parse leaves what an earlier one gave.
  EXPECT_EQ(port->ParseArguments("10,0,0,5,4,256"), 0);
  EXPECT_EQ(port->ParseArguments("10,0,0,5,4"), 0);
  EXPECT_STREQ(port->clientAddress, "10.0.0.5");
  EXPECT_EQ(port->portNumber, 1025);
}

TEST(FtpMessages, TheGatewaysPortForAServer) {
  // The two addresses differ on purpose: the first becomes host, the second is the one written
  // into the PORT line below.
  HELD<FTPPORTREQUEST> port(new FTPPORTREQUEST("127.0.0.9", "127.0.0.1"));
  EXPECT_EQ(port->fromClient, 0);
  EXPECT_EQ(port->Internal(), 1);
  EXPECT_STREQ(port->host, "127.0.0.9");
  EXPECT_STREQ(port->port, "0");
  port->SetPortNumber(40000);
  EXPECT_STREQ(port->port, "40000");

  char text[64];
  TEXTSPAN line(text, int32_t(sizeof text));
  // Port 40000 is sent as 156,64 because 156 * 256 + 64 = 40000. The count of 23 includes CR LF
  // but not the closing NUL.
  EXPECT_EQ(port->FormatCommand(&line, 1), 23);
  EXPECT_STREQ(text, "PORT 127,0,0,1,156,64\r\n");
  TEXTSPAN word(text, int32_t(sizeof text));
  EXPECT_STREQ(port->GetCommandWord(&word), "PORT");
  // Too little room: nothing half written.
  TEXTSPAN small(text, 12);
  // The text array still holds "PORT" from the call above, so the empty string shows that a failed
  // call clears its output.
  EXPECT_EQ(port->FormatCommand(&small, 1), 0);
  EXPECT_STREQ(text, "");
}

TEST(FtpMessages, CommandLinesKeepTheirTextAndDataMarks) {
  // The flag goes into MarkDataCommand, and data is what IsDataCommand then answers: 1 for flag 1
  // as well as flag 2.
  struct CASE {
    const char* line;
    int32_t flag;
    int data;
    const char* word;
    const char* command;
  } cases[] = {
      {"RETR /pub/file\r\n", 2, 1, "RETR", "RETR /pub/file"},
      {"STOR up\r\n", 1, 1, "STOR", "STOR up"},
      {"CWD /pub\r\n", 0, 0, "CWD", "CWD /pub"},
      {"PASS secret\r\n", 0, 0, "PASS", "PASS ****"},  // never shown
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.line);
    HELD<FTPCMDREQUEST> cmd(new FTPCMDREQUEST(c.line, nullptr));
    cmd->MarkDataCommand(c.flag);
    EXPECT_EQ(cmd->IsDataCommand(), c.data);
    EXPECT_STREQ(cmd->commandWord, c.word);
    EXPECT_EQ(CommandOf(cmd.p), c.command);
  }
}

TEST(FtpMessages, RepliesGiveTheirCodeAndDataGivesNone) {
  SMALLBUFFERS buffers(256);
  // With noParse set, bytes that begin with 226 still give an empty code and no success.
  struct CASE {
    const char* bytes;
    int noParse;
    const char* code;
    int positive;
  } cases[] = {
      {"226 Transfer complete.\r\n", 0, "226", 1},
      {"150-Opening\r\n150 (5 bytes)\r\n", 0, "150", 0},
      {"550 No such file\r\n", 0, "550", 0},
      {"226 data that looks like a reply", 1, "", 0},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.bytes);
    IOBUFFER* b = buffers.group->GetBuffer(0);
    ASSERT_NE(b, nullptr);
    FillBuffer(b, c.bytes);
    HELD<FTPRESPONSE> reply(new FTPRESPONSE(nullptr, b, c.noParse));
    EXPECT_STREQ(reply->GetStatus(), c.code);
    EXPECT_EQ(reply->IsStatusSuccess(), c.positive);
  }
}
