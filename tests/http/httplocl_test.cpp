// The pseudo-host: which requests are for the gateway itself, the dispatch of
// user and administration paths with the administrator's credential, status
// pages, local files confined to their folders, PUT and DELETE, TRACE and
// OPTIONS, conditional GET, and the reply's length and Content-Location.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "httpcore.h"
#include "loclfix.h"
// After the sockets library's names: the system's socket headers.
#include "../gateways/telpeers.h"
#include "platform/profile.h"
#include "support/tracerec.h"

namespace {

// Reads in binary mode so that zero bytes and CR LF pairs come back unchanged, which the PUT and
// write tests compare byte for byte. A file that cannot be opened gives an empty string, and the
// check of the shipped documents relies on that to notice a missing page.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Builds the value that follows "Basic " in an Authorization header. Base64 turns three bytes into
// four, so with the ending zero the buffer has room for credentials of up to 189 characters (63
// groups, 252 characters out). The zero-filled buffer keeps the result terminated.
std::string Basic(const std::string& credentials) {
  char out[256] = {};
  Base64Encode(credentials.c_str(), out);
  return out;
}

using PseudoHost = LocalFixture;

TEST_F(PseudoHost, TellsTheRequestsForTheGatewayItself) {
  struct CASE {
    const char* text;
    int local;
  } cases[] = {
      {"GET http://wendrake/ HTTP/1.0\r\n\r\n", 1},
      {"GET http://WENDRAKE:9999/Gateway-User?Conn-Status= HTTP/1.0\r\n\r\n", 1},
      {"GET http://gatewaypc/x.htm HTTP/1.0\r\n\r\n", 1},  // the local user name
      {"GET /x.htm HTTP/1.0\r\n\r\n", 1},                  // sent straight to the gateway
      {"GET http://127.0.0.1:8080/ HTTP/1.0\r\n\r\n", 1},  // its own address and port
      {"GET http://localhost:8080/ HTTP/1.0\r\n\r\n", 1},
      {"GET http://GWHOST:8080/ HTTP/1.0\r\n\r\n", 1},     // its host name
      {"GET http://127.0.0.1:9000/ HTTP/1.0\r\n\r\n", 0},  // another server on the gateway PC
      {"GET http://localhost/ HTTP/1.0\r\n\r\n", 0},
      {"GET http://example.com/ HTTP/1.0\r\n\r\n", 0},
      {"GET http://wendrake.example.com/ HTTP/1.0\r\n\r\n", 0},
      {"HEAD http://wendrake/ HTTP/1.0\r\n\r\n", 0},
      {"CONNECT wendrake:443 HTTP/1.0\r\n\r\n", 0},
      {"TRACE http://example.com/ HTTP/1.1\r\nMax-Forwards: 0\r\n\r\n", 1},
      {"OPTIONS http://example.com/ HTTP/1.1\r\nMax-Forwards:  00 \r\n\r\n", 1},
      {"TRACE http://example.com/ HTTP/1.1\r\nMax-Forwards: 1\r\n\r\n", 0},
      {"TRACE http://example.com/ HTTP/1.1\r\nMax-Forwards: x0\r\n\r\n", 0},
      {"TRACE http://example.com/ HTTP/1.1\r\nMax-Forwards:\r\n\r\n", 0},
      {"GET http://example.com/ HTTP/1.1\r\nMax-Forwards: 0\r\n\r\n", 0},
  };
  // A fresh ASKED for each row keeps one parsed request from influencing the next.
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.text);
    ASKED asked;
    Make(&asked, c.text, "");
    // Stops at a request that did not parse, since the next line hands the pointer on.
    ASSERT_NE(asked.request, nullptr);
    EXPECT_EQ(IsLocalRequest(asked.request), c.local);
  }
}

