// The proxy auto-configuration script: the template with the address and port
// on which the browser reached the gateway (a different one for each network),
// and every template or address that cannot make a sound script refused.
#include "http/httppac.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "http/httpcmds.h"
#include "pagefix.h"
#include "platform/strutil.h"
#include "server/appinst.h"

namespace {

// The return value tells an accepted template from a refused one. Six placeholders pass and seven
// do not, and a percent sign that does not begin %s refuses the whole template, even after a good
// placeholder, as in "ends in %s%".
TEST(ProxyTemplate, OnlyUpToSixPlaceholdersOfTheAddress) {
  const struct {
    std::string pattern;
    const char* script;  // null: refused
  } cases[] = {
      {"", ""},
      {"no placeholder", "no placeholder"},
      {"PROXY %s", "PROXY 10.0.0.1:8080"},
      {"%s%s%s%s%s%s", "10.0.0.1:808010.0.0.1:808010.0.0.1:808010.0.0.1:808010.0.0.1:808010.0.0.1:8080"},
      {"%s%s%s%s%s%s%s", nullptr},
      {"50% of %s", nullptr},
      {"%d", nullptr},
      {"%n%s", nullptr},
      {"%", nullptr},
      {"ends in %s%", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    // The earlier text shows that the call replaces the output either way: a refused template must
    // not leave "old" behind.
    std::string script = "old";
    const int made = FormatProxyTemplate(c.pattern, "10.0.0.1:8080", &script);
    EXPECT_EQ(made, c.script ? 1 : 0);
    EXPECT_EQ(script, c.script ? c.script : "");
  }
  std::string binary;
  // The explicit lengths keep the zero byte inside the strings: six bytes go in, the two of %s
  // become the three of h:1, and seven come out. A template is taken by its length, not up to its
  // first zero.
  EXPECT_EQ(FormatProxyTemplate(std::string("a\0\xff%sz", 6), "h:1", &binary), 1);
  EXPECT_EQ(binary, std::string("a\0\xffh:1z", 7));
  // With no place to put the script the answer is 0, though the template itself is sound.
  EXPECT_EQ(FormatProxyTemplate("%s", "h:1", nullptr), 0);
}

std::string g_address;  // the address the browser reached
// Answers for the connection while HttpLocalPeerHook points here: the address is whatever
// g_address holds at the time of the call, and the port is 8080.
int Peer(APPREQUEST*, LOCALPEER* peer) {
  peer->localAddress = g_address;
  peer->peerAddress = "127.0.0.9";
  peer->localPort = 8080;
  return 1;
}

class ProxyScript : public PageFixture {
 protected:
  void SetUp() override {
    PageFixture::SetUp();
    UseDocuments();
    process = new APPREQUEST(instance);
    // The fixture holds a reference of its own, given back by the Release in TearDown.
    process->AddRef();
    HttpLocalPeerHook = &Peer;
  }
  void TearDown() override {
    // The hook outlives the fixture, so it is cleared here; left set, it would go on answering for
    // later tests in the same program.
    HttpLocalPeerHook = nullptr;
    process->Release();
    PageFixture::TearDown();
  }
  // The script's bytes, or "(none)".
  std::string Script(const std::string& address) {
    // Set before the script is made, because Peer reads it during that call.
    g_address = address;
    HTTPOBJECT* object = MakeProxyAutoConfig(instance, process);
    if (!object) return "(none)";
    EXPECT_EQ(object->storable, 0);
    EXPECT_EQ(object->complete, 1);
    char type[64] = {};
    EXPECT_EQ(object->GetHeader(TEXTSPAN(type, sizeof type), "Content-Type"), 1);
    EXPECT_STREQ(type, "application/octet-stream");
    EXPECT_NE(object->FindHeader("Expires"), nullptr);
    std::string data = object->Data();
    // The data ends in a zero byte that the page's length leaves out; it is checked below and cut
    // from the result.
    EXPECT_EQ(GeneratedPageLength(object), data.size() - 1);
    object->Release();
    EXPECT_FALSE(data.empty());
    EXPECT_EQ(data.back(), '\0');
    return data.substr(0, data.size() - 1);
  }
  APPREQUEST* process = nullptr;
};

TEST_F(ProxyScript, EachNetworkGetsTheAddressItReachedTheGatewayOn) {
  cacheDir.Write("DOCS/proxy.pas", "function FindProxyForURL(url, host) { return \"PROXY %s; PROXY %s; %s\"; }");
  EXPECT_EQ(Script("127.0.0.1"),
            "function FindProxyForURL(url, host) { return \"PROXY 127.0.0.1:8080; PROXY 127.0.0.1:8080; "
            "127.0.0.1:8080\"; }");
  EXPECT_EQ(Script("127.3.4.5"),
            "function FindProxyForURL(url, host) { return \"PROXY 127.3.4.5:8080; PROXY 127.3.4.5:8080; "
            "127.3.4.5:8080\"; }");
  // The retrieval directory comes first when it is set.
  CopyText(cfg->retrievalDirectory, "FETCHED", sizeof cfg->retrievalDirectory);
  // DOCS/proxy.pas is still there from above, so the short script can only have come from FETCHED.
  std::filesystem::create_directories(cacheDir / "FETCHED");
  cacheDir.Write("FETCHED/proxy.pas", "PROXY %s");
  EXPECT_EQ(Script("127.0.0.1"), "PROXY 127.0.0.1:8080");
}

TEST_F(ProxyScript, TemplatesAndAddressesThatMakeNoSoundScriptAreRefused) {
  EXPECT_EQ(Script("127.0.0.1"), "(none)");  // no template
  const struct {
    std::string text;
    std::string address;
    const char* script;
  } cases[] = {
      {"", "127.0.0.1", "(none)"},
      {"%s %s %s %s %s %s %s", "127.0.0.1", "(none)"},
      {"PROXY %s %d", "127.0.0.1", "(none)"},
      {"PROXY %s", "", "(none)"},
      {"PROXY %s", std::string(80, '1'), nullptr},  // cut to 63 characters
      {std::string(100000, 'x') + "%s", "127.0.0.1", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    cacheDir.Write("DOCS/proxy.pas", c.text);
    const std::string script = Script(c.address);
    // Rows with a null script have their text worked out here by size: the short template shows
    // the 80-character address cut to 63, the long one that 100000 characters of template come
    // through whole.
    if (c.script) {
      EXPECT_EQ(script, c.script);
    } else if (c.text.size() < 100) {
      EXPECT_EQ(script, "PROXY " + std::string(63, '1') + ":8080");
    } else {
      EXPECT_EQ(script, std::string(100000, 'x') + "127.0.0.1:8080");
    }
  }
  HttpLocalPeerHook = nullptr;  // no connection: no address
  // The template is a good one, so the null result comes from the missing address alone.
  cacheDir.Write("DOCS/proxy.pas", "PROXY %s");
  EXPECT_EQ(MakeProxyAutoConfig(instance, process), nullptr);
}

}  // namespace
