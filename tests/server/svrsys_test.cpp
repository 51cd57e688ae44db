// The server core's objects are made and released: the library links and the
// constructors set the defaults the rest of the server relies on.
#include "server/svrsys.h"

#include <gtest/gtest.h>

#include <cstring>

#include "server/appcfg.h"
#include "server/appdef.h"
#include "server/appinst.h"
#include "server/appstat.h"
#include "server/cfgwrite.h"
#include "server/localreq.h"
#include "server/reqdump.h"

namespace {

TEST(ServerObjects, RootHoldsItsMembersWithTheirDefaults) {
  SVRSYSTEM* root = new SVRSYSTEM;
  EXPECT_EQ(root->ClassTag(), MakeTag("SVRS"));
  EXPECT_STREQ(root->configuration.userStorageDirectory, "USERS");
  EXPECT_EQ(root->configuration.startupRegistryUpdate, 1);
  EXPECT_EQ(root->options.accounting.backupFiles, 3);
  EXPECT_EQ(root->options.cache.refreshMethod, 1);
  EXPECT_EQ(root->localState.maximumSimultaneous, 5);
  // Lines 1 to 8 are numbered with their menu commands; 9 to 16 are unused.
  for (int n = 1; n <= kLineRecords; ++n) {
    // Line numbers start at 1, so the loop asks for 1 to kLineRecords, and every one must have a
    // record. The ASSERT comes first because the next checks read through the pointer.
    LINEINTERFACE* line = root->lines.Line(n);
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->number, n <= kUsedLines ? n : 0);
    EXPECT_EQ(line->menuCommand, n <= kUsedLines ? 3299 + n : 0);
  }
  EXPECT_EQ(root->lines.Line(0), nullptr);
  root->Release();
}

TEST(ServerObjects, TheDisplaysColourDepthSetsTheLowColourFlags) {
  const struct {
    int32_t bits, colours256, colours16;
  } cases[] = {{0, 0, 0}, {1, 1, 1}, {4, 1, 1}, {8, 1, 0}, {16, 0, 0}, {24, 0, 0}, {32, 0, 0}};
  SVRSYSTEM* root = new SVRSYSTEM;
  // One root goes through all the depths in turn, so flags raised at 8 bits must be cleared again
  // at 16. A depth of 0 sets neither flag, 1 and 4 set both, and 8 sets colours256 alone.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bits);
    root->SetColourDepth(c.bits);
    EXPECT_EQ(root->colourDepth, c.bits);
    EXPECT_EQ(root->colours256, c.colours256);
    EXPECT_EQ(root->colours16, c.colours16);
  }
  root->Release();
}

TEST(ServerObjects, FrameworkObjectsAnswerTheirTags) {
  // Each framework object is built from the one before it, type to definition to instance to
  // request, so the releases at the end run in the reverse order.
  APPTYPE* type = new APPTYPE("TEST");
  type->AddRef();
  APPDEFINITION* definition = new APPDEFINITION(type);
  definition->AddRef();
  APPINSTANCE* instance = new APPINSTANCE(definition);
  instance->AddRef();
  APPREQUEST* request = new APPREQUEST(instance);
  request->AddRef();
  LOCALREQUEST* local = new LOCALREQUEST;
  local->AddRef();
  APPCONNSTATUS* status = new APPCONNSTATUS;
  status->AddRef();

  EXPECT_EQ(type->ClassTag(), MakeTag("APTP"));
  EXPECT_EQ(definition->ClassTag(), MakeTag("APPD"));
  EXPECT_EQ(definition->accessBit, APPDEFINITION::kDefaultAccessBit);
  EXPECT_EQ(instance->ClassTag(), MakeTag("APPI"));
  EXPECT_EQ(instance->shared, 1);
  EXPECT_EQ(request->ClassTag(), MakeTag("APRQ"));
  EXPECT_EQ(local->ClassTag(), MakeTag("LOCR"));
  EXPECT_EQ(local->linkLevel, -1);
  EXPECT_STREQ(local->status, "0000");
  EXPECT_EQ(status->ClassTag(), MakeTag("APST"));
  EXPECT_EQ(status->free, 1);

  status->Release();
  local->Release();
  request->Release();
  instance->Release();
  definition->Release();
  type->Release();
}

TEST(ServerObjects, SettingsTablesAreEnded) {
  int rows = 0;
  // A null section marks the end of the table; without that row the loop would read past it. The
  // count below has to change with each row added or removed.
  while (MiscSettings[rows].section) {
    ++rows;
  }
  EXPECT_EQ(rows, 31);
  // Each keyword must be found, since the value is read straight from the returned pointer.
  EXPECT_EQ(FindKeyword(ProtocolKeywords, "TC", 1, 0)->value, 6);
  EXPECT_EQ(FindKeyword(LogFormatKeywords, "B", 1, 0)->value, LOG_BRIEF);
  EXPECT_EQ(FindKeyword(ApplicationTable, "FTP", 0, 0)->value, 0x20000000);
}

}  // namespace
