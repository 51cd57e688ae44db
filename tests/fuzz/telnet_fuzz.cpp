// The TELNET gateway's first lines: any bytes from a client pass the command
// filter the same whether they arrive in one piece or two, are cut into lines
// that stay inside the bytes, and every line is classified and its arguments
// parsed without writing past a word's room. Data written with its bytes 255
// doubled passes the filter unchanged.
#include <cstring>
#include <string>

#include "fuzz.h"
#include "gateways/telframe.h"

namespace {

std::string Filter(std::string bytes, TELFILTERSTATE* state) {
  size_t n = FilterTelnetCommands(reinterpret_cast<uint8_t*>(bytes.data()), bytes.size(), state);
  FUZZ_CHECK(n <= bytes.size());
  return bytes.substr(0, n);
}

void ParseLine(std::string line) {
  CutLineEnd(line.data());
  line.resize(std::strlen(line.c_str()));
  char word[kTelWordSize];
  const char* rest = nullptr;
  const int kind = ClassifyDialogueLine(line.c_str(), word, &rest);
  // A request for the list is never also a command.
  FUZZ_CHECK(!IsHelpLine(line.c_str()) || kind == TELLINE_NONE);
  FUZZ_CHECK(std::strlen(word) < size_t(kTelWordSize));
  FUZZ_CHECK(rest >= line.c_str() && rest <= line.c_str() + line.size());
  char host[kTelHostSize], port[kTelPortSize], name[kTelWordSize], secret[kTelWordSize];
  int hasHost = 0;
  if (kind == TELLINE_OPEN || kind == TELLINE_HOST) {
    const char* args = kind == TELLINE_HOST ? word : rest;
    if (ParseOpenArguments(args, host, port)) {
      FUZZ_CHECK(host[0] != 0 && std::strlen(host) < size_t(kTelHostSize));
      FUZZ_CHECK(std::strlen(port) < size_t(kTelPortSize));
    }
  } else if (kind == TELLINE_USER) {
    if (ParseUserArguments(rest, '@', name, host, port, secret, &hasHost)) {
      FUZZ_CHECK(name[0] != 0 && std::strlen(name) < size_t(kTelWordSize));
      FUZZ_CHECK(!hasHost || host[0] != 0);
    }
  } else {
    FUZZ_CHECK(kind == TELLINE_NONE);
  }
}

}  // namespace

void FuzzOne(const uint8_t* data, size_t size) {
  if (size == 0) return;
  const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t cut = bytes.empty() ? 0 : data[0] % (bytes.size() + 1);

  TELFILTERSTATE whole;
  const std::string once = Filter(bytes, &whole);
  TELFILTERSTATE split;
  std::string twice = Filter(bytes.substr(0, cut), &split);
  twice += Filter(bytes.substr(cut), &split);
  FUZZ_CHECK(once == twice);
  FUZZ_CHECK(whole.state == split.state);
  // Data the gateway sends with its bytes 255 doubled reads back as that data,
  // never as a command.
  TELFILTERSTATE back;
  FUZZ_CHECK(Filter(DoubleTelnetIac(bytes), &back) == bytes);
  FUZZ_CHECK(back.state == 0);

  // Lines as a client's connection frames them: CR, then LF or NUL with it.
  const auto* p = reinterpret_cast<const uint8_t*>(once.data());
  size_t left = once.size();
  // Each turn takes at least one byte.
  while (left > 0) {
    size_t end = FindLineEnd(p, left, '\r', '\n');
    FUZZ_CHECK(end <= left);
    if (end == 0) end = left;  // the unterminated rest
    if (!IsTerminatorRest(p, end)) ParseLine(std::string(reinterpret_cast<const char*>(p), end));
    p += end;
    left -= end;
  }
}

#define SEED(bytes) std::string(bytes, sizeof(bytes) - 1)

std::vector<std::string> FuzzSeeds() {
  // The first byte of each input chooses where the bytes are cut in two.
  return {
      SEED("\x03open host.example.invalid\r\n"),
      SEED("\x05\xFF\xFD\x01o 127.0.0.1:7007\r\0"),
      SEED("\x00user bob@host.example.invalid pw\r\nconnect h 25\r\n"),
      SEED("\x02" "127.0.0.1:2323\r\nco host\r\nx\xFF\xFF.y\r\n"),
  };
}
