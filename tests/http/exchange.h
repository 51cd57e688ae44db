// A request with its reply in tests: the request parsed from its head, the
// service request carrying it, and a reply whose cached object holds the body.
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "http/httpcfg.h"
#include "http/httpmeth.h"
#include "http/httpobj.h"
#include "http/httpreq.h"
#include "http/httpresp.h"
#include "server/appinst.h"

struct EXCHANGE {
  // The service request is a plain one unless one is given (the exchange takes it over).
  EXCHANGE(const std::string& head, const std::string& body, APPREQUEST* given = nullptr) {
    char code[4] = {};
    request = MakeHttpRequest(nullptr, &settings, head.data(), int32_t(head.size()), 1, code);
    EXPECT_NE(request, nullptr) << head;
    app = given ? given : new APPREQUEST(nullptr);
    app->AddRef();
    app->message = request;
    object = new HTTPOBJECT(nullptr, nullptr, "doc");
    object->AddRef();
    object->SetData(std::string_view(body), 1);
    response = new HTTPRESPONSE(request, "HTTP/1.0 200 OK\r\n\r\n", -1, 0);
    response->AddRef();
    response->ParseHead();
    response->body = object;
    request->result = response;
  }
  ~EXCHANGE() {
    request->result = nullptr;
    response->Release();
    app->message = nullptr;
    app->Release();
    request->Release();
  }
  EXCHANGE(const EXCHANGE&) = delete;
  EXCHANGE& operator=(const EXCHANGE&) = delete;

  HTTPCFG settings;
  HTTPREQUEST* request = nullptr;
  APPREQUEST* app = nullptr;
  HTTPOBJECT* object = nullptr;  // the reply's
  HTTPRESPONSE* response = nullptr;
};
