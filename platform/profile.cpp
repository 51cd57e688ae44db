/*
 * Holds a profile, a text file of sections, keys and values, as rows of three columns, and writes
 * it back. Read splits the file into lines, ClassifyLine sorts them and AddLine turns them into
 * rows; Write rebuilds the text from the rows and replaces the file through a temporary copy.
 * Lookups run through FindRow or FindKey, which leave the row cursor on the row found, and several
 * methods then go on from that cursor. Changes stay in memory until Write, and m_loaded gates
 * reading, writing and most lookups. ProfileDialogue drives it all from a console.
 */
#include "platform/profile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <istream>
#include <ostream>
#include <string_view>
#include <vector>

#include "os/osfile.h"
#include "platform/abend.h"
#include "platform/keyword.h"
#include "platform/strutil.h"

namespace {

constexpr uint32_t kNameLimit = 255;  // names handed out by the list calls

// The answer is a view into the caller's bytes, so it lives only as long as they do. A text of
// nothing but skip characters gives an empty view.
std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsSkipChar(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsSkipChar(text.back())) text.remove_suffix(1);
  return text;
}

bool OnlySkipChars(std::string_view text) { return Trim(text).empty(); }

// Setting bit 0x20 turns 'A' (0x41) into 'a' (0x61). Only ASCII capitals change; other bytes must
// match exactly.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c | 0x20) : c; }

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

bool HasLineBreak(const char* text) { return text && std::strpbrk(text, "\r\n") != nullptr; }

// The last row is recognised by comparing nodes, not by following its next pointer, so walks can
// test for EndNode() alone.
bSPOINTER* After(CHAIN<ROW>& rows, bSPOINTER* node) {
  return node == rows.Last() ? EndNode() : node->next;
}

// The field's text equals `text` without case (begins with it, with prefix).
// A missing field counts as the empty text.
bool FieldMatches(ROW* row, COLUMN* column, const char* text, int prefix) {
  // Because a missing field counts as empty, the section "" finds the rows that stand before the
  // first section line.
  FIELD* field = row->Field(column->Id());
  size_t want = std::strlen(text);
  uint32_t have = field ? field->Length() : 0;
  if (prefix ? have < want : have != want) return false;
  // This must come before the read below: with an empty text wanted the field may be null. With
  // prefix set, an empty text matches every row.
  if (want == 0) return true;
  std::string bytes(want, '\0');
  field->ReadBytes(0, bytes.data(), uint32_t(want));
  return EqualNoCase(bytes, std::string_view(text, want));
}

// NUL-separated names with a final NUL; see GetKeyNames.
int EmitNames(const std::vector<std::string>& names, TEXTSPAN out) {
  if (out.text && out.length > 0) out.text[0] = '\0';
  if (names.empty()) return 0;
  int32_t used = 0;
  for (const std::string& full : names) {
    // An empty name, or one holding a NUL, would read as the end of the list and
    // hide every name after it (and no lookup by text could name it anyway).
    if (full.empty() || full.find('\0') != std::string::npos) continue;
    // A name longer than the limit is cut to its first 255 bytes, in the size count as well as in
    // the copy.
    std::string_view name(full.data(), std::min<size_t>(full.size(), kNameLimit));
    int32_t need = int32_t(name.size()) + 1;
    if (out.text) {
      // A name goes in whole or not at all, and the first that does not fit ends the list. With
      // "ab" and "c" and a length of 4, "ab" uses 3, "c" would need 5, so only "ab" and the final
      // NUL are stored and the answer is 4.
      if (used + need > out.length) break;
      std::memcpy(out.text + used, name.data(), name.size());
      out.text[used + int32_t(name.size())] = '\0';
    }
    used += need;
  }
  // Without a buffer the answer is the room needed, final NUL included: "ab" and "c" give 3 + 2 +
  // 1 = 6. An empty list has already answered 0.
  if (!out.text) return used + 1;
  if (used < out.length) out.text[used++] = '\0';
  return used;
}

}  // namespace

