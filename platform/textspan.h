// TEXTSPAN: a text pointer with a length. As an input it is a text of that many
// bytes; as an output buffer the pointer is the write position and the length the
// room left, NUL included. Every append keeps the output NUL-terminated.
#pragma once
#include <cstdint>

class FIELD;

class TEXTSPAN {
 public:
  constexpr TEXTSPAN() = default;
  constexpr TEXTSPAN(char* text, int32_t length) : text(text), length(length) {}
  // An input span over constant text; never appended to.
  TEXTSPAN(const char* text, int32_t length) : text(const_cast<char*>(text)), length(length) {}

  // Each append copies at most length - 1 characters, advances the pointer, reduces
  // the length and writes a NUL after the text; nothing happens without room.
  void Append(const char* source);
  void AppendSpan(const TEXTSPAN& source);
  void AppendNumber(long value);
  void AppendRadix(long value, int radix);
  // A table field's text form, converted from its column's type through the
  // column's conversion (numbers in decimal, texts without their padding). A
  // conversion result: 2 whole, 1 cut to the room, 0 when the value could not be
  // converted or there is no room (nothing appended).
  int AppendField(const FIELD& field);

  char* text = nullptr;
  int32_t length = 0;

 private:
  void AppendBytes(const char* source, int32_t count);
};

// The shared empty span used as a default.
extern const TEXTSPAN EmptyTextSpan;
