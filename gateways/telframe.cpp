#include "gateways/telframe.h"

#include <strings.h>

#include <cstring>
#include <string>

#include "os/osroute.h"
#include "platform/strutil.h"

const KEYWORDREC TelnetDialogueTable[4] = {
    {"OPEN", 1, 1, TELWORD_OPEN, 0, 0},
    {"CONNECT", 4, 1, TELWORD_OPEN, 0, 0},
    {"USER", 4, 1, TELWORD_USER, 0, 0},
    {"", 0, 0, 0, 0, 0},
};

size_t FilterTelnetCommands(uint8_t* data, size_t length, TELFILTERSTATE* state) {
  if (!data || !state) return 0;
  size_t out = 0;
  for (size_t i = 0; i < length; ++i) {
    const uint8_t b = data[i];
    switch (state->state) {
      case 1:  // the command byte
        if (b == kTelIac) {
          data[out++] = b;  // IAC IAC: one data byte 255
          state->state = 0;
        } else if (b >= kTelWill && b <= kTelDont) {
          state->command = b;
          state->state = 2;
        } else {
          state->command = b;
          state->state = 0;
        }
        break;
      case 2:  // the option of WILL, WONT, DO or DONT
        state->state = 0;
        break;
      default:
        if (b == kTelIac)
          state->state = 1;
        else
          data[out++] = b;
        break;
    }
  }
  return out;
}

std::string DoubleTelnetIac(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    out += c;
    if (static_cast<uint8_t>(c) == kTelIac) out += c;
  }
  return out;
}

size_t FindLineEnd(const uint8_t* data, size_t length, uint8_t terminator, uint8_t second) {
  if (!data) return 0;
  const void* found = std::memchr(data, terminator, length);
  if (!found) return 0;
  size_t end = size_t(static_cast<const uint8_t*>(found) - data) + 1;
  if (end < length) {
    const uint8_t next = data[end];
    // CR NUL is how TELNET clients send a bare carriage return.
    if ((second != 0 && next == second) || (terminator == '\r' && next == 0)) ++end;
  }
  return end;
}

int IsTerminatorRest(const uint8_t* data, size_t length) {
  return data && length == 1 && (data[0] == '\n' || data[0] == 0) ? 1 : 0;
}

void CutLineEnd(char* line) {
  if (!line) return;
  size_t n = std::strlen(line);
  if (n >= 1 && line[n - 1] == '\r')
    line[n - 1] = 0;
  else if (n >= 2 && line[n - 2] == '\r')
    line[n - 2] = 0;
}

namespace {

const char* SkipBlanks(const char* p) {
  while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') ++p;
  return p;
}

// One word into out (size bytes) with the given delimiters; 0 when it is empty
// or does not fit.
int TakeWord(const char** cursor, char* out, int size, const char* delimiters, int upperCase) {
  out[0] = 0;
  // Counted first: a word longer than its room is refused, never cut.
  const char* probe = *cursor;
  int whole = ScanWord(&probe, nullptr, 0, 1, upperCase, delimiters, " \t\r\n");
  if (whole <= 0 || whole >= size) return 0;
  return ScanWord(cursor, out, size, 1, upperCase, delimiters, " \t\r\n") > 0 ? 1 : 0;
}

// A host ended by a blank or ':', then ":port" when a colon follows. *colon tells
// whether the port came that way.
int TakeHostAndPort(const char** cursor, char* host, char* port, int* colon) {
  port[0] = 0;
  *colon = 0;
  if (!TakeWord(cursor, host, kTelHostSize, " \t\r\n:", 0)) return 0;
  const char* p = SkipBlanks(*cursor);
  if (*p != ':') return 1;
  ++p;
  *colon = 1;
  *cursor = p;
  // The port follows the colon directly or after blanks.
  return TakeWord(cursor, port, kTelPortSize, nullptr, 0);
}

}  // namespace

int ClassifyDialogueLine(const char* line, char* word, const char** rest) {
  word[0] = 0;
  const char* cursor = line ? line : "";
  *rest = cursor;
  if (!TakeWord(&cursor, word, kTelWordSize, nullptr, 1)) return TELLINE_NONE;
  *rest = cursor;
  const KEYWORDREC* found = FindKeyword(TelnetDialogueTable, word, 1, 0);
  if (found->live) return found->value == TELWORD_OPEN ? TELLINE_OPEN : TELLINE_USER;
  // A lone word with a dot names a host (optionally with ":port").
  if (*SkipBlanks(cursor) == 0 && std::strchr(word, '.')) return TELLINE_HOST;
  return TELLINE_NONE;
}

int IsHelpLine(const char* line) {
  const char* p = SkipBlanks(line ? line : "");
  const char* end = p;
  while (*end && *end != ' ' && *end != '\t' && *end != '\r' && *end != '\n') ++end;
  if (*SkipBlanks(end) != 0) return 0;
  const std::string word(p, size_t(end - p));
  if (word == "?") return 1;
  if (word.size() < 2 || word.size() > 4) return 0;
  return strncasecmp(word.c_str(), "HELP", word.size()) == 0 ? 1 : 0;
}

