// Typed values of tables: conversions between column types and host types, the
// column bindings with their row transfers, and typed comparisons.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/strutil.h"
#include "platform/table.h"

namespace {

bool IsIntegerType(int16_t type) { return type == TYPE_INT16 || type == TYPE_INT32; }
bool IsNumberType(int16_t type) { return IsIntegerType(type) || type == TYPE_DOUBLE; }

// Binary size of a number type.
size_t NumberSize(int16_t type) {
  return type == TYPE_INT16 ? 2 : type == TYPE_INT32 ? 4 : type == TYPE_DOUBLE ? 8 : 0;
}

// A value as the converter sees it: a number, or text / bytes.
struct SOURCE {
  enum KIND { INTEGER, REAL, TEXT, BYTES } kind = BYTES;
  long long integer = 0;
  double real = 0;
  // Points into the value handed to ReadSource instead of holding a copy, so that value must
  // outlive the SOURCE; CompareTyped and Matches keep va and vb as locals for this.
  std::string_view text;
};

// Reads a value of the type. False when a number type has fewer bytes than its size.
bool ReadSource(std::string_view value, const TYPEDESC& type, SOURCE* source) {
  switch (type.type) {
    case TYPE_INT16:
    case TYPE_INT32: {
      size_t size = NumberSize(type.type);
      if (value.size() < size) return false;
      int16_t n16;
      int32_t n32;
      std::memcpy(size == 2 ? static_cast<void*>(&n16) : &n32, value.data(), size);
      source->kind = SOURCE::INTEGER;
      source->integer = size == 2 ? n16 : n32;
      return true;
    }
    case TYPE_DOUBLE: {
      if (value.size() < 8) return false;
      double d;
      std::memcpy(&d, value.data(), 8);
      source->kind = SOURCE::REAL;
      source->real = d;
      return true;
    }
    case TYPE_FIXEDTEXT:
    case TYPE_TEXT:
    case TYPE_NUMTEXT: {
      // Without a NUL, find gives npos and min falls back to the whole size; "ab\0cd" keeps its
      // first 2 characters. Padding is stripped only after this cut, so bytes behind the NUL
      // cannot hide it.
      std::string_view text = value.substr(0, std::min(value.size(), value.find('\0')));
      // A fixed text loses its padding; a numeric text its padding on either side.
      char fill = char(type.fill);
      // With fill ' ', "  42  " becomes "  42" as a fixed text and "42" as a numeric text, while
      // TYPE_TEXT keeps its blanks.
      if (type.type != TYPE_TEXT)
        while (!text.empty() && text.back() == fill) text.remove_suffix(1);
      if (type.type == TYPE_NUMTEXT)
        while (!text.empty() && text.front() == fill) text.remove_prefix(1);
      source->kind = SOURCE::TEXT;
      source->text = text;
      return true;
    }
    default:
      source->kind = SOURCE::BYTES;
      source->text = value;
      return true;
  }
}

// The source as an integer: numbers directly (a fraction is lost: *cut set),
// texts and bytes only when the whole text is one decimal number.
bool SourceInteger(const SOURCE& s, long long* value, bool* cut) {
  if (s.kind == SOURCE::INTEGER) {
    *value = s.integer;
    return true;
  }
  double real = s.real;
  if (s.kind != SOURCE::REAL) {
    std::string_view text = s.text.substr(0, std::min(s.text.size(), s.text.find('\0')));
    // Integers are tried first so that long numbers keep all their digits, which a double may
    // round above 2^53. Only then is the text read as a real, where 12.5 gives 12 and sets *cut.
    if (ParseInteger(text, value)) return true;
    if (!ParseReal(text, &real)) return false;
  }
  // The negated range also refuses NaN, which fails every comparison. The bounds lie just inside
  // the long long range, about 9.22e18, and so keep the cast below defined.
  if (!(real >= -9.2e18 && real <= 9.2e18)) return false;
  *value = static_cast<long long>(real);
  // The cast drops the fraction toward zero, -3.7 giving -3. *cut is set here but never cleared,
  // so callers start it at false.
  if (double(*value) != real) *cut = true;
  return true;
}

bool SourceReal(const SOURCE& s, double* value) {
  if (s.kind == SOURCE::INTEGER) {
    *value = double(s.integer);
    return true;
  }
  if (s.kind == SOURCE::REAL) {
    *value = s.real;
    return true;
  }
  return ParseReal(s.text.substr(0, std::min(s.text.size(), s.text.find('\0'))), value) != 0;
}

// The source as text: numbers in decimal (into the 32-byte scratch), texts as
// they are, bytes up to a NUL.
std::string_view SourceText(const SOURCE& s, char* scratch) {
  // The result lies in scratch for numbers and in the source's own bytes otherwise, so both must
  // outlive it. Texts do not touch scratch, which is why CompareTyped may pass null after ruling
  // out numbers.
  if (s.kind == SOURCE::INTEGER) return std::string_view(scratch, size_t(std::snprintf(scratch, 32, "%lld", s.integer)));
  if (s.kind == SOURCE::REAL) return std::string_view(scratch, size_t(FormatReal(s.real, scratch)));
  return s.text.substr(0, std::min(s.text.size(), s.text.find('\0')));
}

int PutBytes(std::string_view bytes, TEXTSPAN out, int32_t* outLength) {
  size_t room = size_t(out.length);
  size_t n = std::min(bytes.size(), room);
  if (n) std::memmove(out.text, bytes.data(), n);
  *outLength = int32_t(n);
  return n < bytes.size() ? CONVERT_CUT : CONVERT_DONE;
}

// One byte is kept for the NUL, so a length of 0 would wrap room around; ConvertValue turns such
// targets away. "hello" into 4 bytes gives "hel" and a NUL, *outLength 3 and CONVERT_CUT.
int PutText(std::string_view text, TEXTSPAN out, int32_t* outLength) {
  size_t room = size_t(out.length) - 1;
  size_t n = std::min(text.size(), room);
  if (n) std::memmove(out.text, text.data(), n);
  out.text[n] = '\0';
  *outLength = int32_t(n);
  return n < text.size() ? CONVERT_CUT : CONVERT_DONE;
}

}  // namespace