// Runs each row through the whole pseudo-host and compares the status and the start of the page.
// Status 468 with BADPASSWORD is the refusal. A 404 behind a right password shows that the
// credential was accepted and only the command failed, as with Gateway-Help, which is answered to
// a GET but not to a POST.
TEST_F(PseudoHost, AdministrationNeedsThePasswordOnEveryPath) {
  // Taken while the password is still s3cret. The key changes with the password, so it fits only
  // the rows that leave the password set.
  const std::string key = AdminLinkCredential();
  struct CASE {
    const char* label;
    std::string text;
    std::string body;
    // When set, the request seems to come from another PC. With no password set, this alone
    // decides between the menu and the refusal.
    int other;  // from another PC
    // When set, the administrator password is removed before the request. An empty or absent
    // credential then opens the administration page to the gateway PC, but the request form still
    // wants the credential even there.
    int noPassword;
    const char* status;
    // Compared as a prefix, so "HELP[" accepts whatever fills the placeholder and an empty string
    // accepts any body.
    std::string page;  // the start of the body
  } cases[] = {
      {"no credential", "GET http://wendrake/Gateway-Administration HTTP/1.0\r\n\r\n", "", 0, 0, "468",
       "BADPASSWORD"},
      {"wrong password", "GET http://wendrake/Gateway-Administration?pswd=wrong HTTP/1.0\r\n\r\n", "", 0, 0,
       "468", "BADPASSWORD"},
      {"letter case counts", "GET http://wendrake/Gateway-Administration?pswd=S3CRET HTTP/1.0\r\n\r\n", "", 0,
       0, "468", "BADPASSWORD"},
      {"a longer password", "GET http://wendrake/Gateway-Administration?pswd=s3cretX HTTP/1.0\r\n\r\n", "", 0,
       0, "468", "BADPASSWORD"},
      {"right password opens the menu",
       "GET http://wendrake/Gateway-Administration?pswd=s3cret HTTP/1.0\r\n\r\n", "", 1, 0, "200",
       "ADMIN[" + key + "]"},
      {"right password and a command",
       "GET http://wendrake/Gateway-Administration?pswd=s3cret&Gateway-Help HTTP/1.0\r\n\r\n", "", 1, 0,
       "200", "HELP[" + key + "]"},
      {"escaped password", "GET http://wendrake/Gateway-Administration?pswd=s3%63ret&Gateway-Help HTTP/1.0\r\n\r\n",
       "", 1, 0, "200", "HELP["},
      {"the administration key", "GET http://wendrake/Gateway-Administration?pswd=" + key +
       "&Gateway-Help HTTP/1.0\r\n\r\n", "", 1, 0, "200", "HELP["},
      {"posted credential", "POST http://wendrake/Gateway-Administration HTTP/1.0\r\nContent-Length: 37\r\n\r\n",
       "pswd=s3cret&Gateway-Connection=line=0", 0, 0, "200", ""},
      {"a posted command that answers with a file",
       "POST http://wendrake/Gateway-Administration HTTP/1.0\r\nContent-Length: 24\r\n\r\n",
       "pswd=s3cret&Gateway-Help", 0, 0, "404", "NOTFOUND[Gateway-Administration]"},
      {"posted without credential",
       "POST http://wendrake/Gateway-Administration HTTP/1.0\r\nContent-Length: 12\r\n\r\n", "Gateway-Help", 0,
       0, "468", "BADPASSWORD"},
      {"request form without password", "GET http://wendrake/Gateway-Admin-Request HTTP/1.0\r\n\r\n", "", 0, 0,
       "468", "BADPASSWORD"},
      {"request form posted without password",
       "POST http://wendrake/Gateway-Admin-Request HTTP/1.0\r\nContent-Length: 13\r\n\r\n", "web_url=x.com",
       0, 0, "468", "BADPASSWORD"},
      {"unknown command behind the password",
       "GET http://wendrake/Gateway-Administration?pswd=s3cret&Nothing= HTTP/1.0\r\n\r\n", "", 0, 0, "404",
       "NOTFOUND[Gateway-Administration]"},
      {"no password set: the gateway PC", "GET http://wendrake/Gateway-Administration?pswd= HTTP/1.0\r\n\r\n",
       "", 0, 1, "200", "ADMIN["},
      {"no password set: the gateway PC without credential",
       "GET http://wendrake/Gateway-Administration HTTP/1.0\r\n\r\n", "", 0, 1, "200", "ADMIN["},
      {"no password set: the gateway PC, an empty query",
       "GET http://wendrake/Gateway-Administration? HTTP/1.0\r\n\r\n", "", 0, 1, "200", "ADMIN["},
      {"no password set: the gateway PC, a command without credential",
       "GET http://wendrake/Gateway-Administration?Gateway-Help HTTP/1.0\r\n\r\n", "", 0, 1, "200", "HELP["},
      {"no password set: the gateway PC posts without credential",
       "POST http://wendrake/Gateway-Administration HTTP/1.0\r\nContent-Length: 12\r\n\r\n", "Gateway-Help", 0,
       1, "404", "NOTFOUND[Gateway-Administration]"},
      {"no password set: another PC without credential",
       "GET http://wendrake/Gateway-Administration HTTP/1.0\r\n\r\n", "", 1, 1, "468", "BADPASSWORD"},
      {"no password set: another PC, a command without credential",
       "GET http://wendrake/Gateway-Administration?Gateway-Help HTTP/1.0\r\n\r\n", "", 1, 1, "468", "BADPASSWORD"},
      {"password set: the gateway PC, a command without credential",
       "GET http://wendrake/Gateway-Administration?Gateway-Help HTTP/1.0\r\n\r\n", "", 0, 0, "468", "BADPASSWORD"},
      {"no password set: the gateway PC's request form still wants the credential",
       "GET http://wendrake/Gateway-Admin-Request HTTP/1.0\r\n\r\n", "", 0, 1, "468", "BADPASSWORD"},
      {"no password set: another PC", "GET http://wendrake/Gateway-Administration?pswd= HTTP/1.0\r\n\r\n", "", 1,
       1, "468", "BADPASSWORD"},
      {"no password set: another PC with the key",
       "GET http://wendrake/Gateway-Administration?pswd=KEY HTTP/1.0\r\n\r\n", "", 1, 1, "468", "BADPASSWORD"},
      {"no password set: another PC with a request form",
       "GET http://wendrake/Gateway-Admin-Request?pswd= HTTP/1.0\r\n\r\n", "", 1, 1, "468", "BADPASSWORD"},
      {"user paths need no password", "GET http://wendrake/Gateway-User?Gateway-User-Doc HTTP/1.0\r\n\r\n", "",
       1, 0, "200", "HELP[]"},
      {"user paths do not reach administration commands",
       "GET http://wendrake/Gateway-User?Gateway-Profile HTTP/1.0\r\n\r\n", "", 1, 0, "404",
       "NOTFOUND[Gateway-User]"},
  };
  // The rows are not const, because the KEY mark in a text is replaced in place.
  for (CASE& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.noPassword) {
      NoPassword();
      // The key has to be asked for again after NoPassword, because the one taken at the top
      // belongs to the password s3cret. The row with KEY then proves that even the valid key of a
      // gateway without password does not let another PC in.
      const std::string noKey = AdminLinkCredential();
      for (size_t at = c.text.find("KEY"); at != std::string::npos; at = c.text.find("KEY")) c.text.replace(at, 3, noKey);
    }
    if (c.other) FromOtherPc();
    const ANSWER answer = Ask(c.text, c.body);
    EXPECT_EQ(answer.status, c.status);
    // compare gives 0 only when the body begins with the expected text. The body is printed on
    // failure, as the status alone seldom tells which page was sent.
    EXPECT_EQ(answer.body.compare(0, c.page.size(), c.page), 0) << answer.body;
    // Whatever the outcome, the password must not come back in the head, where Content-Location
    // repeats the address, nor in the page, where links carry the key in its place.
    EXPECT_EQ(answer.head.find("s3cret"), std::string::npos) << answer.head;
    EXPECT_EQ(answer.body.find("s3cret"), std::string::npos) << answer.body;
    // Puts password and caller back for the next row. Without this, a row that removed the
    // password or moved to the other PC would change the meaning of the rows after it.
    ServerSystem->options.admin.password = PASSWORD("s3cret");
    FromGatewayPc();
  }
}

// The key stands in for the password in the links of the administration pages. It must depend on
// the current password, so that links made earlier stop working once the password is changed.
TEST_F(PseudoHost, TheKeyStopsOpeningWhenThePasswordChanges) {
  const std::string key = AdminLinkCredential();
  // The key appears in pages and addresses, so it must not contain the password in plain text.
  EXPECT_EQ(key.find("s3cret"), std::string::npos);
  const std::string text = "GET http://wendrake/Gateway-Administration?pswd=" + key + "&Gateway-Help HTTP/1.0\r\n\r\n";
  EXPECT_EQ(Ask(text).status, "200");
  ServerSystem->options.admin.password = PASSWORD("other");
  // The very same request that was answered with 200 is now refused; only the password differs
  // between the two calls.
  EXPECT_EQ(Ask(text).status, "468");
  EXPECT_NE(AdminLinkCredential(), key);
}

// Compares three kinds of answers: an administration page, a user page and a plain file.
// Content-Location is given for the first two, with the host written as Wendrake whatever the
// request wrote, and with the value of pswd replaced by asterisks.
TEST_F(PseudoHost, RepliesCarryTheirLengthAndAContentLocationWithoutThePassword) {
  const ANSWER admin = Ask("GET http://wendrake/Gateway-Administration?pswd=s3cret&Gateway-Help HTTP/1.0\r\n\r\n");
  EXPECT_EQ(admin.Header("Content-Location"), "http://Wendrake/Gateway-Administration?pswd=****&Gateway-Help");
  // Compared with the bytes received, after the placeholder has been filled, so a length taken
  // from the unfilled template would fail here.
  EXPECT_EQ(admin.Header("Content-Length"), std::to_string(admin.body.size()));
  EXPECT_EQ(admin.Header("Content-Type"), "text/html");
  // A date in the past makes caches treat the page as stale at once, so an administration page is
  // not shown again from a store.
  EXPECT_EQ(admin.Header("Expires"), "Mon, 01 Jan 1990 00:00:00 GMT");
  // A zero byte in the page would mean that the terminator of a text buffer was sent and counted
  // as part of the body.
  EXPECT_EQ(admin.body.find('\0'), std::string::npos);

  const ANSWER user = Ask("GET http://wendrake/Gateway-User?Help-Menu HTTP/1.0\r\n\r\n");
  EXPECT_EQ(user.status, "200");
  // The empty brackets show that a user page gets no administration key in its placeholder.
  EXPECT_EQ(user.body, "DOCS[]");
  EXPECT_EQ(user.Header("Content-Location"), "http://Wendrake/Gateway-User?Help-Menu");

  // A file named by the path has no Content-Location.
  const ANSWER file = Ask("GET http://wendrake/help.htm HTTP/1.0\r\n\r\n");
  EXPECT_EQ(file.status, "200");
  // "(none)" is what Header gives for a header the reply does not have.
  EXPECT_EQ(file.Header("Content-Location"), "(none)");
  EXPECT_EQ(file.Header("Content-Length"), std::to_string(file.body.size()));
}

