// The FTP service's text rules on plain text: the gateway's command table and
// PORT arguments, the PORT command it sends, the replies the FTP client reads,
// the header reply it gives the proxy and what may go into a command line.
#include "gateways/ftpparse.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

TEST(FtpTexts, RepliesAreByteExact) {
  // Whole texts are compared, CR LF included, so a reworded reply or a lost line end fails here.
  // The welcome is one reply of three lines: two marked "220-" and a last one with a blank after
  // the code.
  struct CASE {
    uint32_t id;
    const char* text;
  } cases[] = {
      {FTPTEXT_CONNECT_FAILED, "420 Unable to connect to the specified host.\r\n"},
      {FTPTEXT_NO_HOST, "420 A host address must be specified.\r\n"},
      {FTPTEXT_NO_DATA_PORT, "425 A data port must be specified!\r\n"},
      {FTPTEXT_DATA_PORT_FAILED, "425 Unable to open the data port connection!\r\n"},
      {FTPTEXT_DROPPED, "525 The server connection has been dropped!\r\n"},
      {FTPTEXT_NOT_AVAILABLE, "550 Requested action not taken. File is not available.\r\n"},
      {FTPTEXT_COMPLETED, "200 Requested action completed successfully.\r\n"},
      {FTPTEXT_STARTED, "200 Requested action has started.\r\n"},
      {FTPTEXT_WELCOME,
       "220-Welcome to the Wendrake FTP Gateway. Specify the host\r\n220-to connect to by using "
       "the command 'OPEN host-address'\r\n220 or the user name 'username@host-address'\r\n"},
      {FTPTEXT_NOT_AUTHORIZED, "555 You are not authorized to access the Wendrake FTP Gateway!\r\n"},
      {FTPTEXT_UNAVAILABLE, "555 The Wendrake Gateway is temporarily unavailable! Try again later!\r\n"},
      {FTPTEXT_INVALID, "500 Invalid Command.\r\n"},
      {FTPTEXT_NOT_IMPLEMENTED, "502 Command not implemented.\r\n"},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_STREQ(FtpText(c.id), c.text);
  }
  // An id without a text gives an empty string rather than null; EXPECT_STREQ tells the two apart.
  EXPECT_STREQ(FtpText(8011), "");
  // Every reply text is one FTP reply: a code, and CR LF at the end.
  EXPECT_EQ(std::strncmp(FtpText(FTPTEXT_BAD_CHARACTERS), "458 ", 4), 0);
}

