// Dotted addresses: any text is an address or is refused; an address read is
// written and reads back the same, by the line interfaces' reader and by the
// sockets' own.
#include <cstring>

#include "comms/tcpiface.h"
#include "fuzz.h"
#include "os/ossock.h"

void FuzzOne(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  uint32_t address = 0x55555555;
  if (ParseIpAddress(text.c_str(), &address)) {
    char out[16];
    FormatIpAddress(address, TEXTSPAN(out, sizeof out));
    uint32_t back = 0;
    FUZZ_CHECK(ParseIpAddress(out, &back) == 1);
    FUZZ_CHECK(back == address);
    FUZZ_CHECK(ParseIpAddress(text.c_str()) == address);
  } else {
    FUZZ_CHECK(ParseIpAddress(text.c_str()) == 0);
  }

  const uint32_t socketAddress = winsock::inet_addr(text.c_str());
  if (socketAddress != winsock::INADDR_NONE) {
    winsock::IN_ADDR in{};
    in.s_addr = socketAddress;
    const std::string written = winsock::inet_ntoa(in);
    FUZZ_CHECK(winsock::inet_addr(written.c_str()) == socketAddress);
  }
}

std::vector<std::string> FuzzSeeds() {
  std::vector<std::string> seeds;
  for (uint32_t address : {0u, 0x0100007Fu, 0xFFFFFFFFu, 0x0A01A8C0u}) {
    char out[16];
    seeds.emplace_back(FormatIpAddress(address, TEXTSPAN(out, sizeof out)));
  }
  seeds.emplace_back("1.2.3.4.");
  seeds.emplace_back("0x7f.1");
  return seeds;
}
