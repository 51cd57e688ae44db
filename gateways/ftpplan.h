// The decisions of the FTP client's conversation that depend only on what the
// server answered and what the request asks for: which password is sent, how a
// byte range is negotiated with REST, and what length the proxy is told.
#pragma once
#include <cstdint>

// The first password that is set: the URL's, the user's mail address, the
// default mail address, the service's log-in password, the local host name in
// mail form. Null and "" count as unset; the last is always answered.
const char* ChooseLoginPassword(const char* urlPassword, const char* userMail,
                                const char* defaultMail, const char* loginPassword,
                                const char* hostMail);

// Before any REST: a range that cannot be served restartably (the service's
// strict compliance, ASCII type, uploads) is dropped. Answers the start to use;
// *dropped tells that a range was asked for and is not served.
int64_t RangeStartFor(int64_t start, int strict, int asciiType, int upload, int* dropped);

// The position the REST probe names: REST 1 for a range from 0, REST 0 for a
// range further on (a server that really restarts echoes it).
int64_t RestProbeValue(int64_t start);

// What follows the probe's reply.
struct FTPRESTPLAN {
  int64_t start = -1;        // the start from now on (-1 whole file)
  int32_t restartSupported = 0;
  int32_t fail = 0;          // a range beyond 0 that the server cannot serve: 9996
  int32_t sendRest = 0;      // send "REST <restValue>"
  int64_t restValue = 0;
};
FTPRESTPLAN PlanAfterRestProbe(int64_t start, const char* code, const char* statusText);

// The reply to "REST <start>": 1 the server restarts there; 0 it refused (the
// transfer then runs without a range); -1 it named another position (the
// request fails).
int RestAccepted(int64_t start, const char* code, const char* statusText);

// The size a 150 reply gives: SIZE's answer when known, none for uploads, else
// the "(n bytes)" of the reply unless strict compliance forbids reading it.
int64_t TransferSize(int64_t remoteSize, int upload, int strict, const char* replyText);
// The length told to the proxy once the transfer size is known: with an object
// already holding knownSize bytes, the size must add up with the start or equal
// it; else the size. current is answered when neither holds.
int64_t ContentLengthFor(int64_t size, int64_t start, int64_t knownSize, int64_t current);
