// The FTP gateway's client lines: any line is classified without writing past
// the word's room, and PORT arguments that parse give an address and a port
// that the gateway's own PORT command writes and reads back the same. Raw
// lines with TELNET commands in them are read as the guard reads them: what it
// takes holds no CR, LF or NUL, what it relays reads back as what it checked,
// no form of PORT or passive mode is ever relayed, and a PORT it accepts names
// the client's own address and an unprivileged port.
#include <cstring>
#include <string>

#include "fuzz.h"
#include "gateways/ftpparse.h"

namespace {

void CheckGuard(const std::string& raw) {
  std::string line;
  int hadTelnet = 0;
  if (!ReadFtpClientLine(raw, &line, &hadTelnet)) return;
  FUZZ_CHECK(line.find_first_of(std::string("\r\n\0", 3)) == std::string::npos);
  FUZZ_CHECK(hadTelnet || raw.compare(0, line.size(), line) == 0);
  // What is relayed for a line that held TELNET commands reads back the same.
  std::string relayed = DoubleTelnetIac(line);
  TELFILTERSTATE state;
  relayed.resize(FilterTelnetCommands(reinterpret_cast<uint8_t*>(relayed.data()), relayed.size(), &state));
  FUZZ_CHECK(relayed == line);
  FTPCOMMANDLINE parsed;
  const int32_t value = ClassifyFtpLine(line.c_str(), &parsed);
  for (const char* word : {"PORT", "PASV", "EPSV", "LPSV", "EPRT", "LPRT"})
    if (std::strcmp(parsed.word, word) == 0) FUZZ_CHECK(value == FTPWORD_PORT || value == FTPWORD_PASSIVE);
  FTPPORTARGS port;
  if (value == FTPWORD_PORT && AcceptClientPort(parsed.rest, "127.0.0.1", &port)) {
    FUZZ_CHECK(std::strcmp(port.address, "127.0.0.1") == 0);
    FUZZ_CHECK(port.port >= kFtpLowestDataPort);
  }
}

}  // namespace

void FuzzOne(const uint8_t* data, size_t size) {
  const std::string line(reinterpret_cast<const char*>(data), size);
  CheckGuard(line);
  const char* text = line.c_str();  // the text ends at its first NUL, as a framed line does
  FTPCOMMANDLINE parsed;
  const int32_t value = ClassifyFtpLine(text, &parsed);
  FUZZ_CHECK(value == parsed.value);
  FUZZ_CHECK(std::strlen(parsed.word) < size_t(kFtpWordSize));
  FUZZ_CHECK(parsed.rest >= text && parsed.rest <= text + std::strlen(text));
  FUZZ_CHECK(value != FTPWORD_DATA || parsed.dataWord == 1 || parsed.dataWord == 2);

  // Every line's arguments are tried as PORT arguments, and so is the whole line.
  for (const char* args : {parsed.rest, text}) {
    FTPPORTARGS port;
    if (!ParsePortArguments(args, &port)) {
      FUZZ_CHECK(port.address[0] == 0 && port.port == 0);
      continue;
    }
    uint8_t octets[4];
    FUZZ_CHECK(ParseDottedAddress(port.address, octets) == 1);
    FUZZ_CHECK(std::memcmp(octets, port.octets, 4) == 0);
    FUZZ_CHECK(IsClientPortAddress(port, port.address) == 1);
    char command[64];
    const size_t n = FormatPortCommand(port.address, port.port, 1, command, sizeof command);
    FUZZ_CHECK(n > 5 && n < sizeof command);
    FTPPORTARGS again;
    FUZZ_CHECK(ParsePortArguments(command + 5, &again) == 1);
    FUZZ_CHECK(std::strcmp(again.address, port.address) == 0 && again.port == port.port);
  }
}

std::vector<std::string> FuzzSeeds() {
  return {
      "PORT 127,0,0,1,4,1\r\n",
      "port 10 0 0 5 255 255",
      "OPEN ftp.example.invalid:2121",
      "USER anonymous@127.0.0.1",
      "RETR /pub/file",
      "MLSD",
      "EPRT |1|127.0.0.1|2000|",
      "\xFF\xF4PORT 127,0,0,1,0,21\r\n",
      "\xFF\xF4\xFF\xF2" "ABOR\r\n",
      "\xFF\xFB\x01lprt 4,4,127,0,0,1,2,4,1\r\n",
      std::string("NOOP\0DELE f\r\n", 13),
      "RETR a\xFF\xFF\r\n",
  };
}
