#include "server/appstat.h"

DISPLAYLOCK* DisplayLock = nullptr;
REGISTERCONNFN RegisterConnectionStatus = nullptr;

ACTIVITYDATA::ACTIVITYDATA(int columnCount) {
  // to be built: `columnCount` empty text fields with change tracking
  (void)columnCount;
}

ACTIVITYDATA::~ACTIVITYDATA() {
  // to be built: free the column fields and the array
}

int ACTIVITYDATA::UpdateRow(int fill) { return display ? display->UpdateRow(fill) : 0; }

ACTIVITYDISPLAY::ACTIVITYDISPLAY(ACTIVITYDATA* recordArg) : record(recordArg) {
  if (record) {
    record->display = this;
  }
}

ACTIVITYDISPLAY::~ACTIVITYDISPLAY() {
  if (record && record->display == this) {
    record->display = nullptr;
  }
}

APPCONNSTATUS::APPCONNSTATUS() : ACTIVITYDATA(CC_COUNT) {}

APPCONNSTATUS::~APPCONNSTATUS() = default;

void APPCONNSTATUS::Progress() {
  // to be built
}

void APPCONNSTATUS::StateChanged(int notify) {
  // to be built
  (void)notify;
}

void APPCONNSTATUS::RequestStarted(DATAREQUEST* request) {
  // to be built
  (void)request;
}

void APPCONNSTATUS::ResultReceived(DATARESULT* result) {
  // to be built: copy under the display lock, release it, then lock the definition
  (void)result;
}

void APPCONNSTATUS::Closed() {
  // to be built
}

void APPCONNSTATUS::Attach(APPCONNECTION* connectionArg) {
  // to be built
  (void)connectionArg;
}

void APPCONNSTATUS::RefreshRequestText() {
  // to be built
}
