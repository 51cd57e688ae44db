#include "server/netiface.h"

#include <cstring>

SAMPLINGFN SamplingHook = nullptr;
PLAYSOUNDFN PlaySoundHook = nullptr;

const char* const LineOptionKeys[LO_COUNT] = {
    "Redial",
    "Idle Disconnect",
    "Idle Minutes",
    "Keep Alive",
    "Repeat Dialing",
    "Repeat Dialing Count",
    "Repeat Failed Call",
    "Repeat Failed Frequency (Seconds)",
    "Connect When Launched",
    "Connect Upon Request",
    "Connect In Parallel With Line %d",
    "Connect If Line %d Drops",
    "Connect If Request Count Exceeded",
    "Active Request Count",
    "Has Local Users",
};

LINEINTERFACE::LINEINTERFACE(const LINEINTERFACE& other)
    : BASEITEM(), STORABLE(), owner(other.owner), number(other.number),
      menuCommand(other.menuCommand) {
  CopySettings(other);
}

LINEINTERFACE::~LINEINTERFACE() = default;

void LINEINTERFACE::CopySettings(const LINEINTERFACE& other) {
  dialUp = other.dialUp;
  std::memcpy(phonebookEntry, other.phonebookEntry, sizeof(phonebookEntry));
  std::memcpy(options, other.options, sizeof(options));
  redialDelay = other.redialDelay;
}

int LINEINTERFACE::IsConfigured() const {
  return phonebookEntry[0] != 0 && std::strcmp(phonebookEntry, "none") != 0;
}

NETWORKINTERFACE::NETWORKINTERFACE() {
  for (int i = 0; i < kLineRecords; ++i) {
    lines[i] = &records[i];
    if (i < kUsedLines) {
      records[i].owner = this;
      records[i].number = i + 1;
      records[i].menuCommand = kLineMenuBase + i + 1;
    }
  }
}

NETWORKINTERFACE::~NETWORKINTERFACE() {
  // to be built: close the statistics file, release waiting requests and satellites
}

int NETWORKINTERFACE::Start() {
  // to be built
  return 1;
}

int NETWORKINTERFACE::Stop(int hangupMode) {
  // to be built
  (void)hangupMode;
  return 1;
}

void NETWORKINTERFACE::ConnectPendingLines() {
  // to be built
}

int NETWORKINTERFACE::WantLine(APPREQUEST* request, int urgent, int lineNumber) {
  // to be built
  (void)request;
  (void)urgent;
  (void)lineNumber;
  return 0;
}

int NETWORKINTERFACE::ConnectLine(int lineNumber, int connect, int automatic) {
  // to be built
  (void)lineNumber;
  (void)connect;
  (void)automatic;
  return 0;
}

void NETWORKINTERFACE::LineConnected(LINKINTERFACE* link) {
  // to be built
  (void)link;
}

void NETWORKINTERFACE::LineDropped(LINKINTERFACE* link, int real) {
  // to be built
  (void)link;
  (void)real;
}

int NETWORKINTERFACE::RefreshLines(int dialledByUsOnly, int all) {
  // to be built
  (void)dialledByUsOnly;
  (void)all;
  return 0;
}

void NETWORKINTERFACE::CheckRequestLines() {
  // to be built
}

int NETWORKINTERFACE::CountUsableLines() {
  // to be built
  return 0;
}

const char* NETWORKINTERFACE::GetDialingText() {
  // to be built
  return nullptr;
}

void NETWORKINTERFACE::SetLineActive(LINEINTERFACE* line, int flag) {
  // to be built
  (void)line;
  (void)flag;
}

void NETWORKINTERFACE::SetLineDialing(LINEINTERFACE* line, int flag) {
  // to be built
  (void)line;
  (void)flag;
}

int NETWORKINTERFACE::OpenStatisticsFile(const char* fileName, int append) {
  // to be built
  (void)fileName;
  (void)append;
  return 0;
}

void NETWORKINTERFACE::SetSamplingInterval(int32_t seconds) {
  // to be built
  (void)seconds;
}

int NETWORKINTERFACE::AddSatellite(const char* name) {
  // to be built
  (void)name;
  return 1;
}

void NETWORKINTERFACE::RemoveSatellite(const char* name) {
  // to be built
  (void)name;
}

void NETWORKINTERFACE::SampleLines(void* self) {
  // to be built
  (void)self;
}

void NETWORKINTERFACE::KeepAliveLines(void* self) {
  // to be built
  (void)self;
}

void NETWORKINTERFACE::RedialTimer(void* line) {
  // to be built
  (void)line;
}

void NETWORKINTERFACE::DialWorker(void* line) {
  // to be built
  (void)line;
}

void NETWORKINTERFACE::LineDropWorker(void* link) {
  // to be built
  (void)link;
}

char* FormatLineStatus(LINKINTERFACE* link, char* buffer, int size, int withName) {
  // to be built
  (void)link;
  (void)withName;
  if (buffer && size > 0) {
    buffer[0] = 0;
  }
  return buffer;
}
