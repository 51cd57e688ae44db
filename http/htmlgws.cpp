/*
 * Writes the gateway status page from live counters that can change while the page is made. Build
 * runs the head, WriteBody and the tail twice; WriteBody samples the user counts, interface counts
 * and line statistics into members during the sizing run and prints those copies in the writing
 * run. ServerSystem must exist, and detailed must be set before Build, because it decides which
 * blocks are counted and written.
 */
#include "http/htmlgws.h"

#include <cinttypes>
#include <cstdio>
#include <string>

#include "comms/dialer.h"
#include "comms/linkctl.h"
#include "comms/tcpiface.h"
#include "http/htmlpage.h"
#include "http/httpobj.h"
#include "platform/textspan.h"
#include "server/netiface.h"
#include "server/svrsys.h"

namespace {

constexpr const char kTitleTail[] = " Status";
constexpr const char kLinesHeading[] = "<H2>Internet Dialup Lines</H2><P>";
constexpr const char kNotDefined[] = "not defined";
constexpr const char kLineNumber[] = "Line %ld : ";
constexpr const char kClientsHeading[] = "<H2>Client Connections</H2><P>";
constexpr const char kCurrentUsers[] = "Current Active Users : ";
constexpr const char kUnknown[] = "unknown";
// Sample copies tried before the figures are taken as they stand.
constexpr int kSampleTries = 100;

std::string Printf(const char* pattern, auto... values) {
  // Holds 511 characters and the zero byte. snprintf returns the full length it wanted, so a
  // longer result is cut to 511; an error gives an empty text.
  char text[512];
  const int length = std::snprintf(text, sizeof text, pattern, values...);
  return length > 0 ? std::string(text, size_t(length) < sizeof text ? size_t(length) : sizeof text - 1)
                    : std::string();
}

std::string Dotted(uint32_t address) {
  char text[20] = {};
  FormatIpAddress(address, TEXTSPAN(text, sizeof text));
  return text;
}


// Bits per second the line reported when it connected, 0 when none.
uint32_t ReportedRate(LINEINTERFACE* line, LINKINTERFACE* link) {
  // A nonzero connectSpeed of a WINSOCKINTERFACE wins over the line's own connectionRate; the cast
  // gives null for other kinds of link and for a null link.
  auto* dialled = dynamic_cast<WINSOCKINTERFACE*>(link);
  if (dialled && dialled->connectSpeed) return dialled->connectSpeed;
  return line ? uint32_t(line->connectionRate) : 0;
}

// Copies one line's figures without taking a lock. A copy is accepted when sampleCount was even
// before it and has the same value after it: 6 and 6 ends the loop, while 7, or 6 followed by 8,
// tries again. After kSampleTries the last copy stays, even if its figures are mixed. The line
// must not be null; WriteBody checks that first.
void CopyStatistics(NETWORKINTERFACE& lines, int number, GWSLINESTATS* record) {
  LINEINTERFACE* line = lines.Line(number);
  LINKINTERFACE* link = GetLinkInterface(number);
  for (int tries = 0; tries < kSampleTries; ++tries) {
    const uint32_t before = lines.sampleCount.load(std::memory_order_acquire);
    record->connectRate = ReportedRate(line, link);
    record->connectTime = uint32_t(line->secondsConnected);
    record->bytesReceived = line->bytesReceived;
    record->bytesSent = line->bytesSent;
    record->samplePeriod = uint32_t(lines.samplingInterval);
    record->averageReceive = uint32_t(line->receiveRate);
    record->averageSend = uint32_t(line->sendRate);
    record->maximumReceive = uint32_t(line->maximumReceiveRate);
    record->maximumSend = uint32_t(line->maximumSendRate);
    if (!(before & 1) && lines.sampleCount.load(std::memory_order_acquire) == before) return;
  }
}

}  // namespace

HTMLGWSDOC::HTMLGWSDOC(HTTPOBJECT* objectArg) : HTMLDOC(objectArg) {}