// The section, key and value in the answer are views into the line, which must outlive them. A
// line that is neither section nor key comes back with the kind PROFILELINE starts with.
PROFILELINE ClassifyLine(std::string_view line) {
  PROFILELINE parsed;
  std::string_view text = Trim(line);
  // Empty lines, lines of nothing but blanks, comments and lines that begin with
  // a space are kept as they stand.
  if (text.empty() || line.front() == ' ' || text.front() == ';') return parsed;
  // A line is what its first character after the blanks makes it, so the same
  // line reads the same whether or not it was trimmed when written.
  if (text.front() == '[' || text.front() == '{') {
    // A square bracket is dropped from the name but an opening brace stays part of it: "[abc]"
    // names "abc", "{abc}" names "{abc". ProfileSectionLine relies on that brace to choose the
    // form it writes. Text after the closing sign is ignored, and without one the name runs to the
    // end of the line.
    std::string_view name = text.substr(text.front() == '[' ? 1 : 0);
    size_t close = name.find(text.front() == '[' ? ']' : '}');
    if (close != std::string_view::npos) name = name.substr(0, close);
    parsed.kind = PROFILELINE::kSection;
    parsed.section = Trim(name);
    return parsed;
  }
  // Only the first '=' divides the line, so "a = b = c" is key "a" with value "b = c". Without any
  // '=' the whole text is the key and hasValue stays unset.
  size_t equals = text.find('=');
  std::string_view key = Trim(text.substr(0, equals));
  // A value without a key name ("= x") names nothing: it stays a line of text.
  if (key.empty()) return parsed;
  parsed.kind = PROFILELINE::kKey;
  parsed.key = key;
  if (equals != std::string_view::npos) {
    parsed.hasValue = 1;
    parsed.value = Trim(text.substr(equals + 1));
  }
  return parsed;
}

std::string ProfileSectionLine(std::string_view name) {
  // A name that begins with a brace is written in its own form only when that
  // reads back as the same name; every other name goes in square brackets.
  if (!name.empty() && name.front() == '{' && name.find('}') == std::string_view::npos)
    return std::string(name) + "}";
  return "[" + std::string(name) + "]";
}

// A key without a value is written as "key =", which ClassifyLine reads back as a key with an
// empty value.
std::string ProfileKeyLine(std::string_view key, const std::string* value) {
  std::string line(key);
  line += value ? " = " + *value : std::string(" =");
  return line;
}

// The copy lands in the target's own directory, so the rename in Write stays within one file
// system. "/etc/app.ini" gives "/etc/app.TMP"; in "/a.d/app" the dot belongs to the directory, so
// the answer is "/a.d/app.TMP".
std::string ProfileTempName(const std::string& target) {
  size_t base = target.rfind('/');
  base = base == std::string::npos ? 0 : base + 1;
  size_t dot = target.find_last_of('.');
  std::string temp = (dot != std::string::npos && dot >= base) ? target.substr(0, dot) + ".TMP"
                                                                 : target + ".TMP";
  // A target that is itself named ".TMP" still gets a copy of its own.
  if (temp == target) temp += ".TMP";
  return temp;
}

// With startLoaded the profile counts as read although it is empty, and no file is opened. Read
// must not follow in that case, since it abends on a loaded profile.
PROFILE::PROFILE(const char* fileName, int readNow, int startLoaded) {
  SetWorkBuffer(1024);
  m_section = AddColumn(1)->As<COLUMN>();
  m_key = AddColumn(1)->As<COLUMN>();
  m_value = AddColumn(1)->As<COLUMN>();
  m_loaded = startLoaded ? 1 : 0;
  if (fileName) m_fileName = fileName;
  if (readNow && !m_fileName.empty() && !startLoaded) Read(nullptr, 1);
}

PROFILE::~PROFILE() = default;

// The present flag tells a missing field from an empty one, which the returned text alone cannot.
std::string PROFILE::FieldText(ROW* row, COLUMN* column, int* present) {
  FIELD* field = row->Field(column->Id());
  if (present) *present = field != nullptr;
  return field ? field->Value() : std::string();
}

// Only the fields passed in are created, and their absence has a meaning: no section is a line
// before the first header, no key is a line of text, no value is a key without '='. Callers tell
// failure by comparing the answer with EndNode().
bSPOINTER* PROFILE::NewRow(bSPOINTER* before, const std::string* section, std::string_view* key,
                           std::string_view* value) {
  bSPOINTER* node = InsertRow(before);
  ROW* row = node->As<ROW>();
  if (!row) return node;
  if (section) row->FieldFor(m_section)->SetValue(std::string_view(*section));
  if (key) row->FieldFor(m_key)->SetValue(*key);
  if (value) row->FieldFor(m_value)->SetValue(*value);
  return node;
}

