// A fixture for the pseudo-host: the page fixture's server root and service
// definition, a configuration directory with its [Local Files] map, an
// administrator password, and a browser whose address the test chooses. A
// request text is answered as the service's worker would have it answered.
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "http/httpcmds.h"
#include "http/httpflow.h"
#include "http/httpmeth.h"
#include "http/httpreq.h"
#include "http/httpresp.h"
#include "pagefix.h"
#include "server/appinst.h"

class LocalFixture : public PageFixture {
 protected:
  void SetUp() override {
    PageFixture::SetUp();
    if (HasFatalFailure()) return;
    ServerSystem->options.admin.password = PASSWORD("s3cret");
    CopyText(ServerSystem->configDirectory, config.Path().c_str(), sizeof ServerSystem->configDirectory);
    CopyText(ServerSystem->options.users.localUserName, "GatewayPC",
             sizeof ServerSystem->options.users.localUserName);
    config.Write("KESTRIL.INI",
                 "[Local Files]\n"
                 "/ = home.htm,text/html\n"
                 "*.htm = *.htm, \ttext/html\n"
                 "*.gif = one.gif,image/gif\n"
                 "*.txt = texts/*.txt,text/plain\n"
                 "*.bad = ../outside.bad,text/plain\n"
                 "*.abs = /etc/hostname,text/plain\n" +
                     extraMap);
    ASSERT_EQ(ServerSystem->configuration.Load((config.Path() + "/KESTRIL.INI").c_str()), 1);
    config.Write("home.htm", "HOME[%s]");
    config.Write("help.htm", "HELP[%s]");
    config.Write("wenadmin.htm", "ADMIN[%s]");
    config.Write("wendocs.htm", "DOCS[%s]");
    config.Write("notfound.htm", "NOTFOUND[%s]");
    config.Write("inv_pswd.htm", "BADPASSWORD[%s]");
    config.Write("wenlines.htm", "LINES[%s][%s]");
    config.Write("adminaut.htm", "ADMINAUT");
    current = this;
    HttpLocalPeerHook = &PeerOfTest;
    FromGatewayPc();
  }
  void TearDown() override {
    HttpLocalPeerHook = nullptr;
    current = nullptr;
    PageFixture::TearDown();
  }

  // The browser runs on the gateway PC itself, or on another PC.
  void FromGatewayPc() { peer = {"127.0.0.1", "127.0.0.1", "gwhost", 8080}; }
  void FromOtherPc() { peer = {"127.0.0.1", "127.0.0.2", "gwhost", 8080}; }
  void NoPassword() { ServerSystem->options.admin.password = PASSWORD(""); }

  HTTPAPPINSTANCE* Instance() { return dynamic_cast<HTTPAPPINSTANCE*>(definition->FirstInstance()); }

  struct ANSWER {
    std::string status;  // "none" when nothing answered
    std::string head;
    std::string body;
    std::string Header(const char* name) const {
      const std::string key = std::string("\r\n") + name + ": ";
      const size_t at = head.find(key);
      if (at == std::string::npos) return "(none)";
      const size_t start = at + key.size();
      return head.substr(start, head.find("\r\n", start) - start);
    }
  };

  // A parsed request with a step of its own, released together.
  struct ASKED {
    HTTPREQUEST* request = nullptr;
    APPREQUEST* process = nullptr;
    ~ASKED() {
      if (request) request->process = nullptr;
      if (process) {
        process->message = nullptr;
        process->Release();
      }
      if (request) request->Release();
    }
  };
  void Make(ASKED* asked, const std::string& text, const std::string& body) {
    char code[4] = {};
    asked->request = MakeHttpRequest(nullptr, cfg, text.data(), int32_t(text.size()), 0, code);
    ASSERT_NE(asked->request, nullptr) << text << " code " << code;
    if (!body.empty()) {
      TEXTSPAN span(const_cast<char*>(body.data()), int32_t(body.size()));
      ASSERT_EQ(asked->request->SetBodyFromText(span, 0), 1);
    }
    asked->process = new APPREQUEST(nullptr);
    asked->process->AddRef();
    asked->process->message = asked->request;
    asked->request->process = asked->process;
  }
  static ANSWER Read(HTTPRESPONSE* response) {
    ANSWER answer{"none", "", ""};
    if (!response) return answer;
    answer.status = response->GetStatus();
    answer.head = response->Head();
    if (response->body) answer.body = response->body->Data();
    response->Release();
    return answer;
  }
  // The answer of the pseudo-host's entry to the request text (and body).
  ANSWER Ask(const std::string& text, const std::string& body = "") {
    ASKED asked;
    Make(&asked, text, body);
    if (!asked.request) return ANSWER{"unparsed", "", ""};
    return Read(HandleLocalRequest(Instance(), asked.process));
  }
  // The answer in status mode for a code.
  ANSWER Status(const char* code, const char* argument) {
    ASKED asked;
    Make(&asked, "GET http://wendrake/ HTTP/1.0\r\n\r\n", "");
    if (!asked.request) return ANSWER{"unparsed", "", ""};
    return Read(ProcessLocalRequest(Instance(), asked.process, code, argument, 1));
  }

  static int PeerOfTest(APPREQUEST*, LOCALPEER* out) {
    if (!current) return 0;
    *out = current->peer;
    return 1;
  }

  TEMPDIR config;
  std::string extraMap;
  LOCALPEER peer;
  static inline LocalFixture* current = nullptr;
};
