/*
 * Turns the text of an FTP directory listing into an HTML table. ParseFtpListing picks one style
 * from the first line and passes each line that is not blank to the matching line parser, which
 * splits it into words and hands the pieces to AddEntry. Create copies the listing out of the
 * object before building, because the finished page replaces that data. Build parses once and
 * writes the same entries in the sizing and the writing pass, so both give the same length.
 */
#include "http/htmlftp.h"

#include <cctype>
#include <cstring>

#include "http/httpobj.h"
#include "http/httpreq.h"
#include "platform/strutil.h"

namespace {

constexpr const char kIconBase[] = "http://Wendrake/";
// Indexed by KIND, so the order here must follow the values there; WriteRow checks the kind
// against the last one before using it.
constexpr const char* kIcons[] = {"binary.gif", "text.gif", "arrow.gif", "folder.gif", "folder.gif", "text.gif"};
constexpr size_t kWordSize = 20;      // 19 characters and the NUL
constexpr size_t kDosNameSize = 255;  // at most this much of a DOS name
constexpr size_t kDosDateSize = 19;

// The order matters: kinds from KIND_DIRECTORY up show no size, which includes both link kinds,
// while KIND_PARENT lies below and has a row form of its own.
enum KIND : int { KIND_FILE = 0, KIND_TEXT = 1, KIND_PARENT = 2, KIND_DIRECTORY = 3, KIND_LINK = 4, KIND_TEXT_LINK = 5 };

struct WORD {
  size_t start;
  size_t end;
};

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The words of a line (blanks and tabs between them), at most `most`.
std::vector<WORD> Words(std::string_view line, size_t most) {
  // Offsets are kept instead of copies so that the callers can cut a name with blanks in it, or a
  // date with its spacing, out of the original line.
  std::vector<WORD> words;
  size_t at = 0;
  while (words.size() < most) {
    while (at < line.size() && IsBlank(line[at])) ++at;
    if (at >= line.size()) break;
    const size_t start = at;
    while (at < line.size() && !IsBlank(line[at])) ++at;
    words.push_back({start, at});
  }
  return words;
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

bool EndsWithText(std::string_view name) {
  return name.size() >= 4 && (name.substr(name.size() - 4) == ".txt" || name.substr(name.size() - 4) == ".TXT");
}

// The name as part of a link: bytes that would end or change the URL escaped.
std::string LinkName(std::string_view name) { return PercentEscape(name, kLinkNameSafe); }

// The first words of the first line, as the style test reads them.
std::vector<std::string> StyleWords(std::string_view line) {
  std::string text(line);
  const char* cursor = text.c_str();
  std::vector<std::string> words;
  for (int i = 0; i < 3; ++i) {
    char word[kWordSize] = {};
    if (ScanWord(&cursor, word, int(sizeof word), 0, 1, " \t", " \t") < 0) break;
    words.emplace_back(word);
  }
  return words;
}

// A first word of ten characters means Unix when all after the first are in the set; the first is
// left unchecked because it holds the entry type, so DRWXR-XR-X fits. Otherwise a third word that
// starts with the DIR marker or is all digits means DOS, as in 01-02-98 03:04PM 1234 a.txt.
int DecideStyle(std::string_view line) {
  const std::vector<std::string> words = StyleWords(line);
  if (!words.empty() && words[0].size() == 10 &&
      words[0].find_first_not_of("-RWXLST", 1) == std::string::npos)
    return FTPLIST_UNIX;
  if (words.size() >= 3 &&
      (words[2].compare(0, 5, "<DIR>") == 0 ||
       (!words[2].empty() && words[2].find_first_not_of("0123456789") == std::string::npos)))
    return FTPLIST_DOS;
  return FTPLIST_NONE;
}

void AddEntry(std::vector<FTPLISTENTRY>* entries, int kind, std::string_view name, std::string_view path,
              std::string_view date, std::string_view size) {
  // Unnamed entries and a directory's references to itself and its parent get no row. The names
  // kept are therefore not empty, which WriteRow needs when it looks at the last character.
  if (name.empty() || name == "." || name == "..") return;
  FTPLISTENTRY entry;
  entry.kind = kind;
  entry.name = std::string(name);
  entry.link = std::string(path) + LinkName(name);
  if ((kind == KIND_DIRECTORY || kind == KIND_LINK) && entry.link.back() != '/') entry.link += '/';
  entry.date = std::string(date);
  entry.size = std::string(size);
  entries->push_back(std::move(entry));
}

// Words 1 and 5 are the permissions and the size, words 6 to 8 the date, and the rest is the name.
// From -rw-r--r-- 1 ftp ftp 1234 Jan 02 1998 read me.txt come the size 1234, the date Jan 02 1998
// and the name read me.txt. A line of fewer than five words is taken as a bare name.
void UnixLine(std::string_view line, std::string_view path, std::vector<FTPLISTENTRY>* entries) {
  const std::vector<WORD> words = Words(line, 8);
  auto text = [&](size_t from, size_t to) { return line.substr(from, to - from); };
  if (words.size() < 5) {
    const std::string_view name = Trim(line);
    AddEntry(entries, EndsWithText(name) ? KIND_TEXT : KIND_FILE, name, path, "", "");
    return;
  }
  const std::string_view permissions = text(words[0].start, words[0].end);
  const std::string_view size = text(words[4].start, words[4].end);
  std::string_view name;
  std::string_view date;
  if (words.size() < 8 || Trim(line.substr(words[7].end)).empty()) {
    // The line ends within the date words: the name starts at word 6.
    name = words.size() > 5 ? Trim(line.substr(words[5].start)) : std::string_view();
  } else {
    date = text(words[5].start, words[7].end);
    // The test above found text after word 8, so the start of this cut cannot pass the end of the
    // line.
    name = Trim(line.substr(words[7].end + 1));
  }
  int kind = EndsWithText(name) ? KIND_TEXT : KIND_FILE;
  if (permissions[0] == 'd' || permissions[0] == 'D') kind = KIND_DIRECTORY;
  if (permissions[0] == 'l' || permissions[0] == 'L') {
    kind = KIND_LINK;
    const size_t arrow = name.find("->");
    // The target is cut off before the ending is tested, so a link is judged by its own name: pub
    // -> notes.txt stays KIND_LINK, latest.txt -> v2 becomes KIND_TEXT_LINK.
    if (arrow != std::string_view::npos) name = Trim(name.substr(0, arrow));
    if (!name.empty() && name.back() == '/') name.remove_suffix(1);
    if (EndsWithText(name)) kind = KIND_TEXT_LINK;
  }
  AddEntry(entries, kind, name, path, date, kind >= KIND_DIRECTORY ? "" : size);
}

void DosLine(std::string_view line, std::string_view path, std::vector<FTPLISTENTRY>* entries) {
  while (!line.empty() && IsBlank(line.front())) line.remove_prefix(1);
  const std::vector<WORD> words = Words(line, 3);
  if (words.size() < 3) return;
  // The first two words with the spacing between them, measured from the stripped start: 01-02-98,
  // two blanks and 03:04PM end at 17 and are kept; an end past 19 leaves the date empty.
  const std::string_view date = words[1].end <= kDosDateSize ? line.substr(0, words[1].end) : std::string_view();
  const std::string_view third = line.substr(words[2].start, words[2].end - words[2].start);
  std::string_view name = Trim(line.substr(words[2].end));
  if (name.size() > kDosNameSize) name = name.substr(0, kDosNameSize);
  const bool directory = third.compare(0, 5, "<DIR>") == 0;
  const int kind = directory ? KIND_DIRECTORY : EndsWithText(name) ? KIND_TEXT : KIND_FILE;
  AddEntry(entries, kind, name, path, date, directory ? "" : third);
}

}  // namespace

int ParseFtpListing(std::string_view listing, std::string_view path, std::vector<FTPLISTENTRY>* entries) {
  if (!entries) return FTPLIST_NONE;
  entries->clear();
  // The listing is text: it ends at its first zero byte.
  listing = listing.substr(0, listing.find('\0'));
  if (!path.empty() && path != "/") {
    FTPLISTENTRY parent;
    parent.kind = KIND_PARENT;
    parent.link = ParentDirectory(path);
    entries->push_back(parent);
  }
  if (listing.compare(0, 5, "total") == 0) {
    const size_t end = listing.find('\n');
    listing = end == std::string_view::npos ? std::string_view() : listing.substr(end + 1);
  }
  // An empty listing still counts as a style, so an empty directory gives a page with its parent
  // row instead of a failure.
  if (listing.empty()) return FTPLIST_UNIX;
  const size_t firstEnd = listing.find('\n');
  std::string_view first = listing.substr(0, firstEnd);
  if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
  // The first line decides for the whole listing; later lines go to the parser chosen here
  // whatever they look like.
  const int style = DecideStyle(first);
  if (style == FTPLIST_NONE) {
    // Drops the parent row added above, so a listing in neither style leaves no entries.
    entries->clear();
    return FTPLIST_NONE;
  }
  // Each turn takes one line: bounded by the listing's length.
  size_t at = 0;
  for (size_t turns = 0; at < listing.size() && turns <= listing.size(); ++turns) {
    size_t end = listing.find('\n', at);
    if (end == std::string_view::npos) end = listing.size();
    std::string_view line = listing.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!Trim(line).empty()) (style == FTPLIST_UNIX ? UnixLine : DosLine)(line, path, entries);
    at = end + 1;
  }
  return style;
}

