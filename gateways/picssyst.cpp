/*
 * Turns a rating-system text into a tree of categories, levels and option clauses, then weighs a
 * parsed label against the limits held there. The PICSSYSTEM constructor starts Parse, which hands
 * each word to HandleToken of the object being filled; a nested clause gets a child object, whose
 * own Parse leaves the closing parenthesis for its parent to count. A null from a handler passes
 * up through the enclosing parsers and fails the text. Nested parsers share one token buffer, so a
 * handler must finish with its word before parsing a child. LoadLimits runs only after a
 * successful parse, and CheckLimits compares against its result.
 */
#include "gateways/picssyst.h"

#include <strings.h>

#include <cstdio>
#include <cstring>

#include "gateways/filtertx.h"
#include "platform/strutil.h"

namespace {

// Unlike the delimiters in Parse, these leave out "(" and the quote, so a value may contain an
// opening parenthesis.
constexpr const char kWordEnds[] = ") \t\r\n";

// The next word into the fixed text, cut to its room; null when none.
template <size_t N>
const char* WordInto(const char* position, char (&out)[N]) {
  char token[PICSSYNTAX::kTokenSize];
  position = PICSSYNTAX::NextWord(position, token, sizeof token, kWordEnds);
  if (position) CopyText(out, token, N);
  return position;
}

// The next word of any length (descriptions, icons).
const char* WordInto(const char* position, std::string* out) {
  const char* start = PICSSYNTAX::SkipBlanks(position);
  if (!start || !*start) return nullptr;
  const char* cursor = start;
  // The first pass only measures, the second copies into a buffer of exactly that size; both need
  // the same delimiters or the lengths would differ. An empty quoted text moves the cursor and so
  // counts as a word, of length 0.
  int length = ScanWord(&cursor, nullptr, 0, 1, 0, kWordEnds, "");
  if (cursor == start || length < 0) return nullptr;
  std::string word(size_t(length) + 1, '\0');
  const char* again = start;
  ScanWord(&again, word.data(), length + 1, 1, 0, kWordEnds, "");
  word.resize(size_t(length));
  *out = std::move(word);
  return cursor;
}

// Handlers read the result's value without a null check, so they rely on an unknown word yielding
// a record too; the end record's value 0 matches none of their cases.
const KEYWORDREC* SystemKeyword(const char* token) { return FindKeyword(PicsSystemKeywords, token, 0, 1); }

// The largest decimal number of a rating or limit text (a multivalue rating has
// several); 0 when the text is empty or anything in it is not a number.
int LargestNumber(const std::string& text, double* largest) {
  int count = 0;
  size_t at = 0;
  while (at < text.size()) {
    size_t start = text.find_first_not_of(" \t\r\n", at);
    if (start == std::string::npos) break;
    size_t end = text.find_first_of(" \t\r\n", start);
    if (end == std::string::npos) end = text.size();
    double value = 0;
    if (!ParseReal(std::string_view(text).substr(start, end - start), &value)) return 0;
    // The first number is taken whatever the caller passed in, so "-3 -1" gives -1. Text such as
    // "4 x" has already stored 4 when it fails, so only the return value tells whether the number
    // counts.
    if (!count || value > *largest) *largest = value;
    ++count;
    at = end;
  }
  return count ? 1 : 0;
}

}  // namespace

int ReadWholeFile(const char* fileName, std::string* text, long limit) {
  if (!fileName || !*fileName || !text) return 0;
  FILE* file = std::fopen(fileName, "rb");
  if (!file) return 0;
  long size = -1;
  if (std::fseek(file, 0, SEEK_END) == 0) size = std::ftell(file);
  // A failed seek or tell leaves the size at -1, which the lower bound rejects along with an empty
  // file; a file of exactly the limit is still read.
  int ok = size > 0 && size <= limit && std::fseek(file, 0, SEEK_SET) == 0;
  if (ok) {
    text->assign(size_t(size), '\0');
    ok = std::fread(text->data(), 1, size_t(size), file) == size_t(size);
    // The parsers read NUL-terminated text: an inner NUL ends it there.
    if (ok) text->resize(std::strlen(text->c_str()));
  }
  std::fclose(file);
  return ok;
}

// ---------------------------------------------------------------- extension

const char* PICSEXT::HandleToken(const char* position, char* token) {
  const KEYWORDREC* keyword = SystemKeyword(token);
  if (keyword->value == RAT_OPTIONAL || keyword->value == RAT_MANDATORY) {
    mandatory = keyword->value == RAT_MANDATORY ? 1 : 0;
    return WordInto(position, name);
  }
  // One data word is allowed; a second one fails the text.
  if (hasData) return nullptr;
  hasData = 1;
  data = token;
  return position;
}

