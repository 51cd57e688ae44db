// Server options: the change notices reach every definition with the apply flag
// of a page, and the cache notice lets the definitions chain go meanwhile.
#include "server/svropts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cfgfixture.h"

namespace {

using OptionsTest = CONFIGFIXTURE;
using ::testing::ElementsAre;

// Each definition records its calls, with "held" added while the chain is reserved. The cache
// entry lacks that word and the other two have it. The number is the apply flag, 1 for cache and
// proxy and 0 for the mail options.
TEST_F(OptionsTest, CacheNoticeFreesTheChainDuringEachCallWhileTheOthersHoldIt) {
  RECORDINGDEFINITION* http = AddDefinition("HTTP");
  RECORDINGDEFINITION* ftp = AddDefinition("FTP");
  ApplyCacheOptions(&root->options.cache);
  ApplyProxyOptions(&root->options.proxies);
  ApplyMailOptions();
  for (RECORDINGDEFINITION* definition : {http, ftp})
    EXPECT_THAT(definition->calls, ElementsAre("cache 1", "proxy 1 held", "options 0 held SVOM"));
  // Whatever each notice reserves or lets go in between, the chain must be free once all have
  // returned.
  EXPECT_FALSE(root->manager.definitions.Mutex().IsReserved());
}

TEST_F(OptionsTest, SecurityNoticeSkipsDefinitionsWithoutSecurityAndAlwaysWritesTheSection) {
  ASSERT_TRUE(LoadIni("[Content Security]\nSite List = old.lst\n"));
  RECORDINGDEFINITION* http = AddDefinition("HTTP");
  RECORDINGDEFINITION* telnet = AddDefinition("TELNET");
  APPSECURITY own;
  // Only HTTP is given a security record. TELNET has none, so it must not be called at all.
  http->security = &own;
  APPSECURITY* record = root->options.security;
  record->SetSiteList("sites.lst");
  record->siteBlockingEnabled = 1;
  ApplySecurityOptions(record);
  EXPECT_THAT(http->calls, ElementsAre("security 1 held"));
  EXPECT_TRUE(telnet->calls.empty());
  EXPECT_EQ(Config().Get(kSecContentSecurity, "Site List"), "sites.lst");
  EXPECT_EQ(Config().Get(kSecContentSecurity, "Site Blocking Enabled"), "YES");
  // The record is a local of this test and the fixture's clean-up runs after it is gone, so the
  // definition must let go of it first.
  http->security = nullptr;

  // With no definition at all the record is still written.
  root->manager.definitions.Clear(0);
  record->siteBlockingEnabled = 0;
  // The key changes from YES to NO with an empty chain, so writing the section does not depend on
  // a definition being told.
  ApplySecurityOptions(record);
  EXPECT_EQ(Config().Get(kSecContentSecurity, "Site Blocking Enabled"), "NO");
}

TEST_F(OptionsTest, ServerNoticeTellsOnlyServicesWithAServerRowAndWritesTheTwoKeys) {
  ASSERT_TRUE(LoadIni("[Application Servers]\n"));
  RECORDINGDEFINITION* pop = AddDefinition("POP");
  RECORDINGDEFINITION* nntp = AddDefinition("NNTP");
  RECORDINGDEFINITION* http = AddDefinition("HTTP");
  RECORDINGDEFINITION* dns = AddDefinition("DNS");
  APPSERVERS& servers = root->options.servers;
  CopyText(servers.pop3Server, "pop.example.net", sizeof(servers.pop3Server));
  CopyText(servers.nntpServer, "news", sizeof(servers.nntpServer));
  CopyText(servers.telnetServer, "shell.example.net", sizeof(servers.telnetServer));
  CopyText(servers.mailAddress, "admin@example.net", sizeof(servers.mailAddress));
  ApplyServerOptions(&servers);
  EXPECT_THAT(pop->calls, ElementsAre("server 1 held pop.example.net"));
  EXPECT_THAT(nntp->calls, ElementsAre("server 1 held news"));
  EXPECT_TRUE(http->calls.empty());
  EXPECT_TRUE(dns->calls.empty());  // its row names no server field
  // No TELNET definition was added, yet its server is written: the keys come from the options, not
  // from the definitions.
  EXPECT_EQ(Config().Get(kSecApplicationServers, "TELNET Server"), "shell.example.net");
  EXPECT_EQ(Config().Get(kSecApplicationServers, "Mail Address"), "admin@example.net");
}

TEST_F(OptionsTest, NoticesWithoutARunningServerDoNothing) {
  // Without the global root each notice has to return early; reaching the end without a crash is
  // the whole check. The root is put back afterwards for the fixture's clean-up.
  ServerSystem = nullptr;
  ApplyCacheOptions(&root->options.cache);
  ApplySecurityOptions(root->options.security);
  ApplyServerOptions(&root->options.servers);
  ApplyMailOptions();
  ServerSystem = root;
  SUCCEED();
}

}  // namespace
