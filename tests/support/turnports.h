// The range of local ports the program's listeners without a port (and the
// outbound ends of wake connections) take in turn. A header of its own, free of
// the system's socket headers, so that the socket tests can check it against
// the program's range and the port picking of the tests can leave it out.
#pragma once

inline constexpr int kTurnPortFirst = 30000;
inline constexpr int kTurnPortCount = 1000;