std::string TelnetHelpText(char separator) {
  const std::string at(1, separator ? separator : '@');
  // Short enough for one buffer, with the prompt.
  return "\r\nCommands:\r\n"
         " OPEN host [port]    connect (also OPEN host:port, CONNECT host)\r\n"
         " host.name[:port]    open a host whose name has a dot\r\n"
         " USER name" + at + "host      connect and log in as name\r\n"
         " HELP or ?           this list\r\n";
}

int ParseOpenArguments(const char* text, char* host, char* port) {
  const char* cursor = text ? text : "";
  int colon = 0;
  if (!TakeHostAndPort(&cursor, host, port, &colon)) return 0;
  // "open host 25": a second word is the port.
  if (!colon && *SkipBlanks(cursor) != 0 && !TakeWord(&cursor, port, kTelPortSize, nullptr, 0))
    return 0;
  return *SkipBlanks(cursor) == 0 ? 1 : 0;
}

int ParseUserArguments(const char* text, char separator, char* name, char* host, char* port,
                       char* secret, int* hasHost) {
  const char* cursor = text ? text : "";
  host[0] = port[0] = secret[0] = 0;
  *hasHost = 0;
  const char delimiters[] = {' ', '\t', '\r', '\n', separator, 0};
  if (!TakeWord(&cursor, name, kTelWordSize, delimiters, 0)) return 0;
  if (separator && *cursor == separator) {
    ++cursor;
    int colon = 0;
    if (!TakeHostAndPort(&cursor, host, port, &colon)) return 0;
    *hasHost = 1;
  }
  if (*SkipBlanks(cursor) != 0 && !TakeWord(&cursor, secret, kTelWordSize, nullptr, 0)) return 0;
  return *SkipBlanks(cursor) == 0 ? 1 : 0;
}

int IsNoHost(const char* host) {
  if (!host) return 1;
  if (std::strcmp(host, "*") == 0) return 1;
  const char none[] = "none";
  for (int i = 0; i < 5; ++i) {
    char c = host[i];
    if (c >= 'A' && c <= 'Z') c = char(c + 32);
    if (c != none[i]) return 0;
  }
  return 1;
}

int IsGatewayAddress(uint32_t address, uint32_t ownAddress) {
  uint8_t first;
  std::memcpy(&first, &address, 1);  // network order: the first octet comes first
  return address == 0 || first == 127 || address == ownAddress || OsIsOwnAddress(address) ? 1 : 0;
}

int IsGatewayClient(uint32_t client, uint32_t reached) { return client != 0 && client == reached ? 1 : 0; }

int IsRefusedTarget(uint32_t target, uint16_t targetPort, uint32_t ownAddress,
                    int clientIsGateway, const uint16_t* servicePorts, size_t portCount) {
  if (!IsGatewayAddress(target, ownAddress)) return 0;
  for (size_t i = 0; servicePorts && i < portCount; ++i)
    if (servicePorts[i] == targetPort) return 1;
  return clientIsGateway ? 0 : 1;
}

size_t ScanReplyEnd(const uint8_t* data, size_t length, TELREPLYSTATE* state) {
  if (!data || !state) return 0;
  for (size_t i = 0; i < length; ++i) {
    const uint8_t b = data[i];
    if (b != '\n') {
      if (state->prefixCount < 4) state->prefix[state->prefixCount++] = char(b);
      continue;
    }
    // A whole line: its first four bytes decide.
    const char* p = state->prefix;
    const int n = state->prefixCount;
    state->prefixCount = 0;
    if (state->multiLine) {
      if (n == 4 && std::memcmp(p, state->closing, 4) == 0) {
        *state = TELREPLYSTATE();
        return i + 1;
      }
      continue;
    }
    if (n == 4 && p[0] >= '0' && p[0] <= '9' && p[3] == '-') {
      state->multiLine = 1;
      std::memcpy(state->closing, p, 3);
      state->closing[3] = ' ';
      continue;
    }
    *state = TELREPLYSTATE();
    return i + 1;
  }
  return 0;
}

size_t FindEndMarker(const uint8_t* data, size_t length, const char* marker, size_t markerLength,
                     int32_t* stuffedDots) {
  if (!data || !marker || markerLength == 0) return 0;
  size_t matched = 0;
  for (size_t i = 0; i < length; ++i) {
    const char b = char(data[i]);
    if (b == marker[matched]) {
      if (++matched == markerLength) return i + 1;
      continue;
    }
    if (matched == 3 && b == '.' && marker[2] == '.') {
      // A line that begins with a doubled dot: data, not the end.
      if (stuffedDots) ++*stuffedDots;
      matched = 0;
      continue;
    }
    matched = b == marker[0] ? 1 : 0;
  }
  return 0;
}
