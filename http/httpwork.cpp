// Placeholder of the worker unit until it lands: error answers are the plain
// pages of their codes.
#include "http/httpflow.h"
#include "http/httpresp.h"

HTTPRESPONSE* ErrorReply(HTTPAPPINSTANCE*, const char* code, HTTPREQUEST* request, const char* text) {
  return BuildErrorResponse(request, code, text);
}
