// Lent lines, the borrowing side: a line of this gateway that is a line of
// another gateway (the lender) reached over the network. The HTTP service
// follows such a line by ordinary HTTP requests to the lender's own commands:
// a status query when the line is asked to connect, a connect command when a
// connection is wanted, a status query that ends the borrowing; it reads the
// lender's status text and sets the line's state from it. A lending gateway
// in turn tells the gateways that borrow its lines of every change.
//
// The gateway status text (content type "text/plain", lines ending in CR LF):
//   an identification line whose second word is the gateway's number;
//   with "Enable Proxy Networking" on, "Line <n> <kind> <state> Rate <bps>"
//   for each line that has a link interface;
//   an empty line.
//
// The line flags of the borrowing side live in the line's link interface:
//   satellite                  the line is lent
//   satelliteConnecting        the lender has answered since the last start
//   satelliteUp                the lender reports the line connected
//   satelliteConnectRequested  the lender dials the line, or a connect is asked
//   satelliteConnectWanted     a connect follows the status
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

class DATAOBJECT;
class HTTPDEFINITION;
class HTTPREQUEST;
class LINKINTERFACE;
class LOCALREQUEST;
class NETWORKINTERFACE;

// The line state of a lent line waiting at its lender (dialling or idle there).
inline constexpr int32_t kLineWaitingAtLender = 13;

// What a lent-line request is for (HTTPREQUEST::requestKind).
enum LENTKIND : int32_t {
  LENT_START = 1,            // status query that starts the borrowing
  LENT_CONNECT = 2,          // asks the lender to bring its line up
  LENT_STOP = 3,             // status query that ends the borrowing
  LENT_NOTICE = 4,           // this gateway's status sent to a borrower
  LENT_NOTICE_RECEIVED = 5,  // a lender's status received (set by the answering side)
};

// A status text longer than this is read only up to here.
inline constexpr size_t kMaxGatewayStatusText = 16384;

// A lender's status text as read.
struct LENDERSTATUS {
  int32_t identified = 0;        // the first line carried a number as its second word
  uint32_t identification = 0;
  int32_t rated = 0;             // lines of the lender's own with a rate word
  int32_t connected = 0;
  int32_t connecting = 0;
  uint32_t highestRate = 0;      // bits per second; 0 when none was given
};
// Reads the text (at most kMaxGatewayStatusText bytes of it). Only lines ended
// by a line feed count; the first line that does not begin with "Line" ends
// the reading; only the lender's own dial-up lines ("External") are counted;
// words are compared ignoring case. A missing or empty text is a status
// without lines.
LENDERSTATUS ReadGatewayStatusText(std::string_view text);

// The gateway status text of this gateway: the identification line and, with
// the lines listed, one line for each line number that has a link interface.
std::string GatewayStatusText(NETWORKINTERFACE* lines, int listLines);

// The number that tells this gateway apart from the others that lend each
// other lines: chosen once per run, never 0.
uint32_t GatewayIdentification();

// Reads a gateway's identification number at the cursor: decimal digits that
// fit 32 bits unsigned. 1 with the cursor after them; 0 (cursor kept) without.
int ReadGatewayNumber(const char** cursor, uint32_t* value);

// What the borrowing side keeps of a lent line beside the line manager's record.
struct LENTLINE {
  LOCALREQUEST* pending = nullptr;   // the latest request for the line (counted; its
                                     // taker under the lent-line lock owns the count)
  int32_t notReady = 0;              // the lender answered "472"
  int32_t noticeRead = 0;            // a notice of the lender was read since the
                                     // pending request went (under the lent-line lock)
  // The number the lender gave in its status text: written by the thread that
  // read the status, asked by the line commands' threads (both through atomic_ref).
  uint32_t lenderIdentification = 0;
  uint32_t rate = 0;                 // the rate the lender reported, bits per second
};
// The record of line 1..16, or null.
LENTLINE* LentLineRecord(int32_t lineNumber);
// The number of the first lent line whose lender has that address (dotted
// text, or the host name the line was made with); 0 when none. Only the
// configured lenders are answered this way.
int32_t FindLentLineByLender(const char* peerAddress);
// 1 when the address is another gateway's that this one deals with: one that
// borrows its lines (registered by its start query) or the lender of one of
// its lent lines. Only such a gateway's private header is trusted.
int IsPeerGateway(const char* peerAddress);

// The request text of a lent-line request of that kind to (or, for a notice,
// from) the host. The connect request carries the administrator password and
// the identification number in its body; a notice carries the body given.
std::string LentRequestText(int32_t kind, const char* host, uint32_t identification,
                            const char* password, std::string_view body);

// The line-action hook: told of every state change of a line before the
// callback it was put in front of (the main window's). The states of a lent
// line that start, connect or end the borrowing become requests to the lender;
// every other change goes on to that callback.
void LentLineAction(LINKINTERFACE* line, const char* text);
// Puts the hook in front of the installed line callback, once per run, and
// names the definition whose service sends the requests (null: none, the hook
// then only passes the changes on).
void InstallLentLineHook(HTTPDEFINITION* definition);
// Drops the pending requests of every lent line (the service stops).
void ForgetLentLineRequests();
