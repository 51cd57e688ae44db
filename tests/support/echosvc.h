// An echo service built on the request monitor, the listener and the object
// sender over the sockets library: each received buffer comes back as the body
// of a result. Used by the end-to-end tests and the benchmark. The interface
// holds no socket names, so that plain socket clients can be written beside it.
#pragma once
#include <cstdint>

class ECHOSERVICE;

// Told of every status event of a served connection, with the connection's
// serial number (1, 2, ... in the order the connections were made).
using ECHOEVENTFN = void (*)(int32_t serial, int event);

// Listens on 127.0.0.1 with a port the system assigns. With asyncSelect the
// sockets report through the event window and the loop shares the data
// manager's thread (started here when needed); without, the listener polls and
// the loop has a thread of its own. Null when the service did not start.
ECHOSERVICE* StartEchoService(int asyncSelect, ECHOEVENTFN onEvent);
void StopEchoService(ECHOSERVICE* service);
uint16_t EchoServicePort(ECHOSERVICE* service);
// Connections served now (the listening one not counted).
int32_t EchoServiceConnections(ECHOSERVICE* service);
// Connections made so far, and requests answered.
int32_t EchoServiceSerials(ECHOSERVICE* service);
int32_t EchoServiceExchanges(ECHOSERVICE* service);
