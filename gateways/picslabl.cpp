/*
 * Parses a PICS label list into service entries, their labels, options and ratings, then answers
 * which entry or label covers a URL and what it rates. The list's constructor runs the whole
 * parse, descending from list to entry to labels to a single label. The parse methods take a
 * position in the text and return the one behind what they read; null means malformed text and
 * fails the list. An entry's options are read before its labels, because each label is given a
 * pointer to them as its defaults. Look-ups walk the chains built by the parse, so they make sense
 * only after it.
 */
#include "gateways/picslabl.h"

#include <strings.h>

#include <cctype>
#include <cstring>

#include "gateways/filtertx.h"
#include "platform/strutil.h"
#include "server/appsecur.h"

namespace {

// Parentheses and quotes end a word just as blanks do, so a "(" written right against a word is
// left for Open to find.
constexpr const char kWordEnds[] = ")( \t\r\n\"";

// The chain keeps the new value until the owner's destructor clears it; the pointer returned is
// for use meanwhile and is not to be released.
DATAVALUE* AddValue(CHAIN<DATAVALUE>& chain, const char* name, std::string_view value) {
  DATAVALUE* item = new DATAVALUE(name);
  item->SetValue(value);
  AppendHeld(chain, item);
  return item;
}

// Callers read the record's value at once, so the look-up has to give a record for an unknown word
// too, one that matches none of the codes tested here.
const KEYWORDREC* Keyword(const char* word) { return FindKeyword(PicsLabelKeywords, word, 0, 1); }

bool IsOption(const KEYWORDREC* keyword) { return KeywordGroup(keyword) != 0; }
bool IsRatingWord(const KEYWORDREC* keyword) {
  return keyword->value == PICS_RATING || keyword->value == PICS_R;
}

// The word at the position without moving on, or "" when none.
std::string PeekWord(const char* position) {
  char token[PICSSYNTAX::kTokenSize];
  return PICSSYNTAX::NextWord(position, token, sizeof token, kWordEnds) ? token : "";
}

// Past a "(" after blanks, or null when none is there.
const char* Open(const char* position) {
  position = PICSSYNTAX::SkipBlanks(position);
  return *position == '(' ? position + 1 : nullptr;
}

// Past a ")" after blanks, or null when none is there.
const char* Close(const char* position) {
  position = PICSSYNTAX::SkipBlanks(position);
  return *position == ')' ? position + 1 : nullptr;
}

// From just inside a "(": the text up to its matching ")" (quoted parts taken
// whole), with the position behind that ")". Null when it never closes.
const char* Balanced(const char* position, std::string* text) {
  // The "(" before the position is already open, hence 1. From `a (b ")") c) d` the text is `a (b
  // ")") c` and the result points at ` d`; the quoted ")" does not count.
  int depth = 1;
  const char* p = position;
  for (; *p; ++p) {
    if (*p == '"') {
      const char* close = std::strchr(p + 1, '"');
      if (!close) return nullptr;
      p = close;
    } else if (*p == '(') {
      ++depth;
    } else if (*p == ')' && --depth == 0) {
      break;
    }
  }
  if (!*p) return nullptr;
  text->assign(position, size_t(p - position));
  return p + 1;
}

}  // namespace

// Both sides of a coverage test go through this, so they compare byte by byte: blanks, scheme and
// leading slashes go, the host is lowercased and a bare host gets a "/". "ftp:Host/A" becomes
// "host/A" and "Host:80" becomes "host:80/".
std::string NormalizePicsUrl(std::string_view url) {
  while (!url.empty() && (url.front() == ' ' || url.front() == '\t')) url.remove_prefix(1);
  size_t colon = url.find(':');
  if (colon != std::string_view::npos && colon > 0) {
    bool scheme = std::isalpha(static_cast<unsigned char>(url[0])) != 0;
    // A "/" is not a scheme character, so a colon further along in a path, as in "a/b:c", does not
    // cut the text there.
    for (size_t i = 0; i < colon && scheme; ++i) {
      unsigned char c = static_cast<unsigned char>(url[i]);
      scheme = std::isalnum(c) || c == '+' || c == '-' || c == '.';
    }
    // "host:8080/x" keeps its host: a scheme is followed by "/" or a non-digit.
    if (scheme && colon + 1 < url.size() && std::isdigit(static_cast<unsigned char>(url[colon + 1])))
      scheme = false;
    if (scheme) {
      url.remove_prefix(colon + 1);
      while (!url.empty() && (url.front() == '/' || url.front() == ' ' || url.front() == '\t'))
        url.remove_prefix(1);
    }
  }
  std::string out(url.substr(0, std::min<size_t>(url.size(), 255)));
  size_t slash = out.find('/');
  size_t hostEnd = slash == std::string::npos ? out.size() : slash;
  // Only the part before the first slash is lowercased: case carries no meaning in a host name but
  // may in a path.
  for (size_t i = 0; i < hostEnd; ++i) out[i] = char(std::tolower(static_cast<unsigned char>(out[i])));
  if (slash == std::string::npos) {
    // Makes room for the slash, so the result stays within 255 characters.
    if (out.size() == 255) out.pop_back();
    out += '/';
  }
  return out;
}

