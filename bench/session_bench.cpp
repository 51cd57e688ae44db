// Short sessions against a service on 127.0.0.1 (the TELNET gateway of a running
// program, say): each connects, reads until the welcome has come, and closes.
// For each number of clients given, that many run at once, each making the
// same number of sessions one after another; printed: sessions a second, those
// whose welcome never came within 10 s, and the slowest welcome.
//
//   bench_session_bench <port> [clients, e.g. "1,3,10" (default)] [sessions per client (default 1000)]
//                       [welcome text (default the TELNET gateway's)]
//
// Run by bench/conn_bench against the program; not part of the tests.
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include "support/sessionrun.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s port [clients] [sessions per client] [welcome]\n", argv[0]);
    return 2;
  }
  const uint16_t port = uint16_t(std::atoi(argv[1]));
  const std::string counts = argc > 2 ? argv[2] : "1,3,10";
  const int perClient = argc > 3 ? std::atoi(argv[3]) : 1000;
  const std::string welcome = argc > 4 ? argv[4] : "Welcome to the Wendrake TELNET Gateway.";
  std::stringstream list(counts);
  int failed = 0;
  for (std::string item; std::getline(list, item, ',');) {
    const int clients = std::atoi(item.c_str());
    if (clients <= 0) continue;
    const SESSIONRUN run = RunSessions(port, clients, perClient, welcome);
    std::printf("sessions, %2d clients at once: %8.1f sessions/s  (%lld made, %lld without welcome: %lld not "
                "connected, %lld ended first; slowest welcome %.1f ms)\n",
                clients, run.seconds > 0 ? double(run.sessions) / run.seconds : 0.0,
                static_cast<long long>(run.sessions), static_cast<long long>(run.missing),
                static_cast<long long>(run.notConnected), static_cast<long long>(run.ended), run.slowestMs);
    std::fflush(stdout);
    if (run.missing) failed = 1;
  }
  return failed;
}
