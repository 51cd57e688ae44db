/*
 * Judges content by two simple checks: a one-word rating label against a blocking level, and a
 * host with its path against a list of sites read from text files. The site list lives in a
 * reference-counted tree. Lookups take a reference through Entries, while Load and Clear build
 * another tree aside and hand it to Replace, so a tree in use is not changed. Stored entries and
 * lookup keys both pass through NormalHostName and end in "/", which lets them be compared as
 * plain prefixes.
 */
#include "gateways/urlfilt.h"

#include <limits.h>
#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "gateways/filtertx.h"
#include "platform/dataobj.h"
#include "platform/strutil.h"
#include "server/appsecur.h"

const KEYWORDREC VcrKeywords[] = {
    {"mature", 0, 1, 1, 6020, 0},
    {"adult", 0, 1, 2, 6021, 0},
    {"", 0, 0, 0, 0, 0},
};

namespace {

FIELDTREE* NewEntries() {
  auto* tree = new FIELDTREE(1, 1);
  tree->AddRef();
  return tree;
}

// Adds the entry unless the tree holds it already. 0 when no field was had.
int AddEntry(FIELDTREE* tree, const std::string& entry) {
  if (tree->FindObject(entry.c_str(), uint32_t(entry.size()))) return 1;
  DATAVALUE* field = new DATAVALUE();
  if (field->SetValue(std::string_view(entry)) != int32_t(entry.size())) {
    field->Release();
    return 0;
  }
  if (tree->InsertObject(field) == EndNode()) {
    field->Release();
    return 0;
  }
  return 1;
}

struct COPYING {
  FIELDTREE* tree;
  int ok;
};

int CopyEntry(FIELD* field, void* data) {
  auto* copying = static_cast<COPYING*>(data);
  char text[FIELDTREE::kMaxKeyLength + 1];
  int32_t length = field->GetValue(TEXTSPAN(text, int32_t(sizeof text)), 1);
  if (!AddEntry(copying->tree, std::string(text, size_t(std::max(length, 0))))) copying->ok = 0;
  return 0;
}

// One line of at most `room` characters: the rest of a longer line comes as the
// next one. An inner NUL ends the line's text. False at the end of the file.
bool ReadLine(FILE* file, std::string* line, size_t room) {
  // A line of exactly `room` characters leaves its newline unread, so the next call answers true
  // with an empty line, which ReadFile skips. After a NUL the text stops growing, and the rest up
  // to the newline is consumed whatever its length.
  line->clear();
  int c = 0;
  bool any = false;
  bool cut = false;
  while (line->size() < room && (c = std::fgetc(file)) != EOF) {
    any = true;
    if (c == '\n') return true;
    if (c == '\0') cut = true;
    if (!cut) line->push_back(char(c));
  }
  return any;
}

std::string Trimmed(const std::string& line) {
  size_t start = 0;
  size_t end = line.size();
  while (start < end && IsSkipChar(line[start])) ++start;
  while (end > start && IsSkipChar(line[end - 1])) --end;
  return line.substr(start, end - start);
}

}  // namespace

