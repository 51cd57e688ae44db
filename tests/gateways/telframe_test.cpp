// The TELNET dialogue's byte rules on plain bytes: the command filter, the end
// of a line, the parse of OPEN, CONNECT, USER and a bare host, and the targets
// a relay refuses.
#include "gateways/telframe.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "os/osroute.h"

namespace {

std::string Filter(std::string bytes, TELFILTERSTATE* state) {
  size_t n = FilterTelnetCommands(reinterpret_cast<uint8_t*>(bytes.data()), bytes.size(), state);
  return bytes.substr(0, n);
}

uint32_t Address(const char* dotted) {
  in_addr a{};
  EXPECT_EQ(inet_pton(AF_INET, dotted, &a), 1);
  return a.s_addr;
}

}  // namespace

TEST(TelnetFilter, CommandsAreTakenOutAndADoubledIacIsOneDataByte) {
  struct CASE {
    std::string in;
    std::string out;
    int endState;  // a sequence cut at the end waits for the next buffer
  } cases[] = {
      {"open host\r\n", "open host\r\n", 0},
      {"\xFF\xFD\x01open host", "open host", 0},         // IAC DO 1
      {"op\xFF\xFB\x03" "en", "open", 0},                    // IAC WILL 3 inside a word
      {"a\xFF\xFF" "b", "a\xFF" "b", 0},                  // doubled IAC
      {"a\xFF\xF1" "b", "ab", 0},                         // IAC NOP: two bytes
      {"a\xFF", "a", 1},                                  // cut after IAC
      {"a\xFF\xFE", "a", 2},                              // cut before the option
      {std::string("\0\x01\xFE", 3), std::string("\0\x01\xFE", 3), 0},  // no IAC: all data
      {"\xFF\xFF\xFF\xFF", "\xFF\xFF", 0},
      {"", "", 0},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.in);
    TELFILTERSTATE state;
    EXPECT_EQ(Filter(c.in, &state), c.out);
    EXPECT_EQ(state.state, c.endState);
  }
}

TEST(TelnetFilter, ASequenceGoesOnAcrossBuffersAtEveryCut) {
  // Every way of cutting the line in two gives the same data.
  const std::string line = "\xFF\xFD\x01" "o\xFF\xFF" "x\xFF\xFC\x18y\r\n";
  const std::string want = "o\xFFxy\r\n";
  for (size_t cut = 0; cut <= line.size(); ++cut) {
    SCOPED_TRACE(cut);
    TELFILTERSTATE state;
    std::string got = Filter(line.substr(0, cut), &state);
    got += Filter(line.substr(cut), &state);
    EXPECT_EQ(got, want);
    EXPECT_EQ(state.state, 0);
  }
}

TEST(TelnetFilter, EveryByteValueButIacPassesUnchanged) {
  std::string all;
  for (int b = 0; b < 256; ++b) all += char(b);
  all += '\xFF';  // doubles the 255 at the end of the run
  std::string want;
  for (int b = 0; b < 256; ++b) want += char(b);
  TELFILTERSTATE state;
  EXPECT_EQ(Filter(all, &state), want);
}

TEST(TelnetLines, TheLineEndsAtItsTerminatorWithTheByteThatBelongsToIt) {
  struct CASE {
    std::string bytes;
    char terminator;
    char second;
    size_t end;
  } cases[] = {
      {"open h\r\nnext", '\r', '\n', 8},
      {std::string("open h\r\0next", 11), '\r', '\n', 8},  // CR NUL
      {"open h\rnext", '\r', '\n', 7},                      // bare CR
      {"open h\r", '\r', '\n', 7},                          // CR last: the rest comes later
      {"open h\n", '\r', '\n', 0},                          // not a client's terminator
      {"open h", '\r', '\n', 0},
      {"", '\r', '\n', 0},
      {"220 ok\n220 more\n", '\n', 0, 7},                    // server lines end at LF
      {std::string("a\n\0", 3), '\n', 0, 2},                 // NUL after LF is data
      {"\r\r\n", '\r', '\n', 1},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(FindLineEnd(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size(),
                          uint8_t(c.terminator), uint8_t(c.second)),
              c.end);
  }
  const uint8_t lf = '\n', nul = 0, x = 'x';
  EXPECT_TRUE(IsTerminatorRest(&lf, 1));
  EXPECT_TRUE(IsTerminatorRest(&nul, 1));
  EXPECT_FALSE(IsTerminatorRest(&x, 1));
  EXPECT_FALSE(IsTerminatorRest(nullptr, 0));
}

