// A browser's cache directives and byte ranges: any "Cache-Control" and
// "Pragma" text reads into bounded values, and any "Range" value either is
// refused or answers with bytes that lie inside the cached object.
#include <string>

#include "fuzz.h"
#include "http/httpcach.h"

void FuzzOne(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  // Three lines: the "Cache-Control" value, the "Pragma" value, the "Range" value.
  size_t first = text.find('\n');
  size_t second = first == std::string::npos ? std::string::npos : text.find('\n', first + 1);
  const std::string control = text.substr(0, first);
  const std::string pragma =
      first == std::string::npos ? std::string() : text.substr(first + 1, second - first - 1);
  const std::string rangeText = second == std::string::npos ? text : text.substr(second + 1);

  HTTPCACHECONTROL got = ParseRequestCacheControl(pragma.c_str(), control.c_str());
  FUZZ_CHECK(got.maxAge >= -1 && got.maxStale >= -1 && got.minFresh >= -1);
  FUZZ_CHECK(got.noStore == got.mustRevalidate);
  FUZZ_CHECK(got.forced == 0 || got.forced == 1);

  HTTPBYTERANGE range;
  if (!ParseByteRange(rangeText, &range)) {
    FUZZ_CHECK(range.start == -1 && range.length == -1 && range.suffix == 0);
    return;
  }
  FUZZ_CHECK(range.start >= 0 || range.suffix >= 0);
  FUZZ_CHECK(range.length == -1 || range.length >= 1);
  for (int64_t total : {int64_t(0), int64_t(1), int64_t(1000), int64_t(1) << 40}) {
    HTTPCACHEDREPLY reply = PlanCachedReply(200, 0, TIMEVALUE(), -1, TIMEVALUE(), &range, 1, total);
    const std::string code = reply.code;
    FUZZ_CHECK(code == "200" || code == "206");
    if (code == "206") {
      FUZZ_CHECK(reply.start >= 0 && reply.length >= 1);
      FUZZ_CHECK(reply.start + reply.length <= total);
      FUZZ_CHECK(!ContentRangeValue(reply).empty());
    }
  }
}

std::vector<std::string> FuzzSeeds() {
  return {"no-cache\n\nbytes=0-0",
          "max-age=0, no-store\nno-cache\nbytes=100-199",
          "max-stale=10,min-fresh=\"5\"\n\nbytes=-500",
          "only-if-cached\n\nbytes=5-",
          "private, max-age=99999999999999999999\nfoo\nbytes=0-1,5-6"};
}