// Section, hasSection and pending carry the state from line to line. A header makes no row by
// itself, as each following row carries the section name; pending remembers a header that has no
// row yet.
void PROFILE::AddLine(std::string_view line, std::string& section, int& hasSection, int& pending) {
  const std::string* in = hasSection ? &section : nullptr;
  PROFILELINE parsed = ClassifyLine(line);
  if (parsed.kind == PROFILELINE::kSection) {
    // Two headers in a row: the first gets a row holding only its section, or it would vanish at
    // the next Write. This has to happen before section takes the new name, because `in` points to
    // it.
    if (pending) NewRow(EndNode(), in, nullptr, nullptr);
    section.assign(parsed.section);
    hasSection = 1;
    pending = 1;
    return;
  }
  pending = 0;
  if (parsed.kind == PROFILELINE::kText) {
    NewRow(EndNode(), in, nullptr, &line);
    return;
  }
  NewRow(EndNode(), in, &parsed.key, parsed.hasValue ? &parsed.value : nullptr);
}

// Answers 0 or kCannotOpen. Without reportMissing, a file that cannot be opened gives an empty
// loaded profile, which a later Write can create. A file name passed in replaces the stored one
// even when opening fails.
int PROFILE::Read(const char* fileName, int reportMissing) {
  if (m_loaded) Abend("PRO101", this, sizeof *this);
  if (fileName) m_fileName = fileName;
  FILE* in = m_fileName.empty() ? nullptr : std::fopen(m_fileName.c_str(), "r");
  if (!in) {
    if (reportMissing) return m_lastResult = kCannotOpen;
    m_loaded = 1;
    return m_lastResult = 0;
  }
  std::string section;
  int hasSection = 0;
  int pending = 0;
  char* buffer = nullptr;
  size_t capacity = 0;
  for (;;) {
    // getline grows the buffer as needed and it is freed once after the loop. A negative count
    // means end of file or an error; ferror tells them apart and must be asked before the file is
    // closed.
    ssize_t n = getline(&buffer, &capacity, in);
    if (n < 0) break;
    std::string_view line(buffer, size_t(n));
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    // CR LF ends a line, and so do stray CRs before it: a text ending in CR could
    // not be written back as it was read.
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    AddLine(line, section, hasSection, pending);
  }
  // The file ended right after a header, so that empty section still needs its row.
  if (pending) NewRow(EndNode(), &section, nullptr, nullptr);
  std::free(buffer);
  int failed = std::ferror(in);
  std::fclose(in);
  if (failed) {
    // A file read only in part must never be written back over the whole one.
    Unload();
    return m_lastResult = kCannotOpen;
  }
  m_loaded = 1;
  return m_lastResult = 0;
}

// Clearing the flag lets Read be called again and makes Write refuse, so an emptied profile cannot
// overwrite the file.
void PROFILE::Unload() {
  while (!Rows().IsEmpty()) RemoveRow(Rows().First());
  m_loaded = 0;
}