TEST(TelnetLines, AnOversizedOrBinaryLineIsNoCommand) {
  std::vector<std::string> lines = {
      std::string(300, 'a'),                       // a word beyond 64 bytes
      std::string(70, 'a') + ".example",           // a dotted word too long for a host
      std::string("\x01\x02\x03\x80\xFE"),
      std::string("open ") + std::string(300, 'h'),  // host beyond 256 bytes
  };
  for (const std::string& line : lines) {
    SCOPED_TRACE(line.size());
    char word[kTelWordSize];
    const char* rest = nullptr;
    int kind = ClassifyDialogueLine(line.c_str(), word, &rest);
    if (kind == TELLINE_OPEN) {
      char host[kTelHostSize], port[kTelPortSize];
      EXPECT_EQ(ParseOpenArguments(rest, host, port), 0);
    } else {
      EXPECT_EQ(kind, TELLINE_NONE);
    }
  }
}

TEST(TelnetDialogue, FirstLinesAreOpenUserAHostOrNothing) {
  struct CASE {
    const char* line;
    int kind;
    const char* word;
  } cases[] = {
      {"open host.example.invalid", TELLINE_OPEN, "OPEN"},
      {"o host", TELLINE_OPEN, "O"},
      {"OPEN host:23", TELLINE_OPEN, "OPEN"},
      {"connect host", TELLINE_OPEN, "CONNECT"},
      {"con host", TELLINE_OPEN, "CON"},
      {"co host", TELLINE_NONE, "CO"},  // CONNECT needs three letters
      {"user bob@host", TELLINE_USER, "USER"},
      {"use bob@host", TELLINE_USER, "USE"},
      {"us bob@host", TELLINE_NONE, "US"},
      {"127.0.0.1:7007", TELLINE_HOST, "127.0.0.1:7007"},
      {"Host.Example.Invalid", TELLINE_HOST, "HOST.EXAMPLE.INVALID"},
      {"  host.example  ", TELLINE_HOST, "HOST.EXAMPLE"},
      {"localhost", TELLINE_NONE, "LOCALHOST"},  // a lone word needs a dot
      {"host.example 23", TELLINE_NONE, "HOST.EXAMPLE"},
      {"openx host", TELLINE_NONE, "OPENX"},
      {"", TELLINE_NONE, ""},
      {"   ", TELLINE_NONE, ""},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.line);
    char word[kTelWordSize];
    const char* rest = nullptr;
    EXPECT_EQ(ClassifyDialogueLine(c.line, word, &rest), c.kind);
    EXPECT_STREQ(word, c.word);
  }
}

TEST(TelnetDialogue, OpenTakesAHostAndAPortAfterAColonOrAsASecondWord) {
  struct CASE {
    const char* args;
    int ok;
    const char* host;
    const char* port;
  } cases[] = {
      {" host.example", 1, "host.example", ""},
      {" Host.Example:23", 1, "Host.Example", "23"},  // case kept
      {" host : 23", 1, "host", "23"},
      {" host 25", 1, "host", "25"},                  // a second word is the port
      {" \"quoted.host\" 25", 1, "quoted.host", "25"},
      {" host:", 0, "host", ""},                       // a colon needs a port
      {" host 25 more", 0, "host", "25"},              // nothing may follow the port
      {" host:23 more", 0, "host", "23"},
      {"", 0, "", ""},
      {"   ", 0, "", ""},
      {" :23", 0, "", ""},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.args);
    char host[kTelHostSize], port[kTelPortSize];
    EXPECT_EQ(ParseOpenArguments(c.args, host, port), c.ok);
    if (c.ok) {
      EXPECT_STREQ(host, c.host);
      EXPECT_STREQ(port, c.port);
    }
  }
}

