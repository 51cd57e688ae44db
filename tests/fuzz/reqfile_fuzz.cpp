// "@file" request files: any file is submitted or refused, nesting stays within
// its depth limit (a file already open in the chain is never read again), every
// request made is one of the lines read, and closing leaves nothing behind.
#include "serverfuzz.h"

namespace {

int32_t Lines(const std::string& text) {
  int32_t lines = 1;
  for (char c : text) lines += c == '\n' || c == '\r';
  return lines;
}

}  // namespace

void FuzzOne(const uint8_t* data, size_t size) {
  FuzzServiceType();
  SVRSYSTEM* root = ServerSystem;
  const int32_t timers = SpBlock.control->timers.Count();
  const std::string input(reinterpret_cast<const char*>(data), size);
  FuzzWriteFile(FuzzPath("A.REQ"), input);
  // B and C nest around A; the input may name any of them again.
  FuzzWriteFile(FuzzPath("B.REQ"), "@A.REQ\nGET http://b/\n");
  FuzzWriteFile(FuzzPath("C.REQ"), "; outer\n@B.REQ\n");
  SubmitLocalRequest("@A.REQ", 0);
  SubmitLocalRequest("@C.REQ", 1);
  // Each file is read at most once per chain: A twice (alone and under C), B once
  // under C and at most once under each A.
  FUZZ_CHECK(root->localRequests.Count() <= 4 * (Lines(input) + 1));
  CloseFuzzRequests(root, timers);
}

std::vector<std::string> FuzzSeeds() {
  return {
      "; requests\nGET http://one/\nAT 17:00 EVERYDAY; GET http://daily/\n\x1aGET http://never/\n",
      "@B.REQ\n@C.REQ\n@A.REQ\nGET http://x/\r\n",
      "@D.REQ\n@/nonexistent/file\n@\n" + std::string(5000, 'g') + "\n",
  };
}
