// Opening links, listening and accepting: the glue between a DATACONNECTION,
// its REQUESTMONITOR and the link layer. OpenLink creates the link of the kind
// a connection names and opens it; the listener routine waits for the events
// of a service's listening link; REQUESTMONITOR::OnLinkEvent handles one event
// (an accept, received data, an error, a close); the accept routine runs
// blocking accepts; a further listening link with its own monitor is started
// when the accepted links outgrow the listeners.
#pragma once
#include <cstdint>

#include "comms/dataconn.h"
#include "comms/linkctl.h"
#include "comms/reqmon.h"
#include "platform/keyword.h"

// Connection modes given to OpenLink.
enum OPENMODE : int {
  OPEN_LISTEN = 0,          // a service's listening connection
  OPEN_OUTBOUND = 1,        // an outbound connection to a server
  OPEN_ACTIVE_INBOUND = 2,  // an inbound data connection the service sets up itself
  OPEN_ACTIVE_OUTBOUND = 3, // an outbound connection to a given address
};

// Link kinds by the connection's link-kind text, looked up exactly.
enum LINKKINDCODE : int32_t {
  LINKKIND_NONE = 0,
  LINKKIND_LOCAL = 1,
  LINKKIND_SOCKETS = 2,
};
extern const KEYWORDREC LinkKindTable[];
// The kind of the text (exact, case-sensitive); LINKKIND_NONE for any other.
int32_t FindLinkKind(const char* text);

// Creates the connection's link of its kind and opens it: 1 when open, else 0.
// Every argument but the connection may be none; an empty address means the
// connection's host text.
int OpenLink(DATACONNECTION* connection, int mode, int openFlag, int32_t maximumAccepted,
             REQUESTMONITOR* monitor, DATACONNECTION* listener, const char* address,
             const char* localPort, LINKINTERFACE* line);

// The routine of "Comm-Accept-Monitor": blocking accepts until the stop event.
void AcceptLoop(void* monitor);

// Starts a further listening link with a monitor of its own: 1 when both run.
int StartExtraListener(REQUESTMONITOR* monitor, DATACONNECTION* listener, COMMLINK* newListening);
