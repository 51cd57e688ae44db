// The program's entry point.
#include "shell/appmain.h"
// Each service module registers its type while one of its initialisers lives:
// the program holds the TELNET and FTP modules' here, so their configured services start.
#include "gateways/ftpappl.h"
#include "gateways/telappl.h"

int main(int argc, char** argv) { return WendrakeMain(argc, argv); }
