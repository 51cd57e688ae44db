// Accepted links of one listener served at once, as a service serves them: the
// socket event window's thread receives on every link while worker threads
// send on them, each link under its own lock, while links are accepted and
// closed and the listener itself closes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "comms/winsockl.h"
#include "support/linktest.h"
#include "support/sockwait.h"

using namespace winsock;

namespace {

using Clock = std::chrono::steady_clock;

// What a request monitor does with the events, reduced: accepts on the
// listener's event, receives on a link's. Runs on the event thread with the
// lock of the event's link held, and gives it back.
class SERVINGMONITOR : public LINKMONITOR {
 public:
  void OnLinkEvent(COMMLINK* link, COMMLINK* listening, int) override {
    auto* l = dynamic_cast<TCPSOCKLINK*>(link);
    if (l->listening) {
      for (int i = 0; i < 8 && l->pendingAccepts > 0; ++i) {
        TCPSOCKLINK* child = l->AcceptConnection(l->socket, 1);
        if (!child) continue;
        child->AddRef();  // the test's own, beside the one the accept gave
        {
          COMMLINK* held = child->Lock();
          child->SetActive(1);
          child->SetNotify(0, 0);  // its events are armed from now on
          child->Unlock(held);
        }
        std::lock_guard<std::mutex> lock(mutex);
        accepted.push_back(child);
      }
    } else {
      for (int i = 0; i < 64 && l->dataReady && l->IsConnected(); ++i) {
        l->dataReady = 0;
        if (!l->ReceiveStep()) break;
      }
      if (l->dataReady && l->IsConnected()) l->Wake();
      if (l->sendProgress && l->moreToSend) l->SendPending(0);
    }
    listening->Unlock(listening);
  }
  std::vector<TCPSOCKLINK*> Accepted() {
    std::lock_guard<std::mutex> lock(mutex);
    return accepted;
  }

  std::mutex mutex;
  std::vector<TCPSOCKLINK*> accepted;
};

// A client on a socket of its own: sends its numbered lines and reads back
// what comes, until all came back, the connection ended, or the deadline.
struct CLIENT {
  int id = 0;
  std::string out;
  std::string in;
  std::atomic<size_t> echoed{0};
  std::atomic<bool> ended{false};
  std::thread thread;

  void Run(const WINSOCKFUNCTIONS& f, uint16_t port, Clock::time_point deadline) {
    SOCKET fd = f.socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    SOCKADDR_IN to{};
    to.sin_family = AF_INET;
    to.sin_port = f.htons(port);
    to.sin_addr.s_addr = f.inet_addr("127.0.0.1");
    if (fd == INVALID_SOCKET || f.connect(fd, reinterpret_cast<SOCKADDR*>(&to), sizeof to) != 0) {
      if (fd != INVALID_SOCKET) f.closesocket(fd);
      ended = true;
      return;
    }
    uint32_t nonBlocking = 1;
    f.ioctlsocket(fd, FIONBIO, &nonBlocking);
    size_t sent = 0;
    // Pieces of several sizes, so that the link's buffers split the lines anyhow.
    const size_t pieces[] = {7, 300, 1500, 61, 4000};
    for (int turn = 0; turn < 200000 && Clock::now() < deadline && in.size() < out.size(); ++turn) {
      SOCKETARRAY readable{1, {fd}};
      SOCKETARRAY writable{1, {fd}};
      TIMEVAL wait{0, 20000};
      const int n = f.select(0, &readable, sent < out.size() ? &writable : nullptr, nullptr, &wait);
      if (n < 0) break;
      if (n == 0) continue;
      if (sent < out.size() && writable.fd_count > 0) {
        const size_t piece = std::min(out.size() - sent, pieces[turn % 5]);
        const int k = f.send(fd, out.data() + sent, int(piece), 0);
        if (k > 0) sent += size_t(k);
      }
      if (readable.fd_count > 0) {
        char b[8192];
        const int k = f.recv(fd, b, int(sizeof b), 0);
        if (k > 0) {
          in.append(b, size_t(k));
          echoed = in.size();
        } else if (k == 0 || f.WSAGetLastError() != WSAEWOULDBLOCK) {
          break;
        }
      }
    }
    ended = true;
    f.closesocket(fd);
  }
  void Start(const WINSOCKFUNCTIONS& f, int index, size_t bytes, uint16_t port,
             Clock::time_point deadline) {
    id = index;
    for (int line = 0; out.size() < bytes; ++line)
      out += "c" + std::to_string(id) + ":" + std::to_string(line) + "\n";
    thread = std::thread([this, &f, port, deadline] { Run(f, port, deadline); });
  }
};

class ChildLocks : public ::testing::Test {
 protected:
  void SetUp() override {
    OsRegisterSocketLibraries();
    saved = CommSettings;
    CommSettings.asyncSelect = 1;
    CommSettings.asyncDns = 0;
    CommSettings.localLoop = 1;
    control = new WINSOCKCONTROL;
    control->AddRef();
    control->listenBacklog = 64;
    control->monitor = &monitor;
    listener = new WINSOCKLINK(control, nullptr, LINK_INBOUND, 64);
    listener->AddRef();
    ASSERT_EQ(listener->started, 1);
    listener->localAddress = inet_addr("127.0.0.1");
    listener->SetActive(1);
    control->listeningLink = listener;
    ASSERT_EQ(listener->Open("", buffers.group, 0), 0);
    ASSERT_EQ(listener->listening, 1);
  }
  void TearDown() override {
    // Children the test closed have left the listener and are given back here
    // (the accept's reference and the test's); the listener's close gives back
    // the accept's reference of those still on it.
    std::vector<TCPSOCKLINK*> children = monitor.Accepted();
    for (TCPSOCKLINK* child : children)
      if (child->discarded && !listenerClosed) child->Release();
    {
      COMMLINK* held = listener->Lock();
      listener->Close(1);
      listener->Unlock(held);
    }
    control->listeningLink = nullptr;
    FlushLinkEvents(control);
    for (TCPSOCKLINK* child : children) child->Release();
    listener->Release();
    StopWinsock(control, 1);
    control->Release();
    CommSettings = saved;
  }
  // The listener's close, as its monitor makes it at a stop, then the release.
  void CloseListener() {
    COMMLINK* held = listener->Lock();
    listener->SetActive(0);
    listener->Close(0);
    listener->Unlock(held);
    held = listener->Lock();
    listener->Close(1);
    listener->Unlock(held);
    listenerClosed = true;
  }