// Shows the order in which a path finds its answer: the home page for an empty path, a status page
// for a code such as L203, a file through the map, and otherwise the not-found page with the name
// in it. File names are sensitive to letter case, so HELP.htm is not help.htm. A name with angle
// brackets reaches the page escaped.
TEST_F(PseudoHost, PathsAreFilesStatusPagesOrTheNotFoundPage) {
  // The map leads every .gif name to this one file, which is why the row asking for anything.gif
  // expects these bytes.
  config.Write("one.gif", "GIF89a");
  struct CASE {
    const char* text;
    const char* status;
    // Compared in full. In "LINES[][%s]" the first placeholder was filled with nothing and the
    // second left as it stands, because only the first one is ever replaced.
    const char* body;
    const char* type;
  } cases[] = {
      {"GET http://wendrake/ HTTP/1.0\r\n\r\n", "200", "HOME[]", "text/html"},
      {"GET http://wendrake HTTP/1.0\r\n\r\n", "200", "HOME[]", "text/html"},
      {"GET http://wendrake/HELP.htm HTTP/1.0\r\n\r\n", "404", "NOTFOUND[HELP.htm]", "text/html"},
      {"GET http://wendrake/anything.gif HTTP/1.0\r\n\r\n", "200", "GIF89a", "image/gif"},
      {"GET http://wendrake/missing.htm HTTP/1.0\r\n\r\n", "404", "NOTFOUND[missing.htm]", "text/html"},
      {"GET http://wendrake/setup.exe HTTP/1.0\r\n\r\n", "404", "NOTFOUND[setup.exe]", "text/html"},
      {"GET http://wendrake/KESTRIL.INI HTTP/1.0\r\n\r\n", "404", "NOTFOUND[KESTRIL.INI]", "text/html"},
      {"GET http://wendrake/L203 HTTP/1.0\r\n\r\n", "200", "LINES[][%s]", "text/html"},
      {"GET http://wendrake/a<b>.htm HTTP/1.0\r\n\r\n", "404", "NOTFOUND[a&lt;b&gt;.htm]", "text/html"},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.text);
    const ANSWER answer = Ask(c.text);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.body);
    EXPECT_EQ(answer.Header("Content-Type"), c.type);
    EXPECT_EQ(answer.Header("Content-Length"), std::to_string(answer.body.size()));
  }
}

// A page that cannot be made leaves its trace before the not-found page answers.
TEST_F(PseudoHost, AFailedPageLeavesItsTrace) {
  // Has to exist before the request, since it records only what is traced during its lifetime.
  TRACEREC trace(TRC_APP);
  EXPECT_EQ(Ask("GET http://wendrake/missing.htm HTTP/1.0\r\n\r\n").status, "404");
  EXPECT_TRUE(trace.Has("Process Local Result (error)"));
}

// Tries to leave the folder by parent names, by absolute names, by backslashes, by encoded
// separators, by a zero byte, by map entries and by a symbolic link. The status may differ from
// path to path, so the test asks only that it is not 200 and that no outside text appears.
TEST_F(PseudoHost, NoPathLeavesItsFolder) {
  // The name begins with the folder's own path. A check that merely compares the beginning of the
  // path, without a separator after it, would take this sibling for a place inside.
  const std::string outside = config.Path() + "-outside";
  std::filesystem::create_directories(outside);
  { std::ofstream(outside + "/secret.htm") << "SECRET"; }
  { std::ofstream(outside + "/outside.bad") << "SECRET"; }
  // The link itself lies in the folder and matches an ordinary .htm name, so only a check of what
  // the name leads to can refuse it.
  ASSERT_EQ(::symlink((outside + "/secret.htm").c_str(), (config.Path() + "/link.htm").c_str()), 0);
  std::filesystem::create_directories(config.Path() + "/texts");
  // Served as /a.txt through the map but refused as /texts%2fa.txt: a map entry may name a
  // subfolder, a requested name may not hold a separator.
  config.Write("texts/a.txt", "TEXT");
  // The last path is encoded twice. Decoded once it still holds %2e and %2f as plain characters; a
  // second decoding would turn them into a parent path.
  const char* paths[] = {
      "/../secret.htm",  "/..%2fsecret.htm",   "/%2e%2e/secret.htm", "/%2E%2E%2Fsecret.htm",
      "/..\\secret.htm", "/%5c..%5csecret.htm", "/texts%2fa.txt",     "//etc/hostname",
      "/%2fetc%2fhostname", "/a.htm%00.gif",   "/x.bad",             "/x.abs",
      "/link.htm",       "/..",                "/.%2e/x.htm",        "/%252e%252e%252fsecret.htm",
  };
  for (const char* path : paths) {
    SCOPED_TRACE(path);
    const ANSWER answer = Ask(std::string("GET ") + path + " HTTP/1.0\r\n\r\n");
    EXPECT_NE(answer.status, "200");
    EXPECT_EQ(answer.body.find("SECRET"), std::string::npos);
    EXPECT_EQ(answer.body.find("localhost"), std::string::npos);
  }
  // What the map names inside the folder is served.
  EXPECT_EQ(Ask("GET /b.txt HTTP/1.0\r\n\r\n").status, "404");
  // Proves that the refusals above do not come from the subfolder being out of reach altogether.
  EXPECT_EQ(Ask("GET /a.txt HTTP/1.0\r\n\r\n").body, "TEXT");
  // This folder lies beside the temporary one, not in it, so it has to be removed here.
  std::filesystem::remove_all(outside);
}

TEST_F(PseudoHost, ResolvesNamesThroughTheMap) {
  PROFILE map(nullptr, 0, 1);
  ASSERT_EQ(map.SetString("Local Files", "/", "home.htm,text/html"), 1);
  // The blanks and the tab around the comma must vanish, or they would end up in the path and in
  // the content type.
  ASSERT_EQ(map.SetString("Local Files", "*.htm", "pages/*.htm , \t text/html"), 1);
  ASSERT_EQ(map.SetString("Local Files", "*.gif", "one.gif,image/gif"), 1);
  // An entry without a type falls back to application/octet-stream.
  ASSERT_EQ(map.SetString("Local Files", "special.htm", "other.htm"), 1);
  // The target climbs out of the base directory, so the resolver has to check the mapped name as
  // well as the requested one.
  ASSERT_EQ(map.SetString("Local Files", "*.x", "up/../../x"), 1);
  // The order is retrieval, documents, configuration, map. With the first one empty, the documents
  // directory becomes the base for names that ask for no particular place.
  LOCALDIRS dirs{"", "/docs", "/cfg", &map};
  struct CASE {
    const char* name;
    // useMap sends the name through the map; without it the name is taken as it is. The other two
    // choose the configuration or the documents directory as the base.
    int useMap, fromConfiguration, fromDocuments;
    const char* path;  // null: refused
    const char* type;
  } cases[] = {
      {"help.htm", 1, 0, 0, "/docs/pages/help.htm", "text/html"},
      {"a.b.htm", 1, 0, 0, "/docs/pages/a.b.htm", "text/html"},
      {"/", 1, 0, 0, "/docs/home.htm", "text/html"},
      {"pic.gif", 1, 0, 0, "/docs/one.gif", "image/gif"},
      {"special.htm", 1, 0, 0, "/docs/other.htm", "application/octet-stream"},
      {"noextension", 1, 0, 0, "/docs", "application/octet-stream"},
      {"file.zip", 1, 0, 0, nullptr, "application/octet-stream"},
      {"up.x", 1, 0, 0, nullptr, "application/octet-stream"},
      {"INSTALL.LOG", 0, 1, 0, "/cfg/INSTALL.LOG", "application/octet-stream"},
      {"notfound.htm", 0, 0, 1, "/docs/notfound.htm", "application/octet-stream"},
      {"../x.htm", 1, 0, 0, nullptr, "application/octet-stream"},
      {"..", 0, 1, 0, nullptr, "application/octet-stream"},
      {"a/b", 0, 0, 0, nullptr, "application/octet-stream"},
      {"a\\b.htm", 1, 0, 0, nullptr, "application/octet-stream"},
      {"/etc/passwd", 0, 0, 0, nullptr, "application/octet-stream"},
      {"a%2e.htm", 1, 0, 0, nullptr, "application/octet-stream"},
      {"tab\t.htm", 1, 0, 0, nullptr, "application/octet-stream"},
      {"", 1, 0, 0, nullptr, "application/octet-stream"},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.name);
    // A leftover value, to show that a refusal empties the path instead of leaving the caller with
    // an old one.
    std::string path = "stale";
    std::string type;
    const int found = ResolveLocalPath(dirs, c.name, c.useMap, c.fromConfiguration, c.fromDocuments, &path, &type);
    EXPECT_EQ(found, c.path ? 1 : 0);
    EXPECT_EQ(path, c.path ? c.path : "");
    // The type is set on a refusal too, to application/octet-stream, so the caller never sees an
    // unset one.
    EXPECT_EQ(type, c.type);
  }
  // The base directory: retrieval before documents before the configuration.
  std::string path, type;
  // With no flag the retrieval directory wins; fromDocuments passes it over. Where the documents
  // directory is empty as well, the configuration directory is used.
  LOCALDIRS retrieval{"/ret", "/docs", "/cfg", nullptr};
  EXPECT_EQ(ResolveLocalPath(retrieval, "x.htm", 0, 0, 0, &path, &type), 1);
  EXPECT_EQ(path, "/ret/x.htm");
  EXPECT_EQ(ResolveLocalPath(retrieval, "x.htm", 0, 0, 1, &path, &type), 1);
  EXPECT_EQ(path, "/docs/x.htm");
  LOCALDIRS plain{"", "", "/cfg", nullptr};
  EXPECT_EQ(ResolveLocalPath(plain, "x.htm", 0, 0, 1, &path, &type), 1);
  EXPECT_EQ(path, "/cfg/x.htm");
  EXPECT_EQ(ResolveLocalPath(plain, "x.htm", 1, 0, 0, &path, &type), 0);  // no map: nothing named
  // An oversized name.
  EXPECT_EQ(ResolveLocalPath(dirs, (std::string(300, 'a') + ".htm").c_str(), 1, 0, 0, &path, &type), 0);
}

