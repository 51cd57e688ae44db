// The gateway's own pages through the running program, with curl: the proxy
// configuration file, the administration pages and their password, the cache
// pages, the local files and their map, PUT and DELETE, TRACE, and the request
// form.

#include "pagesrig.h"

namespace {

constexpr const char* kPassword = "s3cret-Pw";
constexpr const char* kAdmin = "http://wendrake/Gateway-Administration";

// The administration key a page carries in its links and forms (never the password).
std::string KeyIn(const std::string& page) {
  std::smatch found;
  const std::regex key("(?:pswd=|NAME=pswd VALUE=\")(k[0-9a-f]{32})");
  return std::regex_search(page, found, key) ? found[1].str() : std::string();
}

// A text with the zero bytes it holds.
template <size_t N>
std::string Bytes(const char (&text)[N]) {
  return std::string(text, N - 1);
}

// Every file the program wrote in its folder, but its settings file.
std::string EverythingWritten(const TEMPDIR& dir) {
  std::string all;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.Path())) {
    if (!entry.is_regular_file() || entry.path().filename() == "KESTRIL.INI") continue;
    if (entry.path().string().find("/DOCS/") != std::string::npos) continue;
    all += ReadFile(entry.path().string());
  }
  return all;
}

class GatewayPages : public Installation {};

}  // namespace

TEST_F(GatewayPages, AFreshInstallationAnswersProxyPacAndAdministersOnlyTheGatewayPc) {
  Install();
  Start();
  const std::string pac = "PROXY 127.0.0.1:" + std::to_string(httpPort);
  // The configuration file under each name a browser may be given, through the
  // proxy and asked of the gateway directly.
  for (const char* name : {"/proxy", "/proxy.pac", "/proxy.pas"})
  for (bool throughProxy : {true, false}) {
    SCOPED_TRACE(std::string(name) + (throughProxy ? " through the proxy" : " directly"));
    const CURLREPLY reply = Curl((throughProxy ? std::string("http://wendrake") : Proxy()) + name, {}, throughProxy);
    EXPECT_EQ(reply.status, 200) << reply.head;
    EXPECT_EQ(reply.Header("Content-Type"), "application/x-ns-proxy-autoconfig");
    EXPECT_NE(reply.body.find("function FindProxyForURL"), std::string::npos) << reply.body;
    EXPECT_NE(reply.body.find(pac), std::string::npos) << reply.body;
    EXPECT_EQ(reply.body.find('%'), std::string::npos) << "every placeholder filled: " << reply.body;
    EXPECT_EQ(reply.Header("Content-Length"), std::to_string(reply.body.size()));
  }
  // The icons of the ftp:// listing pages.
  for (const char* icon : {"arrow.gif", "binary.gif", "folder.gif", "text.gif"}) {
    SCOPED_TRACE(icon);
    const CURLREPLY reply = Curl(std::string("http://Wendrake/") + icon, {}, true);
    EXPECT_EQ(reply.status, 200) << reply.head;
    EXPECT_EQ(reply.Header("Content-Type"), "image/gif");
    EXPECT_EQ(reply.body.substr(0, 6), "GIF89a");
  }
  // No password: the menu for the gateway PC, with or without the empty
  // credential; nothing for another PC of the LAN.
  const struct {
    const char* query;
    const char* from;
    bool menu;
  } asks[] = {{"?pswd=", "127.0.0.1", true},  {"", "127.0.0.1", true},   {"?", "127.0.0.1", true},
              {"?pswd=", "127.0.0.2", false}, {"", "127.0.0.2", false}, {"?", "127.0.0.2", false}};
  for (const auto& ask : asks) {
    SCOPED_TRACE(std::string(ask.from) + " " + ask.query);
    const CURLREPLY reply = Curl(std::string(kAdmin) + ask.query, {"--interface", ask.from});
    if (ask.menu) {
      EXPECT_EQ(reply.status, 200);
      EXPECT_NE(reply.body.find("<H1>Gateway Administration</H1>"), std::string::npos) << reply.body;
      EXPECT_NE(KeyIn(reply.body), "");
    } else {
      EXPECT_NE(reply.status, 200);
      EXPECT_EQ(reply.body.find("Gateway Administration"), std::string::npos) << reply.body;
    }
  }
}