// Answers 0 when written, kCannotOpen without a name or an output file, kWriteFailed when the text
// did not get out completely, and -1 when nothing is loaded or the rename fails. Rows marked
// deleted are left out of the text but stay in memory.
int PROFILE::Write(const char* fileName, int append) {
  if (!m_loaded) return m_lastResult = -1;
  std::string target = fileName ? fileName : m_fileName;
  if (target.empty()) return m_lastResult = kCannotOpen;

  // The whole text first.
  std::string text;
  std::string lastSection;
  int haveSection = 0;
  int lastBlank = 0;
  int firstLine = 1;
  CITERATOR<ROW> it;
  for (ROW* row = it.First(&Rows()); row; row = it.Next()) {
    if (row->IsDeleted()) continue;
    int hasSection = 0;
    std::string section = FieldText(row, m_section, &hasSection);
    // A header is written only where the section changes from one row to the next. The comparison
    // minds case, unlike the lookups, so neighbouring rows of "Main" and "main" each get their own
    // header.
    if (hasSection && (!haveSection || section != lastSection)) {
      // One blank line separates sections, unless the row before already left one. This keeps
      // blank lines from piling up over repeated reads and writes.
      if (!firstLine && !lastBlank) text += '\n';
      text += ProfileSectionLine(section) + "\n";
      lastSection = section;
      haveSection = 1;
      lastBlank = 0;
    }
    int hasKey = 0;
    int hasValue = 0;
    std::string key = FieldText(row, m_key, &hasKey);
    std::string value = FieldText(row, m_value, &hasValue);
    if (hasKey) {
      text += ProfileKeyLine(key, hasValue ? &value : nullptr) + "\n";
      lastBlank = 0;
    } else {
      // A row with only a section has an empty value here, so its header is followed by one empty
      // line.
      text += value + "\n";
      lastBlank = OnlySkipChars(value);
    }
    firstLine = 0;
  }

  std::string temp = append ? target : ProfileTempName(target);
  FILE* out = nullptr;
  if (append) {
    out = std::fopen(target.c_str(), "a");
  } else {
    // The copy has its final permissions before a byte is written: the mode set
    // for the profile (files holding secrets), else the existing file's own.
    struct stat st {};
    // A mode of 0 means none was set for the profile. If the target does not exist either, the
    // file is created with 0666.
    unsigned mode = m_fileMode;
    if (!mode && ::stat(target.c_str(), &st) == 0) mode = st.st_mode & 07777;
    int fd = mode ? OsCreateFreshFile(temp.c_str(), mode, true)
                  : OsCreateFreshFile(temp.c_str(), 0666, false);
    if (fd >= 0) {
      out = ::fdopen(fd, "w");
      // When fdopen fails nothing else owns the descriptor, so it is closed here.
      if (!out) ::close(fd);
    }
  }
  if (!out) return m_lastResult = kCannotOpen;
  bool ok = std::fwrite(text.data(), 1, text.size(), out) == text.size();
  // The call stands before `&& ok` so that it runs even after an earlier failure; in the other
  // order a failed write would skip fclose and leave the file open.
  ok = std::fflush(out) == 0 && ok;
  // The data must be on disk before the rename, or a crash could leave the profile's name on an
  // incomplete file.
  if (!append) ok = ::fsync(fileno(out)) == 0 && ok;
  ok = std::fclose(out) == 0 && ok;
  // When replacing, the rename has not happened yet, so the target still holds its old text.
  if (!ok) return m_lastResult = kWriteFailed;
  if (append) return m_lastResult = 0;
  // One rename replaces the old file: there is never a moment without it.
  return m_lastResult = std::rename(temp.c_str(), target.c_str()) == 0 ? 0 : -1;
}

// A null criterion matches any row. The prefix applies only to the last criterion given: with a
// value the key must match in full. Rows marked deleted are passed over, and a hit moves the row
// cursor, which SetString, MarkDeleted and GetKeyNames read straight afterwards.
ROW* PROFILE::FindRow(const char* section, const char* key, const char* value, int prefix) {
  CITERATOR<ROW> it;
  for (ROW* row = it.First(&Rows()); row; row = it.Next()) {
    if (row->IsDeleted()) continue;
    if (section && !FieldMatches(row, m_section, section, 0)) continue;
    if (key && !FieldMatches(row, m_key, key, prefix && !value)) continue;
    if (value && !FieldMatches(row, m_value, value, prefix)) continue;
    bSPOINTER* node = it.Current();
    it.End();
    SetRowCursor(node);
    return row;
  }
  return nullptr;
}

// Answers -1 when nothing is loaded or no row matches, and 0 for a key without a value. Without a
// buffer it answers the value's length, so a caller can size one first.
int PROFILE::GetString(const char* section, const char* key, TEXTSPAN out) {
  if (out.text && out.length > 0) out.text[0] = '\0';
  if (!m_loaded) return -1;
  ROW* row = FindRow(section, key);
  if (!row) return -1;
  FIELD* value = row->Field(m_value->Id());
  if (!value) return 0;
  if (!out.text || out.length <= 0) return int(value->Length());
  return value->GetValue(out, 1);
}

// Hands each undeleted key of the section to accept and stops at the first one taken, leaving the
// row cursor there. Without a section it finds nothing.
template <class TEST>
ROW* PROFILE::FindKey(const char* section, TEST accept) {
  if (!m_loaded || !section) return nullptr;
  CITERATOR<ROW> it;
  for (ROW* row = it.First(&Rows()); row; row = it.Next()) {
    if (row->IsDeleted() || !FieldMatches(row, m_section, section, 0)) continue;
    int hasKey = 0;
    std::string key = FieldText(row, m_key, &hasKey);
    if (!hasKey || !accept(std::string_view(key))) continue;
    bSPOINTER* node = it.Current();
    it.End();
    SetRowCursor(node);
    return row;
  }
  return nullptr;
}