// Covers what the loader does to the bytes: the first %s is replaced by the argument, later ones
// stay, and a lone percent sign is left alone. "a%sb%sc" with "<X>" becomes "a<X>b%sc". The
// argument goes in unescaped, so escaping is up to the caller.
TEST_F(PseudoHost, LoadsFilesWithTheFirstPlaceholderFilled) {
  struct CASE {
    const char* bytes;
    const char* argument;
    const char* loaded;  // null: no object
  } cases[] = {
      {"a%sb%sc", "<X>", "a<X>b%sc"},
      {"plain", "<X>", "plain"},
      {"%s", "", ""},
      {"50%", "x", "50%"},
      {"bin\0ary%s", "!", nullptr},  // written below with its zero byte
      {"", "x", nullptr},
  };
  // Gives each row a file name of its own, so no row can be answered with the content of an
  // earlier one.
  int index = 0;
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.bytes);
    const std::string name = "load" + std::to_string(index++) + ".htm";
    std::string bytes = c.bytes;
    // A C string ends at its first zero byte, so the row arrives here as "bin". The nine real
    // bytes are put back with an explicit length.
    if (bytes == "bin") bytes = std::string("bin\0ary%s", 9);
    config.Write(name, bytes);
    HTTPOBJECT* object = LoadLocalFile(Instance(), (config.Path() + "/" + name).c_str(), nullptr, c.argument);
    // An empty file gives no object at all, while a file holding just %s with an empty argument
    // gives an object with empty data.
    if (std::string(c.bytes).empty()) {
      EXPECT_EQ(object, nullptr);
      continue;
    }
    ASSERT_NE(object, nullptr);
    // A null wanted text that gets this far belongs to the binary row: the zero byte is kept and
    // the placeholder behind it is still filled, which leaves eight bytes.
    const std::string wanted = c.loaded ? std::string(c.loaded) : std::string("bin\0ary!", 8);
    EXPECT_EQ(object->Data(), wanted);
    EXPECT_EQ(object->complete, 1);
    // The loader hands its caller a reference, which has to be given back.
    object->Release();
  }
  EXPECT_EQ(LoadLocalFile(Instance(), (config.Path() + "/none.htm").c_str(), nullptr, nullptr), nullptr);
  EXPECT_EQ(LoadLocalFile(Instance(), config.Path().c_str(), nullptr, nullptr), nullptr);  // a directory
  // Opening a pipe for reading normally waits until somebody writes to it. The loader must notice
  // that this is no regular file, or the call would hang instead of returning null.
  ASSERT_EQ(::mkfifo((config.Path() + "/pipe.htm").c_str(), 0600), 0);
  EXPECT_EQ(LoadLocalFile(Instance(), (config.Path() + "/pipe.htm").c_str(), nullptr, nullptr), nullptr);
}

// Follows one file through refusal, creation, overwriting and deletion. After each refusal the
// folder is checked too, since a 401 would be worth little if the file had been changed before it
// was sent.
TEST_F(PseudoHost, PutAndDeleteNeedTheAdministratorsCredential) {
  const std::string file = config.Path() + "/new.htm";
  // The explicit length keeps the zero byte in the middle; it equals the Content-Length of 14 sent
  // below.
  const std::string body = std::string("page\0with zero", 14);
  // An empty credential leaves the Authorization header out altogether, while ":" sends one with
  // an empty user and an empty password. The two cases are tested apart further down.
  auto put = [&](const std::string& credential) {
    std::string text = "PUT http://wendrake/new.htm HTTP/1.0\r\nContent-Length: 14\r\n";
    if (!credential.empty()) text += "Authorization: Basic " + Basic(credential) + "\r\n";
    return Ask(text + "\r\n", body);
  };
  auto remove = [&](const std::string& credential) {
    std::string text = "DELETE http://wendrake/new.htm HTTP/1.0\r\n";
    if (!credential.empty()) text += "Authorization: Basic " + Basic(credential) + "\r\n";
    return Ask(text + "\r\n");
  };
  // "s3cre:t" holds the letters of the password split by the colon. It must fail, so the two
  // halves may not be joined before the comparison.
  for (const char* refused : {"", "admin:wrong", "s3cre:t", "admin:S3CRET"}) {
    SCOPED_TRACE(refused);
    const ANSWER answer = put(refused);
    EXPECT_EQ(answer.status, "401");
    EXPECT_EQ(answer.Header("WWW-Authenticate"), "Basic realm = \"Admin Password Required\"");
    EXPECT_FALSE(std::filesystem::exists(file));
  }
  EXPECT_EQ(put("admin:s3cret").status, "200");
  EXPECT_EQ(ReadFile(file), body);  // exactly the body: no zero byte added
  // The password is accepted in the user field as well, with the password field empty.
  EXPECT_EQ(put("s3cret:").status, "200");
  EXPECT_EQ(ReadFile(file), body);
  EXPECT_EQ(remove("").status, "401");
  EXPECT_EQ(remove("admin:wrong").status, "401");
  // The two refused deletions must have left the file in place.
  EXPECT_TRUE(std::filesystem::exists(file));
  EXPECT_EQ(remove("admin:s3cret").status, "200");
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(remove("admin:s3cret").status, "404");  // nothing left to delete

  // Outside the folder, even with the credential.
  const ANSWER escape = Ask("PUT /../escape.htm HTTP/1.0\r\nContent-Length: 1\r\nAuthorization: Basic " +
                                Basic("a:s3cret") + "\r\n\r\n",
                            "x");
  EXPECT_EQ(escape.status, "404");
  // Looks beside the folder for the file that a followed parent path would have made.
  EXPECT_FALSE(std::filesystem::exists(config.Path() + "/../escape.htm"));

  // While no password is set only the gateway PC changes files.
  NoPassword();
  FromOtherPc();
  EXPECT_EQ(put("").status, "401");
  // An empty credential equals the empty password, yet another PC is still refused: with no
  // password set, the caller's address decides.
  EXPECT_EQ(put(":").status, "401");
  FromGatewayPc();
  EXPECT_EQ(put("").status, "200");
  EXPECT_EQ(ReadFile(file), body);
}

