// HTTP dates: any text parses or is refused; a parsed date written in the short
// form reads back as the same fields and zone, and the long form keeps all but
// the century.
#include <ctime>

#include "fuzz.h"
#include "platform/timevalu.h"

namespace {

bool SameClock(const tm& a, const tm& b) {
  return a.tm_mon == b.tm_mon && a.tm_mday == b.tm_mday && a.tm_hour == b.tm_hour &&
         a.tm_min == b.tm_min && a.tm_sec == b.tm_sec;
}

}  // namespace

void FuzzOne(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  tm fields{};
  int32_t east = 0;
  int hasZone = 0;
  if (!ParseHttpDate(&fields, &east, &hasZone, text.c_str())) return;
  FUZZ_CHECK(fields.tm_mon >= 0 && fields.tm_mon <= 11);
  FUZZ_CHECK(fields.tm_mday >= 1 && fields.tm_mday <= 31);

  for (int longForm = 0; longForm < 2; ++longForm) {
    char out[kTimeTextSize];
    if (!FormatHttpDate(&fields, out, longForm, 1)) continue;
    tm back{};
    int32_t backEast = 0;
    int backZone = 0;
    FUZZ_CHECK(ParseHttpDate(&back, &backEast, &backZone, out));
    FUZZ_CHECK(SameClock(fields, back));
    FUZZ_CHECK(backZone == 1 && backEast == 0);
    if (!longForm) FUZZ_CHECK(back.tm_year == fields.tm_year);
    else FUZZ_CHECK((back.tm_year - fields.tm_year) % 100 == 0);
  }
}

std::vector<std::string> FuzzSeeds() {
  std::vector<std::string> seeds;
  const time_t times[] = {0, 784111777, 951782400, 2147483647, 4102444800};
  for (time_t t : times) {
    tm fields{};
    gmtime_r(&t, &fields);
    for (int longForm = 0; longForm < 2; ++longForm) {
      char out[kTimeTextSize];
      if (FormatHttpDate(&fields, out, longForm, longForm)) seeds.emplace_back(out);
    }
  }
  seeds.emplace_back("Sun Nov  6 08:49:37 1994");
  seeds.emplace_back("Sun, 06 Nov 1994 08:49:37 +0130");
  return seeds;
}