TEST(FtpCommands, TheTableDecidesWhatTheGatewayDoesWithALine) {
  // The word comes back in upper case, and rest starts right behind it with its blanks kept: "
  // user  bob" gives USER and "  bob". OPEN may be shortened to one letter and PORT to three, but
  // MLS is not taken for MLSD. In these cases dataWord is 1 or 2 for the data commands and 0 for
  // the others.
  struct CASE {
    const char* line;
    int32_t value;
    int32_t dataWord;
    const char* word;
    const char* rest;
  } cases[] = {
      {"OPEN ftp.example.invalid", FTPWORD_OPEN, 0, "OPEN", " ftp.example.invalid"},
      {"o host", FTPWORD_OPEN, 0, "O", " host"},
      {"op host", FTPWORD_OPEN, 0, "OP", " host"},
      {"port 10,0,0,5,4,1", FTPWORD_PORT, 0, "PORT", " 10,0,0,5,4,1"},
      {"POR 1,2,3,4,5,6", FTPWORD_PORT, 0, "POR", " 1,2,3,4,5,6"},
      {"PO 1,2,3,4,5,6", FTPWORD_NONE, 0, "PO", " 1,2,3,4,5,6"},  // needs three letters
      {"USER bob@host", FTPWORD_USER, 0, "USER", " bob@host"},
      {"  user  bob", FTPWORD_USER, 0, "USER", "  bob"},
      {"LIST", FTPWORD_DATA, 2, "LIST", ""},
      {"RETR file", FTPWORD_DATA, 2, "RETR", " file"},
      {"STOR file", FTPWORD_DATA, 1, "STOR", " file"},
      {"STOU", FTPWORD_DATA, 1, "STOU", ""},
      {"APPE f", FTPWORD_DATA, 1, "APPE", " f"},
      {"NLST", FTPWORD_DATA, 1, "NLST", ""},
      {"MLSD dir", FTPWORD_DATA, 2, "MLSD", " dir"},
      {"MLS dir", FTPWORD_NONE, 0, "MLS", " dir"},
      // MLST answers on the control connection: it is relayed like any command.
      {"MLST file", FTPWORD_NONE, 0, "MLST", " file"},
      {"PASV", FTPWORD_PASSIVE, 0, "PASV", ""},
      {"epsv", FTPWORD_PASSIVE, 0, "EPSV", ""},
      {"EPRT |1|127.0.0.1|2000|", FTPWORD_PASSIVE, 0, "EPRT", " |1|127.0.0.1|2000|"},
      {"PASS secret", FTPWORD_NONE, 0, "PASS", " secret"},
      {"CWD /pub", FTPWORD_NONE, 0, "CWD", " /pub"},
      {"", FTPWORD_NONE, 0, "", ""},
      {"   ", FTPWORD_NONE, 0, "", "   "},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.line);
    FTPCOMMANDLINE line;
    // The value is both returned and stored in the line; the two must agree, since a caller may
    // use either.
    EXPECT_EQ(ClassifyFtpLine(c.line, &line), c.value);
    EXPECT_EQ(line.value, c.value);
    EXPECT_EQ(line.dataWord, c.dataWord);
    EXPECT_STREQ(line.word, c.word);
    EXPECT_STREQ(line.rest, c.rest);
  }
}

TEST(FtpCommands, OversizedBinaryAndNullLinesAreNoCommand) {
  const std::string longWord(64, 'R');
  // A word of 63 characters is the longest kept. One of 64 is not cut to fit: it leaves the word
  // empty and counts as no command.
  const std::string justFits = std::string(63, 'X') + " arg";
  // The explicit length of 8 covers three non-text bytes and " RETR". A command name that is not
  // the first word of the line does not count.
  const std::string binary("\x01\xFF\x80 RETR", 8);
  FTPCOMMANDLINE line;
  EXPECT_EQ(ClassifyFtpLine(longWord.c_str(), &line), FTPWORD_NONE);
  EXPECT_STREQ(line.word, "");
  // The 64 letters start with a real command name, so a match on the first four letters alone
  // would wrongly report RETR here.
  EXPECT_EQ(ClassifyFtpLine(("RETR" + std::string(60, 'R')).c_str(), &line), FTPWORD_NONE);
  EXPECT_EQ(ClassifyFtpLine(justFits.c_str(), &line), FTPWORD_NONE);
  EXPECT_EQ(std::strlen(line.word), 63u);
  EXPECT_EQ(ClassifyFtpLine(binary.c_str(), &line), FTPWORD_NONE);
  EXPECT_EQ(ClassifyFtpLine(nullptr, &line), FTPWORD_NONE);
  EXPECT_STREQ(line.rest, "");
}