// ---------------------------------------------------------------- option clause

PICSDEF::~PICSDEF() {
  if (extension) extension->Release();
}

const char* PICSDEF::HandleToken(const char* position, char* token) {
  const KEYWORDREC* keyword = SystemKeyword(token);
  char word[kTokenSize];
  switch (keyword->value) {
    case RAT_EXTENSION:
      if (!extension) {
        extension = new PICSEXT();
        extension->AddRef();
      }
      return extension->Parse(position, token, 1, 1);
    case RAT_INTEGER:
    case RAT_LABELONLY:
    case RAT_MULTIVALUE:
    case RAT_UNORDERED: {
      // The flag needs a word after it: "(integer true)" sets it, while "(integer)" finds only the
      // parenthesis and fails.
      position = NextWord(position, word, sizeof word, kWordEnds);
      if (!position) return nullptr;
      int32_t* flag = keyword->value == RAT_INTEGER     ? &integer
                      : keyword->value == RAT_LABELONLY ? &labelOnly
                      : keyword->value == RAT_MULTIVALUE ? &multivalue
                                                         : &unordered;
      *flag = IsTrue(word);
      return position;
    }
    case RAT_MIN:
      return WordInto(position, minimum);
    case RAT_MAX:
      return WordInto(position, maximum);
    default:
      // Unknown words are passed over here, whereas the category, level and system handlers fail
      // on them.
      return position;
  }
}

// ---------------------------------------------------------------- level

const char* PICSLABEL::HandleToken(const char* position, char* token) {
  char text[kTokenSize];
  switch (SystemKeyword(token)->value) {
    case RAT_ICON:
      return WordInto(position, &icon);
    case RAT_NAME:
      if ((position = WordInto(position, text))) SetName(text);
      return position;
    case RAT_DESCRIPTION:
      return WordInto(position, &description);
    case RAT_VALUE:
      if ((position = WordInto(position, text))) SetValue(text);
      return position;
    default:
      return nullptr;
  }
}

// ---------------------------------------------------------------- category

PICSCAT::~PICSCAT() {
  definitions.Clear(1);
  subCategories.Clear(1);
}

// A category without a name takes its description's text; one without a
// transmit name takes its name.
static void CompleteCategory(PICSCAT* category) {
  // Runs after the whole clause is parsed, as its parts may come in any order. The name must be
  // settled first: a category with only the description "Violence" gets that as its name and then
  // as its transmit name.
  if (!category->name[0] && !category->description.empty()) category->SetName(category->description.c_str());
  if (!category->transmitName[0]) CopyText(category->transmitName, category->name, sizeof category->transmitName);
}

const char* PICSCAT::HandleToken(const char* position, char* token) {
  const KEYWORDREC* keyword = SystemKeyword(token);
  char text[kTokenSize];
  switch (keyword->value) {
    case RAT_CATEGORY: {
      // Joined to the chain before parsing, so a failed parse leaves no loose object behind.
      PICSCAT* sub = AppendHeld(subCategories, new PICSCAT());
      position = sub->Parse(position, token, 1, 1);
      if (position) CompleteCategory(sub);
      return position;
    }
    case RAT_TRANSMIT:
      return WordInto(position, transmitName);
    case RAT_ICON:
      return WordInto(position, &icon);
    case RAT_NAME:
      if ((position = WordInto(position, text))) SetName(text);
      return position;
    case RAT_LABEL: {
      auto* level = new PICSLABEL();
      AddLevel(level);
      return level->Parse(position, token, 1, 1);
    }
    case RAT_DESCRIPTION:
      return WordInto(position, &description);
    default:
      // The option's keyword is already read, so it goes straight to HandleToken; Parse would take
      // the following value for the keyword.
      if (KeywordGroup(keyword) == 1) return AppendHeld(definitions, new PICSDEF())->HandleToken(position, token);
      return nullptr;
  }
}

// ---------------------------------------------------------------- system

PICSSYSTEM::PICSSYSTEM(const char* file) : APPRATINGSYS(file) {
  std::string text;
  if (!fileName[0] || !ReadWholeFile(ConfigFilePath(fileName).c_str(), &text)) return;
  char token[kTokenSize];
  // The opening parenthesis is still unread, hence opened is 0, and reading stops where the
  // outermost clause closes. Any earlier return or failed parse leaves loaded at 0, though
  // categories read so far stay in the object.
  if (Parse(text.c_str(), token, 0, 1)) loaded = LoadLimits(0);
}

PICSSYSTEM::~PICSSYSTEM() {
  if (extension) extension->Release();
  defaults.Clear(1);
}

