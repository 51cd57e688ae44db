// The program's entry point.
#include "shell/appmain.h"
// Each service module registers its type while one of its initialisers lives:
// the program holds the TELNET, FTP and HTTP modules' here, so their configured
// services start.
#include "gateways/ftpappl.h"
#include "gateways/telappl.h"
#include "http/httpappl.h"

int main(int argc, char** argv) { return WendrakeMain(argc, argv); }