TEST(FtpPort, ArgumentsGiveTheAddressAndPortOrFail) {
  // The port is the fifth number times 256 plus the sixth: 4,1 gives 4 * 256 + 1 = 1025 and
  // 255,255 gives 65535. Blanks may stand for commas or surround them, and leading zeros stay
  // decimal, so 010 is 10 and not octal 8. Port 0 parses; refusing it is left to the caller.
  struct CASE {
    const char* text;
    int ok;
    const char* address;
    uint16_t port;
    const char* portText;
  } cases[] = {
      {"10,0,0,5,4,1", 1, "10.0.0.5", 1025, "1025"},
      {" 127,0,0,1,255,255\r\n", 1, "127.0.0.1", 65535, "65535"},
      {"127 0 0 1 0 20", 1, "127.0.0.1", 20, "20"},
      {"127, 0 ,0,1,0,0", 1, "127.0.0.1", 0, "0"},
      {"010,000,000,005,004,001", 1, "10.0.0.5", 1025, "1025"},
      {"10,0,0,5,4,256", 0, "", 0, ""},            // a part above 255
      {"10,0,0,5,4", 0, "", 0, ""},                // the sixth number missing
      {"10,0,0,5,4,", 0, "", 0, ""},
      {"10,0,0,-5,4,1", 0, "", 0, ""},             // a sign
      {"10,0,0,+5,4,1", 0, "", 0, ""},
      {"10,0,0,5,4,1,7", 0, "", 0, ""},            // a seventh number
      {"10,0,0,5,4,1x", 0, "", 0, ""},
      {"10.0.0.5,4,1", 0, "", 0, ""},
      {",10,0,0,5,4,1", 0, "", 0, ""},
      {"99999999999999999999999,0,0,5,4,1", 0, "", 0, ""},  // does not fit
      {"", 0, "", 0, ""},
      {"a,b,c,d,e,f", 0, "", 0, ""},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.text);
    // Made anew for each case, so a failing text must leave the address and port text empty and
    // the port 0, with no parts filled in from the numbers that did parse.
    FTPPORTARGS args;
    EXPECT_EQ(ParsePortArguments(c.text, &args), c.ok);
    EXPECT_STREQ(args.address, c.address);
    EXPECT_EQ(args.port, c.port);
    EXPECT_STREQ(args.portText, c.portText);
  }
  FTPPORTARGS args;
  EXPECT_EQ(ParsePortArguments(nullptr, &args), 0);
  // One number of 100000 digits has to fail as too large instead of wrapping round to a value that
  // looks valid.
  EXPECT_EQ(ParsePortArguments(std::string(100000, '1').c_str(), &args), 0);
  // The length of 13 keeps the NUL and the 0xFF behind it in the string; without it the literal
  // would end at the NUL and the case would test nothing beyond plain text.
  const std::string binary("1,2,3,4,5,6\0\xFF", 13);
  EXPECT_EQ(ParsePortArguments(binary.c_str(), &args), 1);  // the text ends at the NUL
}

TEST(FtpPort, OnlyTheClientsOwnAddressIsAccepted) {
  FTPPORTARGS args;
  ASSERT_EQ(ParsePortArguments("127,0,0,2,19,136", &args), 1);
  EXPECT_EQ(IsClientPortAddress(args, "127.0.0.2"), 1);
  EXPECT_EQ(IsClientPortAddress(args, "127.0.0.3"), 0);
  EXPECT_EQ(IsClientPortAddress(args, "127.0.0.20"), 0);
  EXPECT_EQ(IsClientPortAddress(args, ""), 0);
  EXPECT_EQ(IsClientPortAddress(args, nullptr), 0);
  EXPECT_EQ(IsClientPortAddress(args, "127.0.0.2 "), 0);
}

TEST(FtpPort, DottedAddresses) {
  // This is stricter than the PORT arguments: exactly four parts joined by dots, nothing after the
  // last, none above 255. "0001" is refused for its length although its value would fit.
  struct CASE {
    const char* text;
    int ok;
  } cases[] = {
      {"127.0.0.1", 1}, {"255.255.255.255", 1}, {"0.0.0.0", 1},    {"256.0.0.1", 0},
      {"1.2.3", 0},     {"1.2.3.4.5", 0},       {"1.2.3.4 ", 0},   {"1..3.4", 0},
      {"", 0},          {"0001.2.3.4", 0},      {"a.b.c.d", 0},    {"1.2.3.-4", 0},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.text);
    uint8_t o[4];
    EXPECT_EQ(ParseDottedAddress(c.text, o), c.ok);
  }
}