// Calls the writer directly. It returns 1 when the body was written and 0 when it was refused, and
// an empty body counts as refused and creates nothing.
TEST_F(PseudoHost, WritesExactlyTheBody) {
  const std::string file = config.Path() + "/w.htm";
  EXPECT_EQ(WriteLocalFile(Instance(), file.c_str(), ""), 0);
  EXPECT_FALSE(std::filesystem::exists(file));
  // Holds a zero byte, a byte above 127 and a CR LF, the bytes that text handling would cut off or
  // change. The length is given because the first byte is already a zero.
  const std::string binary("\x00\x01\xff\r\n", 5);
  EXPECT_EQ(WriteLocalFile(Instance(), file.c_str(), binary), 1);
  EXPECT_EQ(ReadFile(file), binary);
  EXPECT_EQ(WriteLocalFile(Instance(), file.c_str(), "x"), 1);
  EXPECT_EQ(ReadFile(file), "x");  // truncated, not appended
  EXPECT_EQ(WriteLocalFile(Instance(), config.Path().c_str(), "x"), 0);  // a directory
  ASSERT_EQ(::symlink(file.c_str(), (config.Path() + "/l.htm").c_str()), 0);
  // The link is refused although its target lies in the same folder, and the target keeps its old
  // content. A writer that followed links could be led to files elsewhere.
  EXPECT_EQ(WriteLocalFile(Instance(), (config.Path() + "/l.htm").c_str(), "y"), 0);
  EXPECT_EQ(ReadFile(file), "x");
}

// When Max-Forwards is zero the request may go no further, so the gateway answers as the final
// recipient: TRACE sends the request back as the body, OPTIONS sends the allowed methods and no
// body.
TEST_F(PseudoHost, TraceAndOptionsWithoutHopsLeftAreAnsweredHere) {
  const std::string trace = "TRACE http://example.com/ HTTP/1.1\r\nMax-Forwards: 0\r\nX-Mark: m\r\n\r\n";
  const ANSWER echo = Ask(trace);
  EXPECT_EQ(echo.status, "200");
  EXPECT_EQ(echo.Header("Content-Type"), "message/http");
  // Looks for the request line and one header in the echo, so it does not depend on the order of
  // the headers or on others in between.
  EXPECT_NE(echo.body.find("TRACE http://example.com/ HTTP/1.1\r\n"), std::string::npos) << echo.body;
  EXPECT_NE(echo.body.find("X-Mark: m\r\n"), std::string::npos);
  EXPECT_EQ(echo.Header("Content-Length"), std::to_string(echo.body.size()));

  const ANSWER options = Ask("OPTIONS http://example.com/ HTTP/1.1\r\nMax-Forwards: 0\r\n\r\n");
  EXPECT_EQ(options.status, "200");
  // An explicit zero tells the client that no body follows, so it need not wait for one.
  EXPECT_EQ(options.Header("Content-Length"), "0");
  EXPECT_NE(options.Header("Allow"), "(none)");
  EXPECT_TRUE(options.body.empty());
  // A path without point and key resolves to the folder; an unmapped extension does not.
  EXPECT_EQ(Ask("OPTIONS http://example.com/dir HTTP/1.1\r\nMax-Forwards: 0\r\n\r\n").status, "200");
  // The path is resolved like a local file name even though the host is foreign, so a name that
  // the map refuses gives 404.
  EXPECT_EQ(Ask("OPTIONS http://example.com/x.zip HTTP/1.1\r\nMax-Forwards: 0\r\n\r\n").status, "404");
  EXPECT_EQ(Ask("TRACE http://example.com/x.zip HTTP/1.1\r\nMax-Forwards: 0\r\n\r\n").status, "404");
}

// A file counts as unchanged when it is no newer than the date sent, equal dates included. Some
// browsers append the length they hold; it must then match as well.
TEST_F(PseudoHost, ConditionalRequestsOfUnchangedFilesAreNotModified) {
  config.Write("dated.htm", "DATED");
  struct stat info {};
  // Reads the time the file system gave the file, so the rows do not depend on the clock of the
  // test.
  ASSERT_EQ(::stat((config.Path() + "/dated.htm").c_str(), &info), 0);
  // Turns a file time into the text form the header needs. The time is cut to 32 bits, as
  // TIMEVALUE takes it.
  auto date = [](time_t t) {
    char text[kTimeTextSize] = {};
    TIMEVALUE(uint32_t(t)).Format(text, 0, 1);
    return std::string(text);
  };
  // "DATED" has five bytes, so with a later date "length=5" still gives 304, while "length=6"
  // gives 200 and the whole file. A date that cannot be read is ignored and the file is sent.
  struct CASE {
    std::string since;
    const char* status;
  } cases[] = {
      {date(info.st_mtime + 3600), "304"},
      {date(info.st_mtime), "304"},
      {date(info.st_mtime + 3600) + "; length=5", "304"},
      {date(info.st_mtime + 3600) + "; length=6", "200"},
      {date(info.st_mtime - 3600), "200"},
      {"not a date", "200"},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.since);
    const ANSWER answer = Ask("GET http://wendrake/dated.htm HTTP/1.0\r\nIf-Modified-Since: " + c.since + "\r\n\r\n");
    EXPECT_EQ(answer.status, c.status);
    // A 304 must have no body; the browser shows the copy it has.
    EXPECT_EQ(answer.body, std::string(c.status) == "304" ? "" : "DATED");
  }
}

// The status page puts the text in as it gets it, so tags come out as tags. This differs from a
// not-found page made for a path, where the name was escaped before it was handed over.
TEST_F(PseudoHost, StatusPagesTakeTheCallersText) {
  const ANSWER page = Status("404", "<b>x</b>");
  EXPECT_EQ(page.status, "404");
  EXPECT_EQ(page.body, "NOTFOUND[<b>x</b>]");  // the caller's text is made by the caller
  EXPECT_EQ(page.Header("Content-Length"), std::to_string(page.body.size()));
  EXPECT_EQ(page.Header("Expires"), "(none)");
  // The code is found whatever its letter case. The text goes into the first placeholder only.
  EXPECT_EQ(Status("l203", "k").body, "LINES[k][%s]");
  // An unknown code makes no reply, which is read as the status "none". A known code whose
  // template is missing gives the same here.
  EXPECT_EQ(Status("NOCODE", "x").status, "none");
  EXPECT_EQ(Status("457", "x").status, "none");  // its template is not installed
  const ANSWER bare = Status("304", nullptr);     // a code without template
  EXPECT_EQ(bare.status, "304");
  EXPECT_TRUE(bare.body.empty());
  // When even the not-found page is missing, the built-in invalid-request page.
  ::unlink((config.Path() + "/notfound.htm").c_str());
  const ANSWER last = Ask("GET http://wendrake/nothing.htm HTTP/1.0\r\n\r\n");
  // The answer changes from 404 to 457 because the page that should have told of the missing file
  // is missing itself. The request must still end in a complete reply with a fitting length.
  EXPECT_EQ(last.status, "457");
  EXPECT_EQ(last.Header("Content-Length"), std::to_string(last.body.size()));
}

