// The program's entry point.
#include "shell/appmain.h"

int main(int argc, char** argv) { return WendrakeMain(argc, argv); }
