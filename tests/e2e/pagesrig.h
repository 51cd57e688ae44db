// Test support for the gateway's own pages end to end: a run of the program on
// a fresh installation's configuration (the shipped KESTRIL.INI and documents,
// its ports moved to free ones of 127.0.0.1), outside programs (curl, a Python
// origin, a browser) run with bounded waits, and their output.
#pragma once
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "platform/password.h"
#include "origin.h"
#include "program.h"

// A program found on the PATH, or empty.
inline std::string OnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    const std::string full = dir + "/" + name;
    if (!dir.empty() && access(full.c_str(), X_OK) == 0) return full;
  }
  return {};
}

// Runs a program to its end (it must bound itself: curl's --max-time, the
// browser's own time-out), its standard output returned; the exit code in
// `code`. Standard error goes to `errors` when given, else nowhere.
inline std::string Capture(std::vector<std::string> argv, int* code = nullptr, const std::string& errors = "") {
  int pipeEnds[2];
  if (pipe(pipeEnds) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 1);
  posix_spawn_file_actions_addclose(&actions, pipeEnds[0]);
  posix_spawn_file_actions_addopen(&actions, 2, errors.empty() ? "/dev/null" : errors.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0600);
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipeEnds[1]);
  std::string out;
  if (spawned == 0) {
    char buffer[65536];
    for (;;) {
      const ssize_t n = read(pipeEnds[0], buffer, sizeof buffer);
      if (n <= 0) break;
      out.append(buffer, size_t(n));
    }
  }
  close(pipeEnds[0]);
  int status = 0;
  if (spawned == 0) waitpid(pid, &status, 0);
  if (code) *code = spawned != 0 ? -1 : WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
  return out;
}

// A web origin on 127.0.0.1, or another loopback address (Python's
// http.server), serving the files of its folder; every request line it gets
// is appended to "requests.txt" beside it.
class ORIGIN {
 public:
  explicit ORIGIN(const std::string& bound = "127.0.0.1")
      : address(bound),
        m_run(m_dir, "origin",
              "import functools, http.server, os, sys\n"
              "served, log, portfile, address = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]\n"
              "class Handler(http.server.SimpleHTTPRequestHandler):\n"
              "    def log_message(self, form, *args):\n"
              "        with open(log, 'a') as out:\n"
              "            out.write(self.requestline + '\\n')\n"
              "server = http.server.ThreadingHTTPServer((address, 0),\n"
              "    functools.partial(Handler, directory=served))\n"
              "with open(portfile + '.part', 'w') as out:\n"
              "    out.write(str(server.server_address[1]))\n"
              "os.rename(portfile + '.part', portfile)\n"
              "server.serve_forever()\n",
              {Site(), m_dir / "requests.txt", m_dir / "port", address}, m_dir / "port") {
    port = m_run.port;
  }
  void Serve(const std::string& name, const std::string& bytes) { m_dir.Write("site/" + name, bytes); }
  std::string FilePath(const std::string& name) const { return m_dir / ("site/" + name); }
  std::string Requests() const { return m_dir.Read("requests.txt"); }
  std::string Url(const std::string& path) const { return "http://" + address + ":" + std::to_string(port) + path; }
  bool Running() const { return port > 0; }

  int port = 0;
  // The loopback address it listens on.
  std::string address;

 private:
  // The served folder, made before the origin starts.
  std::string Site() const {
    std::filesystem::create_directory(m_dir / "site");
    return m_dir / "site";
  }

  TEMPDIR m_dir;
  ORIGINRUN m_run;
};

// What curl got: the status of the last reply, its head and its body.
struct CURLREPLY {
  int status = 0;
  std::string head;
  std::string body;
  // curl's exit code and its own message when it got no reply ("(56) Recv failure: ...").
  std::string error;
  std::string Header(const std::string& name) const {
    std::smatch found;
    const std::regex line("(^|\r\n)" + name + ": ([^\r\n]*)", std::regex::icase);
    return std::regex_search(head, found, line) ? found[2].str() : std::string();
  }
};

