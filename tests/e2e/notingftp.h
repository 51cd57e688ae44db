// Test support: an FTP server of the test's own on the Python FTP server
// library that notes what it saw, for counting what reached the server.
#pragma once
#include <sstream>
#include <string>

#include "gateways/ftprig.h"
#include "program.h"

// An FTP server of the test's own on the Python FTP server library: the user
// "alice" (password "secret") and anonymous users, both with write access,
// optionally sending data slowly (bytes per second), and a log of what it saw
// ("connect", "login <user>", "login-failed <user>", "retr <file>",
// "received <file>", "incomplete <file>", "ABOR"), one line each.
class NOTINGFTPSERVER : public PYFTPSERVER {
 public:
  // With `drops`, the first that many RETRs of a file whose name begins
  // with "drop" end the control connection instead ("dropped").
  NOTINGFTPSERVER(const TEMPDIR& work, const std::string& root, int bytesPerSecond = 0, int drops = 0)
      : m_log(work / ("ftp-" + std::to_string(bytesPerSecond) + ".log")) {
    if (!Available()) return;
    const std::string script = work / "notingftp.py";
    work.Write("notingftp.py", R"PY(import os, sys
from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler, ThrottledDTPHandler
from pyftpdlib.servers import FTPServer
root, port, log, rate, drops = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4]), [int(sys.argv[5])]
def note(text):
    with open(log, 'a') as f:
        f.write(text + '\n')
class Handler(FTPHandler):
    def on_connect(self): note('connect')
    def on_login(self, user): note('login ' + user)
    def on_login_failed(self, user, password): note('login-failed ' + user)
    def on_file_received(self, path): note('received ' + os.path.basename(path))
    def on_incomplete_file_sent(self, path): note('incomplete ' + os.path.basename(path))
    def ftp_RETR(self, path):
        note('retr ' + os.path.basename(path))
        if os.path.basename(path).startswith('drop') and drops[0] > 0:
            drops[0] -= 1
            note('dropped')
            self.close()
            return
        return FTPHandler.ftp_RETR(self, path)
    def ftp_ABOR(self, line):
        note('ABOR')
        return FTPHandler.ftp_ABOR(self, line)
authorizer = DummyAuthorizer()
authorizer.add_user('alice', 'secret', root, perm='elradfmwMT')
authorizer.add_anonymous(root, perm='elradfmwMT')
Handler.authorizer = authorizer
if rate > 0:
    class Slow(ThrottledDTPHandler):
        read_limit = rate
        write_limit = rate
    Handler.dtp_handler = Slow
open(log, 'a').close()
FTPServer(('127.0.0.1', port), Handler).serve_forever()
)PY");
    Start({script, root, kPortArgument, m_log, std::to_string(bytesPerSecond), std::to_string(drops)});
  }
  NOTINGFTPSERVER(const NOTINGFTPSERVER&) = delete;
  NOTINGFTPSERVER& operator=(const NOTINGFTPSERVER&) = delete;

  // How many lines of the log are exactly `line`.
  int Count(const std::string& line) const {
    std::istringstream in(ReadFile(m_log));
    int n = 0;
    std::string seen;
    for (int turn = 0; turn < 100000 && std::getline(in, seen); ++turn) n += seen == line;
    return n;
  }
  std::string Log() const { return ReadFile(m_log); }

 private:
  std::string m_log;
};