// Without its template a refusal still reaches the browser as a page: the
// built-in texts where the program has them, else the status line's reason as
// title and message; the caller's text follows, escaped. A template, when
// there is one, still wins.
TEST_F(PseudoHost, RefusalsWithoutTheirTemplateGoOutWithABuiltInPage) {
  // Builds the whole expected page. The caller's "<i>why</i>" is always expected escaped after the
  // message, since the built-in page has to protect itself where a template takes the text as it
  // is.
  auto page = [](const std::string& title, const std::string& message) {
    return "<HTML><HEAD><TITLE>" + title + "</TITLE></HEAD>\r\n<BODY><H1>" + title + "</H1>" +
           message + "&lt;i&gt;why&lt;/i&gt;</BODY></HTML>";
  };
  // A code may carry a suffix, or be a name such as R200, while the status sent is always three
  // digits: 480_a goes out as 480, R200 as 473. A suffix can also change the text: 474 has a
  // built-in page of its own, 474_c takes the reason of the status line.
  struct CASE {
    const char* code;
    const char* status;
    std::string body;
  } cases[] = {
      {"455", "455", page("No Connection", "No Connection")},
      {"458", "458", page("Invalid FTP Request", "Invalid FTP Request")},
      {"459", "459", page("User Not Authorized", "User Not Authorized")},
      {"480", "480", page("Wendrake Gateway is Dialing", "Wendrake Gateway is Dialing")},
      {"480_a", "480", page("Wendrake Gateway is Dialing", "Wendrake Gateway is Dialing")},
      {"465", "465", page("No Connection", "No Connection")},
      {"471", "471", page("No Connection", "No Connection")},
      {"472", "472", page("Gateway Not Ready", "Gateway Not Ready")},
      {"R200", "473", page("Invalid Submitted Request", "Invalid Submitted Request")},
      {"475", "475", page("Request Blocked", "Request Blocked")},
      {"403", "403", page("Forbidden", "Forbidden")},
      {"474_c", "474", page("Response Blocked", "Response Blocked")},
      {"401_d", "401", page("Unauthorized", "Unauthorized")},
      {"456", "456", page("Invalid Response", "The response received was invalid.")},
      {"457", "457", page("Invalid Request", "The request received was invalid.")},
      {"474", "474", page("Document Blocked", "Document blocked by Wendrake Filtering.")},
      {"404", "404", "NOTFOUND[<i>why</i>]"},  // its template is installed
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.code);
    ASKED asked;
    Make(&asked, "GET http://example.com/a.htm HTTP/1.0\r\n\r\n", "");
    const ANSWER answer = Read(ErrorReply(Instance(), c.code, asked.request, "<i>why</i>"));
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.body);
    // Taken after the caller's text was escaped and added, so the length covers the longer form.
    EXPECT_EQ(answer.Header("Content-Length"), std::to_string(c.body.size()));
  }
  // A refused method keeps its bare answer with the methods allowed.
  ASKED asked;
  Make(&asked, "GET http://example.com/a.htm HTTP/1.0\r\n\r\n", "");
  const ANSWER refused = Read(ErrorReply(Instance(), "405", asked.request, nullptr));
  EXPECT_EQ(refused.status, "405");
  EXPECT_TRUE(refused.body.empty());
  // The client learns from this header which methods it may use instead, so it must survive
  // although the reply has no page.
  EXPECT_NE(refused.Header("Allow"), "(none)");
}

// The welcome and dialing banners send the browser on to the page it asked for
// with a refresh line; without their templates the built-in page carries the
// same line as it is (not as text), and never becomes the invalid-request page
// when that one's template is installed.
TEST_F(PseudoHost, BannersWithoutTheirTemplateStillSendTheBrowserOn) {
  // The quotation mark and angle brackets of the requested address appear as %22, %3C and %3E.
  // Left as they are, they would end the quoted attribute and let the address add markup to the
  // page.
  const std::string refresh = "<META HTTP-EQUIV=\"refresh\" content=\"0;URL=http://example.com/a.htm?q=%22%3Cb%3E\">";
  // The title serves as heading and message too, and the refresh line follows unescaped, because
  // as text it would not send the browser on.
  auto page = [&](const std::string& title) {
    return "<HTML><HEAD><TITLE>" + title + "</TITLE></HEAD>\r\n<BODY><H1>" + title + "</H1>" + title + refresh +
           "</BODY></HTML>";
  };
  struct CASE {
    const char* code;
    const char* template_;     // the banner's own template, or null
    const char* invalidPage;   // the invalid-request template, or null
    std::string body;
  } cases[] = {
      {"481", nullptr, nullptr, page("Wendrake Welcome")},
      {"481", nullptr, "INVALID[%s]", page("Wendrake Welcome")},
      {"480", nullptr, nullptr, page("Wendrake Gateway is Dialing")},
      {"480", nullptr, "INVALID[%s]", page("Wendrake Gateway is Dialing")},
      {"481", "WELCOME[%s]", nullptr, "WELCOME[" + refresh + "]"},
      {"480", "DIALING[%s]", "INVALID[%s]", "DIALING[" + refresh + "]"},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(std::string(c.code) + (c.template_ ? " template" : "") + (c.invalidPage ? " inv_req" : ""));
    // Each of the two banner codes has a template file of its own. Both this file and the
    // invalid-request page are removed before every row, because a row may have written them and
    // the next may need them absent.
    const std::string own = config.Path() + (std::string(c.code) == "481" ? "/welcome.htm" : "/dialing.htm");
    const std::string invalid = config.Path() + "/inv_req.htm";
    ::unlink(own.c_str());
    ::unlink(invalid.c_str());
    // Write takes a name relative to the folder, so the folder and the slash after it are cut off.
    if (c.template_) config.Write(own.substr(config.Path().size() + 1).c_str(), c.template_);
    if (c.invalidPage) config.Write("inv_req.htm", c.invalidPage);
    ASKED asked;
    Make(&asked, "GET http://example.com/a.htm?q=\"<b> HTTP/1.0\r\nUser-Agent: Mozilla/4.0\r\n\r\n", "");
    // The banner is made from the request that is being held up, whose address goes into the
    // refresh line.
    const ANSWER answer = Read(HttpBannerReply(Instance(), asked.process, asked.request, c.code));
    EXPECT_EQ(answer.status, c.code);
    EXPECT_EQ(answer.body, c.body);
    EXPECT_EQ(answer.Header("Content-Length"), std::to_string(c.body.size()));
  }
  ::unlink((config.Path() + "/inv_req.htm").c_str());
  ::unlink((config.Path() + "/dialing.htm").c_str());
}

// A Referer is sent by the client and proves nothing by itself, so it counts as an administration
// page only with the right password or the key. Host names match in any letter case; the path must
// match exactly, and a longer name such as Gateway-AdministrationX does not.
TEST_F(PseudoHost, AForgedRefererOpensNothing) {
  const std::string key = AdminLinkCredential();
  struct CASE {
    std::string referer;
    int fromAdmin;
    // Set only when the credential is right and the command is Gateway-Cache-Item. The guessed
    // password with the same command leaves it at 0, and so does the key with another command.
    int fromItemPage;
  } cases[] = {
      {"http://Wendrake/Gateway-Administration", 0, 0},
      {"http://Wendrake/Gateway-Administration?pswd=guess&Gateway-Cache-Item=1,2", 0, 0},
      {"http://Wendrake/Gateway-Administration?pswd=s3cret&Gateway-Cache-Item=1,2", 1, 1},
      {"http://wendrake/Gateway-Administration?pswd=" + key + "&Gateway-Cache=", 1, 0},
      {"http://127.0.0.1:8080/Gateway-Administration?pswd=" + key, 1, 0},
      {"http://evil.example/Gateway-Administration?pswd=s3cret", 0, 0},
      {"http://wendrake/gateway-administration?pswd=s3cret", 0, 0},
      {"http://wendrake/Gateway-AdministrationX?pswd=s3cret", 0, 0},
      {"garbage", 0, 0},
      {"http:", 0, 0},
      {"", 0, 0},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.referer);
    ASKED asked;
    Make(&asked, "GET http://example.com/a.gif HTTP/1.0\r\nReferer: " + c.referer + "\r\n\r\n", "");
    ASSERT_NE(asked.request, nullptr);
    // The second argument asks for the credential to be checked.
    EXPECT_EQ(IsFromAdminPage(asked.request, 1), c.fromAdmin);
    EXPECT_EQ(asked.request->fromCachedObjectPage, c.fromItemPage);
  }
  ASKED plain;
  Make(&plain, "GET http://example.com/a.gif HTTP/1.0\r\nReferer: http://wendrake/anything\r\n\r\n", "");
  // With 0 the question is only whether the address names the gateway, so any path on it will do.
  EXPECT_EQ(IsFromAdminPage(plain.request, 0), 1);  // names the gateway, opens nothing by itself
}

