// Sending stored objects down a connection. The operations are the request
// monitor's (REQUESTMONITOR::SendObjectData, QueueRequestForDisk,
// QueueResultForDisk) and the message's (DATAREQBASE::TrimSentBuffers); the
// send position lives in the message: its body iterator stands on the last
// buffer handed to the link, skip and remaining hold what is left of a byte
// range, and the trim fields say how far the body's memory was given back.
// While a message sends an object it counts as one of the object's readers.
#pragma once

#include "comms/datareq.h"
#include "comms/reqmon.h"

// Ends the message's part as a reader of the object it was sending (its send
// ended, or it goes); nothing when it reads none.
void StopReading(DATAREQBASE* message);
