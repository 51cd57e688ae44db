// The service table: rows from [Applications] and [Telnet Applications], the
// three switch rows, custom relays with their protocol, and writing back.
#include "server/appsvc.h"

#include <gtest/gtest.h>

#include "cfgfixture.h"
#include "platform/strutil.h"
#include "server/rootsvc.h"

namespace {

using ServiceTable = CONFIGFIXTURE;

// Four tests load this text, read it into the table with TransferServices(1), and some then edit
// rows and write them back with TransferServices(0). The odd values are deliberate: "yes" in lower
// case, the line "2x", the protocol ICMP and an empty port each take a path where the row keeps
// its default. SOCKS is NO while its version 5 key is YES, so the two switch rows differ. A change
// here must be matched in the expected rows below.
const char kServices[] =
    "[Applications]\n"
    "HTTP = YES\n"
    "FTP = NO\n"
    "RELAY = YES\n"
    "SOCKS = NO\n"
    "BROKEN = yes\n"
    "[Telnet Applications]\n"
    "MUD = YES\n"
    "[HTTP Configuration]\n"
    "TCP/IP Protocol = UDP\n"
    "TCP/IP Outbound Port =\n"
    "[FTP Configuration]\n"
    "TCP/IP Service Port = 2121\n"
    "Enable Auto-Dial = yes\n"
    "Restrict To Line = 2x\n"
    "[RELAY Configuration]\n"
    "TCP/IP Service Port = 7000\n"
    "TCP/IP Protocol = UDP\n"
    "Restrict To Line = 2\n"
    "Enable Auto-Dial = NO\n"
    "[MUD Configuration]\n"
    "TCP/IP Service Port = 4000\n"
    "TCP/IP Protocol = ICMP\n"
    "[SOCKS Configuration]\n"
    "TCP/IP Service Port = 1080\n"
    "SOCKS Version 5 = YES\n";

TEST_F(ServiceTable, RowsSwitchRowsAndCustomRelaysFromTheIni) {
  ASSERT_TRUE(LoadIni(kServices));
  SVCOPTIONS& table = root->options.services;
  ASSERT_EQ(table.TransferServices(1), 1);

  // A protocol of -1 means none was set, and 17 is the IP protocol number of UDP. FTP shows the
  // defaults surviving bad input: "Enable Auto-Dial = yes" leaves 1 and "Restrict To Line = 2x"
  // leaves 0, not 2, while its valid port 2121 is still taken.
  struct ROWCASE {
    const char* name;
    int enabled, configured, telnet, custom, protocol, autoDial, line;
    const char* port;
    const char* outbound;
  } rows[] = {
      // HTTP is a known service: its "TCP/IP Protocol" is not read; empty ports stay "0".
      {"HTTP", 1, 1, 0, 0, -1, 1, 0, "0", "0"},
      // Malformed values in a service section are not reported and change nothing.
      {"FTP", 0, 1, 0, 0, -1, 1, 0, "2121", "0"},
      {"RELAY", 1, 1, 0, 1, 17, 0, 2, "7000", "0"},
      {"BROKEN", 0, 1, 0, 1, -1, 1, 0, "0", "0"},  // a malformed switch counts NO
      {"MUD", 1, 1, 1, 1, -1, 1, 0, "4000", "0"},  // an unknown protocol word leaves -1
      {"Security", 1, 0, 0, 0, -1, 1, 0, "0", "0"},  // follows HTTP
      {"SOCKS V4", 0, 0, 0, 0, -1, 1, 0, "1080", "0"},  // follows SOCKS, takes its ports
      {"SOCKS V5", 1, 0, 0, 0, -1, 1, 0, "1080", "0"},
  };
  for (const ROWCASE& c : rows) {
    SCOPED_TRACE(c.name);
    APPSERVICE* row = table.FindService(c.name);
    // The fatal form ends the test here, since the checks below would otherwise read through a
    // null row.
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->enabled, c.enabled);
    EXPECT_EQ(row->configured, c.configured);
    EXPECT_EQ(row->telnetApplication, c.telnet);
    EXPECT_EQ(row->custom, c.custom);
    EXPECT_EQ(row->protocol, c.protocol);
    EXPECT_EQ(row->enableAutoDial, c.autoDial);
    EXPECT_EQ(row->restrictToLine, c.line);
    EXPECT_STREQ(row->servicePort, c.port);
    EXPECT_STREQ(row->outboundPort, c.outbound);
  }
  // Comparing pointers shows that both spellings reach the same row, so the lookup of services
  // ignores case.
  EXPECT_EQ(table.FindService("relay"), table.FindService("RELAY"));
  EXPECT_EQ(table.FindService("nothing"), nullptr);
}