std::string NormalHostName(std::string_view host) {
  const size_t at = host.rfind('@');
  if (at != std::string_view::npos) host.remove_prefix(at + 1);
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  std::string name(host);
  for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

std::string SiteListEntry(std::string_view line) {
  if (line.empty()) return {};
  std::string entry(line.substr(0, URLFILTER::kLineLength));
  if (entry.back() != '/') {
    // A full 255-character line gives up its last character, so that the added "/" keeps the entry
    // within kLineLength.
    if (entry.size() == URLFILTER::kLineLength) entry.pop_back();
    entry += '/';
  }
  const size_t hostEnd = entry.find('/');
  // The path keeps its case: "Shop.Example./Sale" is stored as "shop.example/Sale/".
  return NormalHostName(std::string_view(entry).substr(0, hostEnd)) + entry.substr(hostEnd);
}

// ---------------------------------------------------------------- VCR

int VCR::CheckLabel(const char* label, std::string* message) const {
  std::string scratch;
  if (!message) message = &scratch;
  message->clear();
  if (!label) {
    AppendFilterText(message, 6015);
    return -1;
  }
  const KEYWORDREC* keyword = FindKeyword(VcrKeywords, label, 1, 1);
  if (!keyword->live) {
    if (label[0]) {
      AppendFilterText(message, 6016);
      *message += label;
    } else {
      AppendFilterText(message, 6017);
    }
    return -1;
  }
  // Level 1 lets "adult" through and blocks "mature"; at level 2 both words go on to the blocked
  // texts.
  if (keyword->value == 2 && level == 1) return 1;
  AppendFilterText(message, 6018);
  AppendFilterText(message, uint32_t(keyword->user1));
  return 0;
}

int VCR::SetLevel(const char* text) {
  const KEYWORDREC* keyword = text ? FindKeyword(VcrKeywords, text, 1, 1) : nullptr;
  level = keyword && keyword->live ? uint8_t(keyword->value) : 2;
  return level;
}

const char* VCR::LevelName() const { return FindKeywordByCode(VcrKeywords, level)->name; }

// ---------------------------------------------------------------- site lists

URLFILTER::URLFILTER() : m_entries(NewEntries()) {}

URLFILTER::~URLFILTER() { m_entries->Release(); }

FIELDTREE* URLFILTER::Entries() {
  std::lock_guard<std::mutex> hold(m_swap);
  // The reference is taken under the lock, otherwise Replace could release the tree between
  // reading the pointer and counting the reader. The caller must Release it.
  m_entries->AddRef();
  return m_entries;
}

void URLFILTER::Replace(FIELDTREE* entries) {
  FIELDTREE* old;
  {
    std::lock_guard<std::mutex> hold(m_swap);
    old = m_entries;
    m_entries = entries;
  }
  // A lookup still searching the old tree keeps it until it is done.
  old->Release();
}

int32_t URLFILTER::Count() {
  FIELDTREE* entries = Entries();
  int32_t count = entries->Count();
  entries->Release();
  return count;
}

void URLFILTER::Clear() { Replace(NewEntries()); }

int URLFILTER::Load(const char* fileName, int clear) {
  if (!fileName || !*fileName) return 0;
  FIELDTREE* tree = NewEntries();
  int ok = 1;
  if (!clear) {
    FIELDTREE* present = Entries();
    COPYING copying{tree, 1};
    present->ForEach(CopyEntry, &copying);
    ok = copying.ok;
    present->Release();
  }
  std::vector<std::string> open;
  if (ok) ok = ReadFile(tree, ConfigFilePath(fileName), &open);
  // The swap happens on failure too: with `clear` set, a file that cannot be opened leaves an
  // empty list.
  Replace(tree);
  return ok;
}

// Reads one file into the tree. `open` holds the files being read, outermost
// first: a file that includes one of them, or includes too deep, fails.
int URLFILTER::ReadFile(FIELDTREE* tree, const std::string& path, std::vector<std::string>* open) {
  char resolved[PATH_MAX];
  // The resolved path gives one spelling per file, so a loop through symbolic links or relative
  // names is recognised below. The outermost file counts towards the depth: with eight open, a
  // ninth fails.
  if (open->size() >= size_t(kMaxIncludeDepth) || !realpath(path.c_str(), resolved)) return 0;
  if (std::find(open->begin(), open->end(), resolved) != open->end()) return 0;
  FILE* file = std::fopen(resolved, "rb");
  if (!file) return 0;
  open->push_back(resolved);
  int ok = 1;
  std::string line;
  while (ok && ReadLine(file, &line, kLineLength)) {
    std::string text = Trimmed(line);
    if (!text.empty() && text[0] == '\x1a') break;
    if (text.empty() || text[0] == ';') continue;
    if (text[0] == '@') {
      std::string name = Trimmed(text.substr(1));
      ok = name.empty() ? 0 : ReadFile(tree, ConfigFilePath(name.c_str()), open);
      continue;
    }
    ok = AddEntry(tree, SiteListEntry(text));
  }
  // Taking the name off again lets a file be included twice in turn; only one still being read is
  // refused.
  open->pop_back();
  std::fclose(file);
  return ok;
}

int URLFILTER::IsListed(const char* host, const char* path) {
  std::string key = NormalHostName(host ? host : "");
  if (path && *path) {
    if (*path != '/') key += '/';
    key += path;
  }
  // The final "/" keeps entry "example.com/" from matching host "example.community", while entry
  // "example.com/Sale/" still matches path "/Sale/x", whose key is "example.com/Sale/x/".
  if (key.empty() || key.back() != '/') key += '/';
  if (key.size() > FIELDTREE::kMaxKeyLength) key.resize(FIELDTREE::kMaxKeyLength);
  FIELDTREE* entries = Entries();
  int listed = entries->FindObject(key.c_str(), uint32_t(key.size()), 1) ? 1 : 0;
  entries->Release();
  return listed;
}

int URLFILTER::IsBlocked(const char* host, const char* path, std::string* message) {
  if (message) message->clear();
  int listed = IsListed(host, path);
  // An empty list therefore blocks nothing in mode 0 and everything in any other mode.
  if ((listed && mode == 0) || (!listed && mode != 0)) {
    AppendFilterText(message, 6014);
    if (message) {
      *message += host ? host : "";
      *message += path ? path : "";
    }
    return 1;
  }
  return 0;
}
