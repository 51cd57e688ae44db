/*
 * Appends text at a write position that moves forward as the room shrinks. Text, spans and numbers
 * end in AppendBytes, while AppendField lets the conversion write in place and then moves the
 * position itself.
 */
#include "platform/textspan.h"

#include <cstring>

#include "platform/strutil.h"
#include "platform/table.h"

constinit const TEXTSPAN EmptyTextSpan;

void TEXTSPAN::AppendBytes(const char* source, int32_t count) {
  if (!text || length <= 0) return;
  if (count < 0) count = 0;
  // One byte stays kept for the NUL: with length 5 and count 9, 4 bytes are copied and length ends
  // at 1, after which further appends add nothing.
  if (count > length - 1) count = length - 1;
  if (count > 0) std::memmove(text, source, static_cast<size_t>(count));
  text += count;
  length -= count;
  *text = '\0';
}

void TEXTSPAN::Append(const char* source) {
  if (!source) source = "";
  // Never look further into the source than the room left.
  size_t room = length > 0 ? static_cast<size_t>(length) : 0;
  AppendBytes(source, static_cast<int32_t>(strnlen(source, room)));
}

void TEXTSPAN::AppendSpan(const TEXTSPAN& source) {
  AppendBytes(source.text ? source.text : "", source.text ? source.length : 0);
}

void TEXTSPAN::AppendNumber(long value) { AppendRadix(value, 10); }

void TEXTSPAN::AppendRadix(long value, int radix) {
  char digits[80];
  Append(FormatLong(value, digits, radix));
}

int TEXTSPAN::AppendField(const FIELD& field) {
  if (!text || length <= 0) return CONVERT_FAILED;
  int32_t n = 0;
  int result = field.ConvertTo(*this, TextTypeDesc, &n);
  if (result == CONVERT_FAILED) {
    *text = '\0';
    return result;
  }
  // Bounds the reported size so that length stays at least 1 and the NUL lands inside the buffer.
  n = n < length ? n : length - 1;
  text += n;
  length -= n;
  *text = '\0';
  return result;
}