  SMALLBUFFERS buffers{512};
  COMMSETTINGS saved;
  SERVINGMONITOR monitor;
  WINSOCKCONTROL* control = nullptr;
  WINSOCKLINK* listener = nullptr;
  bool listenerClosed = false;
};

// Worker threads that send what each accepted link received back on it (the
// echo of one link is always written by the same worker, so that it stays in
// order), and flush every link, so that two threads meet in one link's send pass.
class ECHOWORKERS {
 public:
  ECHOWORKERS(SERVINGMONITOR& serving, int count) : m_monitor(serving) {
    for (int i = 0; i < count; ++i) m_threads.emplace_back([this, i, count] { Run(i, count); });
  }
  ~ECHOWORKERS() { Stop(); }
  void Stop() {
    m_stop = true;
    for (std::thread& t : m_threads)
      if (t.joinable()) t.join();
  }
  // The client a link serves, once its first line came (-1 before).
  int ClientOf(TCPSOCKLINK* link) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto found = m_clientOf.find(link);
    return found == m_clientOf.end() ? -1 : found->second;
  }

 private:
  void Run(int index, int count) {
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    for (int round = 0; round < 2000000 && !m_stop && Clock::now() < deadline; ++round) {
      std::vector<TCPSOCKLINK*> links = m_monitor.Accepted();
      bool any = false;
      for (size_t i = 0; i < links.size(); ++i) {
        TCPSOCKLINK* l = links[i];
        if (int(i % size_t(count)) == index) {
          std::string got = DrainReceived(l);
          if (!got.empty()) {
            any = true;
            Note(l, got);
            // In pieces, each flushed: several passes meet the event thread's.
            for (size_t at = 0; at < got.size(); at += 700) {
              const std::string piece = got.substr(at, 700);
              l->Write(TEXTSPAN(const_cast<char*>(piece.data()), int32_t(piece.size())));
              l->Flush();
            }
          }
        } else {
          l->Flush();
        }
      }
      if (!any) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  void Note(TCPSOCKLINK* link, const std::string& got) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_clientOf.count(link) || got.size() < 2 || got[0] != 'c') return;
    m_clientOf[link] = std::atoi(got.c_str() + 1);
  }

  SERVINGMONITOR& m_monitor;
  std::atomic<bool> m_stop{false};
  std::mutex m_mutex;
  std::map<TCPSOCKLINK*, int> m_clientOf;
  std::vector<std::thread> m_threads;
};

// What happens to the listener and its children while the clients' bytes go
// back and forth.
struct DISTURBANCE {
  const char* name;
  int clients;         // connected at the start
  int lateClients;     // connected once the first ones are under way
  int closedChildren;  // closed by their owner (the test) while the others go on
  bool closeListener;  // the listener closes while its children send
};

class ChildLockCases : public ChildLocks, public ::testing::WithParamInterface<DISTURBANCE> {};