HTMLGWSDOC* HTMLGWSDOC::Create(HTTPOBJECT* target, const char* text, int detailedForm) {
  if (!target) return nullptr;
  auto* document = new HTMLGWSDOC(target);
  document->AddRef();  // the object's reference
  target->generated = 1;
  document->detailed = detailedForm ? 1 : 0;
  if (!document->Build(text)) {
    target->SetDocument(nullptr);
    return nullptr;
  }
  return document;
}

int HTMLGWSDOC::Build(const char* text) {
  if (!ServerSystem) return 0;
  const std::string title = std::string(ProductName) + kTitleTail;
  sizing = 1;
  WriteHead(title.c_str(), nullptr, text, "\r\n");
  WriteBody();
  WriteTail();
  const int prepared = PrepareBuffer();
  // Cleared before the result is tested, so a failed build does not leave the document in counting
  // mode.
  sizing = 0;
  if (!prepared) return 0;
  WriteHead(title.c_str(), nullptr, text, "\r\n");
  WriteBody();
  WriteTail();
  return StoreBuffer();
}

int HTMLGWSDOC::WriteBody() {
  NETWORKINTERFACE& network = ServerSystem->lines;
  // The array of records ends at kLines, and number - 1 is its index below, so more lines than
  // that are not shown.
  const int lineCount = network.lineCount < kLines ? network.lineCount : kLines;
  if (sizing) {
    const SVRAPPMANAGER& manager = ServerSystem->manager;
    currentUsers = std::atomic_ref<const int32_t>(manager.activeUsers).load(std::memory_order_relaxed);
    peakUsers = std::atomic_ref<const int32_t>(manager.highestUsers).load(std::memory_order_relaxed);
    definedInterfaces = network.usableLines;
    activeInterfaces = network.activeLines;
  }
  // This gateway has no licence limit: every account may be active at once.
  DATASTORE* accounts = ServerSystem->options.users.users;
  // The number of account rows stands as the limit; without an account store it shows as 0.
  const int64_t allowed = accounts ? accounts->Rows().Count() : 0;
  Emit(kClientsHeading);
  Emit("\r\n");
  Emit(kCurrentUsers);
  Emit(PageDecimal(currentUsers));
  Emit("<BR>");
  Emit("\r\n");
  Emit(Printf("Maximum Active Users : %ld of %ld Allowed", long(peakUsers), long(allowed)));
  Emit("<BR>");
  Emit("\r\n");
  Emit(kLinesHeading);
  Emit("\r\n");
  if (detailed)
    Emit(Printf("<P>%ld Defined Interfaces, %ld Active Interfaces<P>", long(definedInterfaces),
                long(activeInterfaces)));
  for (int number = 1; number <= lineCount; ++number) {
    Emit(PageFormat(kLineNumber, number));
    if (LINKINTERFACE* link = GetLinkInterface(number)) {
      char state[LINKINTERFACE::kNameSize + LINKINTERFACE::kStatusTextSize + 64] = {};
      FormatLineStatus(link, state, int(sizeof state), 1);
      // The state text is put together at run time, so it goes out escaped, unlike the fixed HTML
      // around it.
      EmitText(state);
    } else {
      Emit(kNotDefined);
    }
    Emit("<BR>");
    Emit("\r\n");
  }
  for (int number = 1; number <= lineCount; ++number) {
    LINEINTERFACE* line = network.Line(number);
    if (!line || !line->active) continue;
    GWSLINESTATS& record = lines[number - 1];
    // Copying in the sizing pass alone matters for the length: a byte count that grew from 999 to
    // 1000 between the passes would need one digit more than was counted.
    if (sizing) CopyStatistics(network, number, &record);
    LINKINTERFACE* link = GetLinkInterface(number);
    Emit(Printf("<P>Line %ld Statistics:<BR>", long(number)));
    const std::string rate = record.connectRate ? PageDecimal(record.connectRate) : std::string(kUnknown);
    // Hours are not wrapped at a day: 3725 seconds give 1:02:05 and 90000 seconds give 25:00:00.
    const std::string time = Printf("%d:%02d:%02d", int(record.connectTime / 3600), int(record.connectTime / 60 % 60),
                                    int(record.connectTime % 60));
    // The %lu pattern takes an unsigned long, whose width differs between platforms while the
    // fields keep 32 bits, hence the casts.
    Emit(Printf("<BLOCKQUOTE>Connect Rate = %s (bps)<BR>Total Connect Time = %s<BR>Total Bytes Received = "
                "%lu<BR>Total Bytes Sent = %lu<BR>",
                rate.c_str(), time.c_str(), static_cast<unsigned long>(record.bytesReceived),
                static_cast<unsigned long>(record.bytesSent)));
    // Without a link object the connection counts are left out, while the line's own statistics
    // still appear.
    if (link) {
      if (detailed)
        Emit(Printf("Current Connections = %ld, %ld idle, %ld credit<BR>", long(link->links), long(link->idleLinks),
                    long(link->spareCredit)));
      else
        Emit(Printf("Current Connections = %ld, %ld idle<BR>", long(link->links), long(link->idleLinks)));
    }
    Emit(Printf("Last Sample Period = %ld (seconds)<BR>Average Receive Speed = %lu (cps)<BR>Average Send Speed = "
                "%lu (cps)</BLOCKQUOTE>",
                long(record.samplePeriod), static_cast<unsigned long>(record.averageReceive),
                static_cast<unsigned long>(record.averageSend)));
    if (detailed) {
      Emit(Printf("<BLOCKQUOTE>Maximum Receive Speed = %lu (cps)<BR>Maximum Send Speed = %lu (cps)</BLOCKQUOTE>",
                  static_cast<unsigned long>(record.maximumReceive), static_cast<unsigned long>(record.maximumSend)));
      if (link) {
        const int32_t* words = link->lineManagerWords;
        Emit(Printf("<BLOCKQUOTE>Connections Opened = %ld, Completed = %ld, Failed = %ld<BR>Connection Retries = "
                    "%ld, Succeeded = %ld, Failed = %ld</BLOCKQUOTE>",
                    long(words[LINECOUNT_OPENED]), long(words[LINECOUNT_CONNECTED]),
                    long(words[LINECOUNT_OPEN_FAILED]), long(words[LINECOUNT_RETRIES]),
                    long(words[LINECOUNT_RETRIED_CONNECTED]), long(words[LINECOUNT_CONNECT_FAILED])));
        // Null for a link that is not a TCPINTERFACE; its subnet mask and DNS server are then
        // written as address 0.
        auto* face = dynamic_cast<TCPINTERFACE*>(link);
        // Interfaces are named by their number, never by where they lie in memory.
        Emit(Printf("<BLOCKQUOTE>Interface of line %d, IP Address = %s,<BR>Subnet Mask = %s, DNS = %s</BLOCKQUOTE>",
                    number, Dotted(link->address).c_str(), Dotted(face ? face->subnetMask : 0).c_str(),
                    Dotted(face ? face->dnsServer : 0).c_str()));
      }
    }
    Emit("\r\n");
  }
  // The lock below is reached through LinkInterfaces, so that chain must exist too, although only
  // LocalInterfaces is walked.
  if (detailed && LocalInterfaces && LinkInterfaces) {
    Emit("<P>Inbound and Other Network Interfaces:");
    // The local interfaces share the mutex of the lines chain.
    MSEMLOCK guard(LinkInterfaces->Mutex());
    // Counts the rows written, not the nodes passed: a node that is freed or is no LINKINTERFACE
    // leaves no gap in the numbers.
    int shown = 0;
    // The chain ends at EndNode, not at a null pointer.
    for (bSPOINTER* node = LocalInterfaces->First(); node != EndNode(); node = node->next) {
      auto* face = node->As<LINKINTERFACE>();
      if (!face || face->freed) continue;
      auto* tcp = dynamic_cast<TCPINTERFACE*>(face);
      Emit(Printf("<BLOCKQUOTE>Interface %d, IP Address = %s, Subnet Mask = %s</BLOCKQUOTE>", ++shown,
                  Dotted(face->address).c_str(), Dotted(tcp ? tcp->subnetMask : 0).c_str()));
    }
  }
  return 1;
}