// The value is replaced up to its end, which is the ampersand in an address and the line end in a
// header or a setting. Names are found in any letter case, other settings stay readable, and a
// section title that merely contains the word is not touched.
TEST_F(PseudoHost, SecretsAreMaskedForTheViews) {
  struct CASE {
    const char* text;
    const char* masked;
  } cases[] = {
      {"GET /Gateway-Administration?pswd=s3cret&Gateway-Help", "GET /Gateway-Administration?pswd=****&Gateway-Help"},
      {"Administrator Password = abc\r\nUser Security = YES\r\n", "Administrator Password = ****\r\nUser Security = YES\r\n"},
      {"security password=x\n", "security password= ****\n"},
      {"[Passwords]\nName = v\n", "[Passwords]\nName = v\n"},
      {"Authorization: Basic YTpi\r\n", "Authorization: ****\r\n"},
  };
  for (const CASE& c : cases) EXPECT_EQ(MaskViewSecrets(c.text), c.masked) << c.text;
}

// The map as a fresh installation ships it: the template's extension and the
// script's own name both have a type, and no file "proxy.pac" exists.
class ProxyScriptPaths : public LocalFixture {
 protected:
  // Google Test runs the constructor before SetUp, so the extra map lines are already in place
  // when the fixture sets itself up.
  ProxyScriptPaths() {
    extraMap =
        "*.pas = *.pas,application/x-ns-proxy-autoconfig\n"
        "proxy.pac = proxy.pac,application/x-ns-proxy-autoconfig\n";
  }
};

// The script's names must be answered with the filled template before the map is asked. The map
// knows proxy.pac, but no such file exists, and proxy.pas taken as a plain file would go out with
// its %s unfilled.
TEST_F(ProxyScriptPaths, EveryAddressOfTheScriptAnswersItFilled) {
  config.Write("proxy.pas", "PROXY %s; DIRECT");
  const char* targets[] = {
      "/proxy",           "http://wendrake/proxy",     "/PROXY",
      "/proxy.pac",       "http://wendrake/proxy.pac", "/Proxy.PAC",
      "/proxy.pas",       "http://wendrake/proxy.pas", "/Gateway-User?Proxy=",
  };
  for (const char* target : targets) {
    SCOPED_TRACE(target);
    const ANSWER answer = Ask(std::string("GET ") + target + " HTTP/1.0\r\n\r\n");
    EXPECT_EQ(answer.status, "200");
    // The placeholder takes the address and port at which the browser reaches the gateway.
    EXPECT_EQ(answer.body, "PROXY 127.0.0.1:8080; DIRECT");
    EXPECT_EQ(answer.Header("Content-Type"), "application/x-ns-proxy-autoconfig");
  }
  // Other files of the folder stay files.
  config.Write("other.pas", "OTHER");
  // Only the script's own name is special; another .pas file keeps going through the map.
  EXPECT_EQ(Ask("GET /other.pas HTTP/1.0\r\n\r\n").body, "OTHER");
}

}  // namespace

// ---- through the service ------------------------------------------------------------

namespace {

// One exchange from the address given to the service on 127.0.0.1: the
// request sent, the head read, then the body by its length (each read bounded).
std::string Exchange(uint16_t port, const std::string& text, const char* from) {
  const int fd = ConnectFrom(from, port);
  // The text matches none of the expected status lines, so a failed connection shows up in the
  // caller's comparison and its message.
  if (fd < 0) return "no connection";
  std::string reply;
  if (SendAll(fd, text)) {
    reply = ReadUntil(fd, "\r\n\r\n");
    const size_t at = reply.find("Content-Length: ");
    // 16 is the length of "Content-Length: " with its blank, so the number starts there; stoul
    // stops at the CR. Part of the body cannot be missed this way, provided ReadUntil stops right
    // after the blank line.
    if (at != std::string::npos) reply += ReadBytes(fd, std::stoul(reply.substr(at + 16)));
  }
  ::close(fd);
  return reply;
}

// Runs the pseudo-host behind the real listening service, so parsing, sending and closing are
// covered as well. It needs its own small configuration and pages, because it does not build on
// LocalFixture.
class PseudoHostService : public HttpServiceCore {
 protected:
  void SetUp() override {
    HttpServiceCore::SetUp();
    // A fatal failure in the base SetUp only leaves that function. Without this check the rest
    // would go on with a service that is not ready.
    if (HasFatalFailure()) return;
    CopyText(ServerSystem->configDirectory, config.Path().c_str(), sizeof ServerSystem->configDirectory);
    config.Write("KESTRIL.INI", "[Local Files]\n/ = home.htm,text/html\n*.htm = *.htm,text/html\n");
    // The file has to be on disk before this call, and the map loaded from it before the service
    // takes requests.
    ASSERT_EQ(ServerSystem->configuration.Load((config.Path() + "/KESTRIL.INI").c_str()), 1);
    config.Write("home.htm", "HOME[%s]");
    config.Write("wenadmin.htm", "ADMIN[%s]");
    config.Write("inv_pswd.htm", "BADPASSWORD[%s]");
    config.Write("notfound.htm", "NOTFOUND[%s]");
    // Set before the service starts, so no request can meet the gateway without its password.
    ServerSystem->options.admin.password = PASSWORD("s3cret");
    Make();
    port = Start();
    ASSERT_NE(port, 0);
  }
  TEMPDIR config;
  // Set by Start; zero means that the service is not listening.
  uint16_t port = 0;
};

TEST_F(PseudoHostService, AnswersItsOwnPagesOverTheNetwork) {
  struct CASE {
    const char* text;
    const char* from;
    const char* statusLine;
    std::string body;
  } cases[] = {
      {"GET http://wendrake/ HTTP/1.0\r\n\r\n", "127.0.0.1", "HTTP/1.0 200 OK", "HOME[]"},
      {"GET http://wendrake/Gateway-Administration?pswd=s3cret HTTP/1.0\r\n\r\n", "127.0.0.1", "HTTP/1.0 200 OK",
       "ADMIN[" + AdminLinkCredential() + "]"},
      {"GET http://wendrake/Gateway-Administration?pswd=wrong HTTP/1.0\r\n\r\n", "127.0.0.1",
       "HTTP/1.0 468 Invalid Password", "BADPASSWORD[]"},
      {"GET http://127.0.0.1:PORT/none.htm HTTP/1.0\r\n\r\n", "127.0.0.1", "HTTP/1.0 404 Not Found",
       "NOTFOUND[none.htm]"},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.text);
    std::string text = c.text;
    // The port is known only once the service runs, so the table holds a mark in its place. An
    // address with the gateway's own port is what makes this request local.
    if (const size_t at = text.find("PORT"); at != std::string::npos) text.replace(at, 4, std::to_string(port));
    const std::string reply = Exchange(port, text, c.from);
    EXPECT_EQ(reply.compare(0, std::strlen(c.statusLine), c.statusLine), 0) << reply;
    const size_t headEnd = reply.find("\r\n\r\n");
    // The body is cut out behind this point, so a reply without a complete head must stop the row.
    ASSERT_NE(headEnd, std::string::npos) << reply;
    EXPECT_EQ(reply.substr(headEnd + 4), c.body);
    // The line end is part of the search, so an expected 6 does not match a 60.
    EXPECT_NE(reply.find("Content-Length: " + std::to_string(c.body.size()) + "\r\n"), std::string::npos);
    EXPECT_EQ(reply.find("s3cret"), std::string::npos);
  }
}

}  // namespace

// ---- the shipped documents ---------------------------------------------------------------

