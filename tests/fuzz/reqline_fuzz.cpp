// Request lines: any line is parsed or refused (never a crash); a line submitted
// and then closed leaves no request and no schedule behind.
#include "serverfuzz.h"

void FuzzOne(const uint8_t* data, size_t size) {
  APPTYPE* type = FuzzServiceType();
  SVRSYSTEM* root = ServerSystem;
  const int32_t timers = SpBlock.control->timers.Count();
  const std::string line(reinterpret_cast<const char*>(data), size);
  if (LOCALREQUEST* request = ParseRequestLine(type, line.c_str(), -1, nullptr, 0, "fuzz", nullptr, 0, 0))
    request->Release();
  SubmitLine(line.c_str(), 1);
  CloseFuzzRequests(root, timers);
}

std::vector<std::string> FuzzSeeds() {
  return {
      "GET http://example.test/",
      "AT 17:00 EVERYDAY; GET http://daily/",
      "AT 9:00 REPEAT 60 COUNT 5 UNTIL 12/31/2030; LINK-LEVEL: *1; FILTER: +/keep,-/drop; GET http://x/",
      "AT 23:59; OUTPUT: page.html; GET http://u:pw@h/",
      "LINK-LEVEL: !+3; GET ftp://files/",
      "AT 25:99 REPEAT -1;",
  };
}