const char* PICSSYSTEM::HandleToken(const char* position, char* token) {
  const KEYWORDREC* keyword = SystemKeyword(token);
  char text[kTokenSize];
  switch (keyword->value) {
    case RAT_VERSION:
      return WordInto(position, version);
    case RAT_SYSTEM:
      return WordInto(position, systemUrl);
    case RAT_SERVICE:
      return WordInto(position, serviceUrl);
    case RAT_CATEGORY: {
      auto* category = new PICSCAT();
      AddCategory(category);
      position = category->Parse(position, token, 1, 1);
      if (position) CompleteCategory(category);
      return position;
    }
    case RAT_ICON:
      return WordInto(position, &icon);
    case RAT_NAME:
      if ((position = WordInto(position, text))) CopyText(shortName, text, sizeof shortName);
      return position;
    case RAT_DESCRIPTION:
      return WordInto(position, &description);
    case RAT_DEFAULT:
      return AppendHeld(defaults, new PICSDEF())->Parse(position, token, 1, 1);
    case RAT_EXTENSION:
      if (!extension) {
        extension = new PICSEXT();
        extension->AddRef();
      }
      return extension->Parse(position, token, 1, 1);
    default:
      if (KeywordGroup(keyword) == 1) return AppendHeld(defaults, new PICSDEF())->HandleToken(position, token);
      return nullptr;
  }
}

// Searches the top-level categories only, not their sub-categories.
PICSCAT* PICSSYSTEM::FindCategory(const char* name, int byTransmitName) {
  if (!name) return nullptr;
  return dynamic_cast<PICSCAT*>(FindInChain(categories, [&](APPRATINGCAT* base) {
    auto* category = dynamic_cast<PICSCAT*>(base);
    return category && strcasecmp(byTransmitName ? category->transmitName : category->name, name) == 0;
  }));
}

namespace {

struct LIMITCHECK {
  PICSSINGLELABEL* label;
  std::string* message;
  const char* shortName;
  int exceeded = 0;
  int unrated = 0;

  // One rated category against the limit: 1 within, 0 over, -1 not a number.
  int Judge(PICSCAT* category, const std::string& rating, double limit) {
    // A rating equal to the limit is within it. With limit 3, the rating "2 4" is judged by its 4
    // and exceeds.
    double value = 0;
    if (!LargestNumber(rating, &value)) return -1;
    if (value <= limit) return 1;
    if (message) {
      if (!exceeded) {
        AppendFilterText(message, 6022);
        *message += "\n";
      }
      *message += "\n";
      *message += shortName;
      *message += "  ";
      *message += category->name;
      if (APPRATINGLEVEL* level = category->FindLevel(rating.c_str(), 0)) {
        *message += " - ";
        *message += level->name;
      }
    }
    ++exceeded;
    return 0;
  }

  // Sub-categories the label rates, by their own transmit name or the one
  // under their parent's, held to the top category's limit.
  void Below(PICSCAT* parent, double limit) {
    CITERATOR<PICSCAT> walk;
    for (PICSCAT* sub = walk.First(&parent->subCategories); sub; sub = walk.Next()) {
      std::string rating;
      std::string nested = std::string(parent->transmitName) + "/" + sub->transmitName;
      // The nested name wins: under "v", sub-category "b" is sought as "v/b", then "b". One level
      // further down the prefix is "b", not "v/b". A sub-category the label does not rate is no
      // gap; only a rating that is not a number counts as unrated.
      if (label->GetRating(nested.c_str(), &rating) || label->GetRating(sub->transmitName, &rating))
        if (Judge(sub, rating, limit) < 0) ++unrated;
      Below(sub, limit);
    }
  }
};

}  // namespace

int PICSSYSTEM::CheckLimits(PICSSINGLELABEL* label, std::string* message) {
  if (!label) return -1;
  LIMITCHECK check{label, message, shortName};
  CITERATOR<APPRATINGCAT> walk;
  for (APPRATINGCAT* base = walk.First(&categories); base; base = walk.Next()) {
    auto* category = dynamic_cast<PICSCAT*>(base);
    if (!category) continue;
    double limit = 0;
    std::string rating;
    const bool limited = LargestNumber(category->limit, &limit) != 0;
    // A category whose own limit is empty or not a number also counts as unrated, and its
    // sub-categories are then not checked.
    if (!limited || !label->GetRating(category->transmitName, &rating))
      ++check.unrated;
    else if (check.Judge(category, rating, limit) < 0)
      ++check.unrated;
    if (limited) check.Below(category, limit);
    // Without a message one excess settles the answer; with one, the walk goes on so that the rest
    // are listed too.
    if (check.exceeded && !message) {
      walk.End();
      return 0;
    }
  }
  // An excess outweighs a gap: a label over the limit in one category and silent on another gives
  // 0, not -1.
  if (check.exceeded) return 0;
  return check.unrated ? -1 : 1;
}