TEST(FtpPort, TheGatewaysPortCommand) {
  char out[64];
  // The return value counts the characters written without the NUL: 18 for the command and 2 for
  // CR LF. A result of 0 means failure.
  EXPECT_EQ(FormatPortCommand("127.0.0.1", 1025, 1, out, sizeof out), 20u);
  EXPECT_STREQ(out, "PORT 127,0,0,1,4,1\r\n");
  // With the third argument 0 the CR LF is left off. Port 65535 is the top of the range and gives
  // 255 for both parts.
  EXPECT_GT(FormatPortCommand("10.20.30.40", 65535, 0, out, sizeof out), 0u);
  EXPECT_STREQ(out, "PORT 10,20,30,40,255,255");
  // What the gateway writes it reads back the same.
  FTPPORTARGS args;
  // Skips the five characters of "PORT " because the parser takes the arguments without the
  // command word.
  ASSERT_EQ(ParsePortArguments(out + 5, &args), 1);
  EXPECT_STREQ(args.address, "10.20.30.40");
  EXPECT_EQ(args.port, 65535);
  // A host name is not looked up here: the command can carry four numbers and nothing else, so the
  // caller must pass a dotted address. The output is emptied, which clears the command left from
  // above.
  EXPECT_EQ(FormatPortCommand("host.example.invalid", 21, 1, out, sizeof out), 0u);
  EXPECT_STREQ(out, "");
  EXPECT_EQ(FormatPortCommand("127.0.0.1", 21, 1, out, 10), 0u);  // too small: nothing cut
  EXPECT_STREQ(out, "");
}

TEST(FtpReplies, CodeAndStatusText) {
  // A code is three characters followed by a blank, a dash, a line end or the end of the text.
  // "2000" therefore gives none, and its whole line becomes the status text. The characters need
  // not be digits, as "abc def" shows. The status text stops at the end of the first line, without
  // CR LF.
  struct CASE {
    const char* reply;
    const char* code;
    const char* status;
  } cases[] = {
      {"220 Service ready\r\n", "220", "Service ready"},
      {"220-first line\r\n220 last\r\n", "220", "first line"},
      {"150 Opening (12 bytes)\r\n", "150", "Opening (12 bytes)"},
      {"200\r\n", "200", ""},
      {"200", "200", ""},
      {"2000 too long\r\n", "", "2000 too long"},
      {"  leading\r\n", "", "leading"},
      {"", "", ""},
      {"abc def", "abc", "def"},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.reply);
    // Three characters and the closing NUL.
    char code[4];
    ParseReplyCode(c.reply, code);
    EXPECT_STREQ(code, c.code);
    EXPECT_EQ(ReplyStatusText(c.reply), c.status);
  }
  EXPECT_EQ(IsPositiveReply("226"), 1);
  // FTP counts 350 as a positive intermediate reply, but here it is not a success, so code that
  // waits for a restart to be accepted has to look at the code itself.
  EXPECT_EQ(IsPositiveReply("350"), 0);
  EXPECT_EQ(IsPositiveReply(""), 0);
  EXPECT_EQ(IsPositiveReply(nullptr), 0);
}

namespace {

// The replies the bytes hold, cut where FindReplyEnd ends each, when the bytes
// arrive in pieces of the given size (0: all at once).
std::vector<std::string> Replies(const std::string& bytes, size_t piece, std::string* rest) {
  std::vector<std::string> replies;
  // One state serves all the calls, because it remembers a line cut between two chunks. With a new
  // state for each chunk, "22" followed by "0-" would never be seen as the start of a multi-line
  // reply.
  FTPREPLYSTATE state;
  std::string current;
  size_t at = 0;
  // Piece 0 gives a step longer than the bytes, so substr returns them all as one chunk.
  const size_t step = piece ? piece : bytes.size() + 1;
  while (at < bytes.size()) {
    std::string chunk = bytes.substr(at, step);
    at += chunk.size();
    // Each chunk may end several replies.
    while (!chunk.empty()) {
      const size_t end = FindReplyEnd(reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size(), &state);
      // Zero means the chunk ran out before the reply did. The state has already taken in these
      // bytes, so they are kept in current and must not be passed again.
      if (end == 0) {
        current += chunk;
        break;
      }
      current += chunk.substr(0, end);
      replies.push_back(current);
      current.clear();
      // The bytes behind the reply belong to the next one and go through the loop again. The state
      // is not reset here: FindReplyEnd leaves it ready for a new reply.
      chunk.erase(0, end);
    }
  }
  *rest = current;
  return replies;
}

}  // namespace

