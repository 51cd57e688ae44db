// The program's entry point.
#include "shell/appmain.h"
// Each service module registers its type while one of its initialisers lives:
// the program holds the TELNET, FTP and HTTP modules' here, so their configured
// services start.
#include "gateways/ftpappl.h"
#include "gateways/telappl.h"
#include "http/httpappl.h"
#include "http/httpdefi.h"
#include "shell/formapp.h"

int main(int argc, char** argv) {
  // The stop saves the web cache once the HTTP service has no request in flight.
  WebRequestsInFlight = &HttpRequestsInFlight;
  return WendrakeMain(argc, argv);
}