// Works in two steps: ReadSource reads the value by its own type, then the target type decides how
// it is written. Each failure comes before the first write, so it leaves the target as it was and
// *outLength at 0.
int ConvertValue(std::string_view value, const TYPEDESC& from, TEXTSPAN out, const TYPEDESC& to,
                 int32_t* outLength) {
  int32_t ignored;
  if (!outLength) outLength = &ignored;
  *outLength = 0;
  if (!out.text || out.length <= 0) return CONVERT_FAILED;
  SOURCE source;
  if (!ReadSource(value, from, &source)) return CONVERT_FAILED;
  char scratch[32];
  switch (to.type) {
    case TYPE_INT16:
    case TYPE_INT32: {
      size_t size = NumberSize(to.type);
      long long n = 0;
      bool cut = false;
      if (size_t(out.length) < size || !SourceInteger(source, &n, &cut)) return CONVERT_FAILED;
      long long low = to.type == TYPE_INT16 ? INT16_MIN : INT32_MIN;
      long long high = to.type == TYPE_INT16 ? INT16_MAX : INT32_MAX;
      // A number outside the target's range fails instead of wrapping: 40000 exceeds the 32767 of
      // TYPE_INT16. A lost fraction is milder: 3.7 is stored as 3 with CONVERT_CUT.
      if (n < low || n > high) return CONVERT_FAILED;
      if (to.type == TYPE_INT16) {
        int16_t v = int16_t(n);
        std::memcpy(out.text, &v, 2);
      } else {
        int32_t v = int32_t(n);
        std::memcpy(out.text, &v, 4);
      }
      *outLength = int32_t(size);
      return cut ? CONVERT_CUT : CONVERT_DONE;
    }
    case TYPE_DOUBLE: {
      double d = 0;
      if (out.length < 8 || !SourceReal(source, &d)) return CONVERT_FAILED;
      std::memcpy(out.text, &d, 8);
      *outLength = 8;
      return CONVERT_DONE;
    }
    case TYPE_TEXT:
      return PutText(SourceText(source, scratch), out, outLength);
    case TYPE_NUMTEXT: {
      std::string_view text = SourceText(source, scratch);
      double ignoredNumber;
      if (!ParseReal(text, &ignoredNumber)) return CONVERT_FAILED;
      return PutText(text, out, outLength);
    }
    case TYPE_FIXEDTEXT: {
      std::string_view text = SourceText(source, scratch);
      int32_t width = to.length > 0 ? std::min<int32_t>(to.length, out.length) : out.length;
      int result = PutBytes(text, TEXTSPAN(out.text, width), outLength);
      // Padding starts where PutBytes stopped, so this must run before *outLength becomes the full
      // width. "ab" with width 5, fill ' ' and 8 bytes of room gives "ab", three blanks and a NUL,
      // with *outLength 5.
      if (*outLength < width) std::memset(out.text + *outLength, to.fill, size_t(width - *outLength));
      if (width < out.length) out.text[width] = '\0';
      if (text.size() > size_t(width)) result = CONVERT_CUT;
      *outLength = width;
      return result;
    }
    default:
      // Bytes: a text as its characters, a number as its binary form.
      if (source.kind == SOURCE::INTEGER || source.kind == SOURCE::REAL)
        return PutBytes(value.substr(0, NumberSize(from.type)), out, outLength);
      return PutBytes(source.text, out, outLength);
  }
}