TEST(FtpReplies, AReplyEndsWithItsLastLineInAnyPieces) {
  // A reply opened by a code and a dash closes at a line with the same code and a blank. In the
  // 211 case the lines " 200 indented", "214 other", an empty one and "21" all pass, and "211 end"
  // closes it. What has no LF yet is handed back in rest.
  struct CASE {
    std::string bytes;
    std::vector<std::string> replies;
    std::string rest;
  } cases[] = {
      {"220 ready\r\n", {"220 ready\r\n"}, ""},
      {"220-Welcome\r\n220-to the server\r\n220 ready\r\n331 pw\r\n",
       {"220-Welcome\r\n220-to the server\r\n220 ready\r\n", "331 pw\r\n"}, ""},
      // Inside a multi-line reply other codes and short lines do not close it.
      {"211-Status\n 200 indented\n214 other\n\n21\n211 end\n",
       {"211-Status\n 200 indented\n214 other\n\n21\n211 end\n"}, ""},
      {"211-a\n211-b\n211 c\n", {"211-a\n211-b\n211 c\n"}, ""},
      // Not yet ended.
      {"220-Welcome\r\n220 rea", {}, "220-Welcome\r\n220 rea"},
      {"150 Opening", {}, "150 Opening"},
      // A line that is no reply still ends at its LF.
      {"garbage\n", {"garbage\n"}, ""},
      {"\n", {"\n"}, ""},
      {"x-y-\n", {"x-y-\n"}, ""},
      {std::string("\0\xFF\x80-\n", 5), {std::string("\0\xFF\x80-\n", 5)}, ""},
      {"", {}, ""},
  };
  for (const CASE& c : cases) {
    // Small pieces put the cuts where state matters: 1 separates every byte, CR from LF included,
    // and 3 cuts a leading code from the dash or blank that decides its meaning.
    for (size_t piece : {size_t(0), size_t(1), size_t(2), size_t(3), size_t(7)}) {
      SCOPED_TRACE(testing::Message() << c.bytes << " in pieces of " << piece);
      std::string rest;
      EXPECT_EQ(Replies(c.bytes, piece, &rest), c.replies);
      EXPECT_EQ(rest, c.rest);
    }
  }
  // An endless multi-line reply holds no memory of its own: only the state.
  FTPREPLYSTATE state;
  // The line has the form of a closing line but the wrong code, and names 212 further on. Just the
  // code at the start of a line may close the reply.
  const std::string line = "211 not the closing line of 212\n";
  std::string open = "212-open\n";
  EXPECT_EQ(FindReplyEnd(reinterpret_cast<const uint8_t*>(open.data()), open.size(), &state), 0u);
  for (int i = 0; i < 10000; ++i)
    ASSERT_EQ(FindReplyEnd(reinterpret_cast<const uint8_t*>(line.data()), line.size(), &state), 0u);
  EXPECT_EQ(state.multiLine, 1);
  // A null pointer with a length of 5 must give 0 without a read.
  EXPECT_EQ(FindReplyEnd(nullptr, 5, &state), 0u);
}

TEST(FtpReplies, TheSizeAnnouncedByATransferReply) {
  // The size is a number in parentheses followed by a blank and "bytes"; earlier parentheses such
  // as "(x)" are passed over. A result of -1 means the size is unknown, which differs from 0, a
  // file known to be empty. A number too large for 64 bits counts as unknown too.
  struct CASE {
    const char* reply;
    int64_t size;
  } cases[] = {
      {"150 Opening BINARY mode data connection for f (1048576 bytes).", 1048576},
      {"150 Opening data connection for f ( \t12 bytes)", 12},
      {"150 Here (x) and (7 bytes)", 7},
      {"150 Opening (0 bytes)", 0},
      {"150 Opening data connection", -1},
      {"150 Opening (12bytes)", -1},           // blanks must come before "bytes"
      {"150 Opening (12 octets)", -1},
      {"150 Opening (", -1},
      {"150 Opening (99999999999999999999999 bytes)", -1},
      {"", -1},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.reply);
    EXPECT_EQ(SizeFromTransferReply(c.reply), c.size);
  }
  EXPECT_EQ(SizeFromTransferReply(nullptr), -1);
}

