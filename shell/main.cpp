// The program's entry point.
#include "shell/appmain.h"
// Each service module registers its type while one of its initialisers lives:
// the program holds the TELNET module's here, so a configured TELNET service starts.
#include "gateways/telappl.h"

int main(int argc, char** argv) { return WendrakeMain(argc, argv); }
