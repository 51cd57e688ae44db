// What the kernel still holds unsent on a test's TCP socket on 127.0.0.1.
#pragma once
#include <cstdint>

// The bytes queued on the connected TCP socket whose local port is `localPort`
// that have not been put on the wire yet (held back to be joined with more);
// -1 when no such socket is found.
int UnsentBytesOfLocalPort(uint16_t localPort);
