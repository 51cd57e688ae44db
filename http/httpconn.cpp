#include "http/httpconn.h"

#include "http/httpreq.h"
#include "http/httpresp.h"

HTTPCONNECTION::~HTTPCONNECTION() { ForgetMessages(); }

void HTTPCONNECTION::ForgetMessages() {
  SetCurrentRequest(nullptr);
  SetCurrentResponse(nullptr);
}

void HTTPCONNECTION::SetCurrentRequest(HTTPREQUEST* request) {
  if (request) request->AddRef();
  HTTPREQUEST* old = m_request;
  m_request = request;
  if (currentRequest == old) currentRequest = request;
  if (old) old->Release();
}

void HTTPCONNECTION::SetCurrentResponse(HTTPRESPONSE* response) {
  if (response) response->AddRef();
  HTTPRESPONSE* old = m_response;
  m_response = response;
  if (old) old->Release();
}