TEST_P(ChildLockCases, EveryStreamGoesBackWholeAndInOrderUntilItsLinkCloses) {
  const DISTURBANCE c = GetParam();
  constexpr size_t kBytes = 48 * 1024;
  const auto deadline = Clock::now() + std::chrono::seconds(40);
  const uint16_t port = listener->port;
  std::vector<CLIENT> clients(size_t(c.clients + c.lateClients));
  ECHOWORKERS workers(monitor, 2);
  for (int i = 0; i < c.clients; ++i) clients[size_t(i)].Start(control->functions, i, kBytes, port, deadline);
  auto underWay = [&](int first, int last) {
    return WaitFor([&] {
      for (int i = first; i < last; ++i)
        if (clients[size_t(i)].echoed.load() < kBytes / 8 && !clients[size_t(i)].ended.load()) return false;
      return true;
    }, 20000);
  };
  ASSERT_TRUE(underWay(0, c.clients));

  for (int i = c.clients; i < c.clients + c.lateClients; ++i)
    clients[size_t(i)].Start(control->functions, i, kBytes, port, deadline);

  std::vector<int> closedClients;
  if (c.closedChildren > 0) {
    std::vector<TCPSOCKLINK*> links = monitor.Accepted();
    ASSERT_GE(int(links.size()), c.closedChildren);
    for (int i = 0; i < c.closedChildren; ++i) {
      closedClients.push_back(workers.ClientOf(links[size_t(i)]));
      links[size_t(i)]->Close(1);
      EXPECT_EQ(links[size_t(i)]->parent, nullptr);
    }
  }
  if (c.closeListener) CloseListener();

  for (CLIENT& client : clients) client.thread.join();
  workers.Stop();

  int whole = 0;
  for (const CLIENT& client : clients) {
    // Never a byte out of its place, whatever closed.
    EXPECT_EQ(client.out.compare(0, client.in.size(), client.in), 0)
        << c.name << ": client " << client.id << " got back " << client.in.size() << " bytes not in order";
    const bool closed =
        c.closeListener || std::find(closedClients.begin(), closedClients.end(), client.id) != closedClients.end();
    if (!closed) {
      EXPECT_EQ(client.in.size(), client.out.size()) << c.name << ": client " << client.id;
    }
    if (client.in == client.out) ++whole;
  }
  if (!c.closeListener) {
    EXPECT_GE(whole, c.clients + c.lateClients - c.closedChildren) << c.name;
  }
  // Others on the machine may reach the listener's port too: at least ours came.
  EXPECT_GE(int(monitor.Accepted().size()), c.clients + c.lateClients) << c.name;
  if (c.closeListener) {
    EXPECT_EQ(listener->children.Count(), 0);
    for (TCPSOCKLINK* child : monitor.Accepted()) {
      EXPECT_EQ(child->parent, nullptr);
      EXPECT_EQ(child->open, 0);
    }
  }
}

const DISTURBANCE kDisturbances[] = {
    {"Nothing", 8, 0, 0, false},
    {"AcceptsWhileOthersSend", 4, 4, 0, false},
    {"ChildrenClosedWhileOthersSend", 8, 0, 3, false},
    {"ListenerClosedWhileChildrenSend", 8, 0, 0, true},
};

INSTANTIATE_TEST_SUITE_P(Disturbances, ChildLockCases, ::testing::ValuesIn(kDisturbances),
                         [](const ::testing::TestParamInfo<DISTURBANCE>& info) { return std::string(info.param.name); });

// Each accepted link locks itself: one held on a thread holds up neither
// another child nor the listener, and the listener's close waits for a
// child's lock before it lets the child go. The lock given back is the one
// taken, though the child left its listener meanwhile.
TEST_F(ChildLocks, AChildsLockIsItsOwnAndOutlivesItsListener) {
  std::vector<CLIENT> clients(2);
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  for (int i = 0; i < 2; ++i) clients[size_t(i)].Start(control->functions, i, 64, listener->port, deadline);
  ASSERT_TRUE(WaitFor([&] { return monitor.Accepted().size() >= 2; }, 20000));
  std::vector<TCPSOCKLINK*> links = monitor.Accepted();
  TCPSOCKLINK* first = links[0];
  TCPSOCKLINK* second = links[1];
  ASSERT_EQ(first->parent, listener);

  COMMLINK* held = first->Lock();
  EXPECT_EQ(held, first);
  std::atomic<int> others{0};
  std::thread other([&] {
    // Not waited for: neither is the lock the first child holds.
    if (second->Mutex().Reserve(2000)) {
      ++others;
      second->Mutex().Release();
    }
    if (listener->Mutex().Reserve(2000)) {
      ++others;
      listener->Mutex().Release();
    }
    // Nor is the first child's Mutex (its chains and its connection's
    // queues), which a relay's other side takes under its own lock.
    if (first->Mutex().Reserve(2000)) {
      ++others;
      first->Mutex().Release();
    }
  });
  other.join();
  EXPECT_EQ(others.load(), 3);

  std::atomic<bool> closed{false};
  std::thread closing([&] {
    CloseListener();
    closed = true;
  });
  // The close takes the child's lock to let it go: it waits for this thread.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(closed.load());
  EXPECT_EQ(first->parent, listener);
  first->Unlock(held);
  closing.join();
  EXPECT_EQ(first->parent, nullptr);
  EXPECT_EQ(first->Mutex().IsReserved(), 0);
  EXPECT_EQ(listener->Mutex().IsReserved(), 0);
  for (CLIENT& client : clients) client.thread.join();
}

}  // namespace
