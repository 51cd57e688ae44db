// FTP connections over in-process links for the unit tests: connected at once,
// with whatever is queued on them readable as text.
#pragma once
#include <string>

#include "gateways/ftpconn.h"
#include "support/iobuftest.h"
#include "support/linktest.h"

// A connection (control, or data with data set) whose link is open and
// connected; one reference for the caller.
inline FTPCONNECTION* ConnectedFtpConnection(BUFFERGROUP* group, int data) {
  auto* c = new FTPCONNECTION(nullptr, nullptr, nullptr, nullptr, data);
  c->AddRef();
  auto* link = new COMMLINK(LINK_INBOUND);
  link->AddRef();  // the connection's, given up when it goes
  link->Open("test", group, 0);
  link->SetConnected(1, 1);
  c->SetLink(link, 1);
  c->connected = 1;
  return c;
}

// Every result queued on the connection, as the bytes it would send.
inline std::string DrainQueuedResults(DATACONNECTION* c) {
  std::string all;
  for (int32_t n = c->QueuedResults(); n > 0; --n) {
    int finishAfter = 0;
    DATARESULT* r = c->DequeueResult(&finishAfter);
    if (!r) break;
    if (auto* held = dynamic_cast<TCPMSGBASE*>(r); held && held->buffer) all += UnreadBytes(held->buffer);
    DATACONNECTION::ReleaseDequeued(r, finishAfter);
  }
  return all;
}

// Lets go of every request still queued on the connection.
inline void DropQueuedRequests(DATACONNECTION* c) {
  for (int32_t n = c->QueuedRequests(); n > 0; --n) {
    int finishAfter = 0;
    DATAREQUEST* r = c->DequeueRequest(&finishAfter);
    if (!r) break;
    DATACONNECTION::ReleaseDequeued(r, finishAfter);
  }
}