TEST(TelnetDialogue, UserTakesANameAndAHostJoinedByTheSeparator) {
  struct CASE {
    const char* args;
    char separator;
    int ok;
    const char* name;
    int hasHost;
    const char* host;
    const char* port;
    const char* secret;
  } cases[] = {
      {" bob@host.example", '@', 1, "bob", 1, "host.example", "", ""},
      {" bob@host.example:2323", '@', 1, "bob", 1, "host.example", "2323", ""},
      {" bob@host pw", '@', 1, "bob", 1, "host", "", "pw"},
      {" bob", '@', 1, "bob", 0, "", "", ""},         // the target host decides
      {" bob%host", '%', 1, "bob", 1, "host", "", ""},
      {" bob@", '@', 0, "bob", 0, "", "", ""},        // a separator needs a host
      {" @host", '@', 0, "", 0, "", "", ""},          // an empty name
      {"", '@', 0, "", 0, "", "", ""},
      {" bob@host pw extra", '@', 0, "bob", 1, "host", "", "pw"},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.args);
    char name[kTelWordSize], host[kTelHostSize], port[kTelPortSize], secret[kTelWordSize];
    int hasHost = -1;
    EXPECT_EQ(ParseUserArguments(c.args, c.separator, name, host, port, secret, &hasHost), c.ok);
    if (c.ok) {
      EXPECT_STREQ(name, c.name);
      EXPECT_EQ(hasHost, c.hasHost);
      EXPECT_STREQ(host, c.host);
      EXPECT_STREQ(port, c.port);
      EXPECT_STREQ(secret, c.secret);
    }
  }
}

TEST(TelnetDialogue, CarriageReturnsAtTheEndAreCutAndNoHostIsKnown) {
  struct CASE {
    std::string line;
    std::string cut;
  } cases[] = {
      {"open h\r", "open h"}, {"open h\r\n", "open h"}, {"open h", "open h"},
      {"a\rb\r", "a\rb"},     {"\r", ""},               {"", ""},
  };
  for (const CASE& c : cases) {
    std::string text = c.line;
    CutLineEnd(text.data());
    EXPECT_STREQ(text.c_str(), c.cut.c_str());
  }
  for (const char* none : {"*", "none", "NONE", "NoNe"}) EXPECT_TRUE(IsNoHost(none)) << none;
  for (const char* some : {"nonexistent", "non", "**", "host"}) EXPECT_FALSE(IsNoHost(some)) << some;
}

TEST(TelnetTargets, TheGatewayItselfIsRefusedToOtherPcsAndItsServicePortsToAll) {
  const uint16_t servicePorts[] = {2323, 8080, 2121};
  const uint32_t own = Address("192.168.7.1");
  struct CASE {
    const char* target;
    uint16_t port;
    int clientIsGateway;
    int refused;
  } cases[] = {
      {"192.0.2.10", 23, 0, 0},      // a server elsewhere
      {"192.0.2.10", 8080, 0, 0},    // its own port 8080 is no concern
      {"127.0.0.1", 25, 0, 1},       // loopback, from another PC
      {"127.9.9.9", 25, 0, 1},
      {"0.0.0.0", 25, 0, 1},
      {"192.168.7.1", 25, 0, 1},     // the gateway's own address
      {"127.0.0.1", 25, 1, 0},       // the gateway PC may reach its loopback services
      {"192.168.7.1", 25, 1, 0},
      {"127.0.0.1", 2323, 1, 1},     // but never the gateway's own services
      {"192.168.7.1", 8080, 1, 1},
      {"127.0.0.1", 2121, 0, 1},
  };
  // The host's interfaces as this test says, whatever the machine running it has:
  // 10.20.30.40 is the gateway's address on another network than the one reached.
  OSSIMNET net;
  OSNETIF other;
  other.name = "eth1";
  other.address = Address("10.20.30.40");
  net.SetInterfaces({other});
  OsSetNetBackend(&net);
  for (const CASE& c : cases) {
    SCOPED_TRACE(std::string(c.target) + ":" + std::to_string(c.port));
    EXPECT_EQ(IsRefusedTarget(Address(c.target), c.port, own, c.clientIsGateway, servicePorts, 3),
              c.refused);
  }
  // Any of the host's addresses is the gateway, not only the one the client reached.
  EXPECT_TRUE(IsRefusedTarget(Address("10.20.30.40"), 25, own, 0, servicePorts, 3));
  EXPECT_FALSE(IsRefusedTarget(Address("10.20.30.40"), 25, own, 1, servicePorts, 3));
  EXPECT_TRUE(IsRefusedTarget(Address("10.20.30.40"), 8080, own, 1, servicePorts, 3));
  EXPECT_FALSE(IsRefusedTarget(Address("10.20.30.41"), 25, own, 0, servicePorts, 3));
  OsSetNetBackend(nullptr);
  EXPECT_TRUE(IsGatewayAddress(Address("127.0.0.2"), own));
  EXPECT_FALSE(IsGatewayAddress(Address("128.0.0.1"), own));
  // Clients: the gateway PC reaches the address it comes from; 127.0.0.2
  // reaching 127.0.0.1 is another PC.
  EXPECT_TRUE(IsGatewayClient(Address("127.0.0.1"), Address("127.0.0.1")));
  EXPECT_TRUE(IsGatewayClient(own, own));
  EXPECT_FALSE(IsGatewayClient(Address("127.0.0.2"), Address("127.0.0.1")));
  EXPECT_FALSE(IsGatewayClient(0, 0));
}

