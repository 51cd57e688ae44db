// The content checks of the HTTP service: until the rating and site-list
// checks are built every request and response passes, and no override is held.
#include "http/httpdefi.h"

int HTTPDEFINITION::CheckResponse(APPREQUEST* request) {
  (void)request;
  return 1;
}

int HTTPDEFINITION::CheckRequest(APPREQUEST* request) {
  (void)request;
  return 1;
}

int HTTPDEFINITION::CheckSavedLabels(APPREQUEST* request) {
  (void)request;
  return 1;
}

int HTTPDEFINITION::HasContentOverride(HTTPREQUEST* request, const char* password) {
  (void)request;
  (void)password;
  return 0;
}
