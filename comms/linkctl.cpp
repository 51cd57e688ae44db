/*
 * Supplies the default behaviour of lines and controls, which derived classes may override.
 * Connecting or disconnecting a line sets its flags first, then its state code, and only then
 * tells the status callback, so the callback finds the line already in its new state. The callback
 * pointer and the traffic sums are touched by several threads and go through atomic operations.
 */
#include "comms/linkctl.h"

#include <atomic>
#include <cstring>

#include "comms/commlink.h"

LINESTATUSFN LineStatusCallback = nullptr;
CHAIN<LINKINTERFACE>* LinkInterfaces = nullptr;

namespace {
// Copies text into a fixed field, cut to the field and always terminated.
void CopyField(char* field, size_t size, const char* text) {
  // The scan stops at size - 1 to leave room for the terminator: a 200-character status text in
  // its 128-byte field keeps 127 characters, and the NUL lands at index 127.
  size_t n = 0;
  if (text)
    while (n < size - 1 && text[n]) ++n;
  if (n) std::memcpy(field, text, n);
  field[n] = 0;
}
}  // namespace

LINESTATUSFN SetLineStatusCallback(LINESTATUSFN fn) {
  // The swap is a single step, so of two callers installing at once the later one gets the earlier
  // one's callback and can chain it.
  return std::atomic_ref<LINESTATUSFN>(LineStatusCallback).exchange(fn, std::memory_order_acq_rel);
}

int NotifyLineStatus(LINKINTERFACE* line, const char* text) {
  // One read: the shell may install or chain the callback at any time.
  LINESTATUSFN fn = std::atomic_ref<LINESTATUSFN>(LineStatusCallback).load(std::memory_order_acquire);
  if (!fn || !line) return 0;
  fn(line, text);
  return 1;
}

// ---- controls --------------------------------------------------------------

LINKCONTROL::LINKCONTROL() = default;
LINKCONTROL::~LINKCONTROL() = default;

int LINKCONTROL::UpdateLink(COMMLINK* link) {
  if (link) link->Wake();
  return 0;
}

void LINKCONTROL::ReleaseLink(COMMLINK*) {}

CHAIN<LINKINTERFACE>* LINKCONTROL::Lines() const { return lines ? lines : LinkInterfaces; }

// ---- lines -----------------------------------------------------------------

LINKINTERFACE::LINKINTERFACE(const char* lineName) { SetName(lineName); }
LINKINTERFACE::~LINKINTERFACE() = default;

void LINKINTERFACE::AddTraffic(int32_t received, int32_t sent) {
  if (received) std::atomic_ref<int32_t>(lineManagerWords[kLineWordBytesReceived]).fetch_add(received);
  if (sent) std::atomic_ref<int32_t>(lineManagerWords[kLineWordBytesSent]).fetch_add(sent);
  trafficSeen = 1;
}

void LINKINTERFACE::TakeTraffic(int32_t* received, int32_t* sent) {
  // Reading and zeroing in one step loses no bytes that a link adds meanwhile; they count in the
  // next sample. A sum is zeroed even when its pointer is null.
  int32_t r = std::atomic_ref<int32_t>(lineManagerWords[kLineWordBytesReceived]).exchange(0);
  int32_t s = std::atomic_ref<int32_t>(lineManagerWords[kLineWordBytesSent]).exchange(0);
  if (received) *received = r;
  if (sent) *sent = s;
}

void LINKINTERFACE::SetName(const char* text) { CopyField(name, sizeof name, text); }

void LINKINTERFACE::SetStatusText(const char* text) { CopyField(statusText, sizeof statusText, text); }

void LINKINTERFACE::SetState(int32_t code) {
  if (stateCode != code) changeMark = 1;
  stateCode = code;
}

int LINKINTERFACE::IsActive(int) {
  if (up || connecting) return 1;
  return satellite && (satelliteConnecting || satelliteConnectRequested) ? 1 : 0;
}

int LINKINTERFACE::Connect(int trigger) {
  up = 1;
  down = 0;
  connecting = 0;
  failed = 0;
  projectionFailed = 0;
  SetState(LINE_CONNECTED);
  if (trigger) NotifyLineStatus(this, nullptr);
  return 1;
}

int LINKINTERFACE::Disconnect(int, int notify) {
  // The failed and projectionFailed flags keep their values here; Connect clears them.
  down = 1;
  connecting = 0;
  up = 0;
  SetState(LINE_DISCONNECTED);
  if (notify) NotifyLineStatus(this, nullptr);
  return 1;
}

void* LINKINTERFACE::GetInfo() { return nullptr; }

int LINKINTERFACE::IsAddressValid(const char*) { return 1; }
