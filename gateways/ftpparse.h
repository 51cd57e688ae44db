// The FTP service's byte-level pieces, kept free of connections so that every
// rule can be tried on plain text: the gateway's command table and the parse of
// a client's lines and PORT arguments, the PORT command the gateway sends, the
// replies the FTP client reads (status codes, sizes, times, restart positions),
// the header reply it gives the HTTP proxy, and the check of what goes into a
// command line.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "gateways/telframe.h"
#include "platform/keyword.h"

// Numbers of the service's reply texts in the string table.
enum FTPTEXTID : uint32_t {
  FTPTEXT_CONNECT_FAILED = 8001,   // 420 Unable to connect to the specified host.
  FTPTEXT_NO_HOST = 8002,          // 420 A host address must be specified.
  FTPTEXT_NO_DATA_PORT = 8003,     // 425 A data port must be specified!
  FTPTEXT_DATA_PORT_FAILED = 8004, // 425 Unable to open the data port connection!
  FTPTEXT_DROPPED = 8005,          // 525 The server connection has been dropped!
  FTPTEXT_NOT_AVAILABLE = 8006,    // 550 Requested action not taken. ...
  FTPTEXT_COMPLETED = 8007,        // 200 Requested action completed successfully.
  FTPTEXT_STARTED = 8008,          // 200 Requested action has started.
  FTPTEXT_WELCOME = 8009,          // 220- the gateway's greeting
  FTPTEXT_NOT_AUTHORIZED = 8010,   // 555 You are not authorized ...
  FTPTEXT_UNAVAILABLE = 8012,      // 555 ... temporarily unavailable ...
  FTPTEXT_INVALID = 8013,          // 500 Invalid Command.
  FTPTEXT_NOT_IMPLEMENTED = 8014,  // 502: passive modes, which the gateway does not carry
  FTPTEXT_BAD_CHARACTERS = 8015,   // 458: a URL whose path or log-in holds control characters
};
// The text of a reply id, CR LF included; "" when the table lacks it.
const char* FtpText(uint32_t id);
// What the HTTP proxy gets when the failure went through another gateway.
inline constexpr char kFtpProxyUsedText[] = "499 Proxy Used";

// Result codes of the FTP client beside those of the relay layer.
inline constexpr int32_t kFtpPartialImpossible = 9996;  // file changed or no restart for a range
inline constexpr int32_t kFtpBadCharacters = 458;

// ---- the gateway's command table -----------------------------------------------------

enum FTPCOMMANDWORD : int32_t {
  FTPWORD_NONE = 0,     // not in the table: relayed when connected, else 8013
  FTPWORD_OPEN = 1,
  FTPWORD_PORT = 2,
  FTPWORD_USER = 3,
  FTPWORD_PASSIVE = 4,  // PASV, EPSV, LPSV, EPRT, LPRT: answered 502 by the gateway
  FTPWORD_DATA = 99,    // needs a data connection
};
// Keyword records; a data command's flag word (1 or 2) is in user1.
extern const KEYWORDREC FtpCommandTable[16];

inline constexpr int kFtpWordSize = 64;

struct FTPCOMMANDLINE {
  int32_t value = FTPWORD_NONE;
  int32_t dataWord = 0;         // 1 or 2 for a data command (which data-command word it sets)
  char word[kFtpWordSize] = {}; // the first word, upper-cased
  const char* rest = nullptr;   // the text after the first word
};
// Looks the first word of a client's line (CR and LF already cut) up in the
// command table. A line without a word, or with a first word too long for its
// room, is FTPWORD_NONE with an empty word.
int32_t ClassifyFtpLine(const char* line, FTPCOMMANDLINE* out);

// A client's line as the gateway reads it, before its command word: TELNET
// commands taken out (IAC IAC stays one data byte 255) and its LF or CR LF end
// cut. 0 when a CR, LF or NUL is left inside: a server could end the command
// there and run what follows as another the gateway never saw. *hadTelnet is
// set when the raw line held a byte 255 (the line then goes on as read here).
int ReadFtpClientLine(std::string_view raw, std::string* line, int* hadTelnet);

// ---- PORT ----------------------------------------------------------------------------

