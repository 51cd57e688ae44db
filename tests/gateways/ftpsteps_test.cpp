// The FTP client's conversation with real servers on 127.0.0.1: a scripted
// server checks the exact order of commands (fresh log-in, a parked connection
// used again, directories, ranges and REST, refusals, servers that close or go
// silent), the Python FTP server library checks a large file and a listing.
// The carrier here does on plain sockets what the request's actions ask for.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "gateways/ftpcfg.h"
#include "gateways/ftpclient.h"
#include "gateways/ftpparse.h"
#include "platform/dataobj.h"
#include "tests/gateways/ftprig.h"

namespace {

// Owns one request for a test and calls Finish on it at scope end. The tests declare it after the
// carrier, because Run leaves request->serverSide pointing at that carrier: locals go in reverse
// order, so the request is finished while its carrier still exists.
struct HELDREQUEST {
  explicit HELDREQUEST(FTPFILEREQUEST* made) : p(made) {}
  ~HELDREQUEST() {
    if (p) p->Finish();
  }
  // A copy would call Finish a second time on the same request.
  HELDREQUEST(const HELDREQUEST&) = delete;
  HELDREQUEST& operator=(const HELDREQUEST&) = delete;
  FTPFILEREQUEST* operator->() const { return p; }
  FTPFILEREQUEST* p;
};

// Serves requests against one server on plain sockets, as the FTP service's
// connections do. A finished conversation's control connection is kept (as
// the pool keeps it) when the request asks for that.
class SOCKETCARRIER : public FTPSERVERSIDE {
 public:
  // waitMs bounds the waits for control replies and the reads of a counted transfer. Accepting the
  // data connection and reading until its close keep the full kFtpWaitMs, so a short waitMs speeds
  // up only a test whose server goes silent on the control connection.
  explicit SOCKETCARRIER(uint16_t serverPort, int waitMs = kFtpWaitMs)
      : m_port(serverPort), m_waitMs(waitMs) {}
  // Closes a connection that is still parked too. The scripted server's thread waits for that
  // close before it ends, so a carrier has to go before the test asks that server for its
  // commands.
  ~SOCKETCARRIER() override {
    CloseData();
    if (m_control >= 0) ::close(m_control);
  }
  SOCKETCARRIER(const SOCKETCARRIER&) = delete;
  SOCKETCARRIER& operator=(const SOCKETCARRIER&) = delete;

  // Runs the request as its restarts would, from its start to its end
  // (bounded); the object's text is what came over the data connection or the
  // log-in replies.
  void Run(FTPFILEREQUEST* request) {
    // Must be set before the first Execute: a request without a server side ends at once with the
    // connect failure text, as a test below checks. Execute then calls back into TakePooled,
    // Context, NextEvent and Carry until it returns 0.
    request->serverSide = this;
    for (int turn = 0; turn < 200; ++turn)
      if (!request->Execute(nullptr)) break;
  }

  // Offers the connection the last request left behind. The value its FINISHED action carried is
  // kept in m_parked and returned here as the pool's answer, so the request can tell a clean
  // connection from one that still owes a reply.
  int32_t TakePooled(FTPFILEREQUEST* request) override {
    (void)request;
    // m_parked may hold a value from an earlier request, so the open socket decides whether there
    // is anything to offer.
    if (m_control < 0) return FTPPOOLED_NONE;
    // The interrupted transfer's final reply comes before anything else.
    if (m_parked == FTPPOOLED_NOT_CLEAN) ReadReply();
    return m_parked;
  }

  // The test's own context object, as it stands at the time of the call. Tests change its fields
  // between runs to describe the next request's object and settings.
  FTPSTEPCONTEXT Context(FTPFILEREQUEST* request) override {
    (void)request;
    return context;
  }

  // Hands over queued events first and serves the data connection only when none is left and the
  // request has reached state 11, its state while a transfer runs. The request has therefore seen
  // the 1xx reply before any data is read. If the server refused the transfer, state 11 is not
  // reached and no data connection is awaited. Returns 0 when there is nothing to deliver.
  int NextEvent(FTPFILEREQUEST* request, FTPSTEPINPUT* input) override {
    if (m_events.empty() && m_transferPending && request->state == 11) DataPhase(request);
    if (m_events.empty()) return 0;
    *input = m_events.front();
    // Dropping the event does not drop its reply text, which stays in m_replies, so the pointer
    // just copied out remains valid.
    m_events.pop_front();
    return 1;
  }

  // Works through the actions in order and blocks in those that talk to the server: each of these
  // ends in Answer, which queues exactly one event for NextEvent. The other kinds only change the
  // carrier's state or record what the request gave out.
  void Carry(FTPFILEREQUEST* request, const std::vector<FTPSTEPACTION>& actions) override {
    (void)request;
    for (const FTPSTEPACTION& a : actions) {
      switch (a.kind) {
        case FTPSTEPACTION::CONNECT:
          // A log-in-only request connects although a connection is parked. The old one is closed
          // first, which also lets a scripted server with a single thread move on to accept the
          // new one.
          if (m_control >= 0) ::close(m_control);
          // Bytes left over from the old connection would otherwise be taken for the new server's
          // greeting.
          m_pending.clear();
          m_control = FtpConnect("127.0.0.1", m_port);
          // Counts attempts, whether or not the connect succeeded.
          ++connections;
          // The greeting is the awaited reply. After a failed connect m_control is -1, ReadReply
          // returns "" at once and the request gets a control failure event.
          Answer();
          break;
        case FTPSTEPACTION::SEND:
          FtpSendAll(m_control, a.text);
          Answer();
          break;
        case FTPSTEPACTION::DATA_PORT: {
          // Drops the listener of an earlier attempt, as when a refused REST makes the request
          // start over with a second PORT.
          CloseData();
          uint16_t port = 0;
          // The socket has to listen before the command names its port, since the server may
          // connect as soon as it has answered. Port 0 lets the system choose.
          m_listener = FtpListen("127.0.0.1", &port);
          char line[64] = {};
          FormatPortCommand("127.0.0.1", port, 1, line, sizeof line);
          FtpSendAll(m_control, line);
          Answer();
          break;
        }
        case FTPSTEPACTION::DROP_DATA:
          CloseData();
          break;
        case FTPSTEPACTION::TRANSFER:
          FtpSendAll(m_control, a.text);
          // A positive value is the number of bytes after which the data connection is cut; with
          // any other value the data is read until the server closes.
          m_expected = a.value;
          // Only notes that a data connection is due. NextEvent serves it later, once the request
          // has stepped the reply queued here.
          m_transferPending = true;
          Answer();
          break;
        case FTPSTEPACTION::UPLOAD:
          // Turns the next data phase into a send of uploadBytes; DataPhase clears the flag again
          // after that one transfer.
          m_upload = true;
          break;
        case FTPSTEPACTION::OBJECT_TEXT:
          object += a.text;
          break;
        case FTPSTEPACTION::REPLY:
          replies.push_back(a.text);
          break;
        case FTPSTEPACTION::FINISHED:
          // Closing the listener here leaves a connection from the server that was not yet
          // accepted without a partner, as happens when a transfer is given up before DataPhase
          // accepts.
          CloseData();
          m_transferPending = false;
          m_parked = int32_t(a.value);
          // With 0 the connection is closed. The tests see 1 for a connection kept clean and 2 for
          // one kept while the transfer's final reply is still to come; both stay open for
          // TakePooled.
          if (a.value == 0 && m_control >= 0) {
            ::close(m_control);
            m_control = -1;
          }
          finishedHow.push_back(int(a.value));
          break;
      }
    }
  }