TEST_F(GatewayPages, EveryAdministrationPathWantsThePassword) {
  Install(kPassword);
  RUN* run = Start();
  // Each command and what its page shows when the credential is right.
  const struct {
    const char* command;
    const char* shown;
  } commands[] = {
      {"", "<H1>Gateway Administration</H1>"},
      {"Gateway-Admin-Menu=x", "<H1>Gateway Administration</H1>"},
      {"Gateway-Status=x", "Client Connections"},
      // The browser's own interface with the mask the system gives it.
      {"Gateway-Status=x", "Interface 1, IP Address = 127.0.0.1, Subnet Mask = 255.0.0.0</BLOCKQUOTE>"},
      {"Gateway-Sites=x", "Contents of the HTTP cache"},
      {"Gateway-Cache=x", "Contents of the HTTP cache"},
      {"Cache-Remove-SiteList=x", "Remove items from the HTTP Cache"},
      {"Cache-File=x", "Contents of the HTTP cache"},
      {"Gateway-Request-List=x", "Scheduled HTTP requests"},
      {"Request-Remove-List=x", "Remove requests from the HTTP schedule"},
      {"Gateway-Log=x", "System log started"},
      {"Gateway-Profile=x", "[HTTP Configuration]"},
      {"Gateway-Trace=x", "Trace Output"},
      {"Gateway-Help=x", "Using the Gateway"},
      {"Gateway-Connection=x", "<H1>Lines</H1>"},
  };
  std::string key;
  for (const auto& c : commands) {
    const std::string command = c.command;
    const struct {
      const char* what;
      std::string query;
      bool admitted;
    } credentials[] = {
        {"missing", command.empty() ? "" : "?" + command, false},
        {"empty", "?pswd=" + (command.empty() ? "" : "&" + command), false},
        {"wrong", "?pswd=s3cret-pw" + (command.empty() ? "" : "&" + command), false},
        {"longer", "?pswd=s3cret-Pw1" + (command.empty() ? "" : "&" + command), false},
        {"right", std::string("?pswd=") + kPassword + (command.empty() ? "" : "&" + command), true},
    };
    for (const auto& k : credentials) {
      SCOPED_TRACE(std::string(c.command) + " with the password " + k.what);
      const CURLREPLY reply = Curl(kAdmin + k.query);
      if (!k.admitted) {
        EXPECT_EQ(reply.status, 468) << reply.head;
        EXPECT_EQ(reply.body.find(c.shown), std::string::npos) << reply.body;
        continue;
      }
      EXPECT_EQ(reply.status, 200) << reply.head;
      EXPECT_NE(reply.body.find(c.shown), std::string::npos) << reply.body;
      // The password itself is never shown again: links carry the key, the
      // page's own address is masked.
      EXPECT_EQ(reply.body.find(kPassword), std::string::npos) << reply.body;
      EXPECT_EQ(reply.head.find(kPassword), std::string::npos) << reply.head;
      EXPECT_NE(reply.Header("Content-Location").find("pswd=****"), std::string::npos) << reply.head;
      if (key.empty()) key = KeyIn(reply.body);
    }
  }
  // The key the pages carry opens the pages; the request form's own
  // administration path wants it too.
  ASSERT_NE(key, "");
  EXPECT_EQ(Curl(std::string(kAdmin) + "?pswd=" + key + "&Gateway-Status=x").status, 200);
  for (const char* refused : {"http://wendrake/Gateway-Admin-Request", "http://wendrake/Gateway-Admin-Request?pswd=wrong"}) {
    SCOPED_TRACE(refused);
    EXPECT_EQ(Curl(refused).status, 468);
  }
  EXPECT_EQ(Curl("http://wendrake/Gateway-Admin-Request?pswd=" + key).status, 200);
  // A forged Referer naming the administration page opens nothing.
  const CURLREPLY forged = Curl(std::string(kAdmin) + "?Gateway-Status=x",
                                {"-H", std::string("Referer: ") + kAdmin + "?pswd=guess"});
  EXPECT_EQ(forged.status, 468);
  // The files made for the views are gone once they were sent.
  for (const char* made : {"PROFILE.TMP", "SYSTEMLOG.TMP", "TRACE.DAT", "CACHE.DAT"})
    EXPECT_FALSE(Dir().Exists(made)) << made;
  // Nothing the program wrote holds the password or the key.
  const std::string written = EverythingWritten(Dir());
  EXPECT_EQ(written.find(kPassword), std::string::npos);
  EXPECT_EQ(written.find(key), std::string::npos);
  ASSERT_EQ(kill(run->Pid(), SIGTERM), 0);
  EXPECT_EQ(run->Wait(), 0) << run->Errors();
  EXPECT_EQ(EverythingWritten(Dir()).find(kPassword), std::string::npos);
}