std::string ParentDirectory(std::string_view path) {
  // The path /pub/docs/ loses its last slash and is then cut after the one before docs, giving
  // /pub/. The root becomes empty here and comes back as a single slash.
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return "/";
  return std::string(path.substr(0, slash + 1));
}

HTMLFTPDOC::HTMLFTPDOC(HTTPOBJECT* objectArg) : HTMLDOC(objectArg) {}

HTMLFTPDOC* HTMLFTPDOC::Create(HTTPOBJECT* target, HTTPREQUEST* request) {
  if (!target) return nullptr;
  const std::string listing = target->Data();
  std::string path;
  std::string host;
  std::string iconBase;
  if (request) {
    host = request->Host();
    path = request->Path();
    // AddEntry puts names straight after the path, so it must end in a slash.
    if (path.empty() || path.back() != '/') path += '/';
    iconBase = kIconBase;
  }
  HTMLFTPDOC* document = nullptr;
  if (target->document && target->document->ClassTag() == MakeTag("HTMF")) {
    document = static_cast<HTMLFTPDOC*>(target->document);
  } else {
    target->SetDocument(nullptr);
    document = new HTMLFTPDOC(target);
    document->AddRef();  // the object's reference
  }
  target->generated = 1;
  if (!document->Build(listing.c_str(), path.c_str(), host.c_str(), iconBase.c_str())) {
    target->SetDocument(nullptr);
    return nullptr;
  }
  return document;
}

