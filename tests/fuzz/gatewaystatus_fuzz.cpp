// A peer gateway's status text: any text reads as a status whose counts never
// exceed its ended lines, only the first bytes up to the size limit are read,
// and a text cut short reads at most what the whole one does.
#include <algorithm>

#include "fuzz.h"
#include "http/httplent.h"

namespace {

bool Same(const LENDERSTATUS& a, const LENDERSTATUS& b) {
  return a.identified == b.identified && a.identification == b.identification && a.rated == b.rated &&
         a.connected == b.connected && a.connecting == b.connecting && a.highestRate == b.highestRate;
}

}  // namespace

void FuzzOne(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const LENDERSTATUS status = ReadGatewayStatusText(text);
  const std::string_view read = std::string_view(text).substr(0, kMaxGatewayStatusText);
  const int32_t ended = int32_t(std::count(read.begin(), read.end(), '\n'));
  FUZZ_CHECK(status.connected >= 0 && status.connecting >= 0 && status.rated >= 0);
  FUZZ_CHECK(status.connected + status.connecting <= ended);
  FUZZ_CHECK(status.rated <= ended);
  FUZZ_CHECK(status.identified || status.identification == 0);
  FUZZ_CHECK(status.rated || status.highestRate == 0);
  // Bytes past the limit change nothing.
  FUZZ_CHECK(Same(status, ReadGatewayStatusText(text + std::string(kMaxGatewayStatusText, '\n'))) ||
             text.size() < kMaxGatewayStatusText);
  // A prefix counts no more lines than the whole text.
  const LENDERSTATUS half = ReadGatewayStatusText(std::string_view(text).substr(0, text.size() / 2));
  FUZZ_CHECK(half.connected <= status.connected || text.size() / 2 >= kMaxGatewayStatusText);
  FUZZ_CHECK(half.rated <= status.rated || text.size() / 2 >= kMaxGatewayStatusText);
}

std::vector<std::string> FuzzSeeds() {
  return {
      "Wendrake 305419896 Gateway-Status\r\nLine 1 Proxy Closed Rate 0\r\nLine 2 External Connected Rate 33600\r\n\r\n",
      "W 7\r\nLine 1 EXTERNAL CONNECTING Rate 0\r\nLine 2 external autodial rate 99999999999\r\n\r\n",
      "W 4294967296\r\nLine\r\nLine 1\r\n",
      "W 7",
  };
}