TEST_F(ServiceTable, ReadingAgainKeepsOneRowPerNameAndTakesTheNewFlags) {
  ASSERT_TRUE(LoadIni(kServices));
  SVCOPTIONS& table = root->options.services;
  table.TransferServices(1);
  // The row count after the first read is the baseline; a second read that appended instead of
  // updating would raise it.
  int32_t rows = table.services.Count();
  // These edits touch the profile in memory, which is what the second read takes its values from;
  // the file on disk is not loaded again.
  Config().SetString(kSecApplications, "HTTP", "NO");
  Config().SetString("HTTP Configuration", "TCP/IP Service Port", "8080");
  table.TransferServices(1);
  EXPECT_EQ(table.services.Count(), rows);
  EXPECT_EQ(table.FindService("HTTP")->enabled, 0);
  EXPECT_STREQ(table.FindService("HTTP")->servicePort, "8080");
  // Security has no line of its own in the text. It was 1 after the first read and drops to 0
  // because HTTP is now NO.
  EXPECT_EQ(table.FindService("Security")->enabled, 0);
}

TEST_F(ServiceTable, WritingBackSetsSocksFromItsVersionRowsAndEveryConfiguredSection) {
  ASSERT_TRUE(LoadIni(kServices));
  SVCOPTIONS& table = root->options.services;
  table.TransferServices(1);
  APPSERVICE* v5 = table.FindService("SOCKS V5");
  // The SOCKS V4 row still holds 1080 and is off, while V5 is on. Both rows share one section, so
  // the 1081 expected below shows that the port of V5 is the one written.
  CopyText(v5->servicePort, "1081", sizeof(v5->servicePort));
  table.FindService("RELAY")->restrictToLine = 3;
  // HTTP itself stays enabled, so the "HTTP Security" key has to come from this row and not from
  // the service.
  table.FindService("Security")->enabled = 0;
  ASSERT_EQ(table.TransferServices(0), 1);
  // The INI said NO here; the enabled V5 row turns the service on when the table is written.
  EXPECT_EQ(Config().Get(kSecApplications, "SOCKS"), "YES");
  EXPECT_EQ(Config().Get("SOCKS Configuration", "TCP/IP Service Port"), "1081");
  EXPECT_EQ(Config().Get("SOCKS Configuration", "SOCKS Version 4"), "NO");
  EXPECT_EQ(Config().Get("SOCKS Configuration", "SOCKS Version 5"), "YES");
  EXPECT_EQ(Config().Get("HTTP Configuration", "HTTP Security"), "NO");
  EXPECT_EQ(Config().Get("RELAY Configuration", "Restrict To Line"), "3");
  EXPECT_EQ(Config().Get("RELAY Configuration", "Enable Auto-Dial"), "NO");
  EXPECT_EQ(Config().Get("RELAY Configuration", "TCP/IP Protocol"), "UDP");
  EXPECT_EQ(Config().Get(kSecTelnetApplications, "MUD"), "YES");
  // The malformed "yes" was read as the default 1, so writing back replaces it with a well-formed
  // YES.
  EXPECT_EQ(Config().Get("FTP Configuration", "Enable Auto-Dial"), "YES");
  int found = 0;
  // A negative result marks a missing key, which an empty string alone could not tell from a key
  // without a value.
  Config().Get(kSecApplications, "Security", &found);
  EXPECT_LT(found, 0);  // switch rows are no services of their own

  // After an import replaced the INI nothing more is written.
  Config().replaced = 1;
  table.FindService("RELAY")->restrictToLine = 4;
  EXPECT_EQ(table.TransferServices(0), 0);
  // The value 3 is from the earlier write; the 4 set in the row must not get through.
  EXPECT_EQ(Config().Get("RELAY Configuration", "Restrict To Line"), "3");
}

