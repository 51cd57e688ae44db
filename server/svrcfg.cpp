#include "server/svrcfg.h"

SVRCFG::SVRCFG() : PROFILE(nullptr, 0, 0) {}

SVRCFG::~SVRCFG() = default;

int SVRCFG::Load(const char* fileName) {
  // to be built
  (void)fileName;
  return 0;
}

int SVRCFG::ReadConfiguration() {
  // to be built
  return 0;
}

int SVRCFG::ReadMessageCenterText(char* buffer, int size) {
  // to be built
  (void)buffer;
  (void)size;
  return 0;
}

int SVRCFG::ReadRatingSystems() {
  // to be built
  return 0;
}

void SVRCFG::Close() {
  // to be built
}