int PROFILE::AnswerRow(ROW* row, TEXTSPAN keyOut, TEXTSPAN valueOut) {
  // Both buffers are emptied before the row is checked, so a miss never leaves the text of an
  // earlier lookup in them.
  if (keyOut.text && keyOut.length > 0) keyOut.text[0] = '\0';
  if (valueOut.text && valueOut.length > 0) valueOut.text[0] = '\0';
  if (!row) return -1;
  if (FIELD* key = row->Field(m_key->Id()); key && keyOut.text && keyOut.length > 0)
    key->GetValue(keyOut, 1);
  FIELD* value = row->Field(m_value->Id());
  if (!value) return 0;
  if (!valueOut.text || valueOut.length <= 0) return int(value->Length());
  return value->GetValue(valueOut, 1);
}

int PROFILE::GetStringByKeyPrefix(const char* section, const char* prefix, TEXTSPAN keyOut,
                                  TEXTSPAN valueOut) {
  // An empty prefix accepts the first key of the section.
  std::string_view want(prefix ? prefix : "");
  return AnswerRow(FindKey(section, [&](std::string_view key) {
                     return key.size() >= want.size() && EqualNoCase(key.substr(0, want.size()), want);
                   }),
                   keyOut, valueOut);
}

int PROFILE::GetStringByKeyName(const char* section, const char* name, TEXTSPAN keyOut,
                                TEXTSPAN valueOut) {
  std::string_view want(name ? name : "");
  return AnswerRow(FindKey(section, [&](std::string_view key) {
                     // The key is compared without anything from its first comma on and without
                     // the path before its last backslash: "C:\DOCS\A.TXT,2" is found as "A.TXT".
                     // The full key still goes to keyOut.
                     key = key.substr(0, key.find(','));
                     size_t slash = key.rfind('\\');
                     if (slash != std::string_view::npos) key.remove_prefix(slash + 1);
                     return EqualNoCase(key, want);
                   }),
                   keyOut, valueOut);
}

// Through found it reports -1 for no row, 0 for no value or an empty one, and otherwise the
// length. The numeric getters build on this.
std::string PROFILE::Get(const char* section, const char* key, int* found) {
  int answer = -1;
  std::string text;
  if (ROW* row = m_loaded ? FindRow(section, key) : nullptr) {
    int present = 0;
    text = FieldText(row, m_value, &present);
    answer = present ? int(text.size()) : 0;
  }
  if (found) *found = answer;
  return text;
}

// Answers 0 when the whole text was a number, -1 when there is no row and 1 otherwise. Out of
// range leaves the result untouched, but "12abc" stores 12 and answers 1. An empty value stores 0
// and answers 0.
int PROFILE::GetInt(const char* section, const char* key, int32_t* result) {
  int found = 0;
  std::string text = Get(section, key, &found);
  if (found < 0) return -1;
  const char* start = text.c_str();
  char* end = nullptr;
  errno = 0;
  long long value = std::strtoll(start, &end, 10);
  if (errno == ERANGE || value < INT32_MIN || value > INT32_MAX) return 1;
  *result = int32_t(value);
  return end == start + text.size() ? 0 : 1;
}

int PROFILE::GetUnsigned(const char* section, const char* key, uint32_t* result) {
  int found = 0;
  std::string text = Get(section, key, &found);
  if (found < 0) return -1;
  // A 32-bit unsigned conversion: an optional sign, then digits; a negative
  // number wraps as it always has ("-1" is 4294967295).
  const char* start = text.c_str();
  const char* digits = start;
  bool negative = false;
  if (*digits == '+' || *digits == '-') negative = *digits++ == '-';
  uint64_t magnitude = 0;
  const char* end = start;
  // Asking for a digit first keeps strtoull from taking blanks or a second sign of its own, so
  // "--1" stores 0 and answers 1. The range is checked on the magnitude, before the sign is
  // applied.
  if (*digits >= '0' && *digits <= '9') {
    char* stop = nullptr;
    errno = 0;
    unsigned long long parsed = std::strtoull(digits, &stop, 10);
    if (errno == ERANGE || parsed > UINT32_MAX) return 1;
    magnitude = parsed;
    end = stop;
  }
  *result = negative ? uint32_t(0u - uint32_t(magnitude)) : uint32_t(magnitude);
  return end == start + text.size() ? 0 : 1;
}