  // Says only that the control socket is open, so it answers the question of parking once Run has
  // returned, not during a request.
  bool HasParked() const { return m_control >= 0; }

  // Filled in by the test before Run. The default leaves no password source set, while the shared
  // log-in script expects a particular mail address after PASS.
  FTPSTEPCONTEXT context;
  std::string object;                // what the request put into its object
  std::string uploadBytes;           // what an upload sends
  std::vector<std::string> replies;  // what the proxy was given
  // One entry per finished request, in order. Like object and replies it grows over several runs
  // of one carrier, so tests clear what they want to see separately.
  std::vector<int> finishedHow;
  int connections = 0;
  // Called once the transfer started, before its data is read (null: none).
  void (*duringTransfer)(FTPFILEREQUEST*) = nullptr;

 private:
  // Reads one whole reply with the client's own framing; "" after the wait.
  std::string ReadReply() {
    // Carries the framing from one received piece to the next. Bytes already looked at move from
    // m_pending to reply, so FindReplyEnd sees each byte once and its result counts from the start
    // of the current piece, not of the whole reply.
    FTPREPLYSTATE state;
    std::string reply;
    for (int turn = 0; turn < 10000; ++turn) {
      if (!m_pending.empty()) {
        const size_t end = FindReplyEnd(reinterpret_cast<const uint8_t*>(m_pending.data()),
                                        m_pending.size(), &state);
        if (end) {
          reply += m_pending.substr(0, end);
          // What follows the reply stays for the next call. If "150 Opening.\r\n226 Done.\r\n"
          // arrives in one piece, this call returns the 150 line and the next returns the 226 line
          // without touching the socket.
          m_pending.erase(0, end);
          return reply;
        }
        reply += m_pending;
        m_pending.clear();
      }
      // A reply cut short by silence or a close is given up whole: the part already gathered in
      // reply is not returned, so the caller sees the same "" as for no reply at all.
      if (m_control < 0 || !FtpReadable(m_control, m_waitMs)) return "";
      char chunk[4096];
      const ssize_t n = ::recv(m_control, chunk, sizeof chunk, 0);
      if (n <= 0) return "";
      m_pending.append(chunk, size_t(n));
    }
    return "";
  }

  // The reply to what was just sent becomes the next event.
  void Answer() {
    // Blocks until the reply is whole or the wait ends, then queues a single event either way. The
    // request therefore always has something to step on, and a silent server shows up as a failure
    // instead of a stall.
    const std::string reply = ReadReply();
    FTPSTEPINPUT input;
    if (reply.empty()) {
      input.event = FTPEVENT_CONTROL_FAILED;
      input.code = 9993;
    } else {
      // The event holds a bare pointer to the text. A deque does not move its elements on
      // push_back, so pointers handed out earlier stay good; a vector could relocate short strings
      // and leave them dangling.
      m_replies.push_back(reply);
      input.event = FTPEVENT_REPLY;
      input.reply = m_replies.back().c_str();
    }
    m_events.push_back(input);
  }

  // The data connection of a started transfer: its bytes in or out, then
  // the transfer's final reply.
  void DataPhase(FTPFILEREQUEST* request) {
    // Cleared first so that one TRANSFER action leads to one data phase, however often NextEvent
    // is asked.
    m_transferPending = false;
    if (duringTransfer) duringTransfer(request);
    // The hook may have aborted the request. Then no data is accepted and the final reply stays
    // unread on the control connection, where TakePooled collects it for the next request.
    if (request->state != 11) return;
    const int data = m_listener >= 0 ? FtpAccept(m_listener) : -1;
    FTPSTEPINPUT ended;
    // The server did not connect within the wait. The final reply is still read below, because the
    // server may send one on the control connection all the same.
    if (data < 0) {
      ended.event = FTPEVENT_DATA_FAILED;
    } else {
      // For an upload the close that follows marks the end of the object to the server. For a
      // counted transfer the close comes as soon as the count is reached, even if the server has
      // more to send.
      if (m_upload)
        FtpSendAll(data, uploadBytes);
      else if (m_expected > 0)
        ended.allExpected = ReadExpected(data);
      else
        object += FtpReadAll(data);
      ::close(data);
      ended.event = FTPEVENT_DATA_ENDED;
    }
    m_upload = false;
    // The end of the data is queued ahead of the final reply. In the opposite order the request
    // stays in state 11 until the data end arrives, which the last test of this file checks.
    m_events.push_back(ended);
    // The final reply, unless the connection was cut short at the expected end.
    if (!ended.allExpected) Answer();
  }

  // Reads up to the expected bytes: 1 when they all came.
  int ReadExpected(int data) {
    // Whatever came is added to the object even when it falls short. The result is 1 only if the
    // count was reached; 0 makes DataPhase wait for the final reply.
    std::string got;
    for (int turn = 0; turn < 10000 && int64_t(got.size()) < m_expected; ++turn) {
      if (!FtpReadable(data, m_waitMs)) break;
      char chunk[4096];
      // Never asks for more than is still missing. With 5 bytes expected from a server sending
      // "hello world", the first recv is limited to 5 and the object ends as "hello".
      const size_t want = size_t(std::min<int64_t>(int64_t(sizeof chunk), m_expected - int64_t(got.size())));
      const ssize_t n = ::recv(data, chunk, want, 0);
      if (n <= 0) break;
      got.append(chunk, size_t(n));
    }
    object += got;
    return int64_t(got.size()) == m_expected;
  }

  void CloseData() {
    // Only the listener is meant: an accepted data socket lives and is closed inside DataPhase.
    // Resetting to -1 makes repeated calls harmless, which matters as DATA_PORT, DROP_DATA,
    // FINISHED and the destructor all come here.
    if (m_listener >= 0) ::close(m_listener);
    m_listener = -1;
  }