TEST_F(GatewayPages, CachedSitesAndObjectsAreBrowsedAndRemoved) {
  ORIGIN origin;
  ASSERT_TRUE(origin.Running());
  origin.Serve("page.html", "<html><body>cached <b>page</b></body></html>");
  Install(kPassword);
  Start();
  const std::string site = "127.0.0.1:" + std::to_string(origin.port);
  // The page through the proxy (a few tries: the first forwarded request of a
  // run is not always answered yet).
  CURLREPLY fetched;
  for (int tries = 0; tries < 3 && fetched.status != 200; ++tries)
    fetched = Curl(origin.Url("/page.html"), {"--max-time", "8"});
  ASSERT_EQ(fetched.status, 200);
  const std::string admin = std::string(kAdmin) + "?pswd=" + kPassword;
  const CURLREPLY sites = Curl(admin + "&Gateway-Sites=x");
  EXPECT_NE(sites.body.find(">" + site + "</A>"), std::string::npos) << sites.body;
  const CURLREPLY objects = Curl(admin + "&Gateway-Cache=*-" + site);
  EXPECT_EQ(objects.status, 200);
  EXPECT_NE(objects.body.find("<A HREF=\"" + origin.Url("/page.html") + "\""), std::string::npos) << objects.body;
  EXPECT_NE(objects.body.find("Total Size = "), std::string::npos) << objects.body;
  const CURLREPLY listing = Curl(admin + "&Cache-File=x");
  EXPECT_EQ(listing.Header("Content-Type"), "text/plain");
  EXPECT_NE(listing.body.find("Web Site " + site), std::string::npos) << listing.body;

  // The removal page links each object to its removal; following it, the
  // object is no longer listed.
  const CURLREPLY removal = Curl(admin + "&Cache-Remove-List=*-" + site);
  std::smatch link;
  ASSERT_TRUE(std::regex_search(removal.body, link, std::regex("HREF=\"(http://Wendrake/[^\"]*Cache-Remove-Item=[^\"]*page\\.html)\"")))
      << removal.body;
  const CURLREPLY removed = Curl(link[1].str());
  EXPECT_LT(removed.status, 400) << removed.head;
  EXPECT_TRUE(Eventually([&] { return Curl(admin + "&Gateway-Cache=*-" + site).body.find("/page.html") == std::string::npos; }, 10000))
      << Curl(admin + "&Gateway-Cache=*-" + site).body;
}