int PROFILE::GetBool(const char* section, const char* key, int32_t* result) {
  int found = 0;
  std::string text = Get(section, key, &found);
  if (found < 0) return -1;
  // ParseBoolean gets a C string and would see only the part before a NUL, so such a value is
  // refused.
  if (text.find('\0') != std::string::npos) return 1;
  int value = ParseBoolean(text.c_str(), 0);
  if (value < 0) return 1;
  *result = value;
  return 0;
}

// Finds the node to insert before, so that a new row follows the section's last row with content
// and stays above its trailing blank lines. With rows k1, k2 and an empty line, the answer is the
// empty line's node. `first` must be a row of that section.
bSPOINTER* PROFILE::InsertPoint(const char* section, bSPOINTER* first) {
  CHAIN<ROW>& rows = Rows();
  bSPOINTER* last = first;
  for (bSPOINTER* n = After(rows, first);
       n != EndNode() && FieldMatches(n->As<ROW>(), m_section, section, 0); n = After(rows, n))
    last = n;
  for (bSPOINTER* n = last;;) {
    ROW* row = n->As<ROW>();
    // The walk back has left the section, so the new row goes directly below the row reached.
    if (!FieldMatches(row, m_section, section, 0)) return After(rows, n);
    FIELD* value = row->Field(m_value->Id());
    if (!row->IsDeleted() && (row->Field(m_key->Id()) || (value && value->Length() > 0)))
      return After(rows, n);
    // Only blank or deleted rows lie between here and the top of the chain, so the new row goes in
    // front of them.
    if (n == rows.First()) return n;
    n = n->prev;
  }
}

// Whether the lines Write makes of these texts read back as the same section,
// key, or line of text. Names with blanks around them, keys holding '=' or
// beginning with ';', '[' or '{', and text that would read as a key or section
// cannot be stored.
bool PROFILE::ReadsBack(const char* section, const char* key, const char* value) {
  // The classified views point into these lines.
  std::string sectionLine = ProfileSectionLine(section);
  PROFILELINE head = ClassifyLine(sectionLine);
  // A name such as "a]b" is written "[a]b]" and reads back as "a", so it is refused.
  if (head.kind != PROFILELINE::kSection || head.section != section) return false;
  // A line of text must not turn into something else: "; note" passes, while "note" would read
  // back as a key and is refused.
  if (!key) return !value || ClassifyLine(value).kind == PROFILELINE::kText;
  std::string valueText(value ? value : "");
  std::string keyLine = ProfileKeyLine(key, &valueText);
  PROFILELINE line = ClassifyLine(keyLine);
  return line.kind == PROFILELINE::kKey && line.key == key;
}

// Answers 1 when the row was changed or added and 0 when refused. An existing key is changed in
// place; without a key a new row is added each time. Line breaks are refused because one row must
// remain one line of the file.
int PROFILE::SetString(const char* section, const char* key, const char* value,
                       int newSectionFirst) {
  if (!m_loaded || !section) return 0;
  if (HasLineBreak(section) || HasLineBreak(key) || HasLineBreak(value)) return 0;
  if (!ReadsBack(section, key, value)) return 0;
  if (key) {
    if (ROW* row = FindRow(section, key)) {
      if (!value) {
        if (FIELD* field = row->Field(m_value->Id())) field->ClearValue();
      } else if (FIELD* field = row->FieldFor(m_value)) {
        field->SetValue(std::string_view(value));
      }
      return 1;
    }
  }
  bSPOINTER* before;
  // FindRow is called for its side effect too: it puts the row cursor on the section's first
  // undeleted row, where InsertPoint starts.
  if (FindRow(section, nullptr)) {
    before = InsertPoint(section, RowCursor());
  } else {
    before = newSectionFirst ? Rows().First() : EndNode();
  }
  std::string sectionText(section);
  std::string_view keyText(key ? key : "");
  std::string_view valueText(value ? value : "");
  return NewRow(before, &sectionText, key ? &keyText : nullptr, value ? &valueText : nullptr) !=
         EndNode();
}

