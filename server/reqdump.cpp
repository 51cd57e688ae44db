#include "server/reqdump.h"

int DumpRequests(const char* fileName, int append) {
  // to be built
  (void)fileName;
  (void)append;
  return 0;
}