// Expects both URLs normalized. A plain prefix is not enough: "host/a" covers "host/a/b" and
// "host/a?q" but not "host/ab", so the match must end at a path, query or fragment boundary.
int PicsUrlCovers(const std::string& forUrl, const std::string& documentUrl) {
  if (forUrl.empty()) return 1;
  if (documentUrl.compare(0, forUrl.size(), forUrl) != 0) return 0;
  if (documentUrl.size() == forUrl.size() || forUrl.back() == '/') return 1;
  char next = documentUrl[forUrl.size()];
  return next == '/' || next == '?' || next == '#' ? 1 : 0;
}

// ---------------------------------------------------------------- options

PICSOPTIONS::~PICSOPTIONS() { options.Clear(1); }

// Generic and for go into fields, so a repeated one overwrites the earlier; other options are
// added to the chain under the word the label used. The position must be just behind that word.
const char* PICSOPTIONS::ParseOption(const KEYWORDREC* keyword, const char* name, const char* position) {
  char token[kTokenSize];
  switch (keyword->value) {
    case PICS_GENERIC:
    case PICS_GEN:
      position = NextWord(position, token, sizeof token, kWordEnds);
      if (!position) return nullptr;
      generic = IsTrue(token);
      hasGeneric = 1;
      return position;
    case PICS_FOR:
      position = NextWord(position, token, sizeof token, kWordEnds);
      if (!position) return nullptr;
      forUrl = NormalizePicsUrl(token);
      hasFor = 1;
      return position;
    case PICS_EXTENSION: {
      const char* inside = Open(position);
      std::string text;
      if (!inside || !(position = Balanced(inside, &text))) return nullptr;
      // Balanced leaves out the outer parentheses; they are put back so the stored value reads as
      // it was written.
      AddValue(options, name, "(" + text + ")");
      return position;
    }
    default:
      position = NextWord(position, token, sizeof token, kWordEnds);
      if (!position) return nullptr;
      AddValue(options, name, token);
      return position;
  }
}

DATAVALUE* PICSOPTIONS::FindOption(const char* name) { return FindNamedValue(&options, name, nullptr, 1); }

// ---------------------------------------------------------------- ratings

PICSRATINGS::~PICSRATINGS() { ratings.Clear(1); }

// Reads pairs up to the closing ")": `(a 1 b (2 3))` stores "1" under a and "2 3" under b. A name
// without a value, or text that ends before the ")", fails.
const char* PICSRATINGS::ParseRatings(const char* position) {
  position = Open(position);
  if (!position) return nullptr;
  char name[kTokenSize];
  char value[kTokenSize];
  for (;;) {
    if (const char* after = Close(position)) return after;
    position = NextWord(position, name, sizeof name, kWordEnds);
    if (!position) return nullptr;
    if (const char* inside = Open(position)) {
      std::string list;
      position = Balanced(inside, &list);
      // A value's list is flat: a further "(" anywhere in it refuses the label.
      if (!position || list.find('(') != std::string::npos) return nullptr;
      AddValue(ratings, name, list);
      continue;
    }
    position = NextWord(position, value, sizeof value, kWordEnds);
    if (!position) return nullptr;
    AddValue(ratings, name, value);
  }
}

// ---------------------------------------------------------------- one label

PICSSINGLELABEL::~PICSSINGLELABEL() {
  // Gives back the reference taken in ParseLabel. The service's options belong to the entry and
  // are not released here.
  if (options) options->Release();
}

// Takes options until a rating word comes; its ratings end the label. A label without ratings
// therefore fails, as does any other word.
const char* PICSSINGLELABEL::ParseLabel(const char* position) {
  char token[kTokenSize];
  for (;;) {
    const char* after = NextWord(position, token, sizeof token, kWordEnds);
    if (!after) return nullptr;
    const KEYWORDREC* keyword = Keyword(token);
    if (IsRatingWord(keyword)) return ratings.ParseRatings(after);
    if (!IsOption(keyword)) return nullptr;
    // Made only when the label has an option of its own; while null, the look-ups fall back on the
    // service's options.
    if (!options) {
      options = new PICSOPTIONS();
      options->AddRef();
    }
    position = options->ParseOption(keyword, token, after);
    if (!position) return nullptr;
  }
}

// The label's own word wins even when it says false; hasGeneric tells that apart from not being
// given.
int PICSSINGLELABEL::IsGeneric() const {
  if (options && options->hasGeneric) return options->generic;
  return serviceOptions ? serviceOptions->generic : 0;
}