// Removes every matching row, those marked deleted included, and answers the count. Null criteria
// match everything, so three nulls empty the profile. Nodes are collected first so that no row is
// removed under the running iterator.
int PROFILE::Delete(const char* section, const char* key, const char* value) {
  std::vector<bSPOINTER*> doomed;
  CITERATOR<ROW> it;
  for (ROW* row = it.First(&Rows()); row; row = it.Next()) {
    if (section && !FieldMatches(row, m_section, section, 0)) continue;
    if (key && !FieldMatches(row, m_key, key, 0)) continue;
    if (value && !FieldMatches(row, m_value, value, 0)) continue;
    doomed.push_back(it.Current());
  }
  for (bSPOINTER* node : doomed) RemoveRow(node);
  return int(doomed.size());
}

// Rows are only flagged: lookups and Write pass over them, but they stay in the chain. Without a
// key the mark runs from the first undeleted row to the end of that unbroken run of the section,
// and the answer counts the rows in it.
int PROFILE::MarkDeleted(const char* section, const char* key) {
  if (!section) return 0;
  ROW* row = FindRow(section, key);
  if (!row) return 0;
  row->SetDeleted(1);
  if (key) return 1;
  int marked = 1;
  for (bSPOINTER* n = After(Rows(), RowCursor());
       n != EndNode() && FieldMatches(n->As<ROW>(), m_section, section, 0); n = After(Rows(), n)) {
    n->As<ROW>()->SetDeleted(1);
    ++marked;
  }
  return marked;
}

int PROFILE::GetKeyNames(const char* section, TEXTSPAN out) {
  std::vector<std::string> names;
  // Without a section the list gives, row by row, the section name and then the key, so a section
  // with three keys appears three times.
  if (m_loaded && !section) {
    CITERATOR<ROW> it;
    for (ROW* row = it.First(&Rows()); row; row = it.Next()) {
      if (row->IsDeleted()) continue;
      int has = 0;
      std::string name = FieldText(row, m_section, &has);
      if (has) names.push_back(name);
      name = FieldText(row, m_key, &has);
      if (has) names.push_back(name);
    }
  } else if (m_loaded && FindRow(section, nullptr)) {
    for (bSPOINTER* n = RowCursor();
         n != EndNode() && FieldMatches(n->As<ROW>(), m_section, section, 0); n = After(Rows(), n)) {
      int has = 0;
      std::string name = FieldText(n->As<ROW>(), m_key, &has);
      if (has && !n->As<ROW>()->IsDeleted()) names.push_back(name);
    }
  }
  return EmitNames(names, out);
}

int PROFILE::GetSectionNames(TEXTSPAN out) {
  std::vector<std::string> names;
  if (m_loaded) {
    CITERATOR<ROW> it;
    for (ROW* row = it.First(&Rows()); row; row = it.Next()) {
      int has = 0;
      std::string name = FieldText(row, m_section, &has);
      // Only the name just before is compared, so a section that returns further down the file is
      // listed again.
      if (has && !row->IsDeleted() && (names.empty() || names.back() != name))
        names.push_back(name);
    }
  }
  return EmitNames(names, out);
}

// ---- console test dialogue ------------------------------------------------------