TEST_F(GatewayPages, LocalFilesFollowTheMapAndNothingOutsideTheDocuments) {
  Install(kPassword);
  Dir().Write("DOCS/note.txt", Bytes("plain\0text\r\nexact bytes\n"));
  Dir().Write("DOCS/tool.exe", "not mapped");
  Dir().Write("secret.txt", "outside the documents");
  Start();
  const struct {
    const char* path;
    int status;
    const char* type;
    std::string body;  // the whole body, or a part of it when it begins with "~"
  } cases[] = {
      {"/", 200, "text/html", "~Gateway"},
      {"/help.htm", 200, "text/html", "~<H1>Using the Gateway</H1>"},
      {"/note.txt", 200, "text/plain", Bytes("plain\0text\r\nexact bytes\n")},
      {"/tool.exe", 404, "", ""},
      {"/no-such.htm", 404, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const CURLREPLY reply = Curl(std::string("http://wendrake") + c.path);
    EXPECT_EQ(reply.status, c.status) << reply.head;
    if (c.status != 200) {
      EXPECT_EQ(reply.body.find("not mapped"), std::string::npos);
      continue;
    }
    EXPECT_EQ(reply.Header("Content-Type"), c.type);
    if (c.body[0] == '~')
      EXPECT_NE(reply.body.find(c.body.substr(1)), std::string::npos) << reply.body;
    else
      EXPECT_EQ(reply.body, c.body);
  }
  // Paths that climb out of the document folder, as sent (curl leaves them be).
  for (const char* path : {"/../secret.txt", "/%2e%2e/secret.txt", "/..%2fsecret.txt", "/%2e%2e%2fsecret.txt",
                           "/DOCS/../../secret.txt", "/.%2e/secret.txt", "/..%5csecret.txt", "//etc/passwd",
                           "/%2fetc%2fpasswd", "/....//secret.txt"}) {
    SCOPED_TRACE(path);
    for (bool throughProxy : {true, false}) {
      const CURLREPLY reply = Curl((throughProxy ? std::string("http://wendrake") : Proxy()) + path,
                                   {"--path-as-is"}, throughProxy);
      EXPECT_NE(reply.status, 200) << reply.head;
      EXPECT_NE(reply.status, 0) << "answered";
      EXPECT_EQ(reply.body.find("outside the documents"), std::string::npos);
      EXPECT_EQ(reply.body.find("root:"), std::string::npos);
    }
  }
}

TEST_F(GatewayPages, PutAndDeleteChangeLocalFilesOnlyWithTheAdministratorsCredential) {
  Install(kPassword);
  Start();
  TEMPDIR sent;
  const std::string body = Bytes("uploaded\0exactly\r\n");
  sent.Write("body", body);
  const std::string url = "http://wendrake/upload.txt";
  const std::string right = std::string(kPassword) + ":x";
  const struct {
    const char* what;
    std::vector<std::string> credential;
    bool admitted;
  } cases[] = {
      {"none", {}, false},
      {"wrong", {"-u", "admin:wrong"}, false},
      {"not basic", {"-H", std::string("Authorization: Digest ") + kPassword}, false},
      {"password as the user", {"-u", right}, true},
      {"password as the password", {"-u", std::string("admin:") + kPassword}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(Dir() / "DOCS/upload.txt");
    std::vector<std::string> put = {"-X", "PUT", "--data-binary", "@" + sent / "body"};
    put.insert(put.end(), c.credential.begin(), c.credential.end());
    const CURLREPLY stored = Curl(url, put);
    if (!c.admitted) {
      EXPECT_EQ(stored.status, 401) << stored.head;
      EXPECT_NE(stored.Header("WWW-Authenticate").find("Basic"), std::string::npos) << stored.head;
      EXPECT_FALSE(Dir().Exists("DOCS/upload.txt"));
      continue;
    }
    EXPECT_LT(stored.status, 300) << stored.head;
    EXPECT_EQ(Dir().Read("DOCS/upload.txt"), body) << "the body, byte for byte";
    EXPECT_EQ(Curl(url).body, body);
  }
  // DELETE: refused without the credential, the file stays; then removed.
  ASSERT_TRUE(Dir().Exists("DOCS/upload.txt"));
  EXPECT_EQ(Curl(url, {"-X", "DELETE"}).status, 401);
  EXPECT_EQ(Curl(url, {"-X", "DELETE", "-u", "admin:wrong"}).status, 401);
  EXPECT_TRUE(Dir().Exists("DOCS/upload.txt"));
  EXPECT_LT(Curl(url, {"-X", "DELETE", "-u", right}).status, 300);
  EXPECT_FALSE(Dir().Exists("DOCS/upload.txt"));
  EXPECT_EQ(Curl(url).status, 404);
  // A PUT that climbs out of the folder writes nothing.
  EXPECT_NE(Curl("http://wendrake/../escaped.txt", {"--path-as-is", "-X", "PUT", "--data-binary", "x", "-u", right}).status, 200);
  EXPECT_FALSE(Dir().Exists("escaped.txt"));
}

TEST_F(GatewayPages, TraceWithNoForwardsLeftIsEchoedByTheGateway) {
  Install(kPassword);
  Start();
  // A port nothing listens on: the echo must come from the gateway itself.
  const std::string url = "http://127.0.0.1:" + std::to_string(FreePort()) + "/traced";
  const CURLREPLY echo = Curl(url, {"-X", "TRACE", "-H", "Max-Forwards: 0", "-H", "X-Probe: seen"});
  EXPECT_EQ(echo.status, 200) << echo.head;
  EXPECT_EQ(echo.Header("Content-Type"), "message/http");
  EXPECT_NE(echo.body.find("TRACE "), std::string::npos) << echo.body;
  EXPECT_NE(echo.body.find("/traced"), std::string::npos) << echo.body;
  EXPECT_NE(echo.body.find("X-Probe: seen"), std::string::npos) << echo.body;
  EXPECT_EQ(echo.Header("Content-Length"), std::to_string(echo.body.size()));
}

TEST_F(GatewayPages, TheRequestFormQueuesOnlyCheckedRequests) {
  ORIGIN origin;
  ASSERT_TRUE(origin.Running());
  origin.Serve("scheduled.html", "<html>scheduled</html>");
  Install(kPassword);
  Start();
  const std::string form = "http://wendrake/Gateway-User-Request";
  // The request file, wherever the program keeps it.
  auto requestFile = [&] {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(Dir().Path()))
      if (entry.path().filename() == "WENDRAKE.REQ") return ReadFile(entry.path().string());
    return std::string();
  };
  const struct {
    const char* what;
    std::string fields;
    const char* refusal;
  } refused[] = {
      {"no fields", "", "Missing Request Parameters"},
      {"no start", "web_url=" + origin.Url("/x"), "Missing Start Time"},
      {"a bad start time", "start=at&at_time=25:99&web_url=" + origin.Url("/x"), "Invalid Start Time"},
      {"markup in a field", "start=at&at_time=%3Cscript%3E&web_url=" + origin.Url("/x"), "&lt;script&gt;"},
      {"a bad repeat", "start=now&frequency=hourly&web_url=" + origin.Url("/x"), ""},
      {"output above the folder", "start=now&savetofile=..%2F..%2FKESTRIL.INI&web_url=" + origin.Url("/x"), "Bad Form Data"},
      {"an absolute output", "start=now&savetofile=%2Ftmp%2Fout.htm&web_url=" + origin.Url("/x"), "Bad Form Data"},
      {"output on another PC", "start=now&savetoserver=pc&savetofile=x.htm&web_url=" + origin.Url("/x"), "Bad Form Data"},
      {"CR LF in the address", "start=now&web_url=" + origin.Url("/x%0D%0AX-Injected:%201"), "Bad Form Data"},
      {"LF in the output", "start=now&savetofile=a%0Ab.htm&web_url=" + origin.Url("/x"), "Bad Form Data"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    const CURLREPLY reply = Curl(form, {"--data-binary", c.fields});
    EXPECT_EQ(reply.status, 473) << reply.head << reply.body.substr(0, 400);
    EXPECT_NE(reply.body.find("refused: "), std::string::npos) << reply.body.substr(0, 400);
    EXPECT_NE(reply.body.find(c.refusal), std::string::npos) << reply.body.substr(0, 400);
    EXPECT_EQ(reply.body.find("<script>"), std::string::npos);
    EXPECT_EQ(requestFile().find("X-Injected"), std::string::npos);
    EXPECT_EQ(requestFile(), "") << "nothing queued";
  }
  // A checked request is queued, saved, and run.
  const CURLREPLY queued = Curl(form, {"--data-binary", "start=now&web_url=" + origin.Url("/scheduled.html")});
  EXPECT_EQ(queued.status, 200) << queued.head;
  EXPECT_NE(queued.body.find("<H1>Request Scheduled</H1>"), std::string::npos) << queued.body;
  const std::string saved = requestFile();
  EXPECT_NE(saved.find("GET " + origin.Url("/scheduled.html") + " HTTP/1.0\r\n"), std::string::npos) << saved;
  EXPECT_NE(saved.find("IMMEDIATE"), std::string::npos);
  EXPECT_TRUE(Eventually([&] { return origin.Requests().find("GET /scheduled.html") != std::string::npos; }, 20000))
      << origin.Requests();
  // One for later stays queued, and the administrator's list shows it.
  const CURLREPLY later = Curl(form, {"--data-binary", "start=on&on_day=Sunday&on_time=9:00&web_url=" + origin.Url("/later.html")});
  EXPECT_EQ(later.status, 200) << later.head;
  const CURLREPLY list = Curl(std::string(kAdmin) + "?pswd=" + kPassword + "&Gateway-Request-List=x");
  EXPECT_NE(list.body.find(origin.Url("/later.html")), std::string::npos) << list.body;
  EXPECT_EQ(origin.Requests().find("/later.html"), std::string::npos);

  // The removal list links it to its removal. A wrong or missing credential,
  // or a number of no request, removes nothing; the link removes it from the
  // schedule and from the request file.
  const CURLREPLY removal = Curl(std::string(kAdmin) + "?pswd=" + kPassword + "&Request-Remove-List=x");
  std::smatch link;
  ASSERT_TRUE(std::regex_search(removal.body, link,
                                std::regex("HREF=\"(http://Wendrake/Gateway-Administration\\?pswd=(k[0-9a-f]{32})"
                                           "&Request-Remove-Item=([0-9A-Fa-f]+))\"")))
      << removal.body;
  const std::string key = link[2].str(), id = link[3].str();
  const struct {
    std::string query;
    int status;
  } kept[] = {
      {"?Request-Remove-Item=" + id, 468},
      {"?pswd=wrong&Request-Remove-Item=" + id, 468},
      {"?pswd=" + key + "&Request-Remove-Item=0", 302},
      {"?pswd=" + key + "&Request-Remove-Item=zz", 302},
      {"?pswd=" + key + "&Request-Remove-Item=" + id + "0", 302},
      {"?pswd=" + key + "&Request-Remove-Item=" + std::string(300, 'f'), 302},
  };
  for (const auto& c : kept) {
    SCOPED_TRACE(c.query.substr(0, 80));
    EXPECT_EQ(Curl(kAdmin + c.query).status, c.status);
    EXPECT_NE(requestFile().find(origin.Url("/later.html")), std::string::npos);
  }
  const CURLREPLY removed = Curl(link[1].str());
  EXPECT_EQ(removed.status, 302) << removed.head;
  EXPECT_NE(removed.Header("Location").find("/Gateway-Administration?pswd=" + key + "&Request-Remove-List=*"),
            std::string::npos)
      << removed.head;
  EXPECT_EQ(removed.Header("Location").find(kPassword), std::string::npos);
  EXPECT_EQ(requestFile().find(origin.Url("/later.html")), std::string::npos) << requestFile();
  EXPECT_EQ(Curl(std::string(kAdmin) + "?pswd=" + kPassword + "&Gateway-Request-List=x").body.find(
                origin.Url("/later.html")),
            std::string::npos);
}