// ---- fields ------------------------------------------------------------------

TYPEDESC FIELD::Type() const {
  COLUMN* column = m_table ? m_table->Column(m_columnId) : nullptr;
  return column ? column->type : TYPEDESC{};
}

int FIELD::ConvertTo(TEXTSPAN out, const TYPEDESC& to, int32_t* outLength) const {
  COLUMN* column = m_table ? m_table->Column(m_columnId) : nullptr;
  // A conversion set by COLUMN::Bind replaces ConvertValue here too, so a single field converts as
  // it does in FetchBound and StoreBound.
  VALUECONVERTER convert = column && column->Binding().conversion ? column->Binding().conversion
                                                                  : ConvertValue;
  std::string value = Value();
  return convert(value, column ? column->type : TYPEDESC{}, out, to, outLength);
}

namespace {

constexpr size_t kTypedTextLimit = 16;

// A value's decimal digits right-aligned with '0' to 16 places; false when the
// text is not 1 to 16 digits.
bool DigitKey(std::string_view text, char* key) {
  while (!text.empty() && IsSkipChar(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsSkipChar(text.back())) text.remove_suffix(1);
  if (text.empty() || text.size() > kTypedTextLimit) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  // Leading zeros make byte order equal numeric order: "42" becomes fourteen '0' and "42", the
  // same key as for "0042", and sorts below "100".
  std::memset(key, '0', kTypedTextLimit);
  std::memcpy(key + kTypedTextLimit - text.size(), text.data(), text.size());
  return true;
}

template <class T>
int Order(T a, T b) {
  return a < b ? -1 : b < a ? 1 : 0;
}

}  // namespace

// Reads both values by the types passed in, not by those of their columns, and compares them as
// compareType. A value that cannot take that form gives kCompareFailed, which callers must test
// before they use the sign.
int FIELD::CompareTyped(const FIELD& other, int16_t type, int16_t otherType,
                        int16_t compareType) const {
  SOURCE a, b;
  std::string va = Value(), vb = other.Value();
  if (!ReadSource(va, TYPEDESC{type}, &a) || !ReadSource(vb, TYPEDESC{otherType}, &b))
    return kCompareFailed;
  // Texts taking part in a numeric comparison are at most 16 characters.
  for (const SOURCE* s : {&a, &b})
    if (s->kind != SOURCE::INTEGER && s->kind != SOURCE::REAL &&
        SourceText(*s, nullptr).size() > kTypedTextLimit)
      return kCompareFailed;
  if (IsIntegerType(compareType)) {
    long long x, y;
    bool cut = false;
    if (!SourceInteger(a, &x, &cut) || !SourceInteger(b, &y, &cut)) return kCompareFailed;
    return Order(x, y);
  }
  if (compareType == TYPE_DOUBLE) {
    double x, y;
    if (!SourceReal(a, &x) || !SourceReal(b, &y)) return kCompareFailed;
    return Order(x, y);
  }
  // Other compare types, TYPE_NUMTEXT among them, use digit keys, so a sign, a decimal point or
  // more than 16 digits makes the comparison fail.
  char sa[32], sb[32], ka[kTypedTextLimit], kb[kTypedTextLimit];
  if (!DigitKey(SourceText(a, sa), ka) || !DigitKey(SourceText(b, sb), kb)) return kCompareFailed;
  int c = std::memcmp(ka, kb, kTypedTextLimit);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

int FIELD::Matches(const FIELD& other, int op) const {
  TYPEDESC type = Type();
  TYPEDESC otherType = other.Type();
  if (op == MATCH_LIKE || op == MATCH_NOTLIKE) {
    // Both sides in their text form.
    SOURCE a, b;
    std::string va = Value(), vb = other.Value();
    char sa[32], sb[32];
    if (!ReadSource(va, type, &a) || !ReadSource(vb, otherType, &b)) return -1;
    std::string_view text = SourceText(a, sa);
    std::string_view pattern = SourceText(b, sb);
    bool like;
    // A leading '%' asks whether the text ends with the rest: "%son" matches "Johnson". Otherwise
    // the text must begin with the pattern. No other '%' is special, and an empty pattern or a
    // lone "%" matches every text.
    if (!pattern.empty() && pattern.front() == '%') {
      pattern.remove_prefix(1);
      like = text.size() >= pattern.size() &&
             text.compare(text.size() - pattern.size(), pattern.size(), pattern) == 0;
    } else {
      like = text.substr(0, pattern.size()) == pattern;
    }
    // Comparing the two truths flips the answer for MATCH_NOTLIKE: no match gives false == false,
    // hence 1.
    return (op == MATCH_LIKE) == like ? 1 : 0;
  }
  // Relies on the operators being numbered in one run from MATCH_EQUAL to MATCH_NOTLIKE, since the
  // default of the switch below takes whatever else falls in it.
  if (op < MATCH_EQUAL || op > MATCH_NOTLIKE) return -1;
  int c;
  // Numbers and numeric texts compare by value, in the type of this field's column and not the
  // other's; the rest compare byte by byte.
  if (IsNumberType(type.type) || type.type == TYPE_NUMTEXT) {
    c = CompareTyped(other, type.type, otherType.type, type.type);
    if (c == kCompareFailed) return -1;
  } else {
    c = Compare(other);
  }
  switch (op) {
    case MATCH_EQUAL: return c == 0;
    case MATCH_EQUALLENGTH: return c == 0 && m_length == other.m_length;
    case MATCH_NOTEQUAL: return c != 0;
    case MATCH_LESS: return c < 0;
    case MATCH_GREATER: return c > 0;
    case MATCH_LESSEQUAL: return c <= 0;
    default: return c >= 0;  // MATCH_GREATEREQUAL
  }
}

// ---- bindings ------------------------------------------------------------------

void COLUMN::Bind(TEXTSPAN target, int32_t* lengthIndicator, const TYPEDESC& hostType,
                  VALUECONVERTER conversion, int32_t emptyIndicator) {
  // Resetting first means that a call with an empty target unbinds the column. Target and
  // indicator are kept by address, so the caller must keep them alive while rows are fetched or
  // stored.
  m_binding = BINDING{};
  if (!target.text || target.length <= 0) return;
  m_binding.target = target;
  m_binding.lengthIndicator = lengthIndicator;
  m_binding.emptyIndicator = emptyIndicator;
  m_binding.conversion = conversion;
  m_binding.hostType = hostType;
  m_binding.matched = this;
}

namespace {

// The host type's empty value in the target: zeros for numbers, an empty text, a
// fixed text of fill bytes.
void FillEmpty(const COLUMN::BINDING& b) {
  const TYPEDESC& host = b.hostType;
  if (host.type == TYPE_FIXEDTEXT) {
    int32_t width = host.length > 0 ? std::min<int32_t>(host.length, b.target.length) : b.target.length;
    std::memset(b.target.text, host.fill, size_t(width));
    if (width < b.target.length) b.target.text[width] = '\0';
  } else if (IsNumberType(host.type)) {
    std::memset(b.target.text, 0, std::min(NumberSize(host.type), size_t(b.target.length)));
  } else {
    b.target.text[0] = '\0';
  }
  // StoreBound tests the indicator against this same number, so a value fetched as empty is stored
  // back as empty.
  if (b.lengthIndicator) *b.lengthIndicator = b.emptyIndicator;
}

// The host value's bytes as its type measures them.
std::string_view HostValue(const COLUMN::BINDING& b) {
  const TYPEDESC& host = b.hostType;
  const char* text = b.target.text;
  size_t room = size_t(b.target.length);
  switch (host.type) {
    case TYPE_TEXT:
    case TYPE_NUMTEXT:
      return std::string_view(text, strnlen(text, room));
    case TYPE_FIXEDTEXT: {
      size_t width = host.length > 0 ? std::min<size_t>(size_t(host.length), room) : room;
      std::string_view value(text, width);
      // After this cut and the trimming, a target holding only fill bytes is empty, which
      // StoreBound treats as no value.
      value = value.substr(0, std::min(value.size(), value.find('\0')));
      while (!value.empty() && value.back() == char(host.fill)) value.remove_suffix(1);
      return value;
    }
    default:
      if (IsNumberType(host.type)) return std::string_view(text, std::min(NumberSize(host.type), room));
      // Raw bytes have no end mark: an indicator of 0 or more gives their length, limited to the
      // room, and otherwise the whole target counts.
      if (b.lengthIndicator && *b.lengthIndicator >= 0)
        return std::string_view(text, std::min(size_t(*b.lengthIndicator), room));
      return std::string_view(text, room);
  }
}

}  // namespace

// Goes on to the other columns after a failure and answers the worst result. That is taken with
// min, so a worse result must have the smaller number.
int ROW::FetchBound(int useDefaults) {
  if (!m_table) return CONVERT_DONE;
  int result = CONVERT_DONE;
  CITERATOR<COLUMN> it;
  for (COLUMN* column = it.First(&m_table->Columns()); column; column = it.Next()) {
    if (!column->IsBound()) continue;
    const COLUMN::BINDING& b = column->Binding();
    FIELD* source = Field(column->Id());
    if ((!source || source->Length() == 0) && useDefaults) source = column->Default();
    if (!source || source->Length() == 0) {
      FillEmpty(b);
      continue;
    }
    int32_t n = 0;
    VALUECONVERTER convert = b.conversion ? b.conversion : ConvertValue;
    std::string value = source->Value();
    int r = convert(value, column->type, b.target, b.hostType, &n);
    // Blanking the target after a failure keeps the host from seeing what an earlier row left
    // there.
    if (r == CONVERT_FAILED)
      FillEmpty(b);
    else if (b.lengthIndicator)
      *b.lengthIndicator = n;
    result = std::min(result, r);
  }
  return result;
}

int ROW::StoreBound(int useDefaults) {
  if (!m_table) return CONVERT_DONE;
  // Size 0 makes no new demand: the buffer gets the largest size requested so far, or 1024 bytes.
  if (!m_table->WorkBuffer() && !m_table->SetWorkBuffer(0)) return CONVERT_FAILED;
  int result = CONVERT_DONE;
  CITERATOR<COLUMN> it;
  for (COLUMN* column = it.First(&m_table->Columns()); column; column = it.Next()) {
    if (!column->IsBound()) continue;
    const COLUMN::BINDING& b = column->Binding();
    std::string_view host;
    // The indicator outranks the target, whose bytes are not looked at when it says empty.
    bool empty = b.lengthIndicator && *b.lengthIndicator == b.emptyIndicator;
    if (!empty) {
      host = HostValue(b);
      empty = host.empty();
    }
    if (empty) {
      FIELD* fallback = useDefaults ? column->Default() : nullptr;
      if (fallback) {
        FIELD* field = FieldFor(column);
        if (!field || field->CopyValue(*fallback) != int32_t(fallback->Length())) result = CONVERT_FAILED;
      } else {
        RemoveField(column->Id());
      }
      continue;
    }
    // The work buffer holds the converted value; longer values are cut to it.
    TEXTSPAN work(m_table->WorkBuffer(), m_table->WorkBufferSize());
    int32_t n = 0;
    VALUECONVERTER convert = b.conversion ? b.conversion : ConvertValue;
    // The two types change places compared with FetchBound, so a bound conversion has to handle
    // both directions.
    int r = convert(host, b.hostType, work, column->type, &n);
    if (r != CONVERT_FAILED) {
      // Looked up only after a successful conversion, so a failed one neither adds a field nor
      // disturbs the old value.
      FIELD* field = FieldFor(column);
      if (!field || field->SetValue(std::string_view(work.text, size_t(n))) != n) r = CONVERT_FAILED;
    }
    result = std::min(result, r);
  }
  return result;
}
