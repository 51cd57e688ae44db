// The gateway status page: users, every line's state ("not defined" without a
// link), the statistics of active lines in the short and detailed forms, the
// other network interfaces, and line names holding markup shown escaped.
#include "http/htmlgws.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "comms/linkctl.h"
#include "comms/tcpiface.h"
#include "pagefix.h"
#include "platform/strutil.h"
#include "server/netiface.h"

namespace {

// Sets up the server's counters and two chains of network interfaces, then compares the status
// page's text in its short and detailed forms. Link appends interfaces to the line chain, where
// the position gives the line number, while figures such as rates and bytes come from the line
// objects of ServerSystem->lines. Everything a test appends to either chain must also go into
// made, since TearDown removes exactly those entries.
class StatusPage : public PageFixture {
 protected:
  void SetUp() override {
    PageFixture::SetUp();
    ASSERT_NE(LinkInterfaces, nullptr);
    ASSERT_NE(LocalInterfaces, nullptr);
    ASSERT_TRUE(LinkInterfaces->IsEmpty());
    CopyText(ProductName, "Wendrake", sizeof ProductName);
  }
  void TearDown() override {
    // The interfaces the test made go with the chains' references.
    for (CHAIN<LINKINTERFACE>* chain : {LinkInterfaces, LocalInterfaces}) {
      for (bSPOINTER* node = chain->First(); node != EndNode();) {
        // Read before the removal, since the Release below may free the node.
        bSPOINTER* next = node->next;
        LINKINTERFACE* face = node->As<LINKINTERFACE>();
        // Interfaces that the test did not make stay in their chain; only the line chain is
        // required to start empty.
        if (std::find(made.begin(), made.end(), face) != made.end()) {
          chain->Remove(node);
          face->Release();
        }
        node = next;
      }
    }
    PageFixture::TearDown();
  }
  // A line's link interface in line order.
  TCPINTERFACE* Link(const char* name, int32_t state) {
    auto* face = new TCPINTERFACE(name);
    face->AddRef();  // the chain's
    face->enabled = 1;
    face->stateCode = state;
    LinkInterfaces->Append(face);
    made.push_back(face);
    return face;
  }
  std::string Page(int detailed, const char* text = nullptr) {
    HTTPOBJECT object(nullptr, nullptr, "status");
    HTMLGWSDOC* document = HTMLGWSDOC::Create(&object, text, detailed);
    if (!document) return std::string();
    return PageOf(&object);
  }
  std::vector<LINKINTERFACE*> made;
};

TEST_F(StatusPage, UsersLinesAndStatisticsInBothForms) {
  ServerSystem->manager.activeUsers = 3;
  ServerSystem->manager.highestUsers = 5;
  NETWORKINTERFACE& lines = ServerSystem->lines;
  lines.lineCount = 3;
  lines.usableLines = 2;
  lines.activeLines = 1;
  lines.samplingInterval = 10;
  TCPINTERFACE* first = Link("Dial <b>One</b>", LINE_CONNECTED);
  first->links = 4;
  first->idleLinks = 1;
  first->spareCredit = 7;
  first->lineManagerWords[LINECOUNT_OPENED] = 11;
  first->lineManagerWords[LINECOUNT_CONNECTED] = 10;
  first->lineManagerWords[LINECOUNT_OPEN_FAILED] = 1;
  first->lineManagerWords[LINECOUNT_RETRIES] = 2;
  first->lineManagerWords[LINECOUNT_RETRIED_CONNECTED] = 1;
  first->lineManagerWords[LINECOUNT_CONNECT_FAILED] = 1;
  // The first octet is the lowest byte: 0x0100007f reads as 7f, 00, 00, 01. The mask 0x000000ff is
  // likewise 255.0.0.0.
  first->address = 0x0100007f;  // 127.0.0.1 in network order
  first->subnetMask = 0x000000ff;
  first->dnsServer = 0x0200007f;
  Link("Two", LINE_DISCONNECTED);
  LINEINTERFACE* line = lines.Line(1);
  line->active = 1;
  // 3600 + 2 * 60 + 5 seconds, shown as 1:02:05.
  line->secondsConnected = 3725;
  line->bytesReceived = 1000;
  line->bytesSent = 200;
  line->receiveRate = 100;
  line->sendRate = 20;
  line->maximumReceiveRate = 300;
  line->maximumSendRate = 40;
  auto* inbound = new TCPINTERFACE("eth0");
  inbound->AddRef();
  inbound->address = 0x0500007f;
  inbound->subnetMask = 0x00ffffff;
  LocalInterfaces->Append(inbound);
  // Appended without Link, so it has to be noted here for TearDown.
  made.push_back(inbound);

  const std::string refresh = "<META HTTP-EQUIV=\"refresh\" content=\"30\">";
  const std::string brief = Page(0, refresh.c_str());
  // Position 0 means that the page starts with this text. The refresh tag passes through as
  // markup, while the line's name is escaped.
  EXPECT_EQ(brief.find("<HTML><HEAD><TITLE>Wendrake Status</TITLE></HEAD>\r\n<BODY>" + refresh + "\r\n" +
                       "<H2>Client Connections</H2><P>\r\nCurrent Active Users : 3<BR>\r\n"
                       "Maximum Active Users : 5 of 0 Allowed<BR>\r\n<H2>Internet Dialup Lines</H2><P>\r\n"
                       "Line 1 : Dial &lt;b&gt;One&lt;/b&gt; : "),
            0u)
      << brief;
  EXPECT_EQ(brief.find("<b>"), std::string::npos);
  EXPECT_NE(brief.find("Line 3 : not defined<BR>\r\n"), std::string::npos);
  EXPECT_NE(brief.find("Line 2 : Two : "), std::string::npos);
  // No connection rate has been set yet, so it reads "unknown"; the detailed page below is built
  // after it is set to 28800. The idle links appear in both forms, the credit only in the detailed
  // one.
  EXPECT_NE(brief.find("<P>Line 1 Statistics:<BR><BLOCKQUOTE>Connect Rate = unknown (bps)<BR>"
                       "Total Connect Time = 1:02:05<BR>Total Bytes Received = 1000<BR>Total Bytes Sent = 200<BR>"
                       "Current Connections = 4, 1 idle<BR>Last Sample Period = 10 (seconds)<BR>"
                       "Average Receive Speed = 100 (cps)<BR>Average Send Speed = 20 (cps)</BLOCKQUOTE>\r\n"
                       "</BODY></HTML>"),
            std::string::npos)
      << brief;
  EXPECT_EQ(Occurrences(brief, "Statistics"), 1);
  for (const char* detailOnly : {"Defined Interfaces", "Maximum Receive", "Interface ", "Inbound and Other"})
    EXPECT_EQ(brief.find(detailOnly), std::string::npos) << detailOnly;

  line->connectionRate = 28800;
  const std::string full = Page(1);
  EXPECT_NE(full.find("<H2>Internet Dialup Lines</H2><P>\r\n<P>2 Defined Interfaces, 1 Active Interfaces<P>Line 1"),
            std::string::npos)
      << full;
  EXPECT_NE(full.find("Connect Rate = 28800 (bps)"), std::string::npos);
  EXPECT_NE(full.find("Current Connections = 4, 1 idle, 7 credit<BR>"), std::string::npos);
  EXPECT_NE(full.find("<BLOCKQUOTE>Maximum Receive Speed = 300 (cps)<BR>Maximum Send Speed = 40 (cps)</BLOCKQUOTE>"
                      "<BLOCKQUOTE>Connections Opened = 11, Completed = 10, Failed = 1<BR>Connection Retries = 2, "
                      "Succeeded = 1, Failed = 1</BLOCKQUOTE><BLOCKQUOTE>Interface of line 1"),
            std::string::npos)
      << full;
  EXPECT_NE(full.find(", IP Address = 127.0.0.1,<BR>Subnet Mask = 255.0.0.0, DNS = 127.0.0.2</BLOCKQUOTE>\r\n"),
            std::string::npos)
      << full;
  EXPECT_NE(full.find("<P>Inbound and Other Network Interfaces:<BLOCKQUOTE>Interface 1"), std::string::npos);
  EXPECT_NE(full.find(", IP Address = 127.0.0.5, Subnet Mask = 255.255.255.0</BLOCKQUOTE></BODY></HTML>"),
            std::string::npos)
      << full;
  // A freed interface is left out of the page although it is still in the chain.
  inbound->freed = 1;
  EXPECT_EQ(Page(1).find("127.0.0.5"), std::string::npos);
}

TEST_F(StatusPage, ConnectTimesAsHoursMinutesAndSeconds) {
  // Minutes and seconds have two digits, and hours run on past a day: 360000 seconds is 100:00:00.
  const std::pair<int32_t, const char*> cases[] = {
      {0, "0:00:00"}, {59, "0:00:59"}, {3725, "1:02:05"}, {86399, "23:59:59"}, {360000, "100:00:00"}};
  ServerSystem->lines.lineCount = 1;
  Link("One", LINE_CONNECTED);
  ServerSystem->lines.Line(1)->active = 1;
  for (const auto& [seconds, shown] : cases) {
    ServerSystem->lines.Line(1)->secondsConnected = seconds;
    EXPECT_NE(Page(0).find(std::string("Total Connect Time = ") + shown + "<BR>"), std::string::npos) << shown;
  }
}

TEST_F(StatusPage, WithoutObjectOrServerRootNoPage) {
  EXPECT_EQ(HTMLGWSDOC::Create(nullptr, nullptr, 0), nullptr);
  SVRSYSTEM* root = ServerSystem;
  ServerSystem = nullptr;
  HTTPOBJECT object(nullptr, nullptr, "status");
  EXPECT_EQ(HTMLGWSDOC::Create(&object, nullptr, 1), nullptr);
  EXPECT_EQ(object.document, nullptr);
  // The root must be back before TearDown and the next test use it. The checks above are EXPECTs,
  // which go on after a failure, so this line is still reached.
  ServerSystem = root;
}

}  // namespace
