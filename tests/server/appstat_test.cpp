// Connection status records: the columns a view shows for a connection, the
// request text with its secrets masked, the end of a row, and the display lock
// never held while a definition's lock is waited for.
#include "server/appstat.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "comms/commlink.h"
#include "platform/strutil.h"
#include "server/appinst.h"
#include "server/testsvc.h"

namespace {

class TESTDISPLAYLOCK : public DISPLAYLOCK {
 public:
  void Enter() override {
    mutex.lock();
    ++enters;
  }
  void Leave() override { mutex.unlock(); }

  std::recursive_timed_mutex mutex;
  std::atomic<int> enters{0};
};

class TESTDISPLAY : public APPCONNDISPLAY {
 public:
  using APPCONNDISPLAY::APPCONNDISPLAY;
  void Remove() override { ++removed; }
  void Refresh() override { ++refreshed; }
  int removed = 0;
  int refreshed = 0;
};

class StatusTest : public SERVERFIXTURE {
 protected:
  void SetUp() override {
    SERVERFIXTURE::SetUp();
    DisplayLock = &displayLock;
    record = new APPCONNSTATUS;
    record->AddRef();
    display = new TESTDISPLAY(record);
    display->AddRef();
  }
  void TearDown() override {
    display->Release();
    record->Release();
    DisplayLock = nullptr;
    SERVERFIXTURE::TearDown();
  }
  std::string Column(int column) { return record->columnFields[column]->Text(); }
  // A client request on the connection, owned by a request of the service.
  APPREQUEST* Own(APPCONNECTION* connection, const char* command) {
    APPREQUEST* request = instance->SubmitRequest(NewClientRequest(command, connection));
    instance->NextRequest();
    return request;
  }

