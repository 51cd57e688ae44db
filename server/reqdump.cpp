/*
 * Writes a fixed-width text table of the local requests to a log file. DumpRequests opens the
 * file, writes the heading and walks two lists of the server system, the local requests and then
 * the pending ones. WriteRequest turns one entry into a main row and up to two further rows of
 * flags, with the masked text from Description at the end of the main row. A failed write clears a
 * success flag that stops both walks, and the file is closed whether or not the writes worked.
 */
#include "server/reqdump.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "server/appdef.h"
#include "server/appstat.h"
#include "server/localreq.h"
#include "server/svrsys.h"

namespace {

constexpr int kRuleWidth = 171;
constexpr size_t kDescriptionSize = 512;

// Keeps the low 32 bits of the address so that it fits an eight-digit column; with 64-bit pointers
// two objects can show the same number.
unsigned long Id(const void* object) {
  return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(object) & 0xFFFFFFFFu);
}

// What the dump shows of a service request: its credentials (the password
// masked) and its second text, masked as every shown text is.
std::string Description(DATAREQUEST* request) {
  if (!request) return {};
  char credentials[kDescriptionSize] = {};
  TEXTSPAN span(credentials, int32_t(sizeof credentials));
  request->GetCredentials(&span);
  std::string text(credentials);
  // Cuts after the first colon: "anna:pw" becomes "anna:****".
  const size_t colon = text.find(':');
  if (colon != std::string::npos) text = text.substr(0, colon + 1) + "****";
  char second[kDescriptionSize] = {};
  TEXTSPAN secondSpan(second, int32_t(sizeof second));
  request->GetText2(&secondSpan);
  text += second;
  if (text.size() > kDescriptionSize - 1) text.resize(kDescriptionSize - 1);
  return MaskSecrets(text);
}

int WriteRequest(FILE* file, LOCALREQUEST* local) {
  LOCALAPPREQUEST* run = local->running;
  DATAREQUEST* request = local->request;
  std::string flags;
  if (run && run->active) flags += "active ";
  if (local->inUse) flags += "inUse ";
  if (local->finished) flags += "hadResponse ";
  if (local->persistent) flags += "savedSession ";
  const std::string description = Description(request);
  if (std::fprintf(file,
                   "%08lX  %-16s    %3li     %8lX  %08lX  %08lX  %08lX  %08lX  %08lX   %7li   %8lX  "
                   "%-38s %s\n",
                   Id(local), local->name, long(local->linkLevel), static_cast<unsigned long>(local->origin),
                   Id(run), Id(request), Id(run ? run->outbound : nullptr),
                   Id(run ? run->waitedObject : nullptr), Id(local->parent), long(local->children),
                   static_cast<unsigned long>(request ? uint32_t(request->requestId) : 0),
                   flags.c_str(), description.c_str()) < 0)
    return 0;
  std::string second;
  if (local->cancelled) second += "cancelRequested ";
  if (run && run->connectFailed) second += "connectFailed ";
  // The 119 blanks equal the width of the columns before the flags in the main row, so these words
  // line up under them. A change to that row's format must change this width too.
  if (!second.empty() && std::fprintf(file, "%119s%-38s\n", "", second.c_str()) < 0) return 0;
  std::string third;
  if (run && run->resultFailed) third += "resultFailed ";
  if (run && run->waiting) third += "requestDeferred ";
  if (!third.empty() && std::fprintf(file, "%119s%-38s\n", "", third.c_str()) < 0) return 0;
  return 1;
}

}  // namespace

int DumpRequests(const char* fileName, int append) {
  if (!fileName) return 0;
  FILE* file = std::fopen(fileName, append ? "a" : "w");
  if (!file) return 0;
  int ok = std::fprintf(file, "%s\n", std::string(kRuleWidth, '=').c_str()) >= 0 &&
           std::fprintf(file,
                        "Address   User-Name        Link-Level Group-ID  pappreq   pdatareq  poutbound "
                        "pobject   pparent    nchildren   Req-ID  ............... Flags "
                        "...............  Server/Object\n\n") >= 0;
  SVRSYSTEM* root = ServerSystem;
  if (ok && root && !root->localState.shuttingDown) {
    MSEMLOCK lock(root->localRequests.Mutex());
    for (bSPOINTER* node = root->localRequests.First(); ok && node != EndNode(); node = node->next)
      if (LOCALREQUEST* local = node->As<LOCALREQUEST>()) ok = WriteRequest(file, local);
    ok = ok && std::fprintf(file, "\n") >= 0;
    // The first lock is still held here, so the order is local requests, then pending. Code that
    // takes both must keep this order or risk a deadlock.
    MSEMLOCK pendingLock(root->localState.pending.Mutex());
    for (bSPOINTER* node = root->localState.pending.First(); ok && node != EndNode(); node = node->next)
      if (LOCALREQUEST* local = node->As<LOCALREQUEST>()) ok = WriteRequest(file, local);
  } else if (ok) {
    ok = std::fprintf(file, "\n") >= 0;
  }
  ok = ok && std::fprintf(file, "\n") >= 0;
  // Buffered output may reach the disk only at the close, so a full disk can first show up here.
  if (std::fclose(file) != 0) ok = 0;
  return ok ? 1 : 0;
}
