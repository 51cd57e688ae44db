// Placeholder of result processing until it lands: an answer ends its request.
#include "http/httpappl.h"
#include "http/httpflow.h"
#include "http/httpresp.h"

int HTTPAPPINSTANCE::ProcessResult(APPREQUEST* process, HTTPRESPONSE* response) {
  if (response) response->Release();
  if (process) process->Free(1);
  return 0;
}

HTTPRESPONSE* HTTPAPPINSTANCE::InspectResponse(APPREQUEST*, HTTPRESPONSE* response, int) { return response; }

HTTPRESPONSE* HTTPAPPINSTANCE::ProcessFtpResult(APPREQUEST*, DATARESULT*) { return nullptr; }
