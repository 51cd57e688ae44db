// User import lists: any file is read; every line that is not blank, a comment
// or after the end mark is counted once, as added, refused or updated, and each
// added user is in the store.
#include "serverfuzz.h"
#include "server/appuser.h"

namespace {

// The lines the import reads as users, counted as the reader splits them.
int32_t DataLines(const std::string& text) {
  int32_t lines = 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    const std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end + 1 - start);
    start = end == std::string::npos ? text.size() : end + 1;
    if (!line.empty() && line[0] == 26) break;
    if (line.find('\0') != std::string::npos) {
      ++lines;
      continue;
    }
    size_t i = 0;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i == line.size() || line[i] == ';' || line[i] == '*' || line[i] == '\r' || line[i] == '\n') continue;
    ++lines;
  }
  return lines;
}

}  // namespace

void FuzzOne(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::string path = FuzzPath("USERS.TXT");
  FuzzWriteFile(path, input);
  SVRSYSTEM* root = NewFuzzRoot();
  // The first byte's low bit chooses whether new users are added.
  const int addUsers = size > 0 && (data[0] & 1);
  USERIMPORT counts;
  FUZZ_CHECK(ImportUserList(path.c_str(), addUsers, &counts) == 1);
  FUZZ_CHECK(counts.added + counts.refused + counts.updated == DataLines(input));
  FUZZ_CHECK(root->options.users.Store()->Rows().Count() == counts.added);
  if (!addUsers) FUZZ_CHECK(counts.added == 0);
  ReleaseFuzzRoot(root);
}

std::vector<std::string> FuzzSeeds() {
  return {
      "\x01; a comment\n* another\n\nalice 10.0.0.5\nlab 10.0.1.*\nbob secret\ndave Dave.Box pass\n"
      "\"Front Desk\" ? FRONT \"two words\"\n. 10.0.0.9\nbad,name 10.0.0.8\nalice ? ALICE pw\n",
      std::string("\x03x\x01y 10.0.0.10\r\n") + std::string(300, 'z') + " 10.0.0.11\n" +
          std::string("bin\0ary 1.2.3.4\n", 16) + "\x1aghost 10.0.0.12\n",
      "\x00none\nno 1.2.3.4\n   \t\ncarol",
  };
}
