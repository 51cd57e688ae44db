/*
 * Decides the login password, the REST exchange and the announced length from plain values, with
 * no state of its own. A range goes through RangeStartFor, RestProbeValue, PlanAfterRestProbe and
 * RestAccepted in that order, with -1 meaning no range. TransferSize then supplies the size that
 * ContentLengthFor weighs.
 */
#include "gateways/ftpplan.h"

#include <cstring>

#include "gateways/ftpparse.h"

const char* ChooseLoginPassword(const char* urlPassword, const char* userMail,
                                const char* defaultMail, const char* loginPassword,
                                const char* hostMail) {
  for (const char* p : {urlPassword, userMail, defaultMail, loginPassword})
    if (p && *p) return p;
  return hostMail ? hostMail : "";
}

int64_t RangeStartFor(int64_t start, int strict, int asciiType, int upload, int* dropped) {
  *dropped = 0;
  if (!(strict || asciiType || upload)) return start;
  // A download that asked for a range is told the range is gone.
  if (start >= 0 && !upload) *dropped = 1;
  return -1;
}

// Differs from any start of 0 or more, so an echo of the probe cannot pass for an echo of the real
// position.
int64_t RestProbeValue(int64_t start) { return start == 0 ? 1 : 0; }

FTPRESTPLAN PlanAfterRestProbe(int64_t start, const char* code, const char* statusText) {
  FTPRESTPLAN plan;
  plan.start = start;
  if (start < 0) return plan;
  const int64_t position = RestartPosition(code, statusText);
  // The probe value is worked out again from start, so the caller must have probed with this same
  // start. For 500, a 350 reply naming 0 leads to REST 500.
  if (position == RestProbeValue(start)) {
    plan.restartSupported = 1;
    plan.sendRest = 1;
    plan.restValue = start;
    return plan;
  }
  if (start > 0) {
    plan.fail = 1;
    return plan;
  }
  // A range from 0 without restarting is the whole file; a server that still
  // answered 350 has a restart pending, which REST 0 puts back.
  plan.start = -1;
  if (code && std::strcmp(code, "350") == 0) {
    plan.sendRest = 1;
    plan.restValue = 0;
  }
  return plan;
}

int RestAccepted(int64_t start, const char* code, const char* statusText) {
  const int64_t position = RestartPosition(code, statusText);
  if (position < 0) return 0;
  return position == start ? 1 : -1;
}

int64_t TransferSize(int64_t remoteSize, int upload, int strict, const char* replyText) {
  // A SIZE answer of 0 counts as unknown, like -1.
  if (remoteSize > 0) return remoteSize;
  if (upload || strict) return -1;
  return SizeFromTransferReply(replyText);
}

int64_t ContentLengthFor(int64_t size, int64_t start, int64_t knownSize, int64_t current) {
  if (size <= 0) return current;
  if (knownSize <= 0) return size;
  // A remainder of 600 from start 400 matches a known 1000 and gives 1000; a remainder of 700
  // matches neither test and leaves current.
  if (size + (start > 0 ? start : 0) == knownSize) return knownSize;
  if (size == knownSize) return size;
  return current;
}