  uint16_t m_port;
  int m_waitMs;
  int m_control = -1;
  int m_listener = -1;
  // Has a meaning only while m_control is open; TakePooled checks that first.
  int32_t m_parked = FTPPOOLED_NONE;
  bool m_transferPending = false;
  bool m_upload = false;
  int64_t m_expected = -1;
  // Bytes received on the control connection beyond the last whole reply. They belong to that
  // connection and are cleared when a new one is made.
  std::string m_pending;
  std::deque<FTPSTEPINPUT> m_events;
  std::deque<std::string> m_replies;  // the texts events point at
};

// A script turn that answers on the control connection only.
FTPSCRIPTSTEP Step(const char* expect, const char* reply) {
  return {expect, reply, FTPSCRIPTSTEP::NONE, "", ""};
}
// A script turn that sends bytes over a data connection to the last PORT address, closes it, and
// then sends the last reply.
FTPSCRIPTSTEP Send(const char* expect, const char* reply, const char* bytes, const char* last) {
  return {expect, reply, FTPSCRIPTSTEP::SEND, bytes, last};
}

const std::vector<FTPSCRIPTSTEP> kLogIn = {
    Step("USER anonymous", "331 Guest login ok, send your e-mail address.\r\n"),
    Step("PASS me@gw.lan", "230 Guest login ok.\r\n"),
};

std::vector<FTPSCRIPTSTEP> Joined(std::vector<FTPSCRIPTSTEP> a, const std::vector<FTPSCRIPTSTEP>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The system picks the data port anew each time, so the arguments of PORT differ from run to run;
// only the word is kept for comparing.
std::vector<std::string> Words(const std::vector<std::string>& commands) {
  std::vector<std::string> out;
  for (const std::string& c : commands) out.push_back(c.compare(0, 5, "PORT ") == 0 ? "PORT" : c);
  return out;
}

// Passes no user name and no password, which makes the request log in as "anonymous" with a
// password taken from the context.
FTPFILEREQUEST* NewRequest(const char* path, int upload = 0) {
  return CreateFtpFileRequest(upload, "127.0.0.1", path, nullptr, nullptr, nullptr, nullptr, 0);
}

// First line of the header reply. The pairs describing the object, such as Content-Length, follow
// on a second line that begins with a space.
constexpr char kStarted[] = "200 Requested action has started.\r\n";

}  // namespace

TEST(FtpClientSteps, AFreshLogInFetchesAFileAndAParkedConnectionServesTheNext) {
  const std::vector<FTPSCRIPTSTEP> fetch = {
      Step("PORT *", "200 PORT command successful.\r\n"),
      Step("CWD /pub/f.bin", "550 /pub/f.bin: Not a directory.\r\n"),
      Step("TYPE I", "200 Type set to I.\r\n"),
      Send("RETR /pub/f.bin", "150 Opening BINARY mode data connection for f.bin (11 bytes).\r\n",
           "hello world", "226 Transfer complete.\r\n"),
  };
  std::vector<FTPSCRIPTSTEP> script = Joined(kLogIn, fetch);
  script.push_back(Step("NOOP", "200 NOOP ok.\r\n"));
  script = Joined(script, fetch);
  FTPSCRIPTSERVER server(script);
  {
    // The inner scope destroys the carrier, and with it the parked connection, before
    // server.Commands() below joins the server's thread. With the connection open, that thread
    // would sit out kFtpWaitMs of silence first.
    SOCKETCARRIER carrier(server.port);
    carrier.context.hostMail = "me@gw.lan";  // the last of the password chain
    carrier.context.peerAddress = "127.0.0.1";

    HELDREQUEST first(NewRequest("/pub/f.bin"));
    carrier.Run(first.p);
    EXPECT_EQ(carrier.object, "hello world");
    ASSERT_EQ(carrier.replies.size(), 1u);
    // The length comes from the "(11 bytes)" in the 150 reply; no SIZE command is sent for a plain
    // fetch.
    EXPECT_EQ(carrier.replies[0], std::string(kStarted) +
                                      " Content-Length = 11, Content-Type = application/octet-stream\r\n");
    EXPECT_EQ(first->state, 99);
    EXPECT_EQ(first->completed, 1);
    EXPECT_STREQ(FtpEntryTable.FtpRequestAddress(first.p), "127.0.0.1");
    ASSERT_TRUE(carrier.HasParked());

    carrier.object.clear();
    HELDREQUEST second(NewRequest("/pub/f.bin"));
    carrier.Run(second.p);
    EXPECT_EQ(carrier.object, "hello world");
    EXPECT_EQ(carrier.connections, 1);  // the parked connection, no second log-in
    EXPECT_EQ(carrier.finishedHow, (std::vector<int>{1, 1}));
  }
  const std::vector<std::string> want = {
      "USER anonymous", "PASS me@gw.lan", "PORT", "CWD /pub/f.bin", "TYPE I", "RETR /pub/f.bin",
      "NOOP",           "PORT",           "CWD /pub/f.bin", "TYPE I", "RETR /pub/f.bin"};
  EXPECT_EQ(Words(server.Commands()), want);
}

TEST(FtpClientSteps, ADirectoryIsListedInAsciiAndSaidToBeOne) {
  FTPSCRIPTSERVER server(Joined(kLogIn, {
      Step("PORT *", "200 PORT command successful.\r\n"),
      Step("CWD /pub", "250 CWD command successful.\r\n"),
      Step("TYPE A", "200 Type set to A.\r\n"),
      Send("LIST /pub", "150 Here comes the directory listing.\r\n",
           "-rw-r--r-- 1 ftp ftp 11 Jan 01 2026 f.bin\r\n", "226 Directory send OK.\r\n"),
  }));
  {
    SOCKETCARRIER carrier(server.port);
    carrier.context.defaultMail = "me@gw.lan";  // the password chain's default mail address
    HELDREQUEST request(NewRequest("/pub"));
    carrier.Run(request.p);
    EXPECT_EQ(request->isDirectory, 1);
    EXPECT_EQ(carrier.object, "-rw-r--r-- 1 ftp ftp 11 Jan 01 2026 f.bin\r\n");
    ASSERT_EQ(carrier.replies.size(), 1u);
    EXPECT_EQ(carrier.replies[0], std::string(kStarted) + " Content-Type = text/directory\r\n");
  }
  EXPECT_EQ(Words(server.Commands()),
            (std::vector<std::string>{"USER anonymous", "PASS me@gw.lan", "PORT", "CWD /pub",
                                      "TYPE A", "LIST /pub"}));
}

// Ranges: the probe REST names a position only a restarting server echoes;
// then REST with the start, or the whole file, or a failure.
TEST(FtpClientSteps, RangesAreNegotiatedWithRest) {
  // Replies shared by the rows. The script's MDTM time equals the objectTime set below and its
  // SIZE is 11, so a row fails on one of these only where it says something different.
  const FTPSCRIPTSTEP port = Step("PORT *", "200 PORT command successful.\r\n");
  const FTPSCRIPTSTEP type = Step("TYPE I", "200 Type set to I.\r\n");
  const FTPSCRIPTSTEP mdtm = Step("MDTM /f.bin", "213 20260101000000\r\n");
  const FTPSCRIPTSTEP size = Step("SIZE /f.bin", "213 11\r\n");
  const FTPSCRIPTSTEP cwd = Step("CWD /f.bin", "550 Not a directory.\r\n");
  const char* retr150 = "150 Opening BINARY mode data connection.\r\n";
  const FTPSCRIPTSTEP retrWhole = Send("RETR /f.bin", retr150, "hello world", "226 Transfer complete.\r\n");
  // The header reply for a file of the script's time, with the pairs given.
  auto header = [](const char* pairs) {
    // 1767225600 is 2026-01-01 00:00:00 UTC, the script's MDTM answer 20260101000000 in seconds.
    return std::string(kStarted) + pairs +
           " Last-Modified = 1767225600, Content-Type = application/octet-stream\r\n";
  };
  // The probe names a position other than the start: REST 0 for a start of 5, REST 1 for a start
  // of 0. Rows that hold a part already skip CWD unless they fall back to the whole file.
  // Content-Length is the size of the whole file, 11, even when only the 6 bytes from 5 on are
  // sent; Content-Start = -1 says that the whole file comes instead of the range.
  struct CASE {
    const char* name;
    int64_t start, heldBytes, totalLength;
    std::vector<FTPSCRIPTSTEP> script;
    std::vector<std::string> commands;
    std::string reply, object;
  } cases[] = {
      {"a range further on",
       5,
       5,
       11,
       {port, type, mdtm, size, Step("REST 0", "350 Restarting at 0. Send STORE or RETRIEVE.\r\n"),
        Step("REST 5", "350 Restart position accepted (5).\r\n"),
        Send("RETR /f.bin", retr150, " world", "226 Transfer complete.\r\n")},
       {"PORT", "TYPE I", "MDTM /f.bin", "SIZE /f.bin", "REST 0", "REST 5", "RETR /f.bin"},
       header(" Content-Length = 11, Content-Start = 5,"),
       " world"},
      {"a range from 0",
       0,
       0,
       0,
       {port, cwd, type, mdtm, size, Step("REST 1", "350 Restarting at 1.\r\n"),
        Step("REST 0", "350 Restarting at 0.\r\n"),
        retrWhole},
       {"PORT", "CWD /f.bin", "TYPE I", "MDTM /f.bin", "SIZE /f.bin", "REST 1", "REST 0",
        "RETR /f.bin"},
       header(" Content-Length = 11, Content-Start = 0,"),
       "hello world"},
      {"a server without REST gives a range from 0 as the whole file",
       0,
       0,
       0,
       {port, cwd, type, mdtm, size, Step("REST 1", "502 Command not implemented.\r\n"),
        retrWhole},
       {"PORT", "CWD /f.bin", "TYPE I", "MDTM /f.bin", "SIZE /f.bin", "REST 1", "RETR /f.bin"},
       header(" Content-Length = 11, Content-Start = -1,"),
       "hello world"},
      {"a server without REST fails a range further on",
       5,
       5,
       11,
       {port, type, mdtm, size, Step("REST 0", "500 REST not understood.\r\n")},
       {"PORT", "TYPE I", "MDTM /f.bin", "SIZE /f.bin", "REST 0"},
       "500 REST not understood.\r\n",
       ""},
      {"REST at the start refused after the probe: the whole file, said so",
       5,
       5,
       11,
       {port, type, mdtm, size, Step("REST 0", "350 Restarting at 0.\r\n"),
        Step("REST 5", "554 Restart not possible.\r\n"), Step("ABOR", "225 No transfer to abort.\r\n"),
        port, cwd, type, retrWhole},
       {"PORT", "TYPE I", "MDTM /f.bin", "SIZE /f.bin", "REST 0", "REST 5", "ABOR", "PORT",
        "CWD /f.bin", "TYPE I", "RETR /f.bin"},
       header(" Content-Length = 11, Content-Start = -1,"),
       "hello world"},
      {"a file changed since the part held",
       5,
       5,
       11,
       {port, type, Step("MDTM /f.bin", "213 20250101000000\r\n")},
       {"PORT", "TYPE I", "MDTM /f.bin"},
       "550 Requested action not taken. File is not available.\r\n",
       ""},
      {"a part that is not of this file's size",
       5,
       5,
       12,
       {port, type, mdtm, size},
       {"PORT", "TYPE I", "MDTM /f.bin", "SIZE /f.bin"},
       "420 Unable to connect to the specified host.\r\n",
       ""},
      {"a part whose total is unknown needs only to fit",
       5,
       5,
       0,
       {port, type, mdtm, size, Step("REST 0", "350 Restarting at 0.\r\n"),
        Step("REST 5", "350 Restarting at 5.\r\n"),
        Send("RETR /f.bin", "150 Opening (6 bytes).\r\n", " world", "226 Transfer complete.\r\n")},
       {"PORT", "TYPE I", "MDTM /f.bin", "SIZE /f.bin", "REST 0", "REST 5", "RETR /f.bin"},
       // The length told is the whole file's only when the part adds up to it.
       header(" Content-Start = 5,"),
       " world"},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.name);
    // A server for each row, so that every row begins with a fresh log-in and its commands are
    // recorded apart from the others.
    FTPSCRIPTSERVER server(Joined(kLogIn, c.script));
    std::vector<std::string> want = {"USER anonymous", "PASS me@gw.lan"};
    want.insert(want.end(), c.commands.begin(), c.commands.end());
    {
      SOCKETCARRIER carrier(server.port);
      carrier.context.userMail = "me@gw.lan";
      carrier.context.heldBytes = c.heldBytes;
      carrier.context.totalLength = c.totalLength;
      carrier.context.objectTime = 1767225600;  // 2026-01-01 00:00:00 UTC
      HELDREQUEST request(NewRequest("/f.bin"));
      // A length of 0 leaves the range open to the end of the file.
      request->SetRange(c.start, 0);
      carrier.Run(request.p);
      EXPECT_EQ(request->state, 99);
      ASSERT_EQ(carrier.replies.size(), 1u);
      EXPECT_EQ(carrier.replies[0], c.reply);
      EXPECT_EQ(carrier.object, c.object);
      // The rows with no object text are the ones where the range cannot be given; they must also
      // report that as the result code.
      if (c.object.empty()) {
        EXPECT_EQ(request->resultCode, kFtpPartialImpossible);
      }
    }
    EXPECT_EQ(Words(server.Commands()), want);
  }
}

