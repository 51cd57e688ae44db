#include "gateways/picssynt.h"

#include <strings.h>

#include <cstring>

#include "platform/strutil.h"

const KEYWORDREC PicsLabelKeywords[] = {
    {"PICS-1.0", 0, 1, PICS_V10, 0, 0},
    {"PICS-1.1", 0, 1, PICS_V11, 0, 0},
    {"error", 0, 1, PICS_ERROR, 0, 0},
    {"(no-rating", 0, 1, PICS_NORATING, 0, 0},
    {"no-rating", 0, 1, PICS_NORATING, 0, 0},
    {"no-ratings", 0, 1, PICS_NORATING, 0, 0},
    {"request-denied", 0, 1, PICS_REQDENIED, 0, 0},
    {"service-unavailable", 0, 1, PICS_SVCUNAVAIL, 0, 0},
    {"label", 0, 1, PICS_LABEL, 0, 0},
    {"labels", 0, 1, PICS_LABEL, 0, 0},
    {"l", 0, 1, PICS_L, 0, 0},
    {"not-labeled", 0, 1, PICS_NOTLABELED, 0, 0},
    {"rating", 0, 1, PICS_RATING, 0, 0},
    {"ratings", 0, 1, PICS_RATING, 0, 0},
    {"r", 0, 1, PICS_R, 0, 0},
    {"by", 0, 1, PICS_BY, 1, 0},
    {"generic", 0, 1, PICS_GENERIC, 1, 0},
    {"gen", 0, 1, PICS_GEN, 1, 0},
    {"for", 0, 1, PICS_FOR, 1, 0},
    {"on", 0, 1, PICS_ON, 1, 0},
    {"signature-RSA-MD5", 0, 1, PICS_SIGRSAMD5, 1, 0},
    {"until", 0, 1, PICS_UNTIL, 1, 0},
    {"exp", 0, 1, PICS_EXP, 1, 0},
    {"at", 0, 1, PICS_AT, 2, 0},
    {"MIC-md5", 0, 1, PICS_MICMD5, 2, 0},
    {"md5", 0, 1, PICS_MD5, 2, 0},
    {"comment", 0, 1, PICS_COMMENT, 3, 0},
    {"complete-label", 0, 1, PICS_COMPLETE, 3, 0},
    {"extension", 0, 1, PICS_EXTENSION, 3, 0},
    {"", 0, 0, 0, 0, 0},
};

const KEYWORDREC PicsSystemKeywords[] = {
    {"PICS-version", 0, 1, RAT_VERSION, 0, 0},
    {"rating-system", 0, 1, RAT_SYSTEM, 0, 0},
    {"rating-service", 0, 1, RAT_SERVICE, 0, 0},
    {"category", 0, 1, RAT_CATEGORY, 0, 0},
    {"transmit-as", 0, 1, RAT_TRANSMIT, 0, 0},
    {"icon", 0, 1, RAT_ICON, 0, 0},
    {"name", 0, 1, RAT_NAME, 0, 0},
    {"label", 0, 1, RAT_LABEL, 0, 0},
    {"description", 0, 1, RAT_DESCRIPTION, 0, 0},
    {"default", 0, 1, RAT_DEFAULT, 0, 0},
    {"value", 0, 1, RAT_VALUE, 0, 0},
    {"extension", 0, 1, RAT_EXTENSION, 1, 0},
    {"integer", 0, 1, RAT_INTEGER, 1, 0},
    {"label-only", 0, 1, RAT_LABELONLY, 1, 0},
    {"max", 0, 1, RAT_MAX, 1, 0},
    {"min", 0, 1, RAT_MIN, 1, 0},
    {"multivalue", 0, 1, RAT_MULTIVALUE, 1, 0},
    {"unordered", 0, 1, RAT_UNORDERED, 1, 0},
    {"optional", 0, 1, RAT_OPTIONAL, 2, 0},
    {"mandatory", 0, 1, RAT_MANDATORY, 2, 0},
    {"", 0, 0, 0, 0, 0},
};

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Depth of the parsers running on this thread, so nested clauses cannot
// exhaust the stack.
thread_local int ParseNesting = 0;

}  // namespace

PICSNESTING::PICSNESTING() { ++ParseNesting; }
PICSNESTING::~PICSNESTING() { --ParseNesting; }
int PICSNESTING::TooDeep() const { return ParseNesting > PICSSYNTAX::kMaxNesting ? 1 : 0; }

const char* PICSSYNTAX::SkipBlanks(const char* position) {
  while (position && IsBlank(*position)) ++position;
  return position;
}

const char* PICSSYNTAX::NextWord(const char* position, char* out, int size, const char* delimiters) {
  if (out && size > 0) *out = '\0';
  const char* cursor = SkipBlanks(position);
  if (!cursor || !*cursor) return nullptr;
  const char* start = cursor;
  ScanWord(&cursor, out, size, 1, 0, delimiters, "");
  // An unquoted delimiter at once is no word; an empty quoted text is one.
  if (cursor == start) return nullptr;
  return cursor;
}

int PICSSYNTAX::IsTrue(const char* text) {
  if (!text) return 0;
  if ((text[0] == 't' || text[0] == 'T') && text[1] == '\0') return 1;
  return strcasecmp(text, "true") == 0 ? 1 : 0;
}

const char* PICSSYNTAX::HandleToken(const char*, char*) { return nullptr; }

// Each round skips "(" and blanks (counting the depth), reads one word (ending at
// either parenthesis, a blank or a quote; a quoted part is one word without its
// quotes) and hands it over, then skips ")" and blanks while the depth is above 0.
// A ")" that would close a clause its caller opened is left for the caller. The
// parse ends at the clause's close (stopAtClose), at the end of the text, when a
// handler sets the stop flag, or when no word is left. A clause left open at the
// end of the text fails, and so does a round that moves nowhere, so no text can
// keep a parser turning.
const char* PICSSYNTAX::Parse(const char* position, char* token, int opened, int stopAtClose) {
  PICSNESTING nesting;
  if (!position || nesting.TooDeep()) return nullptr;
  int depth = opened ? 1 : 0;
  stop = 0;
  for (;;) {
    const char* roundStart = position;
    while (*position == '(' || IsBlank(*position)) {
      if (*position == '(') ++depth;
      ++position;
    }
    tokenStart = position;
    const char* cursor = position;
    ScanWord(&cursor, token, kTokenSize, 1, 0, ")( \t\r\n\"", "");
    if (cursor == position) {
      stop = 1;
    } else {
      TrimRight(token);
      position = HandleToken(cursor, token);
      if (!position) return nullptr;
    }
    while (depth > 0 && (*position == ')' || IsBlank(*position))) {
      if (*position == ')') {
        if (depth == 1 && opened) {
          depth = 0;
          break;
        }
        --depth;
      }
      ++position;
    }
    if (stopAtClose && depth == 0) break;
    // A clause still open at the end of the text is cut short.
    if (!*position) return depth > 0 ? nullptr : position;
    if (stop) break;
    if (position == roundStart) return nullptr;
  }
  return position;
}