int PICSSINGLELABEL::AppliesTo(const char* url, std::string* message) {
  // The two "for" values are not combined: the label's own replaces the service's. With neither,
  // the label applies to every URL.
  const PICSOPTIONS* source = options && options->hasFor ? options : serviceOptions;
  if (!source || !source->hasFor) return 1;
  if (PicsUrlCovers(source->forUrl, NormalizePicsUrl(url ? url : ""))) return 1;
  if (message) {
    AppendFilterText(message, 6019);
    *message += source->forUrl;
  }
  return 0;
}

// Returns 1 when the rating exists, even if out is null, so it can serve as a plain test.
int PICSSINGLELABEL::GetRating(const char* transmitName, std::string* out) {
  DATAVALUE* rating = FindNamedValue(&ratings.ratings, transmitName, nullptr, 1);
  if (!rating) return 0;
  if (out) {
    char text[kTokenSize];
    rating->GetValue(TEXTSPAN(text, int32_t(sizeof text)), 1);
    *out = text;
  }
  return 1;
}

// ---------------------------------------------------------------- labels of an entry

PICSTRANSLABEL::~PICSTRANSLABEL() { labels.Clear(1); }

// Stops in front of a ")" or a word that is no label, without consuming it, so the caller decides:
// ParseList starts the next entry at such a word. Inside a nested "(" the Close that follows makes
// anything but ")" a failure.
const char* PICSTRANSLABEL::ParseLabels(const char* position, PICSOPTIONS* service) {
  // Lives for the length of the call; each nested "(" recurses once, and text nested too deeply is
  // refused instead of using up the stack.
  PICSNESTING nesting;
  if (nesting.TooDeep()) return nullptr;
  char token[kTokenSize];
  for (;;) {
    position = SkipBlanks(position);
    if (!*position || *position == ')') return position;
    if (*position == '(') {
      position = ParseLabels(position + 1, service);
      if (!position || !(position = Close(position))) return nullptr;
      continue;
    }
    std::string word = PeekWord(position);
    const KEYWORDREC* keyword = Keyword(word.c_str());
    if (keyword->value == PICS_ERROR) {
      position = NextWord(position, token, sizeof token, kWordEnds);
      const char* inside = Open(position);
      if (!inside || !(position = NextWord(inside, token, sizeof token, kWordEnds))) return nullptr;
      error = 1;
      int32_t kind = Keyword(token)->value;
      // Any other kind is kept as 0, for which ReportErrors writes a general text instead of a
      // name.
      errorKind = kind == PICS_REQDENIED || kind == PICS_NOTLABELED ? kind : 0;
      if (const char* after = NextWord(position, token, sizeof token, kWordEnds)) {
        CopyText(explanation, token, sizeof explanation);
        position = after;
      }
      std::string rest;
      // Skips what is left up to the ")" of the error. Reading then goes on, so labels may follow
      // an error in the same entry.
      if (!(position = Balanced(position, &rest))) return nullptr;
      continue;
    }
    if (!IsOption(keyword) && !IsRatingWord(keyword)) return position;
    auto* label = new PICSSINGLELABEL(service);
    // The label joins the chain before it is parsed, so after a failure the destructor still frees
    // it.
    AppendHeld(labels, label);
    position = label->ParseLabel(position);
    if (!position) return nullptr;
  }
}

// The generic test comes first, so labels left out by it add nothing to the message. Text from a
// label whose "for" did not match stays there even when a later one fits.
PICSSINGLELABEL* PICSTRANSLABEL::FindLabel(const char* url, int genericOnly, std::string* message) {
  return FindInChain(labels, [&](PICSSINGLELABEL* label) {
    return (!genericOnly || label->IsGeneric()) && label->AppliesTo(url, message);
  });
}

// ---------------------------------------------------------------- one service entry

// "error" then "(" kind explanation... ")", or a bare kind word. "no-rating"
// marks the entry as having no ratings; the other kinds are errors.
const char* PICSSERVICEINFO::ParseServiceError(const char* position) {
  char token[kTokenSize];
  const char* inside = Open(position);
  const char* after = NextWord(inside ? inside : position, token, sizeof token, kWordEnds);
  if (!after) return nullptr;
  position = after;
  int32_t kind = Keyword(token)->value;
  // Sets noRatings but not error, which lets ReportErrors turn the entry down without writing a
  // message.
  if (kind == PICS_NORATING) {
    noRatings = 1;
    errorKind = PICS_NORATING;
  } else {
    error = 1;
    errorKind = kind == PICS_REQDENIED || kind == PICS_SVCUNAVAIL ? kind : 0;
  }
  if (!inside) return position;
  if ((after = NextWord(position, token, sizeof token, kWordEnds))) {
    CopyText(explanation, token, sizeof explanation);
    position = after;
  }
  std::string rest;
  return Balanced(position, &rest);
}