TEST(FtpClientSteps, LogInOnlyGivesBackTheServersRepliesOnAConnectionOfItsOwn) {
  // The script runs across two connections. Its position carries over, so the second connection
  // starts at the second USER line; the last constructor argument lets the server accept twice.
  FTPSCRIPTSERVER server(
      {Step("USER anonymous", "331 Guest login ok.\r\n"), Step("PASS me@gw.lan", "230 Logged in.\r\n"),
       Step("PORT *", "200 PORT command successful.\r\n"), Step("CWD /f", "550 No.\r\n"),
       Step("TYPE I", "200 Type set to I.\r\n"),
       Send("RETR /f", "150 Opening (1 bytes).\r\n", "x", "226 Transfer complete.\r\n"),
       Step("USER anonymous", "331 Guest login ok.\r\n"),
       Step("PASS me@gw.lan", "230-Welcome.\r\n230 Logged in.\r\n")},
      "220 Scripted server ready.\r\n", 2);
  {
    SOCKETCARRIER carrier(server.port);
    carrier.context.hostMail = "me@gw.lan";
    HELDREQUEST fetch(NewRequest("/f"));
    carrier.Run(fetch.p);
    ASSERT_TRUE(carrier.HasParked());
    carrier.object.clear();
    carrier.replies.clear();
    HELDREQUEST login(NewRequest("/?login"));
    carrier.Run(login.p);
    EXPECT_EQ(carrier.connections, 2);  // the parked connection was not used
    // The object receives the greeting and each log-in reply as the server sent them, both lines
    // of the 230 reply included.
    EXPECT_EQ(carrier.object,
              "220 Scripted server ready.\r\n331 Guest login ok.\r\n230-Welcome.\r\n230 Logged in.\r\n");
    EXPECT_EQ(carrier.replies,
              (std::vector<std::string>{
                  "200 Requested action completed successfully.\r\n Content-Type = text/plain\r\n"}));
    EXPECT_EQ(login->state, 99);
    // Nothing was transferred, so the log-in's connection owes no reply.
    EXPECT_EQ(carrier.finishedHow, (std::vector<int>{1, 1}));
  }
  // Six commands for the fetch and two for the log-in alone. No QUIT or NOOP is sent on the
  // connection that was left.
  EXPECT_EQ(server.Commands().size(), 8u);
}