TEST(FtpReplies, SizeAndModificationTime) {
  // The code must be 213 and the text a number. Blanks and control characters may trail it, such
  // as CR LF, backspace or 0x7F, but a letter spoils it. A sign or a number that does not fit
  // gives -1.
  struct SIZECASE {
    const char* code;
    const char* text;
    int64_t size;
  } sizes[] = {
      {"213", "4096", 4096},      {"213", "4096 ", 4096},   {"213", "4096\r\n", 4096},
      {"213", "4096\x7F", 4096},  {"213", "4096\b", 4096},  {"213", "4096x", -1},
      {"213", "", -1},            {"550", "4096", -1},      {"213", "-1", -1},
      {"213", "12345678901234567890123", -1},
  };
  for (const SIZECASE& c : sizes) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(SizeFromSizeReply(c.code, c.text), c.size);
  }
  // The fourteen digits are read as UTC: 2026-01-02 03:04:05 is 1767323045 seconds after 1970. A
  // fraction behind them is ignored, and 0 stands for no known time.
  EXPECT_EQ(TimeFromMdtmReply("213", "20260102030405"), 1767323045u);
  EXPECT_EQ(TimeFromMdtmReply("213", "20260102030405.123"), 1767323045u);
  EXPECT_EQ(TimeFromMdtmReply("550", "20260102030405"), 0u);
  EXPECT_EQ(TimeFromMdtmReply("213", "2026010203"), 0u);
  EXPECT_EQ(TimeFromMdtmReply("213", "2026x102030405"), 0u);
  EXPECT_EQ(TimeFromMdtmReply("213", nullptr), 0u);
}

TEST(FtpReplies, TheRestartPositionIsReadFromTheSentences) {
  // The text is cut into sentences at each '.', and the first one with a usable number gives the
  // position. The number must follow a blank, bare or in closed parentheses: "(1024)" counts, "(1"
  // and "x1" do not. In "Restarting at 1x. later 2." the first sentence fails and the second gives
  // 2.
  struct CASE {
    const char* code;
    const char* text;
    int64_t position;
  } cases[] = {
      {"350", "Restarting at 0. Send STORE or RETRIEVE to initiate transfer", 0},
      {"350", "Restart position accepted (0).", 0},
      {"350", "Restart position accepted (1024).", 1024},
      {"350", "Restarting at 100 bytes.", 100},
      {"350", "Restarting at position 1.", 1},
      {"350", "REST 5", 5},                    // the last sentence needs no '.'
      {"350", "OK. Restarting at 7.", 7},      // a sentence without a number is skipped
      {"350", "Ready.", -1},                   // no blank: skipped
      {"350", "Restarting at x1.", -1},
      {"350", "Restarting at (1.", -1},
      {"350", "Restarting at ().", -1},
      {"350", "Restarting at 1x. later 2.", 2},
      {"350", "", -1},
      {"500", "Restarting at 0.", -1},          // not a 350 reply
      {"350", "Restarting at 3.\r\n350 more 4.", 3},
      {"350", "bytes", -1},
      {"350", " bytes", -1},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(RestartPosition(c.code, c.text), c.position);
  }
  EXPECT_EQ(RestartPosition("350", nullptr), -1);
  // A text of nothing but dots is 100000 empty sentences, each of which has to be passed over
  // without a result.
  EXPECT_EQ(RestartPosition("350", std::string(100000, '.').c_str()), -1);
  EXPECT_EQ(RestartPosition("350", ("at " + std::string(30, '9') + ".").c_str()), -1);
}

