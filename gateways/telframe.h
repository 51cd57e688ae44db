// The TELNET gateway's byte-level pieces, kept free of connections so that
// every rule can be tried on plain bytes: the texts of the dialogue, the filter
// that takes TELNET commands out of a command line, the search for the end of a
// line, the parse of the dialogue's commands and the check that keeps relays
// away from the gateway itself.
#pragma once
#include <cstddef>
#include <cstdint>

#include <string>
#include <string_view>

#include "platform/keyword.h"

// Texts sent to a client, byte for byte.
inline constexpr char kTelWelcomeText[] =
    "Welcome to the Wendrake TELNET Gateway.\r\nPlease enter the host address or a command.\r\n";
inline constexpr char kTelPrompt[] = "\r\nGateway> ";
inline constexpr char kTelInvalidText[] = "\r\nInvalid Address or Command.\r\n";
inline constexpr char kTelNoHostText[] = "You must specify a host name!\r\n";
inline constexpr char kTelConnectFailedText[] = "\r\nUnable to connect to the specified host.\r\n";
inline constexpr char kTelUnavailableText[] =
    "The Wendrake Gateway is temporarily unavailable! Try again later!\r\n";
inline constexpr char kTelNotAuthorizedText[] =
    "You are not authorized to access the Wendrake TELNET Gateway!\r\n";

// Result codes kept in a server connection's error code or a request's result.
inline constexpr int32_t kTelNoHost = 9999;          // "*", "none", or a target the gateway refuses
inline constexpr int32_t kTelExternalRefused = 9984;  // client from outside, external users off
inline constexpr int32_t kTelNoLine = 9990;
inline constexpr int32_t kTelViaGateway = 9986;
inline constexpr int32_t kTelLineDown = 9989;
// A server connection that reached the gateway itself for a PC that may not.
inline constexpr int32_t kRefusedTargetError = 9982;
inline constexpr int32_t kTelDropped = 9993;
inline constexpr int32_t kTelOrderlyClose = 9997;

// Sizes of the dialogue's words.
inline constexpr int kTelWordSize = 64;
inline constexpr int kTelHostSize = 256;
inline constexpr int kTelPortSize = 64;

// The TELNET command bytes the filter knows.
inline constexpr uint8_t kTelIac = 255;
inline constexpr uint8_t kTelWill = 251;
inline constexpr uint8_t kTelDont = 254;

// State of the command filter, kept per connection across buffers.
struct TELFILTERSTATE {
  int32_t state = 0;     // 0 data, 1 after IAC, 2 waiting for the option byte
  uint8_t command = 0;   // the command byte seen after IAC
};

// Takes TELNET commands out of the bytes in place: IAC and the command byte, and
// for WILL, WONT, DO and DONT the option byte too; IAC IAC stands for one data
// byte 255. A sequence cut at the end of the bytes goes on in the next call.
// Answers the number of data bytes left at the front.
size_t FilterTelnetCommands(uint8_t* data, size_t length, TELFILTERSTATE* state);
// The text as data on a TELNET-framed connection: every byte 255 doubled (IAC
// IAC), so that the peer reads it back as data and never as a command.
std::string DoubleTelnetIac(std::string_view text);

// The length of the first line (its terminator and the byte that belongs to it
// included), 0 when no terminator has come yet. A second terminator directly
// after the first belongs to the line, and so does the NUL that TELNET clients
// send after a bare CR.
size_t FindLineEnd(const uint8_t* data, size_t length, uint8_t terminator, uint8_t second);

// Is the line no more than what is left of a terminator pair whose first byte
// ended the previous line (a lone LF or NUL)? Such a line is not a command.
int IsTerminatorRest(const uint8_t* data, size_t length);

// Cuts a CR in the last or second-to-last byte of a NUL-terminated line (the
// NUL after a cut terminator may follow it).
void CutLineEnd(char* line);

// The dialogue's keywords: OPEN (O), CONNECT (CON), USER; values below.
enum TELCOMMANDWORD : int32_t { TELWORD_OPEN = 1, TELWORD_USER = 2 };
extern const KEYWORDREC TelnetDialogueTable[4];

// What a first line of a client asks for.
enum TELLINEKIND : int {
  TELLINE_NONE = 0,  // not a command: the invalid-command text
  TELLINE_OPEN = 1,  // OPEN or CONNECT; the arguments follow at *rest
  TELLINE_USER = 2,  // USER; the arguments follow at *rest
  TELLINE_HOST = 3,  // a lone dotted word: word holds it (upper-cased) as the host
};
// Classifies a line (CR already cut); word gets the first word upper-cased
// (kTelWordSize bytes) and *rest the text after it.
int ClassifyDialogueLine(const char* line, char* word, const char** rest);
// 1 when the line asks for the list of the prompt's commands: "HELP" (any letter
// case, "HEL" and "HE" too) or "?", with blanks around it.
int IsHelpLine(const char* line);
// The list of the prompt's commands, for the separator of user and host.
std::string TelnetHelpText(char separator);

// The arguments of OPEN: a host ended by a blank or ':' (quotes removed, case
// kept), then ":port" or a second word as the port. Anything more, an empty host
// or an empty port fails (0). host has kTelHostSize bytes, port kTelPortSize.
int ParseOpenArguments(const char* text, char* host, char* port);

// The arguments of USER: a name ended by the separator, then, when the separator
// follows, a host as for OPEN (a port may follow it), then an optional secret
// word. An empty name, or a separator without a host, fails (0). hasHost tells
// whether a host was given. name and secret have kTelWordSize bytes.
int ParseUserArguments(const char* text, char separator, char* name, char* host, char* port,
                       char* secret, int* hasHost);

// Is "*" or "none" (any case): a target that is never opened.
int IsNoHost(const char* host);

// Where a relay may go. Addresses are in network order. A target is the
// gateway itself when it is loopback, 0, or one of its own addresses (ownAddress
// is the address the gateway's side of the connection uses, which on this
// system is the target itself when the target is the gateway).
int IsGatewayAddress(uint32_t address, uint32_t ownAddress);
// A client is the gateway PC when it connected from the very address it reached
// (other loopback addresses stand for other PCs).
int IsGatewayClient(uint32_t client, uint32_t reached);
// Refused: a target at the gateway itself for a client that is not the gateway
// PC, and for everyone a target at the gateway itself on one of its service
// ports (ports in host order, count of them in portCount).
int IsRefusedTarget(uint32_t target, uint16_t targetPort, uint32_t ownAddress,
                    int clientIsGateway, const uint16_t* servicePorts, size_t portCount);

// Reply framing by status code: a line whose first byte is a digit and whose
// fourth byte is '-' opens a multi-line reply, which stays open until a line
// that begins with the same three digits and a blank.
struct TELREPLYSTATE {
  int32_t multiLine = 0;
  char closing[4] = {};  // the open reply's code and the blank that closes it
  char prefix[4] = {};   // the first bytes of the line being read
  int32_t prefixCount = 0;
};
// Scans bytes that follow those already scanned: the count up to and including
// the LF that ends the reply, or 0 when it has not ended in them (the state
// keeps what was seen). The state is ready for the next reply afterwards.
size_t ScanReplyEnd(const uint8_t* data, size_t length, TELREPLYSTATE* state);

// The end of a message closed by a marker text (such as CR LF "." CR LF): the
// count up to and including the marker, or 0 when it is not in the bytes. A
// doubled dot where the marker's fourth byte would be (a stuffed dot) is
// counted in *stuffedDots and does not end the message.
size_t FindEndMarker(const uint8_t* data, size_t length, const char* marker, size_t markerLength,
                     int32_t* stuffedDots);