TEST(FtpClientSteps, AnUploadStoresTheObject) {
  FTPSCRIPTSERVER server(Joined(
      kLogIn, {Step("PORT *", "200 PORT command successful.\r\n"), Step("TYPE I", "200 Type set to I.\r\n"),
               Step("MDTM /in/up.bin", "550 No such file.\r\n"),
               {"STOR /in/up.bin", "150 Ok to send data.\r\n", FTPSCRIPTSTEP::RECEIVE, "",
                "226 Transfer complete.\r\n"}}));
  std::string binary(70000, '\0');
  // Multiplying by the odd 7 runs through all 256 byte values, so zero, CR, LF and 255 all occur
  // and a change to any of them in transit would show. At 70000 bytes the server also needs more
  // than one read of its 65536-byte buffer.
  for (size_t i = 0; i < binary.size(); ++i) binary[i] = char(i * 7 + 3);
  {
    SOCKETCARRIER carrier(server.port);
    carrier.context.loginPassword = "me@gw.lan";  // the service's log-in password
    carrier.uploadBytes = binary;
    HELDREQUEST request(NewRequest("/in/up.bin", 1));
    request->SetRange(100, 0);  // an upload never restarts
    carrier.Run(request.p);
    EXPECT_EQ(request->completed, 1);
    EXPECT_EQ(carrier.replies, (std::vector<std::string>{std::string(kStarted) + "\r\n"}));
  }
  EXPECT_EQ(Words(server.Commands()), (std::vector<std::string>{"USER anonymous", "PASS me@gw.lan",
                                                                "PORT", "TYPE I", "MDTM /in/up.bin",
                                                                "STOR /in/up.bin"}));
  // Read after Commands(), which has joined the server's thread, so the received bytes are
  // complete by now.
  EXPECT_EQ(server.Received(), binary);
}

// A request the proxy gives up mid-transfer leaves its connection parked owing
// the transfer's final reply; the next request takes that reply, sends ABOR,
// then NOOP, and fetches.
TEST(FtpClientSteps, AnAbortedTransferParksItsConnectionForABorThenNoop) {
  // The server sends its 426 although the request is already over. TakePooled must take it off the
  // connection first; left there, it would be read as the answer to ABOR and each later reply
  // would be off by one.
  FTPSCRIPTSERVER server(Joined(
      kLogIn,
      {Step("PORT *", "200 PORT command successful.\r\n"), Step("CWD /f", "550 No.\r\n"),
       Step("TYPE I", "200 Type set to I.\r\n"),
       Send("RETR /f", "150 Opening (5 bytes).\r\n", "hello", "426 Transfer aborted.\r\n"),
       Step("ABOR", "226 Abort successful.\r\n"), Step("NOOP", "200 NOOP ok.\r\n"),
       Step("PORT *", "200 PORT command successful.\r\n"), Step("CWD /f", "550 No.\r\n"),
       Step("TYPE I", "200 Type set to I.\r\n"),
       Send("RETR /f", "150 Opening (5 bytes).\r\n", "hello", "226 Transfer complete.\r\n")}));
  {
    SOCKETCARRIER carrier(server.port);
    carrier.context.hostMail = "me@gw.lan";
    // Runs when the 150 reply has been stepped and before the data connection is accepted, so the
    // abort hits a transfer under way. The abort moves the request out of state 11, which makes
    // DataPhase return without reading.
    carrier.duringTransfer = [](FTPFILEREQUEST* r) {
      EXPECT_EQ(FtpEntryTable.AbortFtpFileRequest(r, 0), 0);
    };
    HELDREQUEST aborted(NewRequest("/f"));
    carrier.Run(aborted.p);
    EXPECT_EQ(aborted->state, 99);
    EXPECT_EQ(aborted->completed, 0);
    ASSERT_EQ(carrier.finishedHow, (std::vector<int>{2}));  // parked, not clean
    // Otherwise the hook would abort the second request as well.
    carrier.duringTransfer = nullptr;
    carrier.object.clear();
    HELDREQUEST next(NewRequest("/f"));
    carrier.Run(next.p);
    EXPECT_EQ(carrier.object, "hello");
    EXPECT_EQ(carrier.connections, 1);
    EXPECT_EQ(carrier.finishedHow, (std::vector<int>{2, 1}));
  }
  EXPECT_EQ(Words(server.Commands()),
            (std::vector<std::string>{"USER anonymous", "PASS me@gw.lan", "PORT", "CWD /f", "TYPE I",
                                      "RETR /f", "ABOR", "NOOP", "PORT", "CWD /f", "TYPE I",
                                      "RETR /f"}));
}

// Failures the proxy is told about, the server connection closed after each.
TEST(FtpClientSteps, FailuresReachTheProxyAndCloseTheConnection) {
  // Each row's script stops at the point of failure, and the reply expected is either the server's
  // own text or one the client makes up when the server's answer does not fit or does not come.
  struct CASE {
    const char* name;
    std::vector<FTPSCRIPTSTEP> script;
    int waitMs;
    std::string reply;
  } cases[] = {
      {"a refused log-in", {Step("USER anonymous", "530 Not logged in.\r\n")}, kFtpWaitMs,
       "530 Not logged in.\r\n"},
      {"a refused data port",
       Joined(kLogIn, {Step("PORT *", "500 Illegal PORT command.\r\n")}),
       kFtpWaitMs,
       "500 Illegal PORT command.\r\n"},
      {"a missing file",
       Joined(kLogIn, {Step("PORT *", "200 Ok.\r\n"), Step("CWD /f", "550 No.\r\n"),
                       Step("TYPE I", "200 Ok.\r\n"), Step("RETR /f", "550 /f: No such file.\r\n")}),
       kFtpWaitMs,
       "550 /f: No such file.\r\n"},
      {"a transfer the server broke off",
       Joined(kLogIn, {Step("PORT *", "200 Ok.\r\n"), Step("CWD /f", "550 No.\r\n"),
                       Step("TYPE I", "200 Ok.\r\n"),
                       Send("RETR /f", "150 Opening (11 bytes).\r\n", "hello",
                            "426 Connection closed; transfer aborted.\r\n")}),
       kFtpWaitMs,
       "426 Connection closed; transfer aborted.\r\n"},
      {"a server gone silent", Joined(kLogIn, {Step("PORT *", "")}), 300,
       "525 The server connection has been dropped!\r\n"},
      {"a positive answer where none fits",
       Joined(kLogIn, {Step("PORT *", "200 Ok.\r\n"), Step("CWD /f", "550 No.\r\n"),
                       Step("TYPE I", "200 Ok.\r\n"), Step("RETR /f", "226 Nothing to send.\r\n")}),
       kFtpWaitMs,
       "550 Requested action not taken. File is not available.\r\n"},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.name);
    FTPSCRIPTSERVER server(c.script);
    // Just the silent row shortens the wait to 300 ms: its PORT turn sends an empty reply, so the
    // carrier has to wait the time out before it reports the control connection as failed.
    SOCKETCARRIER carrier(server.port, c.waitMs);
    carrier.context.hostMail = "me@gw.lan";
    HELDREQUEST request(NewRequest("/f"));
    carrier.Run(request.p);
    EXPECT_EQ(request->state, 99);
    ASSERT_FALSE(carrier.replies.empty());
    // The last reply counts, because a transfer broken off midway has already given out its header
    // reply before the 426 arrives.
    EXPECT_EQ(carrier.replies.back(), c.reply);
    EXPECT_EQ(carrier.finishedHow, (std::vector<int>{0}));
    EXPECT_FALSE(carrier.HasParked());
  }
}