TEST(FtpHeaderReply, PairsInTheirOrderWithContentTypeLast) {
  // The info values are filled in by position, so a change to the field order of FTPHEADERINFO
  // changes these cases too. A length of -1 and a time of 0 leave their pairs out. Content-Start
  // is left out for a whole file but written as -1 when a range cannot be had. Without a given
  // type, a listing becomes text/directory and another download application/octet-stream.
  struct CASE {
    FTPHEADERINFO info;
    const char* reply;
  } cases[] = {
      // A whole file of known length.
      {{100, -1, 1, 1, 0, 0, 0, "text/plain"},
       "200 Requested action has started.\r\n Content-Length = 100, Content-Type = text/plain\r\n"},
      // A directory listing: no length, no start.
      {{-1, -1, 1, 1, 0, 0, 1, nullptr},
       "200 Requested action has started.\r\n Content-Type = text/directory\r\n"},
      // A range with a time.
      {{50, 10, 1, 1, 0, 1767323045u, 0, nullptr},
       "200 Requested action has started.\r\n Content-Length = 50, Content-Start = 10, "
       "Last-Modified = 1767323045, Content-Type = application/octet-stream\r\n"},
      // A server that cannot restart.
      {{5, -1, 1, 0, 0, 0, 0, "image/gif"},
       "200 Requested action has started.\r\n Content-Length = 5, Content-Start = -1, "
       "Content-Type = image/gif\r\n"},
      // A range dropped (ASCII type, strict servers): announced, never silent.
      {{5, -1, 1, 1, 1, 0, 0, "text/plain"},
       "200 Requested action has started.\r\n Content-Length = 5, Content-Start = -1, "
       "Content-Type = text/plain\r\n"},
      // An upload: no type.
      {{-1, 0, 0, 0, 0, 0, 0, nullptr},
       "200 Requested action has started.\r\n Content-Start = 0,\r\n"},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.reply);
    EXPECT_EQ(FormatHeaderReply(c.info), c.reply);
  }
  // The login reply opens with the "completed" text, where the header replies above open with "has
  // started".
  EXPECT_EQ(FormatLoginReply(),
            "200 Requested action completed successfully.\r\n Content-Type = text/plain\r\n");
}

TEST(FtpHeaderReply, FailureTextsByCode) {
  EXPECT_STREQ(FailureTextForCode(0), FtpText(FTPTEXT_DROPPED));
  EXPECT_STREQ(FailureTextForCode(9989), FtpText(FTPTEXT_DROPPED));
  EXPECT_STREQ(FailureTextForCode(9993), FtpText(FTPTEXT_DROPPED));
  // This text has no CR LF, unlike the connect and dropped texts, so a caller cannot count on a
  // line end from FailureTextForCode.
  EXPECT_STREQ(FailureTextForCode(9986), "499 Proxy Used");
  EXPECT_STREQ(FailureTextForCode(9996), FtpText(FTPTEXT_CONNECT_FAILED));
  EXPECT_STREQ(FailureTextForCode(9999), FtpText(FTPTEXT_CONNECT_FAILED));
  EXPECT_STREQ(FailureTextForCode(kFtpBadCharacters), FtpText(FTPTEXT_BAD_CHARACTERS));
}

TEST(FtpCommandLines, ControlCharactersNeverReachACommand) {
  // A CR LF inside a path would end the command and make the server read "DELE x" as a second one.
  // Tab and 0x7F are refused as well, while bytes from 0x80 up pass, so a file name with 0xE9
  // still works; the test must therefore compare bytes as unsigned.
  struct CASE {
    std::string text;
    int bad;
  } cases[] = {
      {"/pub/file.txt", 0},
      {"/pub/a b\xE9.txt", 0},
      {"/pub/file\r\nDELE x", 1},
      {"/pub/file\n", 1},
      {"pass\x7F", 1},
      {"\t", 1},
      {"", 0},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(HasControlCharacters(c.text.c_str()), c.bad);
  }
  // Null counts as an empty text, with nothing to refuse.
  EXPECT_EQ(HasControlCharacters(nullptr), 0);
}
