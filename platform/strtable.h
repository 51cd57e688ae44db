// Module string tables and the help-file record.
//
// STRINGTABLE fills a module's text pointers from the program's string table at
// start-up, so modules use plain text pointers and every text stays in one table.
// HELPFILE keeps the main window's help file; this platform has no help viewer, so
// showing help answers 0.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

// The text of a string number, or null when the table has none.
const char* FindStringResource(uint32_t number);

// Copies the text of a string number into buffer (at most size - 1 characters and
// a NUL) and answers the number of characters copied; a missing number gives an
// empty text and 0. This is the loader behind PGMMODULE::LoadText.
int LoadStringResource(uint32_t number, char* buffer, int size);

// One entry of a module's table: the member that receives the text and its number.
// A table ends with an entry whose member is null or whose number is 0.
struct STRINGENTRY {
  char** member;
  uint32_t number;
};

class STRINGTABLE {
 public:
  // Stores a heap copy of each existing text through its member; a number without
  // text leaves its member as it was. No memory for a copy is fatal ("STG101").
  explicit STRINGTABLE(STRINGENTRY* entries);
  // Frees every copy and clears every member.
  ~STRINGTABLE();
  STRINGTABLE(const STRINGTABLE&) = delete;
  STRINGTABLE& operator=(const STRINGTABLE&) = delete;

  STRINGENTRY* Entries() const { return m_entries; }

 private:
  struct COPY {
    char* text;
    size_t size;
  };
  STRINGENTRY* m_entries;
  std::vector<COPY> m_copies;  // the copies this table made, freed at destruction
};

class HELPFILE {
 public:
  HELPFILE(const char* fileName, const char* caption, int32_t context);
  ~HELPFILE();
  HELPFILE(const HELPFILE&) = delete;
  HELPFILE& operator=(const HELPFILE&) = delete;

  // Quits a started help first; the window becomes the owner.
  void SetWindow(void* window);
  // Both answer 0 without an owner window or a file name; otherwise the viewer's
  // answer, which is always 0 here since there is no help viewer.
  int ShowContents();
  int ShowContext(int32_t context);

  void* Window() const { return m_window; }
  int32_t Context() const { return m_context; }
  int32_t Started() const { return m_started; }
  const char* FileName() const { return m_fileName; }
  const char* Caption() const { return m_caption; }

 private:
  // The help viewer stand-in: no viewer exists, so nothing is shown.
  int CallHelp(int command, int32_t data);
  void Quit();

  void* m_window = nullptr;
  int32_t m_context = 0;
  int32_t m_started = 0;
  char m_fileName[256] = {};
  char m_caption[128] = {};
};
