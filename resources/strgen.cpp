// Build step: turns strings.txt into the compiled-in string table.
// Usage: wd_strgen <strings.txt> <output.cpp>. A malformed line ends the build
// with "<file>:<line>: <reason>".
#include <cstdio>
#include <fstream>
#include <sstream>

#include "resources/strings.h"

namespace {

// A C++ string literal of the bytes: printable ASCII as is, the rest as octal.
std::string Literal(const std::string& text) {
  std::string lit = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\' || c == '?') {
      lit += '\\';
      lit += char(c);
    } else if (c >= 0x20 && c < 0x7f) {
      lit += char(c);
    } else {
      char oct[8];
      std::snprintf(oct, sizeof oct, "\\%03o", c);
      lit += oct;
    }
  }
  return lit + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <strings.txt> <output.cpp>\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "%s: cannot be read\n", argv[1]);
    return 1;
  }
  std::stringstream buffer;
  buffer << in.rdbuf();
  std::vector<PARSEDSTRING> texts;
  std::string error;
  if (!ParseStringLines(buffer.str(), texts, error)) {
    // "line N: why" becomes "file:N: why", the form editors and build logs link.
    std::fprintf(stderr, "%s:%s\n", argv[1], error.c_str() + 5);
    return 1;
  }
  std::ostringstream out;
  out << "// Generated from strings.txt by wd_strgen; do not edit.\n"
         "#include \"resources/strings.h\"\n\n"
         "namespace {\nconst STRINGRESOURCE kStrings[] = {\n";
  for (const PARSEDSTRING& t : texts)
    out << "    {" << t.number << ", " << t.text.size() << ", " << Literal(t.text) << "},\n";
  if (texts.empty()) out << "    {0, 0, \"\"},\n";
  out << "};\n}  // namespace\n\n"
         "const STRINGRESOURCE* StringResources(size_t* count) {\n"
         "  *count = "
      << texts.size()
      << ";\n  return kStrings;\n}\n";
  std::ofstream file(argv[2], std::ios::binary | std::ios::trunc);
  file << out.str();
  file.close();
  if (!file) {
    std::fprintf(stderr, "%s: cannot be written\n", argv[2]);
    return 1;
  }
  return 0;
}