// Either an error takes the place of the service id, or the id is followed by options and then
// labels or an error. Options stop being read once the labels begin.
const char* PICSSERVICEINFO::ParseEntry(const char* position) {
  char token[kTokenSize];
  position = NextWord(position, token, sizeof token, kWordEnds);
  if (!position) return nullptr;
  if (Keyword(token)->value == PICS_ERROR) return ParseServiceError(position);
  CopyText(serviceId, token, sizeof serviceId);
  for (;;) {
    const char* after = NextWord(position, token, sizeof token, kWordEnds);
    // An entry without labels ends at the list's close; ReportErrors tells it.
    if (!after) return position;
    const KEYWORDREC* keyword = Keyword(token);
    if (keyword->value == PICS_ERROR) return ParseServiceError(after);
    if (keyword->value == PICS_LABEL || keyword->value == PICS_L) return labels.ParseLabels(after, &options);
    if (!IsOption(keyword)) return nullptr;
    position = options.ParseOption(keyword, token, after);
    if (!position) return nullptr;
  }
}

// A generic service applies whatever its "for" says; otherwise one of its labels must be generic
// and cover the URL.
int PICSSERVICEINFO::AppliesTo(const char* url) {
  if (options.generic) return 1;
  return labels.FindLabel(url, 1, nullptr) ? 1 : 0;
}

// Returns 1 when the entry has no usable ratings, 0 when its labels can be looked at. The message
// may be null; otherwise text is appended, with the first cause found winning.
int PICSSERVICEINFO::ReportErrors(std::string* message) {
  auto report = [&](uint32_t what, int32_t kind, const char* why) {
    if (!message) return;
    *message += "\n";
    *message += serviceId;
    AppendFilterText(message, what);
    const KEYWORDREC* keyword = FindKeywordByCode(PicsLabelKeywords, kind);
    if (kind && keyword->live)
      *message += keyword->name;
    else
      AppendFilterText(message, 6007);
    if (why[0]) {
      AppendFilterText(message, 6005);
      *message += why;
    }
  };
  if (noRatings) return 1;
  if (error) {
    report(6006, errorKind, explanation);
    return 1;
  }
  if (labels.error) {
    report(6008, labels.errorKind, labels.explanation);
    return 1;
  }
  if (labels.labels.IsEmpty()) {
    if (message) {
      *message += "\n";
      *message += serviceId;
      AppendFilterText(message, 6009);
    }
    return 1;
  }
  return 0;
}

// ---------------------------------------------------------------- the list

PICSLABELLIST::PICSLABELLIST(const char* text, const char* url) {
  CopyText(documentUrl, url, sizeof documentUrl);
  // Entries read before a failure stay in the chain, so valid has to be checked before the
  // look-ups are relied on.
  valid = text && ParseList(text) ? 1 : 0;
}

PICSLABELLIST::~PICSLABELLIST() { services.Clear(1); }

// The outer parentheses are optional but must pair up: an opened list needs its ")", and an
// unopened one must not meet one. Text behind the closing ")" is not read.
const char* PICSLABELLIST::ParseList(const char* text) {
  char token[kTokenSize];
  const char* position = Open(text);
  const bool opened = position != nullptr;
  if (!opened) position = text;
  position = NextWord(position, token, sizeof token, kWordEnds);
  if (!position) return nullptr;
  const KEYWORDREC* keyword = Keyword(token);
  if (keyword->value != PICS_V10 && keyword->value != PICS_V11) return nullptr;
  // Taken from the keyword table's spelling, not the text's; the names of both versions must
  // contain a "-", since the part behind it is copied.
  CopyText(version, std::strchr(keyword->name, '-') + 1, sizeof version);
  for (;;) {
    position = SkipBlanks(position);
    if (!*position) return opened ? nullptr : position;
    if (*position == ')') return opened ? position + 1 : nullptr;
    auto* entry = new PICSSERVICEINFO();
    AppendHeld(services, entry);
    const char* after = entry->ParseEntry(position);
    // An entry that consumed nothing would be parsed again at the same place without end.
    if (!after || after == position) return nullptr;
    position = after;
  }
}

// Compares the whole id without regard to case but does not normalize it, so a differing scheme or
// final slash is no match.
PICSSERVICEINFO* PICSLABELLIST::FindService(const char* serviceUrl) {
  if (!serviceUrl) return nullptr;
  return FindInChain(services, [serviceUrl](PICSSERVICEINFO* entry) { return strcasecmp(entry->serviceId, serviceUrl) == 0; });
}

int PICSLABELLIST::AppliesTo(const char* url) {
  return FindInChain(services, [url](PICSSERVICEINFO* entry) { return entry->AppliesTo(url) != 0; }) ? 1 : 0;
}