// A server that closes its control connection in the middle of a transfer.
TEST(FtpClientSteps, AServerClosingMidTransferDropsTheRequest) {
  uint16_t port = 0;
  const int listener = FtpListen("127.0.0.1", &port);
  ASSERT_GE(listener, 0);
  // A small server of its own is needed here: the scripted one keeps its control connection open
  // until the peer closes, while this one must drop it without a final reply.
  std::thread server([listener] {
    const int fd = FtpAccept(listener);
    if (fd < 0) return;
    FtpSendAll(fd, "220 Ready.\r\n");
    std::string pending, address;
    unsigned dataPort = 0;
    for (int turn = 0; turn < 10; ++turn) {
      const std::string line = FtpReadLine(fd, &pending);
      if (line.empty()) break;
      if (line.compare(0, 5, "PORT ") == 0) {
        FTPPORTARGS args;
        // The address and port are kept for the RETR that comes later; the data connection is made
        // from the server's side, as in any active-mode transfer.
        if (ParsePortArguments(line.c_str() + 5, &args)) {
          address = args.address;
          dataPort = args.port;
        }
      }
      if (line.compare(0, 4, "RETR") == 0) {
        FtpSendAll(fd, "150 Opening (100 bytes).\r\n");
        const int data = FtpConnect(address.c_str(), uint16_t(dataPort));
        if (data >= 0) {
          FtpSendAll(data, "first part");
          ::close(data);
        }
        break;  // and the control connection closes too
      }
      // 331 makes the client send PASS, 550 to CWD makes it treat the path as a file, and 200 is
      // enough for PASS, PORT and TYPE. That leads the client to RETR in six commands, within the
      // ten turns allowed.
      FtpSendAll(fd, line.compare(0, 4, "USER") == 0 ? "331 Send it.\r\n"
                     : line.compare(0, 3, "CWD") == 0 ? "550 No.\r\n"
                                                      : "200 Ok.\r\n");
    }
    ::close(fd);
  });
  SOCKETCARRIER carrier(port);
  HELDREQUEST request(NewRequest("/f"));
  carrier.Run(request.p);
  // Joined before the listener is closed, since the thread uses it, and before the ASSERT below:
  // leaving the test with the thread still joinable would end the whole process.
  server.join();
  ::close(listener);
  EXPECT_EQ(request->state, 99);
  EXPECT_EQ(request->completed, 0);
  ASSERT_EQ(carrier.replies.size(), 2u);  // the header reply, then the failure
  EXPECT_EQ(carrier.replies[1], "525 The server connection has been dropped!\r\n");
  EXPECT_EQ(carrier.finishedHow, (std::vector<int>{0}));
}

// The size the transfer reply tells becomes the header reply's length for a
// whole file, though the object may already hold the file's first bytes (they
// can come before the reply is stepped).
TEST(FtpClientSteps, TheToldSizeOfAWholeFileStandsWhateverTheObjectHoldsAlready) {
  struct CASE {
    const char* name;
    int64_t start, heldBytes, totalLength;
    std::vector<std::string> replies;  // after the log-in and PORT
    const char* length;                // the header reply's pair
  } cases[] = {
      {"a whole file, none of it in yet", -1, 0, 0, {"550 No\r\n", "200 Type\r\n"}, "Content-Length = 300000,"},
      {"a whole file whose first bytes are in", -1, 65536, 0, {"550 No\r\n", "200 Type\r\n"},
       "Content-Length = 300000,"},
  };
  // No sockets from here on: the request is stepped by hand with replies as a server would give
  // them, so the held bytes can be set exactly.
  FTPSTEPCONTEXT context;
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.name);
    context.heldBytes = c.heldBytes;
    context.totalLength = c.totalLength;
    HELDREQUEST request(NewRequest("/f.bin"));
    request->SetRange(c.start, 0);
    // A default input is the start event; it asks for the connection, and the greeting is then the
    // first reply fed in.
    request->Step(FTPSTEPINPUT{}, context);
    // The 230 answers USER directly, so no PASS is sent and the next reply already belongs to
    // PORT.
    std::vector<std::string> replies = {"220 Hi\r\n", "230 In\r\n", "200 Port\r\n"};
    replies.insert(replies.end(), c.replies.begin(), c.replies.end());
    replies.push_back("150 Opening BINARY mode data connection for f.bin (300000 bytes).\r\n");
    for (const std::string& reply : replies) {
      FTPSTEPINPUT input;
      input.event = FTPEVENT_REPLY;
      input.reply = reply.c_str();
      request->Step(input, context);
    }
    ASSERT_EQ(request->headersSent, 1) << request->ReplyText();
    EXPECT_NE(request->ReplyText().find(c.length), std::string::npos) << request->ReplyText();
  }
}

TEST(FtpClientSteps, ControlCharactersInTheUrlSendNothing) {
  // Sent as it stands, this path would end the first command early and put a DELE line of its own
  // behind it.
  HELDREQUEST request(CreateFtpFileRequest(0, "127.0.0.1", "/f\r\nDELE /g", nullptr, nullptr,
                                           nullptr, nullptr, 0));
  const std::vector<FTPSTEPACTION> actions = request->Step(FTPSTEPINPUT{}, FTPSTEPCONTEXT{});
  // The refusal comes on the start event, before any CONNECT action, so the server is not
  // contacted at all.
  ASSERT_EQ(actions.size(), 2u);
  EXPECT_EQ(actions[0].kind, FTPSTEPACTION::REPLY);
  EXPECT_EQ(actions[0].text, FtpText(FTPTEXT_BAD_CHARACTERS));
  EXPECT_EQ(actions[1].kind, FTPSTEPACTION::FINISHED);
  EXPECT_EQ(request->resultCode, kFtpBadCharacters);
}

// A byte 255 of a name goes to the server doubled (IAC IAC), in every command
// that carries the name, so the server never reads a TELNET command there.
TEST(FtpClientSteps, AByte255InTheUrlGoesAsData) {
  // The literal is split before the b because a hex escape takes in every hex digit that follows;
  // "\xF4b" would be read as one escape.
  HELDREQUEST request(CreateFtpFileRequest(0, "127.0.0.1", "/a\xFF\xF4" "b", nullptr, nullptr, "us\xFFr",
                                           "pw", 0));
  FTPSTEPCONTEXT context;
  request->Step(FTPSTEPINPUT{}, context);
  // PORT does not appear in the result: it is asked for by a DATA_PORT action, which the filter
  // below leaves out. Only 255 is doubled; the 0xF4 after it goes through unchanged.
  std::vector<std::string> sent;
  for (const char* reply : {"220 Hi\r\n", "331 Pw\r\n", "230 In\r\n", "200 Port\r\n", "550 No\r\n",
                            "200 Type\r\n"}) {
    FTPSTEPINPUT input;
    input.event = FTPEVENT_REPLY;
    input.reply = reply;
    for (const FTPSTEPACTION& a : request->Step(input, context))
      if (a.kind == FTPSTEPACTION::SEND || a.kind == FTPSTEPACTION::TRANSFER) sent.push_back(a.text);
  }
  EXPECT_EQ(sent, (std::vector<std::string>{"USER us\xFF\xFFr\r\n", "PASS pw\r\n", "CWD /a\xFF\xFF\xF4" "b\r\n",
                                            "TYPE I\r\n", "RETR /a\xFF\xFF\xF4" "b\r\n"}));
}