// Replies framed by status code: where each reply ends when the bytes are read
// in one piece, and the same when they arrive split at every byte.
TEST(TelnetReplies, AReplyEndsAtTheLineThatClosesItsCode) {
  struct CASE {
    std::string bytes;
    size_t end;  // 0: not ended
  } cases[] = {
      {"220 ready\r\n", 11},
      {"220-first\r\n220 last\r\nnext", 21},
      {"220-first\r\n 220 indented\r\n221 other\r\n220 done\r\n", 47},
      {"220-open", 0},                                  // truncated
      {"220-first\r\n220-still\r\n", 0},                // a dash does not close
      {"\r\n", 2},                                      // an empty line is a reply
      {std::string("2\0\xff-x\r\n2\0\xff z\n", 13), 13},  // binary code bytes
      {"22\n", 3},                                      // a short line ends at once
      {std::string(5000, 'x') + "\n", 5001},            // oversized line
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.bytes.substr(0, 40));
    const auto* data = reinterpret_cast<const uint8_t*>(c.bytes.data());
    TELREPLYSTATE whole;
    EXPECT_EQ(ScanReplyEnd(data, c.bytes.size(), &whole), c.end);
    TELREPLYSTATE split;
    size_t end = 0;
    for (size_t i = 0; i < c.bytes.size() && end == 0; ++i)
      if (ScanReplyEnd(data + i, 1, &split)) end = i + 1;
    EXPECT_EQ(end, c.end);
  }
  EXPECT_EQ(ScanReplyEnd(nullptr, 4, nullptr), 0u);
}

TEST(TelnetReplies, AMessageEndsAtItsMarkerAndStuffedDotsAreData) {
  const std::string marker = "\r\n.\r\n";
  struct CASE {
    std::string bytes;
    size_t end;
    int32_t dots;
  } cases[] = {
      {"body\r\n.\r\nnext", 9, 0},
      {"a\r\n..b\r\n.\r\n", 11, 1},
      {"a\r\n.\r", 0, 0},                      // truncated marker
      {"\r\r\n.\r\n", 6, 0},                   // a false start
      {std::string("\0\xff\r\n.\r\n", 7), 7, 0},
      {std::string(70000, '.'), 0, 0},         // oversized, no marker
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.bytes.substr(0, 20));
    int32_t dots = 0;
    EXPECT_EQ(FindEndMarker(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size(),
                            marker.data(), marker.size(), &dots),
              c.end);
    EXPECT_EQ(dots, c.dots);
  }
  EXPECT_EQ(FindEndMarker(reinterpret_cast<const uint8_t*>("x"), 1, "", 0, nullptr), 0u);
}
