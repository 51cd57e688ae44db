// ftp:// URLs through the program's HTTP proxy: curl asks the proxy, whose FTP
// client fetches from an FTP server on loopback (the Python FTP server
// library). Files of several sizes arrive whole (compared by their SHA-256),
// a byte range arrives as a 206, a directory as its listing page, a refused
// log-in as 458, and a URL whose path would add an FTP command of its own is
// refused before anything is sent.
#include <cstdio>

#include "program.h"

#include "gateways/ftprig.h"

namespace {

// Runs the command; its standard output (bounded: the command is given a
// time limit by curl's own options).
std::string Output(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  for (int turn = 0; turn < 100000; ++turn) {
    const size_t n = std::fread(buffer, 1, sizeof buffer, pipe);
    if (n == 0) break;
    out.append(buffer, n);
  }
  ::pclose(pipe);
  return out;
}

std::string Sha256Of(const std::string& path) {
  const std::string line = Output("sha256sum '" + path + "'");
  return line.substr(0, line.find(' '));
}

class HttpFtpProgram : public Program {
 protected:
  // curl through the proxy: the status code, and the body into `file`.
  std::string Fetch(const std::string& url, const std::string& file, const std::string& options = "") {
    return Output("curl -s --max-time 60 -o '" + file + "' -w '%{http_code}' -x http://127.0.0.1:" +
                  std::to_string(httpPort) + " " + options + " '" + url + "'");
  }
};

std::string Pattern(size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = char((i * 131 + seed) & 0xFF);
  return bytes;
}

}  // namespace

TEST_F(HttpFtpProgram, FilesRangesListingsAndRefusalsThroughTheProxy) {
  TEMPDIR served;
  served.Write("empty.bin", "");
  served.Write("one-k.bin", Pattern(1024, 3));
  served.Write("big.bin", Pattern(5 * 1024 * 1024, 7));
  served.Write("range.bin", Pattern(300000, 11));
  std::filesystem::create_directory(served / "pub");
  served.Write("pub/a b.txt", "spaces\n");
  served.Write("pub/x#y.txt", "hash\n");
  served.Write("pub/<c>.txt", "angle\n");
  PYFTPSERVER server(served.Path());
  if (!server.Running()) GTEST_SKIP() << "the Python FTP server library is not installed";
  Configure();
  RUN run(Dir(), WENDRAKE_PROGRAM);
  ASSERT_TRUE(Ready() && Eventually([&] { return Accepts(httpPort); })) << run.Errors();
  const std::string base = "ftp://127.0.0.1:" + std::to_string(server.port) + "/";
  TEMPDIR got;

  // Whole files, every byte.
  for (const char* name : {"empty.bin", "one-k.bin", "big.bin"}) {
    SCOPED_TRACE(name);
    const std::string file = got / name;
    EXPECT_EQ(Fetch(base + name, file), "200");
    EXPECT_EQ(Sha256Of(file), Sha256Of(served / name));
  }

  struct CASE {
    const char* name;
    std::string url;
    std::string options;
    std::string status;
    std::string body;  // the body holds this ("" nothing checked)
  } cases[] = {
      {"a range of bytes", base + "range.bin", "-r 100-199", "206", Pattern(300000, 11).substr(100, 100)},
      {"a directory becomes its listing page", base + "pub/", "", "200", "Directory of"},
      {"a log-in the server refuses", "ftp://nobody:wrong@127.0.0.1:" + std::to_string(server.port) + "/one-k.bin",
       "", "458", ""},
      {"CR LF in the path", base + "one-k.bin%0d%0aDELE%20one-k.bin", "", "457", ""},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = got / "case.out";
    std::filesystem::remove(file);
    EXPECT_EQ(Fetch(c.url, file, c.options), c.status);
    const std::string body = ReadFile(file);
    if (!c.body.empty()) {
      EXPECT_NE(body.find(c.body), std::string::npos) << body.size() << " bytes: " << body.substr(0, 200);
    }
  }
  // The listing names its files escaped for links and for text (asked again,
  // the page comes from the cache whole).
  EXPECT_EQ(Fetch(base + "pub/", got / "listing.html"), "200");
  const std::string listing = ReadFile(got / "listing.html");
  for (const char* escaped : {"a%20b.txt", "x%23y.txt", "&lt;c&gt;.txt"})
    EXPECT_NE(listing.find(escaped), std::string::npos) << escaped << "\n" << listing;
  // The page ends with its markup, not with the terminator it was built with.
  EXPECT_EQ(listing.find('\0'), std::string::npos);
  const size_t last = listing.find_last_not_of("\r\n ");
  ASSERT_GE(last, 6u);
  EXPECT_EQ(listing.substr(last - 6, 7), "</HTML>") << listing;
  // The refused path sent nothing: the file is still there.
  EXPECT_TRUE(std::filesystem::exists(served / "one-k.bin"));
  // The password is never written to the log.
  EXPECT_EQ(SystemLog(Dir()).find("wrong"), std::string::npos);

  ASSERT_EQ(kill(run.Pid(), SIGTERM), 0);
  EXPECT_EQ(run.Wait(), 0) << run.Errors();
}
