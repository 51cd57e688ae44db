#include "shell/shellmod.h"

CSEMAPHORE* UserListLock = nullptr;
CSEMAPHORE* LineListLock = nullptr;

void ShellModuleInit() {
  // The platform, communications and server modules start from their own static
  // initialisation objects, in that order; the shell's locks come after them.
  if (!UserListLock) UserListLock = new CSEMAPHORE;
  if (!LineListLock) LineListLock = new CSEMAPHORE;
}

void ShellModuleExit() {
  delete LineListLock;
  LineListLock = nullptr;
  delete UserListLock;
  UserListLock = nullptr;
}
