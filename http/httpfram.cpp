// Placeholder of the connection events and the stream framer until they
// land: the relay layer's handlers and the monitor's own collection.
#include "gateways/telappl.h"
#include "http/httpflow.h"
#include "http/httpreqm.h"

void HandleOutboundEvent(DATACONNECTION* connection, int event) { HandleServerConnectionEvent(connection, event); }

void HandleInboundEvent(DATACONNECTION* connection, int event) { HandleClientConnectionEvent(connection, event); }

int FrameHttpStream(COMMLINK* link, IOBUFFER* buffer) { return FrameBrowserStream(link, buffer); }
