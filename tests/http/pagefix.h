// A fixture for the gateway's own pages: a server root with an administrator
// password and an HTTP service definition whose site store the tests fill, and
// the checks every generated page passes.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "http/htmldoc.h"
#include "http/httpappl.h"
#include "http/httpcfg.h"
#include "http/httpdefi.h"
#include "http/httpobj.h"
#include "http/httpsite.h"
#include "platform/strutil.h"
#include "server/svrsys.h"
#include "support/tempdir.h"

class PageFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    previousRoot = ServerSystem;
    ServerSystem = new SVRSYSTEM;
    ServerSystem->AddRef();
    ServerSystem->options.admin.password = PASSWORD("pw&\"1");
    type = new HTTPAPPTYPE;
    type->AddRef();
    cfg = type->Settings();
    cfg->diskCacheSize = 0;
    CopyText(cfg->diskCacheDirectory, cacheDir.Path().c_str(), sizeof cfg->diskCacheDirectory);
    definition = dynamic_cast<HTTPDEFINITION*>(type->CreateDefinition());
    ASSERT_NE(definition, nullptr);
    definition->type = type;
  }
  void TearDown() override {
    // The site stores hold no reference of their own: the objects made here
    // live by the fixture's.
    for (HTTPOBJECT* object : made) object->Release();
    made.clear();
    if (definition) {
      type->definition = nullptr;
      definition->Release();
    }
    type->Release();
    ServerSystem->Release();
    ServerSystem = previousRoot;
  }

  // The temporary directory as the configuration directory, with its document
  // directory "DOCS", and the service's first instance.
  void UseDocuments() {
    CopyText(ServerSystem->configDirectory, cacheDir.Path().c_str(), sizeof ServerSystem->configDirectory);
    CopyText(cfg->documentDirectory, "DOCS", sizeof cfg->documentDirectory);
    std::filesystem::create_directories(cacheDir / "DOCS");
    instance = dynamic_cast<HTTPAPPINSTANCE*>(definition->FirstInstance());
    ASSERT_NE(instance, nullptr);
  }

  // A site of the store (the store keeps it).
  HTTPSITE* Site(const char* name) {
    HTTPSITE* site = definition->FindSite(name);
    if (!site) site = definition->TakeSavedSite(name);
    site->Release();  // the store keeps it
    return site;
  }
  // A cached object of the site with that many bytes; the fixture holds it.
  HTTPOBJECT* Object(HTTPSITE* site, const char* name, size_t bytes, int storable = 1) {
    HTTPOBJECT* object = definition->NewObject(site, name);
    made.push_back(object);
    object->SetData(std::string(bytes, 'x'));
    object->SetComplete(1, 0);
    object->storable = storable;
    return object;
  }

  std::vector<HTTPOBJECT*> made;
  TEMPDIR cacheDir;
  SVRSYSTEM* previousRoot = nullptr;
  HTTPAPPTYPE* type = nullptr;
  HTTPCFG* cfg = nullptr;
  HTTPDEFINITION* definition = nullptr;
  HTTPAPPINSTANCE* instance = nullptr;
};

// The page of a generated object: its data is the page and one zero byte, the
// page has no zero byte of its own and its length is the data length less one.
inline std::string PageOf(HTTPOBJECT* object) {
  const std::string data = object->Data();
  EXPECT_FALSE(data.empty());
  if (data.empty()) return data;
  EXPECT_EQ(data.back(), '\0');
  const std::string page = data.substr(0, data.size() - 1);
  EXPECT_EQ(page.find('\0'), std::string::npos);
  EXPECT_EQ(GeneratedPageLength(object), page.size());
  EXPECT_EQ(object->generated, 1);
  return page;
}

// How often a text occurs in a page.
inline int Occurrences(const std::string& page, const std::string& text) {
  int count = 0;
  for (size_t at = page.find(text); at != std::string::npos && count < 100000; at = page.find(text, at + 1)) ++count;
  return count;
}
