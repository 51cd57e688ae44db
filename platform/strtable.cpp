/*
 * Looks up program texts by number in the compiled-in table and hands them out as a pointer into
 * the table, as a bounded copy, or as heap copies stored through a module's own pointers. All
 * three ways share one binary search. The help-file record is independent of them: its started
 * mark follows the answer of CallHelp, which is 0 here, so Quit sends nothing.
 */
#include "platform/strtable.h"

#include <algorithm>
#include <cstring>

#include "platform/abend.h"
#include "platform/memorypo.h"
#include "resources/strings.h"

namespace {

const STRINGRESOURCE* FindResource(uint32_t number) {
  size_t count = 0;
  const STRINGRESOURCE* table = StringResources(&count);
  const STRINGRESOURCE* end = table + count;
  // The search needs the table in ascending order of number. It stops at the first entry not below
  // the wanted one, so a gap in the numbers lands on a neighbour and the equality test must reject
  // it.
  const STRINGRESOURCE* it = std::lower_bound(
      table, end, number, [](const STRINGRESOURCE& r, uint32_t n) { return r.number < n; });
  return it != end && it->number == number ? it : nullptr;
}

// Help viewer commands.
constexpr int HELP_CONTEXT = 1;
constexpr int HELP_QUIT = 2;
constexpr int HELP_CONTENTS = 3;

// The size must be at least 1; a longer text is cut to size - 1 characters and a null one becomes
// empty.
void CopyLimited(char* to, const char* from, size_t size) {
  size_t n = from ? strnlen(from, size - 1) : 0;
  std::memcpy(to, from ? from : "", n);
  to[n] = '\0';
}

}  // namespace

const char* FindStringResource(uint32_t number) {
  const STRINGRESOURCE* r = FindResource(number);
  return r ? r->text : nullptr;
}

int LoadStringResource(uint32_t number, char* buffer, int size) {
  if (!buffer || size <= 0) return 0;
  const STRINGRESOURCE* r = FindResource(number);
  size_t n = r ? std::min<size_t>(r->length, size_t(size) - 1) : 0;
  if (n) std::memcpy(buffer, r->text, n);
  buffer[n] = '\0';
  return int(n);
}

STRINGTABLE::STRINGTABLE(STRINGENTRY* entries) : m_entries(entries) {
  for (STRINGENTRY* e = m_entries; e && e->member && e->number; ++e) {
    const STRINGRESOURCE* r = FindResource(e->number);
    if (!r) continue;
    char* copy = static_cast<char*>(SystemAlloc(r->length + 1));
    if (!copy) Abend("STG101", e->number);
    std::memcpy(copy, r->text, r->length + 1);
    // The size is kept because SystemFree asks for it again.
    m_copies.push_back({copy, r->length + 1});
    *e->member = copy;
  }
}

STRINGTABLE::~STRINGTABLE() {
  // Only the copies this table made are freed: a member that a missing number left
  // unchanged may hold its owner's own text.
  for (const COPY& c : m_copies) SystemFree(c.text, c.size);
  m_copies.clear();
  // The entry array is walked a second time here, so it must outlive the table.
  for (STRINGENTRY* e = m_entries; e && e->member && e->number; ++e) *e->member = nullptr;
  m_entries = nullptr;
}

HELPFILE::HELPFILE(const char* fileName, const char* caption, int32_t context) : m_context(context) {
  CopyLimited(m_fileName, fileName, sizeof m_fileName);
  CopyLimited(m_caption, caption, sizeof m_caption);
}

HELPFILE::~HELPFILE() { Quit(); }

void HELPFILE::Quit() {
  if (m_started) CallHelp(HELP_QUIT, 0);
  m_started = 0;
}

void HELPFILE::SetWindow(void* window) {
  // Help is ended while the old owner window is still set.
  Quit();
  m_window = window;
}

int HELPFILE::ShowContents() {
  if (!m_window || !m_fileName[0]) return 0;
  int ok = CallHelp(HELP_CONTENTS, 0);
  if (ok) m_started = 1;
  return ok;
}

int HELPFILE::ShowContext(int32_t context) {
  if (!m_window || !m_fileName[0]) return 0;
  int ok = CallHelp(HELP_CONTEXT, context);
  if (ok) m_started = 1;
  return ok;
}

int HELPFILE::CallHelp(int, int32_t) { return 0; }