namespace {

// Counts the places a page offers for filling, stepping over both characters after each find:
// "a%sb%sc" gives 2. The bound of 1000 ends the count on a file that is nothing like a page.
int Placeholders(const std::string& text) {
  int count = 0;
  for (size_t at = text.find("%s"); at != std::string::npos && count < 1000; at = text.find("%s", at + 2)) ++count;
  return count;
}

// Ties the program's tables to the files it is installed with. The loader fills one placeholder,
// so a template without one would lose its text, and one with two would show a bare %s to the
// browser.
TEST(ShippedDocuments, EveryPageTheGatewayNamesIsInstalledWithItsPlaceholders) {
  const std::string config = WENDRAKE_DEFAULT_CONFIG;
  PROFILE profile((config + "/KESTRIL.INI").c_str());
  const std::string folder = profile.Get("HTTP Configuration", "Document Directory");
  ASSERT_FALSE(folder.empty());
  const std::string documents = config + "/" + folder;
  struct NAMED {
    std::string file;
    int placeholders;
  };
  // Pages that neither table lists as a template, each with its own number of placeholders. The
  // tables add theirs below with one each.
  std::vector<NAMED> named = {{"welcwind.htm", 1}, {"creview.htm", 8}, {"proxy.pas", 2}};
  for (const HTTPSTATUSROW* row = HttpStatusTable(); row->key; ++row)
    if (row->templateFile) named.push_back({row->templateFile, 1});
  for (const LOCALCOMMAND* table : {LocalUserCommands(), LocalAdminCommands()})
    for (const LOCALCOMMAND* row = table; row->name; ++row)
      if (row->type == LOCAL_TEMPLATE) named.push_back({row->fileName, 1});
  for (const NAMED& page : named) {
    SCOPED_TRACE(page.file);
    const std::string text = ReadFile(documents + "/" + page.file);
    // A file that is missing and one that is empty look alike here, and either would leave the
    // gateway without that page.
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(Placeholders(text), page.placeholders);
    EXPECT_EQ(text.find('\0'), std::string::npos);
  }
  // The map of the shipped configuration serves the home page and the help.
  LOCALDIRS dirs{"", documents, config, &profile};
  for (const char* name : {"/", "help.htm", "proxy.pas"}) {
    SCOPED_TRACE(name);
    std::string path, type;
    ASSERT_EQ(ResolveLocalPath(dirs, name, 1, 0, 0, &path, &type), 1);
    EXPECT_TRUE(std::filesystem::is_regular_file(path)) << path;
    // The default type would mean that the entry in the map has no type, and a browser would offer
    // the page for saving instead of showing it.
    EXPECT_NE(type, "application/octet-stream");
  }
}

}  // namespace

// The time is passed in, so waits can be checked to the millisecond without sleeping. The first
// two wrong tries cost nothing and the third sets the first wait. Each further one doubles it: a
// failure at 10 blocks until 10 + first, one made then blocks until 10 + 3 * first.
TEST(AdminGuesses, WrongPasswordsFromOnePcWaitLongerAndLongerUntilARightOne) {
  ADMINGUESSES guesses;
  const int64_t first = ADMINGUESSES::kFirstDelayMs;
  struct STEP {
    int64_t at;
    const char* pc;
    bool wrong;  // a wrong one (else a try that is only asked about)
    int64_t delay;  // for a wrong one: the wait it sets
    int mayTry;     // before it
  } steps[] = {
      {0, "10.0.0.5", true, 0, 1},
      {5, "10.0.0.5", true, 0, 1},
      {10, "10.0.0.5", true, first, 1},      // the free tries are used up
      {10 + first - 1, "10.0.0.5", false, 0, 0},
      {10 + first - 1, "10.0.0.6", true, 0, 1},  // another PC has its own count
      {10 + first, "10.0.0.5", true, 2 * first, 1},
      {10 + 3 * first, "10.0.0.5", true, 4 * first, 1},
  };
  for (const STEP& s : steps) {
    SCOPED_TRACE(std::string(s.pc) + " at " + std::to_string(s.at));
    // Asked before the failure is recorded, so it shows the state that the earlier steps left. One
    // millisecond before the end of the wait the answer is still 0, at its end it is 1.
    EXPECT_EQ(guesses.MayTry(s.pc, s.at), s.mayTry);
    if (s.wrong) { EXPECT_EQ(guesses.Failed(s.pc, s.at), s.delay); }
  }
  // The wait grows to its bound and no further.
  int64_t now = 100000, delay = 0;
  // Each failure comes at the very moment the wait before it ends. Forty doublings are far more
  // than needed to reach the bound, so the last value shows that growth stops there.
  for (int i = 0; i < 40; ++i) {
    delay = guesses.Failed("10.0.0.5", now);
    now += delay;
  }
  EXPECT_EQ(delay, ADMINGUESSES::kLongestDelayMs);
  // now lies exactly at the end of the last wait, so one millisecond earlier must still be
  // refused.
  EXPECT_EQ(guesses.MayTry("10.0.0.5", now - 1), 0);
  // A right one clears the count.
  guesses.Succeeded("10.0.0.5");
  // The same moment that was refused a line before is now allowed, so success ends a running wait
  // as well as the count.
  EXPECT_EQ(guesses.MayTry("10.0.0.5", now - 1), 1);
  EXPECT_EQ(guesses.Failed("10.0.0.5", now), 0);
  // The record is bounded: many PCs push out the quietest.
  for (size_t i = 0; i < ADMINGUESSES::kMostPcs + 8; ++i) guesses.Failed("pc" + std::to_string(i), now + int64_t(i));
  EXPECT_EQ(guesses.Failed("pc0", now + 10000), 0) << "counted afresh";
}

// File changes are checked through the Authorization header, not pswd. This shows that guesses
// made there are counted too, so that way in offers no more tries than the administration page.
TEST_F(PseudoHost, WrongBasicCredentialsForFilesSlowAnotherPcLikeWrongPasswords) {
  auto put = [&](const std::string& credential) {
    return Ask("PUT http://wendrake/slow.htm HTTP/1.0\r\nContent-Length: 1\r\nAuthorization: Basic " +
                   Basic(credential) + "\r\n\r\n",
               "x");
  };
  // The gateway PC comes first, and its wrong tries must have no effect on it. The other PC then
  // makes the same tries and is held back.
  for (const bool other : {false, true}) {
    SCOPED_TRACE(other ? "another PC" : "the gateway PC");
    if (other) FromOtherPc();
    // Two more than the free tries, so a wait is certainly running when the right credential
    // follows.
    for (int i = 0; i < ADMINGUESSES::kFreeTries + 2; ++i) EXPECT_EQ(put("admin:guess").status, "401");
    // At once after them: the right one is heard only from the gateway PC.
    EXPECT_EQ(put("admin:s3cret").status, other ? "401" : "200");
    FromGatewayPc();
  }
  // The record of guesses outlives the fixture. Clearing the count of this address keeps a test
  // that follows from starting with a wait still running.
  AdminGuesses().Succeeded("127.0.0.2");
}

TEST_F(PseudoHost, WrongPasswordsSlowAnotherPcButNeverTheGatewayPc) {
  const std::string wrong = "GET http://wendrake/Gateway-Administration?pswd=guess HTTP/1.0\r\n\r\n";
  const std::string right = "GET http://wendrake/Gateway-Administration?pswd=s3cret HTTP/1.0\r\n\r\n";
  for (const bool other : {false, true}) {
    SCOPED_TRACE(other ? "another PC" : "the gateway PC");
    if (other) FromOtherPc();
    // A try during the wait gets the same 468 as a wrong password, so the status does not tell the
    // caller which of the two it was.
    for (int i = 0; i < ADMINGUESSES::kFreeTries + 2; ++i) EXPECT_EQ(Ask(wrong).status, "468");
    // At once after them: the right one is heard only from the gateway PC.
    EXPECT_EQ(Ask(right).status, other ? "468" : "200");
    FromGatewayPc();
  }
  // The last tries came from the other PC and left its wait running, so the shared record is
  // cleared here too.
  AdminGuesses().Succeeded("127.0.0.2");
}
