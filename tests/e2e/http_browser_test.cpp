// A real browser (headless Chromium) set up only by the gateway's proxy.pac:
// it browses a page with images on a local origin through the gateway, and the
// gateway's own pages; screenshots of each are kept in the build tree's test
// output folder (test-output/browser/) for anyone to look at.
#include <netdb.h>

#include "gateways/ftprig.h"
#include "pagesrig.h"

namespace {

constexpr const char* kPassword = "s3cret-Pw";

// This PC's own name when it resolves to a loopback address. The browser never
// sends loopback addresses or "localhost" to a proxy a proxy.pac names, so the
// origin is reached by this name.
std::string LoopbackHostName() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0 || !*name) return {};
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* found = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &found) != 0 || !found) return {};
  const uint32_t address = ntohl(reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr.s_addr);
  freeaddrinfo(found);
  return (address >> 24) == 127 ? std::string(name) : std::string();
}

// A small PNG of one colour (made by Python's zlib).
void WritePng(const std::string& path, int red, int green, int blue) {
  const std::string script =
      "import struct, sys, zlib\n"
      "w = h = 48\n"
      "row = b'\\x00' + bytes([" + std::to_string(red) + ", " + std::to_string(green) + ", " +
      std::to_string(blue) + "]) * w\n"
      "def chunk(kind, data):\n"
      "    body = kind + data\n"
      "    return struct.pack('>I', len(data)) + body + struct.pack('>I', zlib.crc32(body))\n"
      "png = b'\\x89PNG\\r\\n\\x1a\\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', w, h, 8, 2, 0, 0, 0))\n"
      "png += chunk(b'IDAT', zlib.compress(row * h)) + chunk(b'IEND', b'')\n"
      "open(sys.argv[1], 'wb').write(png)\n";
  Capture({"python3", "-c", script, path});
}

class Browser : public Installation {
 protected:
  void SetUp() override {
    chromium = OnPath("chromium");
    if (chromium.empty()) GTEST_SKIP() << "the chromium package is not installed";
    output = std::string(WENDRAKE_TEST_OUTPUT) + "/browser";
    std::filesystem::create_directories(output);
  }

  // One run of the browser on the URL, set up by the gateway's proxy.pac alone
  // (the browser's own background traffic switched off); bounded by `timeout`.
  std::string Run(const std::string& url, const std::vector<std::string>& what) {
    std::vector<std::string> argv = {
        "timeout", "-k", "10", "90", chromium, "--headless=new", "--no-sandbox", "--disable-gpu",
        "--no-first-run", "--no-default-browser-check", "--disable-background-networking",
        "--disable-component-update", "--disable-sync", "--disable-default-apps", "--disable-extensions",
        "--disable-domain-reliability", "--metrics-recording-only",
        "--disable-features=NetworkTimeServiceQuerying,OptimizationHints,MediaRouter,Translate",
        "--user-data-dir=" + profile.Path(), "--window-size=1100,800",
        "--proxy-pac-url=" + Proxy() + "/proxy", "--proxy-bypass-list=<-loopback>"};
    argv.insert(argv.end(), what.begin(), what.end());
    argv.push_back(url);
    return Capture(argv, nullptr, profile / "browser-errors.txt");
  }
  // The page as the browser built it, and a screenshot of it kept as `name`.
  std::string Visit(const std::string& url, const std::string& name) {
    const std::string shot = output + "/" + name;
    std::filesystem::remove(shot);
    Run(url, {"--screenshot=" + shot});
    EXPECT_GT(std::filesystem::exists(shot) ? std::filesystem::file_size(shot) : 0u, 1000u)
        << name << ": " << profile.Read("browser-errors.txt");
    return Run(url, {"--dump-dom"});
  }

  std::string chromium;
  std::string output;
  TEMPDIR profile;
};

}  // namespace