// Replies of any form at any step: a clear failure or a sound reading, never
// a crash; no command follows a failure.
TEST(FtpClientSteps, MalformedRepliesAtEveryStep) {
  const std::string huge(1 << 20, '9');
  // The length is given because the text starts with a zero byte, at which a string made from the
  // literal alone would end. The request gets the reply as a C string and so sees an empty one.
  const std::string binary("\x00\xff\x01\x80 \r\n", 7);
  struct CASE {
    const char* name;
    int64_t start;
    std::vector<std::string> replies;  // greeting first
    int finished;                      // the request ended
    std::string lastSent;              // the last command sent ("" none)
  } cases[] = {
      {"a binary greeting", -1, {binary}, 1, ""},
      {"a truncated greeting", -1, {"22"}, 1, ""},
      {"an empty reply to USER", -1, {"220 Hi\r\n", ""}, 1, "USER anonymous\r\n"},
      {"a binary reply to PASS", -1, {"220 Hi\r\n", "331 Pw\r\n", binary}, 1, "PASS \r\n"},
      {"an oversized code", -1, {"220 Hi\r\n", huge + "\r\n"}, 1, "USER anonymous\r\n"},
      {"a MDTM answer that is no time: no SIZE follows",
       5,
       {"220 Hi\r\n", "230 In\r\n", "200 Port\r\n", "200 Type\r\n", "213 2026\r\n"},
       0,
       "REST 0\r\n"},
      {"a SIZE answer that is no number",
       5,
       {"220 Hi\r\n", "230 In\r\n", "200 Port\r\n", "200 Type\r\n", "213 20260101000000\r\n",
        "213 12abc\r\n"},
       0,
       "REST 0\r\n"},
      {"a REST answer with an oversized position",
       5,
       {"220 Hi\r\n", "230 In\r\n", "200 Port\r\n", "200 Type\r\n", "213 20260101000000\r\n",
        "213 12\r\n", "350 Restarting at " + huge + ".\r\n"},
       1,
       "REST 0\r\n"},
      {"a truncated transfer reply",
       -1,
       {"220 Hi\r\n", "230 In\r\n", "200 Port\r\n", "550 No\r\n", "200 Type\r\n", "15"},
       1,
       "RETR /f\r\n"},
      {"an oversized size in the transfer reply",
       -1,
       {"220 Hi\r\n", "230 In\r\n", "200 Port\r\n", "550 No\r\n", "200 Type\r\n",
        "150 Opening (" + huge + " bytes).\r\n"},
       0,
       "RETR /f\r\n"},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.name);
    HELDREQUEST request(NewRequest("/f"));
    request->SetRange(c.start, 0);
    FTPSTEPCONTEXT context;
    // These fit the range rows: a start of 5 with 5 bytes held, and a total of 12 as in the "213
    // 12" answer. Only the reply under test is out of order there.
    context.totalLength = 12;
    context.heldBytes = 5;
    std::vector<FTPSTEPACTION> actions = request->Step(FTPSTEPINPUT{}, context);
    std::string lastSent;
    int finished = 0;
    for (const std::string& reply : c.replies) {
      // A row may finish the request with its last reply only; an earlier end would mean the
      // replies after it are not testing the step they are meant for.
      ASSERT_EQ(finished, 0);
      FTPSTEPINPUT input;
      input.event = FTPEVENT_REPLY;
      input.reply = reply.c_str();
      actions = request->Step(input, context);
      for (const FTPSTEPACTION& a : actions) {
        // CONNECT and DATA_PORT carry no command text for this check, so a row's last command is
        // the latest SEND or TRANSFER.
        if (a.kind == FTPSTEPACTION::SEND || a.kind == FTPSTEPACTION::TRANSFER) lastSent = a.text;
        if (a.kind == FTPSTEPACTION::FINISHED) finished = 1;
      }
    }
    EXPECT_EQ(finished, c.finished);
    EXPECT_EQ(request->state == 99, c.finished == 1);
    EXPECT_EQ(lastSent, c.lastSent);
    if (c.finished) {
      EXPECT_FALSE(request->ReplyText().empty());
    }
  }
}