int HTMLFTPDOC::Build(const char* listing, const char* path, const char* host, const char* iconBase) {
  std::vector<FTPLISTENTRY> entries;
  if (ParseFtpListing(listing ? listing : "", path ? path : "", &entries) == FTPLIST_NONE) return 0;
  for (int pass = 0; pass < 2; ++pass) {
    sizing = pass == 0;
    WriteHead(host ? host : "", nullptr, nullptr, nullptr);
    WriteHeader(path, host);
    for (const FTPLISTENTRY& entry : entries) WriteRow(entry, iconBase);
    WriteFooter();
    WriteTail();
    if (sizing && !PrepareBuffer()) {
      sizing = 0;
      return 0;
    }
  }
  sizing = 0;
  return StoreBuffer();
}

int HTMLFTPDOC::WriteHeader(const char* path, const char* host) {
  Emit("<H1>");
  Emit("Directory of ");
  EmitText(host ? host : "");
  Emit("</H1>");
  Emit("\r\n");
  Emit("<H2>");
  Emit("Current directory is ");
  EmitText(path ? path : "");
  Emit("</H2>");
  Emit("\r\n");
  Emit("<HR>");
  Emit("\r\n");
  Emit("<table width=100% cols=3 border=0><tr><td width=25%>NAME</td><td width=25%>LAST MODIFIED</td>"
       "<td width=10%>SIZE</td></tr>");
  Emit("\r\n");
  return 1;
}

int HTMLFTPDOC::WriteRow(const FTPLISTENTRY& entry, const char* iconBase) {
  Emit("<tr>");
  Emit("<td width=25%>");
  if (iconBase && *iconBase && entry.kind >= 0 && entry.kind <= KIND_TEXT_LINK) {
    Emit("<IMG ALIGN=absbottom BORDER=0 HEIGHT=16 WIDTH=16 HSPACE=5 SRC=\"");
    EmitText(iconBase);
    Emit(kIcons[entry.kind]);
    Emit("\">");
  }
  Emit("<A HREF=\"");
  EmitText(entry.link);
  Emit("\">");
  if (entry.kind == KIND_PARENT) {
    Emit("Parent Directory");
    Emit("</A>");
    Emit("</td>");
  } else {
    EmitText(entry.name);
    if (entry.kind == KIND_DIRECTORY && entry.name.back() != '/') Emit("/");
    Emit("</A>");
    Emit("</td>");
    Emit("<td width=25%>");
    EmitText(entry.date);
    Emit("</td>");
    Emit("<td width=10%>");
    if (entry.kind >= KIND_DIRECTORY)
      Emit("-");
    else
      EmitText(entry.size);
    Emit("</td>");
  }
  Emit("</tr>");
  Emit("\r\n");
  return 1;
}

int HTMLFTPDOC::WriteFooter() {
  Emit("</table>");
  Emit("<HR>");
  Emit("\r\n");
  return 1;
}
