// A client's standing (whether it is the gateway PC) is kept when its request
// is taken, and the check of a server connection once it stands goes by that:
// a client whose link has gone meanwhile is refused or allowed by what it was,
// never by the link it no longer has.
#include "gateways/telappl.h"

#include <gtest/gtest.h>

#include <string>

#include "comms/tcpiface.h"
#include "comms/winsockl.h"
#include "gateways/telconn.h"
#include "platform/strutil.h"

namespace {

// A socket link that tells the addresses it was given, with no socket behind
// it: the peer's address, its own, and the port it goes to (host order).
class ADDRESSEDLINK : public WINSOCKLINK {
 public:
  ADDRESSEDLINK(const char* peer, const char* own, uint16_t targetPort)
      : WINSOCKLINK(nullptr, nullptr, LINK_OUTBOUND, 0), m_peer(peer), m_own(ParseIpAddress(own)) {
    port = targetPort;
  }
  uint32_t TCPGetLocalAddress(int) override { return m_own; }
  char* GetPeerAddressText(TEXTSPAN buffer) override {
    return CopyText(buffer.text, m_peer.c_str(), size_t(buffer.length));
  }

 private:
  std::string m_peer;
  uint32_t m_own;
};

// A connection on such a link, which can be taken from it (a client leaving).
class LINKEDCONNECTION {
 public:
  LINKEDCONNECTION(const char* peer, const char* own, uint16_t targetPort = 0) {
    connection = new TELCONNECTION();
    connection->AddRef();
    m_link = new ADDRESSEDLINK(peer, own, targetPort);
    m_link->AddRef();
    connection->SetLink(m_link, 0);
  }
  ~LINKEDCONNECTION() {
    connection->SetLink(nullptr, 0);
    connection->Release();
    m_link->Release();
  }
  LINKEDCONNECTION(const LINKEDCONNECTION&) = delete;
  LINKEDCONNECTION& operator=(const LINKEDCONNECTION&) = delete;

  void DropLink() { connection->SetLink(nullptr, 0); }

  TELCONNECTION* connection;

 private:
  ADDRESSEDLINK* m_link;
};

}  // namespace

TEST(ClientStanding, AServerConnectionIsJudgedByTheStandingKeptNotByALinkThatHasGone) {
  struct CASE {
    const char* what;
    const char* from;     // the client's address
    const char* reached;  // the gateway's address it connected to
    int gateway;          // the gateway PC itself
  } cases[] = {
      {"the gateway PC on loopback", "127.0.0.1", "127.0.0.1", 1},
      {"the gateway PC on the LAN", "192.168.7.1", "192.168.7.1", 1},
      {"another PC on loopback", "127.0.0.2", "127.0.0.1", 0},
      {"another PC on the LAN", "192.168.7.20", "192.168.7.1", 0},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.what);
    LINKEDCONNECTION client(c.from, c.reached);
    // A server connection that stands to a loopback service (not one of the
    // gateway's own): the gateway PC may go there, another PC may not.
    LINKEDCONNECTION server("127.0.0.1", "127.0.0.1", 2525);

    const int kept = ClientStanding(-1, client.connection);
    EXPECT_EQ(kept, c.gateway);
    const int refused = IsRefusedServerConnection(server.connection, kept);
    EXPECT_EQ(refused, !c.gateway);

    // The client leaves before the connection stands: its link is gone, and
    // read now it would pass for another PC whatever it was.
    client.DropLink();
    EXPECT_EQ(IsGatewayClientOf(client.connection), 0);
    EXPECT_EQ(ClientStanding(kept, client.connection), c.gateway);
    EXPECT_EQ(IsRefusedServerConnection(server.connection, ClientStanding(kept, client.connection)), refused);

    // A server connection whose link has gone has no target to refuse.
    server.DropLink();
    EXPECT_EQ(IsRefusedServerConnection(server.connection, 0), 0);
  }
  EXPECT_EQ(IsRefusedServerConnection(nullptr, 0), 0);
  EXPECT_EQ(ClientStanding(-1, nullptr), 0);
}