// A port changed on the page reaches the running service: its settings read the
// section again; a service whose type is not loaded is only written.
TEST_F(ServiceTable, ARunningServiceReadsItsSectionAgainAfterItsPortChanges) {
  ASSERT_TRUE(LoadIni(kServices));
  ROOTTYPE* http = new ROOTTYPE("HTTP");
  // The test holds its own reference, so http can still be examined and released after the list of
  // types is cleared.
  http->AddRef();
  root->manager.types.Append(http);
  SVCOPTIONS& table = root->options.services;
  table.TransferServices(1);
  // Emptied after the first read, so that the journal shows just what the write causes.
  RootJournal.Clear();
  CopyText(table.FindService("HTTP")->servicePort, "8181", sizeof(table.FindService("HTTP")->servicePort));
  CopyText(table.FindService("RELAY")->servicePort, "7001", sizeof(table.FindService("RELAY")->servicePort));
  ASSERT_EQ(table.TransferServices(0), 1);
  EXPECT_EQ(Config().Get("HTTP Configuration", "TCP/IP Service Port"), "8181");
  EXPECT_EQ(Config().Get("RELAY Configuration", "TCP/IP Service Port"), "7001");
  // The whole journal is compared, so a second entry would fail too. RELAY also changed its port,
  // but no type of that name was appended, hence no entry for it.
  EXPECT_EQ(RootJournal.Entries(), std::vector<std::string>{"settings HTTP Configuration"});
  EXPECT_EQ(http->configuration->profile, static_cast<PROFILE*>(&Config()));
  root->manager.types.Clear(0);
  http->Release();
}

TEST_F(ServiceTable, ApplicationServerKeysUseTheDisplayNames) {
  ASSERT_TRUE(LoadIni("[Application Servers]\nPOP3 Server = pop.example.net\nDomain Name Server = 10.0.0.1\n"));
  SVCOPTIONS& table = root->options.services;
  char buffer[256];
  APPSERVICE* pop = table.AddService("POP", 0, 1, 0);
  APPSERVICE* dns = table.AddService("DNS", 0, 1, 0);
  APPSERVICE* smtp = table.AddService("SMTP", 0, 1, 0);
  APPSERVICE* relay = table.AddService("RELAY", 0, 1, 0);
  // POP is looked up as "POP3 Server" and DNS as "Domain Name Server", whereas a custom name such
  // as RELAY simply gets " Server" added. A key that is absent gives a null pointer, as for SMTP
  // before it is written.
  EXPECT_STREQ(ReadApplicationServer(pop, buffer), "pop.example.net");
  EXPECT_STREQ(ReadApplicationServer(dns, buffer), "10.0.0.1");
  EXPECT_EQ(ReadApplicationServer(smtp, buffer), nullptr);
  EXPECT_EQ(WriteApplicationServer(smtp, "mail.example.net"), 1);
  EXPECT_EQ(WriteApplicationServer(relay, "far.example.net"), 1);
  EXPECT_EQ(Config().Get(kSecApplicationServers, "SMTP Server"), "mail.example.net");
  EXPECT_EQ(Config().Get(kSecApplicationServers, "RELAY Server"), "far.example.net");
}

}  // namespace