struct FTPPORTARGS {
  uint8_t octets[4] = {};
  uint16_t port = 0;
  char address[16] = {};  // "%u.%u.%u.%u"
  char portText[8] = {};  // the port in decimal
};
// The arguments of PORT: six decimal numbers from 0 to 255 separated by blanks or
// commas (trailing blanks, CR and LF allowed). Fewer numbers, a number out of
// range, a sign, or anything after the sixth number fails (0).
int ParsePortArguments(const char* text, FTPPORTARGS* out);
// A dotted address of four numbers from 0 to 255 and nothing else: 1, else 0.
int ParseDottedAddress(const char* text, uint8_t octets[4]);
// Is the PORT address the client's own (the address its control connection came
// from)? A data connection to any other host would let a client make the
// gateway connect and send anywhere.
int IsClientPortAddress(const FTPPORTARGS& args, const char* clientAddress);
// The lowest port a client's PORT may name: the ports below are the
// privileged ones of the client's services.
inline constexpr uint16_t kFtpLowestDataPort = 1024;
// The arguments of a client's PORT as the gateway takes them: well formed,
// naming the client's own address and a port from kFtpLowestDataPort up. 1
// with them in out, else 0.
int AcceptClientPort(const char* arguments, const char* clientAddress, FTPPORTARGS* out);
// "PORT a,b,c,d,h,l" (with CR LF when asked) into out; the length, or 0 when the
// address is not dotted or out is too small.
size_t FormatPortCommand(const char* addressText, uint16_t port, int withLineEnd, char* out,
                         size_t size);

// ---- replies -------------------------------------------------------------------------

// The status code of a reply: its first word, ended by a blank, '-', CR, LF or
// the end, when it is at most three characters (else empty). code has 4 bytes.
// Answers where the status text begins (after the code and any blanks and
// dashes) and, in *textEnd, where its first line ends.
const char* ParseReplyCode(const char* text, char* code, const char** textEnd = nullptr);
// A reply whose status begins with 2.
int IsPositiveReply(const char* code);
// The status text of a reply's first line (after the code, blanks and dashes).
std::string ReplyStatusText(const char* text);

// The size announced in a 150 reply: the number after '(' (blanks and tabs
// skipped), followed by blanks and the word "bytes". -1 when there is none or it
// does not fit in 63 bits.
int64_t SizeFromTransferReply(const char* text);
// The size of a SIZE reply: with code "213", a number at the start of the status
// text that ends there or at a blank, tab, CR, LF, backspace or DEL; else -1.
int64_t SizeFromSizeReply(const char* code, const char* statusText);
// The time of an MDTM reply: with code "213", "yyyymmddhhmmss" in UTC (a
// fraction after the seconds is ignored); 0 when there is none.
uint32_t TimeFromMdtmReply(const char* code, const char* statusText);
// The position a REST reply names: with code "350", read from each sentence of
// the status text in turn (ended by '.', the last one possibly not): its last
// word, or the word before it when that is "bytes"; the first that is a decimal
// number, bare or in parentheses, is the position. -1 when there is none.
int64_t RestartPosition(const char* code, const char* statusText);

// Where a server's reply ends: FTP replies end as the TELNET gateway's framed
// replies do (multi-line replies closed by their code and a blank), so one
// scanner serves both.
using FTPREPLYSTATE = TELREPLYSTATE;
inline size_t FindReplyEnd(const uint8_t* data, size_t length, FTPREPLYSTATE* state) {
  return ScanReplyEnd(data, length, state);
}

// ---- the FTP client's header reply to the HTTP proxy ---------------------------------

struct FTPHEADERINFO {
  int64_t contentLength = -1;
  int64_t start = -1;          // -1 whole file
  int32_t download = 1;
  int32_t restartSupported = 1;
  int32_t rangeDropped = 0;    // a range was asked for but is not served
  uint32_t modifiedTime = 0;   // seconds since 1970, 0 unknown
  int32_t directory = 0;
  const char* contentType = nullptr;
};
// "200 Requested action has started.\r\n" and the pairs " Content-Length = n,",
// " Content-Start = s,", " Last-Modified = t,", " Content-Type = x" as they
// apply, then CR LF. A dropped range is announced as Content-Start -1, so the
// proxy never takes the whole file for the part it asked for.
std::string FormatHeaderReply(const FTPHEADERINFO& info);
// The reply to a log-in-only request: 8007 and " Content-Type = text/plain\r\n".
std::string FormatLoginReply();
// The text for a failure known only by its result code.
const char* FailureTextForCode(int32_t code);

// ---- command lines -------------------------------------------------------------------

// Does the text hold a byte that must never reach a command line (below a blank,
// or DEL)? A CR or LF would end the command and start another.
int HasControlCharacters(const char* text);
