// Test support for requests through the proxy: the HTTP service of a server
// core of its own (httpcore.h), browsers as plain sockets from 127.x
// addresses, origins as scripted servers on 127.0.0.1.
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

// The platform's socket names first, then the system's socket headers.
#include "httpcore.h"
#include "server/appuser.h"
#include "../gateways/telpeers.h"

class ProxyExchange : public HttpServiceCore {
 protected:
  void SetUp() override {
    HttpServiceCore::SetUp();
    cfg->loginBanner = 0;
    cfg->dialingBanner = 0;
    // Status pages from templates that show their code and their text.
    const char* pages[][2] = {{"bad_user.htm", "459"}, {"notready.htm", "472"}, {"dialing.htm", "480"},
                              {"welcome.htm", "481"}, {"nohttps.htm", "475"},  {"forbiddn.htm", "403"},
                              {"notfound.htm", "404"}};
    for (const auto& page : pages) documents.Write(page[0], std::string("PAGE ") + page[1] + " [%s]");
    CopyText(cfg->documentDirectory, documents.Path().c_str(), sizeof cfg->documentDirectory);
  }
  // A user for the PC at the address (before Run: the service copies them in).
  void Account(const char* name, const char* address, uint32_t mask = APPUSER::kAllServices,
               int firstAccessToday = 0) {
    USEROPTIONS& users = ServerSystem->options.users;
    APPUSER* user = new APPUSER(address, name, nullptr, 0, users.Store());
    user->AddRef();
    user->accessMask = mask;
    user->firstAccessToday = firstAccessToday;
    users.AddUser(user, 0, 1);
    user->Release();
  }
  void TearDown() override {
    // Origins that closed have left the pool of idle server connections
    // before the service stops.
    if (definition) {
      WaitFor([&] { return definition->IdleOutboundCount() == 0; }, 5000);
      WaitFor([&] { return Instance()->monitor->Connections().Count() <= 1; }, 5000);
    }
    HttpServiceCore::TearDown();
  }
  // Starts the service; its port.
  uint16_t Run() {
    Make();
    port = Start();
    return port;
  }
  // Sends the bytes from a browser at `from` and reads the answer up to the
  // close (HTTP/1.0 browsers are not kept).
  std::string Ask(const std::string& request, const char* from = "127.0.0.1") {
    const int fd = ConnectFrom(from, port);
    if (fd < 0) return "(no connection)";
    std::string got;
    if (SendAll(fd, request)) ReadToEnd(fd, &got);
    ::close(fd);
    return got;
  }
  // The status code of an answer ("" without a status line).
  static std::string StatusOf(const std::string& answer) {
    if (answer.compare(0, 5, "HTTP/") != 0) return "";
    const size_t blank = answer.find(' ');
    return blank == std::string::npos ? "" : answer.substr(blank + 1, 3);
  }
  // The body of an answer (after its blank line).
  static std::string BodyOf(const std::string& answer) {
    const size_t end = answer.find("\r\n\r\n");
    return end == std::string::npos ? "" : answer.substr(end + 4);
  }
  std::string Url(uint16_t target, const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(target) + path;
  }

  TEMPDIR documents;
  uint16_t port = 0;
};

// The origin's side: reads one request head (bounded by the socket's time-out).
inline std::string ReadHead(int fd) { return ReadUntil(fd, "\r\n\r\n"); }
// The origin answers, then keeps its side open until the test has read the
// answer through the proxy (bounded by the socket's time-out) and closes.
inline void AnswerThenClose(int fd, const std::string& reply, const std::atomic<bool>& read) {
  SendAll(fd, reply);
  for (int turns = 0; turns < kPeerTimeoutSeconds * 100 && !read.load(); ++turns)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}