namespace {

constexpr size_t kDialogueLine = 1023;       // longest answer taken
constexpr int kDialogueRounds = 100000;      // a safety bound on the rounds

enum class ANSWER { GIVEN, TOO_LONG, END };

// One answer line without its line end; longer lines are read to their end and
// refused.
ANSWER Ask(std::istream& in, std::ostream& out, const char* prompt, std::string* answer) {
  out << prompt << std::flush;
  answer->clear();
  bool any = false;
  bool tooLong = false;
  int c;
  // The rest of an overlong line is still consumed, so that the next question does not take the
  // remainder as its answer.
  while ((c = in.get()) != std::char_traits<char>::eof()) {
    any = true;
    if (c == '\n') break;
    if (answer->size() < kDialogueLine)
      answer->push_back(char(c));
    else
      tooLong = true;
  }
  // END means that not a single character was left; a last line without a line end still counts as
  // an answer.
  if (!any) return ANSWER::END;
  if (!answer->empty() && answer->back() == '\r') answer->pop_back();
  return tooLong ? ANSWER::TOO_LONG : ANSWER::GIVEN;
}

// An empty answer means "not given", which SetString and Delete take as null. The pointer is good
// only while the text lives unchanged.
const char* OrNull(const std::string& text) { return text.empty() ? nullptr : text.c_str(); }

void PrintLookups(PROFILE& profile, const std::string& section, const std::string& key,
                  std::ostream& out) {
  std::vector<char> value(kDialogueLine + 1), found(kDialogueLine + 1);
  TEXTSPAN valueOut(value.data(), int32_t(value.size()));
  TEXTSPAN keyOut(found.data(), int32_t(found.size()));
  int rc = profile.GetString(section.c_str(), key.c_str(), valueOut);
  out << "GetString: " << rc << " \"" << value.data() << "\"\n";
  rc = profile.GetStringByKeyPrefix(section.c_str(), key.c_str(), keyOut, valueOut);
  out << "GetStringByKeyPrefix: " << rc << " \"" << found.data() << "\" = \"" << value.data()
      << "\"\n";
  rc = profile.GetStringByKeyName(section.c_str(), key.c_str(), keyOut, valueOut);
  out << "GetStringByKeyName: " << rc << " \"" << found.data() << "\" = \"" << value.data()
      << "\"\n";
  // The first call asks for the size, the second fills the buffer. The buffer has at least one
  // zero byte, so the loop over the names ends at once when there are none.
  int need = profile.GetKeyNames(section.c_str(), TEXTSPAN());
  std::vector<char> names(size_t(need > 0 ? need : 1), '\0');
  profile.GetKeyNames(section.c_str(), TEXTSPAN(names.data(), int32_t(names.size())));
  out << "Keys:";
  for (const char* name = names.data(); *name; name += std::strlen(name) + 1) out << " \"" << name << '"';
  out << "\n";
}

}  // namespace

int ProfileDialogue(std::istream& in, std::ostream& out) {
  std::string name;
  ANSWER got = Ask(in, out, "Profile file: ", &name);
  if (got == ANSWER::TOO_LONG || name.size() > 255) {
    out << "Profile file name too long\n";
    return 1;
  }
  if (got == ANSWER::END || name.empty()) {
    out << "No profile file given\n";
    return 1;
  }
  // Reading is left out of the constructor so that the result of Read can be shown to the user.
  PROFILE profile(name.c_str(), 0);
  int rc = profile.Read(nullptr, 1);
  if (rc != 0) {
    out << "Cannot read " << name << " (" << rc << ")\n";
    return 1;
  }
  for (int round = 0; round < kDialogueRounds; ++round) {
    std::string section, key, value, action;
    got = Ask(in, out, "Section: ", &section);
    if (got == ANSWER::END || (got == ANSWER::GIVEN && section.empty())) break;
    // The first answer that is too long or missing is passed down the chain and stops the later
    // questions, so one check of the last result covers all four.
    ANSWER k = got == ANSWER::TOO_LONG ? got : Ask(in, out, "Key: ", &key);
    ANSWER v = k != ANSWER::GIVEN ? k : Ask(in, out, "Value: ", &value);
    ANSWER a = v != ANSWER::GIVEN ? v : Ask(in, out, "Action (W, D or L): ", &action);
    if (a == ANSWER::END) break;
    if (a == ANSWER::TOO_LONG) {
      out << "Input line too long\n";
      continue;
    }
    // Clearing bit 0x20 makes the letter a capital, 'w' (0x77) becoming 'W' (0x57). Anything but a
    // single character falls to the unknown action.
    char verb = action.size() == 1 ? char(action[0] & ~0x20) : '?';
    if (verb == 'W') {
      int set = profile.SetString(section.c_str(), OrNull(key), OrNull(value));
      out << "Set: " << set << "  Write: " << (set ? profile.Write() : -1) << "\n";
    } else if (verb == 'D') {
      // Empty answers widen the deletion: with only a section given, all rows of that section go,
      // and the file is rewritten at once.
      int removed = profile.Delete(section.c_str(), OrNull(key), OrNull(value));
      out << "Deleted: " << removed << "  Write: " << profile.Write() << "\n";
    } else if (verb != 'L') {
      out << "Unknown action \"" << action << "\": W, D or L\n";
      continue;
    }
    PrintLookups(profile, section, key, out);
  }
  return 0;
}