// A real server: a file of several megabytes arrives whole and in part, and
// a directory is listed.
TEST(FtpClientSteps, ARealServerServesAFileWholeAndInPartAndAListing) {
  char directory[] = "/tmp/wdftpstepsXXXXXX";
  ASSERT_NE(::mkdtemp(directory), nullptr);
  // 3145745 bytes: large enough to take many reads, and 17 over a round size so that the last one
  // is a partial block.
  std::string content(3 * 1024 * 1024 + 17, '\0');
  uint32_t seed = 12345;
  for (char& c : content) {
    // A fixed seed gives the same content in each run, and the unsigned arithmetic may wrap. The
    // byte is taken from bit 16 up, as the low bits of such a generator repeat after short
    // periods.
    seed = seed * 1103515245u + 12345u;
    c = char(seed >> 16);
  }
  const std::string file = std::string(directory) + "/big.bin";
  {
    FILE* out = std::fopen(file.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(std::fwrite(content.data(), 1, content.size(), out), content.size());
    // Closed before the server starts, so that all buffered bytes are on disk when the file is
    // fetched.
    std::fclose(out);
  }
  {
    PYFTPSERVER server(directory);
    if (!server.Running()) GTEST_SKIP() << "python3-pyftpdlib is not installed";
    SOCKETCARRIER carrier(server.port);
    carrier.context.hostMail = "me@gw.lan";
    HELDREQUEST whole(NewRequest("/big.bin"));
    carrier.Run(whole.p);
    EXPECT_EQ(whole->completed, 1);
    EXPECT_EQ(carrier.object.size(), content.size());
    EXPECT_TRUE(carrier.object == content);  // every byte (not printed when it differs)

    carrier.object.clear();
    // Describes an object that already holds the first 1000000 bytes, matching the start of the
    // range. The carrier's object was cleared, so it collects just the remaining 2145745.
    carrier.context.totalLength = int64_t(content.size());
    carrier.context.heldBytes = 1000000;
    HELDREQUEST part(NewRequest("/big.bin"));
    part->SetRange(1000000, 0);
    carrier.Run(part.p);
    EXPECT_EQ(part->completed, 1);
    EXPECT_EQ(part->restartSupported, 1);
    EXPECT_TRUE(carrier.object == content.substr(1000000));
    ASSERT_EQ(carrier.replies.size(), 2u);
    EXPECT_NE(carrier.replies[1].find(" Content-Length = " + std::to_string(content.size()) +
                                      ", Content-Start = 1000000,"),
              std::string::npos)
        << carrier.replies[1];

    carrier.object.clear();
    // The listing needs no password source, as it runs on the connection already logged in. The
    // held and total lengths of the range must not carry over to it.
    carrier.context = FTPSTEPCONTEXT{};
    HELDREQUEST listing(NewRequest("/"));
    carrier.Run(listing.p);
    EXPECT_EQ(listing->isDirectory, 1);
    EXPECT_NE(carrier.object.find("big.bin"), std::string::npos) << carrier.object;
    EXPECT_EQ(carrier.connections, 1);  // one log-in served all three
  }
  std::remove(file.c_str());
  ::rmdir(directory);
}

TEST(FtpClientSteps, ARequestWithNothingToCarryItEndsAtOnce) {
  HELDREQUEST request(NewRequest("/f"));
  // The request was not given a server side, so it cannot connect. The 0 is also what ends the
  // loop in the carrier's Run.
  EXPECT_EQ(request->Execute(nullptr), 0);
  EXPECT_EQ(request->state, 99);
  EXPECT_EQ(request->ReplyText(), FtpText(FTPTEXT_CONNECT_FAILED));
  EXPECT_EQ(request->Execute(nullptr), 0);  // a finished request does nothing
}

// A range of a given length: once its bytes came the data connection is cut,
// the request is done, and its connection is parked owing the final reply.
TEST(FtpClientSteps, ARangeOfAGivenLengthEndsWhenItsBytesCame) {
  // The server still sends all 11 bytes and its 226. The carrier stops at 5 and leaves the 226
  // unread, so the next request takes it off in TakePooled before ABOR and NOOP go out.
  FTPSCRIPTSERVER server(Joined(
      kLogIn,
      {Step("PORT *", "200 Ok.\r\n"), Step("CWD /f", "550 No.\r\n"), Step("TYPE I", "200 Ok.\r\n"),
       Step("MDTM /f", "213 20260101000000\r\n"), Step("SIZE /f", "213 11\r\n"),
       Step("REST 1", "350 Restarting at 1.\r\n"), Step("REST 0", "350 Restarting at 0.\r\n"),
       Send("RETR /f", "150 Opening.\r\n", "hello world", "226 Transfer complete.\r\n"),
       Step("ABOR", "225 No transfer to abort.\r\n"), Step("NOOP", "200 Ok.\r\n"),
       Step("PORT *", "200 Ok.\r\n"), Step("CWD /f", "550 No.\r\n"), Step("TYPE I", "200 Ok.\r\n"),
       Send("RETR /f", "150 Opening.\r\n", "hello world", "226 Transfer complete.\r\n")}));
  {
    SOCKETCARRIER carrier(server.port);
    carrier.context.hostMail = "me@gw.lan";
    HELDREQUEST part(NewRequest("/f"));
    // Start 0, length 5. The length reaches the carrier as the value of the TRANSFER action.
    part->SetRange(0, 5);
    carrier.Run(part.p);
    EXPECT_EQ(carrier.object, "hello");
    EXPECT_EQ(part->state, 99);
    EXPECT_EQ(part->aborted, 1);
    EXPECT_EQ(carrier.finishedHow, (std::vector<int>{2}));
    carrier.object.clear();
    HELDREQUEST whole(NewRequest("/f"));
    carrier.Run(whole.p);
    EXPECT_EQ(carrier.object, "hello world");
    EXPECT_EQ(carrier.connections, 1);
  }
  // Two for the log-in, eight for the range (PORT to RETR with both REST lines), ABOR and NOOP,
  // then four for the whole file.
  EXPECT_EQ(server.Commands().size(), 16u);
}

TEST(FtpClientSteps, TheContextComesFromTheSettingsAndTheObject) {
  // With neither settings nor object the defaults apply: connections are kept, and no password or
  // length is known.
  const FTPSTEPCONTEXT none = FtpStepContext(nullptr, nullptr, nullptr);
  EXPECT_EQ(none.strict, 0);
  EXPECT_EQ(none.persistent, 1);
  EXPECT_EQ(none.loginPassword, nullptr);
  EXPECT_EQ(none.totalLength, 0);

  FTPCFG config;
  config.strictCompliance = 1;
  config.ftp.persistentConnections = 2;
  // Overrides the 2 above: persistent comes out as 0.
  config.ftp.persistentTimeout = 0;  // no time: nothing is kept
  config.ftp.loginPassword = PASSWORD("guest@lan");
  // Released by hand at the end. The checks in between are EXPECT and not ASSERT, so a failed one
  // does not leave the test before the Release.
  auto* object = new DATAOBJECT();
  object->expectedTotal = 11;
  object->modified = TIMEVALUE(1767225600);
  const FTPSTEPCONTEXT got = FtpStepContext(&config, &config.ftp, object);
  EXPECT_EQ(got.strict, 1);
  EXPECT_EQ(got.persistent, 0);
  EXPECT_STREQ(got.loginPassword, "guest@lan");
  EXPECT_EQ(got.totalLength, 11);
  EXPECT_EQ(got.heldBytes, 0);
  EXPECT_EQ(got.objectTime, 1767225600u);
  object->Release();
}

// Events out of their place: a second start, and the end of a data connection
// that is not the transfer's (one dropped for a fresh port), change nothing.
TEST(FtpClientSteps, EventsOutOfPlaceChangeNothing) {
  HELDREQUEST request(NewRequest("/f"));
  const FTPSTEPCONTEXT context;
  ASSERT_EQ(request->Step(FTPSTEPINPUT{}, context).size(), 1u);  // CONNECT
  EXPECT_TRUE(request->Step(FTPSTEPINPUT{}, context).empty());
  // Fed in ahead of each reply below. Until the 150 reply arrives there is no transfer it could
  // belong to, so it must yield no action and leave the step order as it was.
  FTPSTEPINPUT ended;
  ended.event = FTPEVENT_DATA_ENDED;
  const char* replies[] = {"220 Hi\r\n", "230 In\r\n", "200 Port\r\n", "550 No\r\n", "200 Type\r\n"};
  for (const char* reply : replies) {
    EXPECT_TRUE(request->Step(ended, context).empty());
    FTPSTEPINPUT input;
    input.event = FTPEVENT_REPLY;
    input.reply = reply;
    request->Step(input, context);
  }
  FTPSTEPINPUT started;
  started.event = FTPEVENT_REPLY;
  started.reply = "150 Opening.\r\n";
  request->Step(started, context);
  FTPSTEPINPUT done;
  done.event = FTPEVENT_REPLY;
  done.reply = "226 Done.\r\n";
  // The final reply overtakes the end of the data, which can happen as they travel on different
  // connections. The request must remember it and finish only when both have come, in whichever
  // order.
  const std::vector<FTPSTEPACTION> actions = request->Step(done, context);
  EXPECT_EQ(request->state, 11);  // the transfer's own data has not ended yet
  EXPECT_TRUE(actions.empty());
  const std::vector<FTPSTEPACTION> last = request->Step(ended, context);
  EXPECT_EQ(request->state, 99);
  ASSERT_FALSE(last.empty());
  EXPECT_EQ(last.back().kind, FTPSTEPACTION::FINISHED);
  // The connection is clean and may be kept, because the final reply has already been read.
  EXPECT_EQ(last.back().value, 1);
}