  TESTDISPLAYLOCK displayLock;
  APPCONNSTATUS* record = nullptr;
  TESTDISPLAY* display = nullptr;
};

TEST_F(StatusTest, ClientWithoutRequestShowsInbound) {
  APPCONNECTION* client = NewClientConnection(definition, "127.0.0.2");
  record->Attach(client);
  EXPECT_EQ(client->statusRecord, record);
  EXPECT_EQ(record->free, 0);
  EXPECT_EQ(record->changed, 1);
  EXPECT_EQ(Column(CC_PORT), "8080");
  EXPECT_EQ(Column(CC_CLIENT), "TESTSVC");
  EXPECT_EQ(Column(CC_PEER), "From: 127.0.0.2");
  EXPECT_EQ(Column(CC_STATE), "Inbound");
  EXPECT_EQ(Column(CC_COMMAND), "TESTSVC");
  EXPECT_EQ(record->idle, 1);
  // A client known by name shows its name.
  CopyText(client->clientName, "pc-one", sizeof(client->clientName));
  record->Attach(client);
  EXPECT_EQ(Column(CC_CLIENT), "pc-one");
  client->Release();  // the ending connection closes its row
  EXPECT_EQ(record->free, 1);
  EXPECT_EQ(display->removed, 1);
}

// A row shows one connection, and only that connection's end closes it: a row
// taken again for another connection is forgotten by the first, and a second
// row never points at a connection that has one (it would outlive it).
TEST_F(StatusTest, ARowBelongsToOneConnectionAndOutlivesNoneItShowed) {
  APPCONNECTION* first = NewClientConnection(definition, "127.0.0.2");
  APPCONNECTION* second = NewClientConnection(definition, "127.0.0.3");
  record->Attach(first);
  ASSERT_EQ(record->idle, 1);  // an idle row may be taken for another connection
  record->Attach(second);
  EXPECT_EQ(first->statusRecord, nullptr);
  EXPECT_EQ(second->statusRecord, record);
  first->Release();
  EXPECT_EQ(record->connection, second);
  EXPECT_EQ(record->free, 0);

  auto* other = new APPCONNSTATUS;
  other->AddRef();
  other->Attach(second);
  EXPECT_EQ(other->connection, nullptr);
  EXPECT_EQ(other->free, 1);
  EXPECT_EQ(second->statusRecord, record);
  second->Release();
  EXPECT_EQ(record->connection, nullptr);
  EXPECT_EQ(record->free, 1);
  other->Release();
}

TEST_F(StatusTest, OutboundConnectionGoesFromLocatingToConnectingToActive) {
  APPCONNECTION* server = NewClientConnection(definition, "127.0.0.20");
  server->inbound = 0;
  record->Attach(server);
  EXPECT_EQ(Column(CC_STATE), "Locating") << "no link yet";
  COMMLINK* link = new COMMLINK(LINK_OUTBOUND);
  link->AddRef();
  link->lookupPending = 1;
  server->SetLink(link, 1);
  record->StateChanged(1);
  EXPECT_EQ(Column(CC_STATE), "Locating");
  EXPECT_EQ(Column(CC_PEER), "To: 127.0.0.20");
  link->lookupPending = 0;
  record->StateChanged(1);
  EXPECT_EQ(Column(CC_STATE), "Connecting");
  server->connected = 1;
  record->StateChanged(0);
  EXPECT_EQ(Column(CC_STATE), "Active");
  EXPECT_EQ(display->refreshed, 2);
  EXPECT_EQ(record->idle, 0);
  record->Closed();
  server->Release();
}

TEST_F(StatusTest, RequestTextIsMaskedAndCutWithDots) {
  APPCONNECTION* client = NewClientConnection(definition, "127.0.0.2");
  record->Attach(client);
  const std::string longLine = "GET /" + std::string(245, 'p');
  APPREQUEST* first = Own(client, longLine.c_str());
  record->RequestStarted(first->message);
  EXPECT_EQ(std::string(record->RequestText()), longLine.substr(0, 197) + "...");
  EXPECT_EQ(Column(CC_COMMAND), "GET");
  EXPECT_EQ(display->refreshed, 1);
  first->Free(1);

  // The secret is masked before the text is cut, so no part of it shows.
  const std::string secretLine =
      "GET http://user:" + std::string(190, 's') + "@example.test/ HTTP/1.0";
  APPREQUEST* second = Own(client, secretLine.c_str());
  record->RequestStarted(second->message);
  EXPECT_EQ(std::string(record->RequestText()), "GET http://user:****@example.test/ HTTP/1.0");
  DATARESULT* result = new DATARESULT(second->message);
  result->SetStatusText("Found Authorization: Basic dXNlcjpwYXNz");
  record->ResultReceived(result);
  EXPECT_EQ(Column(CC_STATUS), "Found Authorization: ****")
      << "a credential inside a text is masked as well";
  second->Free(1);
  record->Closed();
  client->Release();
}

TEST_F(StatusTest, ClosedRowIsFreeEmptyAndDeafUntilAttachedAgain) {
  definition->AddAccount("heidi");
  APPCONNECTION* client = NewClientConnection(definition, "127.0.0.2", "heidi");
  ASSERT_EQ(client->Login("heidi", nullptr, nullptr), LOGIN_OK);
  COMMLINK* link = new COMMLINK(LINK_INBOUND);
  link->AddRef();
  client->SetLink(link, 1);
  link->unreportedReceived = 12;
  link->unreportedSent = 3400;
  record->Attach(client);
  APPREQUEST* request = Own(client, "GET /x");
  record->RequestStarted(request->message);
  record->Closed();
  EXPECT_EQ(client->user->transferCounters[UC_ACCEPTED], 12u);
  EXPECT_EQ(client->user->transferCounters[UC_RETURNED], 3400u);
  EXPECT_EQ(client->statusRecord, nullptr);
  EXPECT_EQ(record->free, 1);
  EXPECT_EQ(record->connection, nullptr);
  for (int column = 0; column < CC_COUNT; ++column) EXPECT_EQ(Column(column), "") << column;
  EXPECT_STREQ(record->RequestText(), "");
  EXPECT_EQ(display->removed, 1);
  const int refreshed = display->refreshed;
  record->StateChanged(1);
  record->RequestStarted(request->message);
  record->Progress();
  EXPECT_EQ(display->refreshed, refreshed);
  EXPECT_EQ(Column(CC_STATE), "");
  request->Free(1);
  client->Release();
}

// The connections of one user move their links' counts from their own threads
// at once: every byte reaches the user's counters, none is lost to another's add;
// and the workers serving that PC record its accesses at the same time.
TEST_F(StatusTest, ConnectionsOfOneUserMoveTheirCountsAtOnce) {
  definition->AddAccount("heidi");
  constexpr int kConnections = 4;
  constexpr int kMoves = 3000;
  std::vector<APPCONNECTION*> clients;
  for (int n = 0; n < kConnections; ++n) {
    APPCONNECTION* client = NewClientConnection(definition, "127.0.0.2", "heidi");
    ASSERT_EQ(client->Login("heidi", nullptr, nullptr), LOGIN_OK);
    COMMLINK* link = new COMMLINK(LINK_INBOUND);
    link->AddRef();
    client->SetLink(link, 1);
    clients.push_back(client);
  }
  APPUSER* user = clients[0]->user;
  for (APPCONNECTION* client : clients) ASSERT_EQ(client->user, user);
  std::vector<std::thread> threads;
  for (int n = 0; n < kConnections; ++n)
    threads.emplace_back([&, n] {
      APPCONNECTION* client = clients[size_t(n)];
      COMMLINK* link = client->HoldLink();
      const std::string target = "site-" + std::to_string(n) + ".example.invalid/with/a/longer/path";
      for (int move = 0; move < kMoves; ++move) {
        link->unreportedSent += 2;
        link->unreportedReceived += 1;
        MoveLinkCounts(client);
        user->RecordAccess(target.c_str(), "HTTP");
      }
      link->Release();
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(user->Transfer(UC_RETURNED), uint32_t(2 * kConnections * kMoves));
  EXPECT_EQ(user->Transfer(UC_ACCEPTED), uint32_t(kConnections * kMoves));
  EXPECT_EQ(user->lastTarget.rfind("site-", 0), 0u) << user->lastTarget;
  for (APPCONNECTION* client : clients) client->Release();
}

TEST_F(StatusTest, LoggedRequestRefreshesTheRowWhenApplicationStatusIsOn) {
  APPCONNECTION* client = NewClientConnection(definition, "127.0.0.2");
  record->Attach(client);
  type->applicationStatus = 1;
  definition->process = [&](APPREQUEST* request) {
    request->Completed(nullptr);
    EXPECT_STREQ(record->RequestText(), "GET /status HTTP/1.0");
    EXPECT_EQ(Column(CC_COMMAND), "GET");
    request->Free(1);
  };
  definition->SubmitRequest(NewClientRequest("GET /status HTTP/1.0", client));
  PumpRequests(definition);
  EXPECT_EQ(display->refreshed, 1);
  record->Closed();
  client->Release();
}

TEST_F(StatusTest, NothingChangesWhileTheServerGoesDown) {
  APPCONNECTION* client = NewClientConnection(definition, "127.0.0.2");
  record->Attach(client);
  APPREQUEST* request = Own(client, "GET /late");
  ServerSystem->shutdownInProgress = 1;
  record->RequestStarted(request->message);
  EXPECT_STREQ(record->RequestText(), "");
  request->Free(1);
  client->Release();  // the row forgets the connection all the same
  EXPECT_EQ(record->connection, nullptr);
  ServerSystem->shutdownInProgress = 0;
}

TEST_F(StatusTest, ResultReportNeverHoldsTheRowWhileWaitingForTheDefinition) {
  APPCONNECTION* client = NewClientConnection(definition, "127.0.0.2");
  record->Attach(client);
  APPREQUEST* request = Own(client, "GET /result");
  DATARESULT* result = new DATARESULT(request->message);
  result->SetStatusText("OK");

  // A service holds its definition's lock; a view copies the row meanwhile.
  definition->lock.Enter();
  std::atomic<int> reported{0};
  std::thread reporter([&] {
    record->ResultReceived(result);
    reported = 1;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  CONNROWCOPY copy;
  const int copied = record->Snapshot(&copy, 0, 10000);
  const int reportedMeanwhile = reported.load();
  definition->lock.Leave();
  reporter.join();
  EXPECT_EQ(copied, 1);
  EXPECT_EQ(reportedMeanwhile, 0) << "the report waited for the definition";
  EXPECT_EQ(Column(CC_STATUS), "OK");
  request->Free(1);
  record->Closed();
  client->Release();
}

// The rows a view paints from: a copy of the columns and counters, the row's
// changed mark cleared by the copy, and a new serial for every connection shown.
TEST_F(StatusTest, AViewPaintsFromACopyOfTheRow) {
  APPCONNECTION* client = NewClientConnection(definition, "127.0.0.2");
  record->Attach(client);
  CONNROWCOPY copy;
  ASSERT_EQ(record->Snapshot(&copy), 1);
  EXPECT_EQ(copy.free, 0);
  EXPECT_EQ(copy.changed, 1);
  EXPECT_NE(copy.serial, 0u);
  EXPECT_EQ(copy.columns[CC_STATE], "Inbound");
  EXPECT_EQ(copy.columns[CC_PEER], "From: 127.0.0.2");
  ASSERT_EQ(record->Snapshot(&copy), 1);
  EXPECT_EQ(copy.changed, 0) << "nothing changed since the last copy";

  // With a request in hand the client's row no longer shows "Inbound".
  APPREQUEST* request = Own(client, "GET /in-hand HTTP/1.0");
  record->StateChanged(0);
  ASSERT_EQ(record->Snapshot(&copy), 1);
  EXPECT_EQ(copy.changed, 1);
  EXPECT_EQ(copy.columns[CC_STATE], "Waiting");
  EXPECT_EQ(record->idle, 0);
  request->Free(1);

  const uint64_t first = copy.serial;
  APPCONNECTION* next = NewClientConnection(definition, "127.0.0.3");
  record->Closed();
  ASSERT_EQ(record->Snapshot(&copy), 1);
  EXPECT_EQ(copy.free, 1);
  EXPECT_EQ(copy.serial, 0u);
  record->Attach(next);
  ASSERT_EQ(record->Snapshot(&copy), 1);
  EXPECT_NE(copy.serial, first);
  EXPECT_EQ(copy.columns[CC_PEER], "From: 127.0.0.3");
  next->Release();
  client->Release();
}

// The pool of connection rows: a row whose connection ended is taken for the next
// one, a row still showing a connection never is (an idle client's row included),
// and the rows kept stay at the connections alive plus a few spare ones.
TEST_F(StatusTest, PoolReusesFreeRowsAndKeepsNoMoreThanTheLiveConnections) {
  CONNSTATUSPOOL pool;
  constexpr int kLive = 40;
  std::vector<APPCONNECTION*> live;
  std::vector<APPCONNSTATUS*> rows;
  for (int i = 0; i < kLive; ++i) {
    live.push_back(NewClientConnection(definition, "127.0.0.2"));
    APPCONNSTATUS* row = pool.Take();
    row->Attach(live.back());
    ASSERT_EQ(row->idle, 1) << "an idle client's row";
    rows.push_back(row);
  }
  EXPECT_EQ(pool.Count(), kLive);
  // A new connection never gets a row that still shows one.
  APPCONNECTION* extra = NewClientConnection(definition, "127.0.0.3");
  APPCONNSTATUS* extraRow = pool.Take();
  extraRow->Attach(extra);
  for (APPCONNECTION* connection : live) EXPECT_NE(connection->statusRecord, nullptr);
  EXPECT_EQ(extra->statusRecord, extraRow);
  EXPECT_EQ(pool.InUse(), kLive + 1);
  extra->Release();  // its end frees the row
  EXPECT_EQ(pool.InUse(), kLive);

  // Many short connections one after another: one row serves them all.
  const int32_t before = pool.Count();
  for (int i = 0; i < 2000; ++i) {
    APPCONNECTION* passing = NewClientConnection(definition, "127.0.0.4");
    pool.Take()->Attach(passing);
    passing->Release();
  }
  EXPECT_EQ(pool.Count(), before);
  EXPECT_EQ(pool.InUse(), kLive);

  // All end: the rows kept fall to the spare ones.
  const uint64_t generation = pool.Generation();
  for (APPCONNECTION* connection : live) connection->Release();
  EXPECT_EQ(pool.InUse(), 0);
  EXPECT_EQ(pool.Count(), CONNSTATUSPOOL::kSpareRows);
  EXPECT_GT(pool.Generation(), generation) << "a view sees that rows changed";
  std::vector<APPCONNSTATUS*> shown = pool.Rows();
  EXPECT_EQ(int32_t(shown.size()), CONNSTATUSPOOL::kSpareRows);
  for (APPCONNSTATUS* row : shown) {
    EXPECT_EQ(row->free, 1);
    row->Release();
  }
}

// A connection that already has a row gives back a row taken for it at once.
TEST_F(StatusTest, ARowTakenForAConnectionThatHasOneGoesBack) {
  CONNSTATUSPOOL pool;
  APPCONNECTION* client = NewClientConnection(definition, "127.0.0.2");
  APPCONNSTATUS* first = pool.Take();
  first->Attach(client);
  APPCONNSTATUS* second = pool.Take();
  second->Attach(client);
  EXPECT_EQ(client->statusRecord, first);
  EXPECT_EQ(pool.InUse(), 1);
  EXPECT_EQ(pool.Take(), second) << "the row given back is the next one taken";
  pool.GiveBack(second);  // taken and not used
  client->Release();
  EXPECT_EQ(pool.InUse(), 0);
}

// One thread reports to a connection's row the way the monitors do while another
// attaches it, closes it, takes it off the connection and frees rows still
// attached: the reporter sees a whole row or none.
TEST_F(StatusTest, RowReportedToWhileAnotherThreadAttachesClosesAndFreesIt) {
  APPCONNECTION* client = NewClientConnection(definition, "127.0.0.2");
  constexpr int kRounds = 3000;
  constexpr int kReports = 400000;
  std::atomic<int> stop{0};
  std::atomic<int> seen{0};
  std::thread reporter([&] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (int i = 0; i < kReports && !stop.load() && std::chrono::steady_clock::now() < until; ++i) {
      if (STATUSROW row{client}) {
        row->Refresh(1);
        row->UpdateCounters();
        if (dynamic_cast<APPCONNSTATUS*>(row.get())) seen.fetch_add(1);
      }
    }
  });
  for (int round = 0; round < kRounds; ++round) {
    record->Attach(client);
    if (round % 2)
      record->Closed();
    else
      client->CloseStatusRecord();
    auto* passing = new APPCONNSTATUS;
    passing->AddRef();
    passing->Attach(client);
    passing->Release();  // freed while still the connection's row
  }
  stop.store(1);
  reporter.join();
  EXPECT_EQ(client->statusRecord, nullptr);
  EXPECT_EQ(record->connection, nullptr);
  client->Release();
}

TEST(Status, SecretsAreMasked) {
  struct CASE {
    const char* in;
    const char* out;
  } cases[] = {
      {"GET http://u:pw@h/ HTTP/1.0", "GET http://u:****@h/ HTTP/1.0"},
      {"ftp://anonymous@h/file", "ftp://anonymous@h/file"},
      {"http://h/a:b@c", "http://h/a:b@c"},
      {"http://a:b:c@d@h:80/x", "http://a:****@h:80/x"},
      {"Authorization: Basic abc\r\nHost: h", "Authorization: ****\r\nHost: h"},
      {"GET / HTTP/1.0\r\ncookie: id=7\nProxy-Authorization: Basic x",
       "GET / HTTP/1.0\r\ncookie: ****\nProxy-Authorization: ****"},
      {"Set-Cookie: a=b", "Set-Cookie: ****"},
      // A header run into a request line, after a blank, a tab or ';'.
      {"GET http://h/ HTTP/1.0 Authorization: Basic abc", "GET http://h/ HTTP/1.0 Authorization: ****"},
      {"GET http://h/;Cookie: id=7\nHost: h", "GET http://h/;Cookie: ****\nHost: h"},
      {"HEAD /\tproxy-authorization: Basic x\r\nX: y", "HEAD /\tproxy-authorization: ****\r\nX: y"},
      {"a Authorization:b Cookie: c", "a Authorization: ****"},
      // Another header whose name merely ends like one stays.
      {"X-Cookie: a", "X-Cookie: a"},
      {"MyAuthorization: a", "MyAuthorization: a"},
      {"Cookie", "Cookie"},
      {"_Cookie: a 9Cookie: b", "_Cookie: a 9Cookie: b"},
      // Any case; a byte outside ASCII does not continue a name.
      {"SET-COOKIE: a=b\nPROXY-AUTHORIZATION: x", "SET-COOKIE: ****\nPROXY-AUTHORIZATION: ****"},
      {"\xe9" "Cookie: a", "\xe9" "Cookie: ****"},
      // The URL password wherever the URL stands.
      {"AT 9:00; GET ftp://ann:secret@files/x\r\n", "AT 9:00; GET ftp://ann:****@files/x\r\n"},
      {"@a.req http://x:y@h http://p:q@h", "@a.req http://x:****@h http://p:****@h"},
      {"://", "://"},
      {"http://user:", "http://user:"},
      {"", ""},
  };
  for (const CASE& c : cases) EXPECT_EQ(MaskSecrets(c.in), c.out) << c.in;
  // Binary bytes pass untouched.
  const std::string binary("\x00\xff://\x01:\x02@\x03", 10);
  EXPECT_EQ(MaskSecrets(binary), std::string("\x00\xff://\x01:****@\x03", 13));
}

TEST(Status, RecordColumnsAreEmptyTrackedTextFields) {
  ACTIVITYDATA* data = new ACTIVITYDATA(3);
  data->AddRef();
  ASSERT_NE(data->columns, nullptr);
  for (int i = 0; i < 3; ++i) {
    ASSERT_NE(data->columns[i], nullptr);
    EXPECT_NE(data->columns[i]->Flags() & FIELD_TRACKCHANGES, 0u);
    EXPECT_EQ(data->columns[i]->Length(), 0u);
  }
  EXPECT_EQ(data->columns[3], nullptr);
  EXPECT_EQ(data->UpdateRow(1), 0);
  data->Release();
}

}  // namespace