inline CURLREPLY ReadCurlOutput(const std::string& out) {
  CURLREPLY reply;
  size_t at = 0;
  // Interim replies ("100 Continue") come before the last one.
  for (int heads = 0; heads < 4; ++heads) {
    const size_t end = out.find("\r\n\r\n", at);
    if (out.compare(at, 5, "HTTP/") != 0 || end == std::string::npos) break;
    reply.head = out.substr(at, end - at);
    reply.status = std::atoi(out.c_str() + at + 9);
    at = end + 4;
    if (reply.status >= 200) break;
  }
  reply.body = out.substr(at);
  return reply;
}

// The program on a fresh installation's configuration: KESTRIL.INI and the
// document folder as shipped, free ports on 127.0.0.1, the administrator
// password given (stored as the options store it).
class Installation : public Program {
 protected:
  void Install(const std::string& password = "", const std::string& serverConfiguration = "") {
    std::error_code error;
    std::filesystem::copy(std::string(WENDRAKE_DEFAULT_CONFIG) + "/DOCS", Dir() / "DOCS",
                          std::filesystem::copy_options::recursive, error);
    ASSERT_FALSE(error) << error.message();
    Configure(serverConfiguration);
    std::string ini = Dir().Read("KESTRIL.INI");
    char stored[PASSWORD_ENCODED_SIZE] = {};
    ASSERT_EQ(PASSWORD(password.c_str()).Encode(TEXTSPAN(stored, int32_t(sizeof stored))), 1);
    ini = std::regex_replace(ini, std::regex("Administrator Password =[^\n]*"),
                             "Administrator Password = " + std::string(stored));
    Dir().Write("KESTRIL.INI", ini);
    std::smatch found;
    const std::regex http("\\[HTTP Configuration\\][^\\[]*TCP/IP Service Port = ([0-9]+)");
    ASSERT_TRUE(std::regex_search(ini, found, http));
    httpPort = std::atoi(found[1].str().c_str());
  }
  // Adds `ini` lines to the installed configuration, each at the top of its
  // section ("[Section]\nKey = value"); a section not there yet is appended.
  void Add(const std::string& ini) {
    std::string text = Dir().Read("KESTRIL.INI");
    const std::regex section("\\[([^\\]]+)\\]\n((?:[^\\[][^\n]*\n)*)");
    for (auto at = std::sregex_iterator(ini.begin(), ini.end(), section); at != std::sregex_iterator(); ++at) {
      const std::string head = "[" + (*at)[1].str() + "]\n";
      const size_t where = text.find(head);
      if (where == std::string::npos)
        text += "\n" + head + (*at)[2].str();
      else
        text.insert(where + head.size(), (*at)[2].str());
    }
    Dir().Write("KESTRIL.INI", text);
  }
  // Starts the program and waits until its web service answers.
  RUN* Start() {
    m_run = std::make_unique<RUN>(Dir(), WENDRAKE_PROGRAM);
    EXPECT_TRUE(Ready() && Eventually([&] { return Accepts(httpPort); })) << m_run->Errors();
    return m_run.get();
  }
  // Whatever the test did, the program is still running and stops cleanly.
  void TearDown() override {
    if (!m_run || m_run->Ended()) return;
    ASSERT_EQ(kill(m_run->Pid(), SIGTERM), 0);
    EXPECT_EQ(m_run->Wait(), 0) << m_run->Errors();
  }
  std::string Proxy() const { return "http://127.0.0.1:" + std::to_string(httpPort); }

  // curl through the gateway as its proxy (or straight to the URL when
  // `throughProxy` is false), bounded by its own time-out.
  CURLREPLY Curl(const std::string& url, std::vector<std::string> options = {}, bool throughProxy = true) {
    std::vector<std::string> argv = {"curl", "-s", "-i", "--max-time", "20"};
    if (throughProxy) {
      argv.push_back("-x");
      argv.push_back(Proxy());
    }
    argv.push_back("-S");
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(url);
    static std::atomic<int> calls{0};
    const std::string errors = Dir() / ("curl" + std::to_string(++calls) + ".err");
    int code = 0;
    CURLREPLY reply = ReadCurlOutput(Capture(argv, &code, errors));
    if (code != 0) reply.error = "curl exit " + std::to_string(code) + ": " + ReadFile(errors);
    std::remove(errors.c_str());
    return reply;
  }

  int httpPort = 0;

 private:
  std::unique_ptr<RUN> m_run;
};
