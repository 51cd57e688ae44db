// The program with the end-to-end test service in the TELNET slot.
#include "shell/appmain.h"

void RegisterE2EService();

int main(int argc, char** argv) {
  RegisterE2EService();
  return WendrakeMain(argc, argv);
}
