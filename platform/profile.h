// PROFILE: INI-style text files held whole in memory as a TABLE with one row per
// line, so that comments, blank lines and the order of lines survive a rewrite.
//
// Rows: a comment or blank line keeps its section and the whole line as its value;
// a key line keeps section, key (trimmed text before the first '=') and value
// (trimmed text after it; no value field without '='). A section line ("[name]",
// or "{name" kept with its brace) has no row of its own unless it is followed by
// another section line or the end of the file. Lines of any length are read
// whole. Lookups compare section and key names without case.
#pragma once
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

#include "platform/table.h"
#include "platform/textspan.h"

// One line of a profile file, classified by its first character after the
// blanks: a line of text (empty, blank, comment, or beginning with a space), a
// section line, or a key line (key and value trimmed). The views point into the line.
struct PROFILELINE {
  enum Kind { kText, kSection, kKey } kind = kText;
  std::string_view section;
  std::string_view key;
  std::string_view value;
  int hasValue = 0;
};
PROFILELINE ClassifyLine(std::string_view line);
// The lines Write makes of a section name and of a key with its value (none: "key =").
std::string ProfileSectionLine(std::string_view name);
std::string ProfileKeyLine(std::string_view key, const std::string* value);

class PROFILE : public TABLE {
 public:
  // Result codes of Read and Write.
  static constexpr int kCannotOpen = 9999;
  static constexpr int kWriteFailed = 9994;

  // With readNow, a name and not startLoaded, the file is read at once (a
  // missing file is reported). startLoaded makes an empty, loaded profile.
  explicit PROFILE(const char* fileName = nullptr, int readNow = 1, int startLoaded = 0);
  ~PROFILE() override;

  // Reads the file (a given name replaces the stored one). Reading a loaded
  // profile is fatal ("PRO101"). A file that cannot be opened gives 9999 with
  // reportMissing (still not loaded), else an empty loaded profile. 0 when read.
  int Read(const char* fileName = nullptr, int reportMissing = 1);
  // Writes every line that is not deleted. With append the lines are added to the
  // end of the file; otherwise they go to a ".TMP" copy beside it that then
  // replaces the file in one rename, so a failed write leaves the old file
  // whole. -1 when not loaded; 9999 when the output cannot be opened; 9994 when
  // a write or the close failed; -1 when the rename failed; else 0.
  int Write(const char* fileName = nullptr, int append = 0);
  // Drops every line and leaves the profile not loaded: a later Write writes
  // nothing (-1) and Read may read the file again.
  void Unload();

  // -1 when not loaded or no such key; 0 when the key has no value; else the
  // value copied as text into out (its length), or the value length when out has
  // no buffer. The first byte of out is cleared first.
  int GetString(const char* section, const char* key, TEXTSPAN out);
  // The value as a string (empty when missing); `found` gets GetString's answer.
  std::string Get(const char* section, const char* key, int* found = nullptr);
  // -1 as GetString; 0 with the number stored when the whole value is a decimal
  // number that fits (no value stores 0); 1 when the value is malformed: text
  // after the number (the number is stored), or a number that does not fit.
  int GetInt(const char* section, const char* key, int32_t* result);
  int GetUnsigned(const char* section, const char* key, uint32_t* result);
  // -1 as GetString; 0 with 1 or 0 stored for exactly "ON", "YES", "TRUE", "1" or
  // "OFF", "NO", "FALSE", "0"; 1 (result unchanged) for any other value.
  int GetBool(const char* section, const char* key, int32_t* result);

  // Sets a key's value, adding the key (or a value-only line when key is null)
  // to the section, or a new section at the end (at the top with
  // newSectionFirst). A null value on an existing key empties its value. Texts
  // holding CR or LF are refused, and so are names and lines that would not read
  // back as themselves (a key with '=' or blanks around it, an empty key, a line
  // of text that reads as a key). 1 when done, 0 when not loaded or refused.
  int SetString(const char* section, const char* key, const char* value, int newSectionFirst = 0);
  // Removes every row matching all non-null arguments (without case). Answers
  // the number removed.
  int Delete(const char* section, const char* key, const char* value = nullptr);
  // Marks the first row of the section with the key deleted (left out of Write);
  // with a null key every row of the section's first run.
  int MarkDeleted(const char* section, const char* key);
  // Key names of the section's first run (null section: every row's section and
  // key names), each with a NUL, then a final NUL. Names are cut to 255
  // characters. Answers the bytes needed or used (0 when none).
  int GetKeyNames(const char* section, TEXTSPAN out);
  // The distinct consecutive section names in the same form.
  int GetSectionNames(TEXTSPAN out);

  // Lookups by part of the key in the section: the first key that begins with
  // the prefix, or whose name part (the text before the first ',' and after the
  // last backslash) equals the name, both without case. The key goes to keyOut
  // and the value to valueOut as text. Answers as GetString; -1 with both
  // outputs cleared when nothing matches.
  int GetStringByKeyPrefix(const char* section, const char* prefix, TEXTSPAN keyOut, TEXTSPAN valueOut);
  int GetStringByKeyName(const char* section, const char* name, TEXTSPAN keyOut, TEXTSPAN valueOut);

  // First row (not deleted) matching each non-null argument without case; with
  // prefix the key (or the value, when given) need only begin with the text.
  ROW* FindRow(const char* section, const char* key, const char* value = nullptr, int prefix = 0);

  int IsLoaded() const { return m_loaded; }
  int LastResult() const { return m_lastResult; }
  const char* FileName() const { return m_fileName.c_str(); }
  // Permission bits for a file that does not exist yet (an existing file keeps
  // its own); 0 leaves them to the process's file-creation mask.
  void SetFileMode(unsigned mode) { m_fileMode = mode; }

  COLUMN* SectionColumn() const { return m_section; }
  COLUMN* KeyColumn() const { return m_key; }
  COLUMN* ValueColumn() const { return m_value; }

 private:
  // Adds one line read from the file; `pending` carries a section line that
  // has not yet received a row.
  void AddLine(std::string_view line, std::string& section, int& hasSection, int& pending);
  static bool ReadsBack(const char* section, const char* key, const char* value);
  bSPOINTER* NewRow(bSPOINTER* before, const std::string* section, std::string_view* key,
                    std::string_view* value);
  // Where a new key of an existing section goes (before the returned node).
  bSPOINTER* InsertPoint(const char* section, bSPOINTER* first);
  std::string FieldText(ROW* row, COLUMN* column, int* present = nullptr);
  // The first keyed row of the section whose key the test accepts.
  template <class TEST>
  ROW* FindKey(const char* section, TEST accept);
  // Key and value of a found row into the outputs; GetString's answer.
  int AnswerRow(ROW* row, TEXTSPAN keyOut, TEXTSPAN valueOut);

  COLUMN* m_section = nullptr;
  COLUMN* m_key = nullptr;
  COLUMN* m_value = nullptr;
  int32_t m_loaded = 0;
  int32_t m_lastResult = 0;
  std::string m_fileName;
  unsigned m_fileMode = 0;
};

// The temporary file a profile rewrite goes through: the file-name part's
// extension (from its last '.') replaced by ".TMP", or ".TMP" appended.
std::string ProfileTempName(const std::string& target);

// The console test dialogue: asks for a profile file and reads it, then asks
// again and again for a section, a key, a value and an action (W sets the key's
// value and writes the file, D deletes the matching lines and writes the file,
// L only looks) and prints the lookups of that section and key. Ends at the end
// of the input or an empty section. 0, or 1 when no profile could be read.
int ProfileDialogue(std::istream& in, std::ostream& out);
