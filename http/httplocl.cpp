// Placeholder of the pseudo-host until it lands: nothing is local; status
// pages are the plain pages of their codes.
#include "http/httpflow.h"
#include "http/httpresp.h"

int IsLocalRequest(HTTPREQUEST*) { return 0; }

HTTPRESPONSE* HandleLocalRequest(HTTPAPPINSTANCE*, APPREQUEST*) { return nullptr; }

HTTPRESPONSE* ProcessLocalRequest(HTTPAPPINSTANCE*, APPREQUEST*, const char*, const char*, int) {
  return nullptr;
}

int IsFromAdminPage(HTTPREQUEST*, int) { return 0; }