TEST_F(Browser, SetUpByProxyPacItBrowsesThroughTheGatewayAndShowsItsPages) {
  ORIGIN origin;
  ASSERT_TRUE(origin.Running());
  const std::string host = LoopbackHostName();
  origin.Serve("index.html",
               "<html><head><title>Origin page</title></head><body><h1>Origin page through the gateway</h1>"
               "<p><img src=\"red.png\" alt=\"red\"> <img src=\"blue.png\" alt=\"blue\"></p></body></html>");
  WritePng(origin.FilePath("red.png"), 220, 40, 40);
  WritePng(origin.FilePath("blue.png"), 40, 80, 220);
  Install(kPassword);
  Start();
  const std::string admin = "http://wendrake/Gateway-Administration?pswd=" + std::string(kPassword);

  // A page with images on the origin, by a name the browser sends to the proxy.
  if (host.empty()) {
    ADD_FAILURE() << "this PC's name does not resolve to a loopback address: the origin cannot be browsed "
                     "through the proxy without leaving 127.0.0.0/8";
  } else {
    const std::string page = Visit("http://" + host + ":" + std::to_string(origin.port) + "/index.html",
                                   "origin-page-through-gateway.png");
    EXPECT_NE(page.find("Origin page through the gateway"), std::string::npos) << page;
    EXPECT_NE(origin.Requests().find("GET /red.png"), std::string::npos) << origin.Requests();
    EXPECT_NE(origin.Requests().find("GET /blue.png"), std::string::npos) << origin.Requests();
    // The gateway fetched them: they are in its cache under that site.
    const CURLREPLY cached = Curl(admin + "&Cache-File=x");
    EXPECT_NE(cached.body.find("Web Site " + host + ":" + std::to_string(origin.port)), std::string::npos) << cached.body;
    EXPECT_NE(cached.body.find("/red.png"), std::string::npos) << cached.body;
  }

  // A real FTP listing: a directory of an FTP server fetched as ftp:// through
  // the gateway. The browser has no FTP of its own, so the page the gateway
  // made is shown from the origin.
  TEMPDIR ftpFiles;
  std::filesystem::create_directories(ftpFiles / "pub/incoming");
  ftpFiles.Write("pub/README.txt", std::string(12345, 'r'));
  ftpFiles.Write("pub/wendrake notes.txt", "notes\n");
  ftpFiles.Write("pub/a<b>&c.txt", "markup in a name\n");
  PYFTPSERVER ftp(ftpFiles.Path());
  std::string listingUrl;
  if (!ftp.Running()) {
    ADD_FAILURE() << "the Python FTP server library is not installed: no FTP listing to show";
  } else if (!host.empty()) {
    const CURLREPLY listing = Curl("ftp://127.0.0.1:" + std::to_string(ftp.port) + "/pub/");
    EXPECT_EQ(listing.status, 200) << listing.head;
    EXPECT_NE(listing.body.find("README.txt"), std::string::npos) << listing.body;
    EXPECT_NE(listing.body.find(">a&lt;b&gt;&amp;c.txt<"), std::string::npos) << listing.body;
    origin.Serve("listing.html", listing.body);
    listingUrl = "http://" + host + ":" + std::to_string(origin.port) + "/listing.html";
  }

  // The gateway's own pages (the FTP listing served by the origin, when the
  // name is there to reach it).
  struct {
    std::string url;
    const char* shot;
    const char* shown;
  } pages[] = {
      {admin, "gateway-admin-menu.png", "Gateway Administration"},
      {admin + (host.empty() ? std::string("&Gateway-Sites=x")
                             : "&Gateway-Cache=*-" + host + ":" + std::to_string(origin.port)),
       "gateway-cache.png", "Contents of the"},
      {admin + "&Gateway-Status=x", "gateway-status.png", "Client Connections"},
      {listingUrl, "gateway-ftp-listing.png", "wendrake notes.txt"},
  };
  for (const auto& p : pages) {
    if (p.url.empty()) continue;
    SCOPED_TRACE(p.shot);
    const std::string page = Visit(p.url, p.shot);
    EXPECT_NE(page.find(p.shown), std::string::npos) << page;
    EXPECT_EQ(page.find(kPassword), std::string::npos);
  }
}
