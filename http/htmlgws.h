// The gateway status page: active users, the state of every dial-up line, the
// statistics of the lines that are up and, in the detailed form, the other
// network interfaces of the PC.
#pragma once
#include <cstdint>

#include "http/htmldoc.h"

// What a line's statistics block shows, copied once in the sizing pass.
struct GWSLINESTATS {
  uint32_t connectRate = 0;  // bits per second, 0 when not reported
  uint32_t connectTime = 0;  // seconds since the line connected
  uint32_t bytesReceived = 0;
  uint32_t bytesSent = 0;
  uint32_t samplePeriod = 0;  // seconds
  uint32_t averageReceive = 0;
  uint32_t averageSend = 0;
  uint32_t maximumReceive = 0;
  uint32_t maximumSend = 0;
};

class HTMLGWSDOC : public HTMLDOC {
  WD_CLASSINFO(HTMLGWSDOC, "HTMLGWSDOC", "HTMG")
 public:
  static constexpr int kLines = 16;

  explicit HTMLGWSDOC(HTTPOBJECT* object);

  // A new status page bound to the object; `text` (a refresh line or null)
  // follows the head. Null when the page could not be built.
  static HTMLGWSDOC* Create(HTTPOBJECT* object, const char* text, int detailed);
  int Build(const char* text);

  int32_t detailed = 0;
  int32_t currentUsers = 0;
  int32_t peakUsers = 0;
  int32_t definedInterfaces = 0;
  int32_t activeInterfaces = 0;
  GWSLINESTATS lines[kLines];

 private:
  int WriteBody();
};
