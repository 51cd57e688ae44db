// Text utilities shared by every parser and formatter of the program: word
// scanning, trimming, bounded copying, number forms, Base64, C-style and
// percent-style escapes and a few small helpers.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/textspan.h"

// Separators skipped before a word (blank, tab, CR, LF by default) and delimiters
// that end an unquoted word (the same by default; the end of the text always ends
// it). A word may be made of quoted segments; a quoted segment followed by a
// delimiter ends the word, and with stripQuotes its two quotes are left out.
// Characters beyond out's room (size - 1 and the NUL) are counted but not copied.
// The cursor is left on the delimiter that ended the word. Answers the word's
// length (at most size - 1 when out is given), or -1 when only separators remain
// (out empty, cursor unmoved).
int ScanWord(const char** cursor, char* out, int size, int stripQuotes = 1, int upperCase = 0,
             const char* delimiters = nullptr, const char* separators = nullptr);

// After skip characters, takes up to maximum characters of "+-=/*<>!" (each may be
// followed by skip characters) into out (maximum + 1 bytes). Answers how many, or -1
// at the end of the text.
int ScanOperator(const char** cursor, char* out, int maximum);

// A text enclosed in matching single or double quotes loses its closing quote (the
// inside optionally upper-cased) and the inside is answered; otherwise the text.
char* StripQuotes(char* text, int upperCase);

// Skip characters of the trim routines: blank, tab, CR, LF, backspace, DEL.
bool IsSkipChar(char c);
// Cuts trailing skip characters in place.
char* TrimRight(char* text);
// TrimRight, then the first character that is not a skip character.
char* TrimText(char* text);

// Copies at most size - 1 characters and a NUL (or zero-fills the rest of the
// buffer); size 0 does nothing; a null text counts as empty.
char* CopyText(char* buffer, const char* text, size_t size, int zeroFill = 0);
// Appends to the text already in the buffer, cut to the room left.
char* AppendText(char* buffer, const char* text, size_t size);
char* MakeLower(char* text);
char* MakeUpper(char* text);
// The value in the radix (10 when 0 is given; 2 to 36). Outside radix 10 a negative
// value is written as its unsigned form. The buffer must hold 66 bytes.
char* FormatLong(long value, char* buffer, int radix);
// Strict number texts: the whole text, skip characters around it allowed, is one
// decimal number (an optional sign, then digits; for ParseReal also a fraction
// and an exponent). 1 with the number stored, 0 for an empty, malformed or
// out-of-range text (nothing stored).
int ParseInteger(std::string_view text, long long* value);
int ParseReal(std::string_view text, double* value);
// The shortest decimal text that reads back as the same number; NUL-terminated.
// The buffer must hold 32 bytes. Answers the text's length.
int FormatReal(double value, char* buffer);
// Floor of the base-2 logarithm; 0 for 1 or less.
int Log2(uint64_t n);
// 1 when the text begins yyyy?mm?dd with month 01-12 and day 01-31.
int IsIsoDate(const char* text);
// Fixed-point form with that many decimals; a '.' is written even with none.
char* FormatFixed(double value, char* buffer, size_t size, int decimals);

// Base64 with the standard alphabet and '=' fill (RFC 4648); NUL-terminated.
// out needs 4 * ((length + 2) / 3) + 1 bytes. Answers the output length.
int Base64Encode(const char* text, char* out);
int Base64Encode(const void* data, size_t length, char* out);
// Every complete group of 4 characters gives 3 bytes; '=' and characters outside
// the alphabet count as 0; a trailing incomplete group is ignored. out needs
// 3 * (strlen(text) / 4) + 1 bytes. Answers 3 x the number of groups.
int Base64Decode(const char* text, char* out);

// C-style escapes (\a \b \f \n \r \t \v \\ \" \0 and \xHH). With stripQuotes, a
// text both starting and ending with '"' loses both. The output's length counts the
// NUL; the rest of the output is zero-filled. Answers the decoded length, or -1 on
// a bad escape or when the output is too small.
int EscapeDecode(const char* text, TEXTSPAN out, int stripQuotes);
// Writes in's bytes with escapes, inside double quotes when quote is set. 1, or 0
// when the output has no room.
int EscapeEncode(TEXTSPAN in, TEXTSPAN out, int quote);
// The text as EscapeDecode gives it back unchanged: every backslash doubled,
// every other byte (line ends included) as it is. For values taken from
// outside that go into a text whose escapes are decoded.
std::string EscapeLiteral(std::string_view text);
// In place: every escape character followed by two hexadecimal digits becomes that
// byte. An escape followed by a non-digit is dropped with that character (with both
// characters when only the second is not a digit). An escape cut short by the end of
// the text stays as literal text. Answers the new length.
size_t DecodeHexEscapes(char* text, char escape);

// Percent-escaping: every byte but the ASCII letters and digits and the extra safe
// characters given becomes %XX (upper-case hexadecimal).
std::string PercentEscape(std::string_view text, const char* safe);
// The extra safe characters of the escapes in use: a query value in the gateway's
// own links, a form value sent to a lender, a file name in an FTP listing's link
// (every printable character but those that would end or change the URL, and
// "/": a name is one path segment, never a way out of its directory).
inline constexpr char kQuerySafe[] = "-._~*,/:";
inline constexpr char kFormSafe[] = "-._~";
inline constexpr char kLinkNameSafe[] = "!$&()*+,-.:;=@_~";

// One's-complement checksum (RFC 1071) over big-endian 16-bit words, an odd last
// byte being the high byte of its word, continuing from an initial checksum (0 to
// start afresh), so checksums of consecutive even-length pieces chain.
uint16_t InternetChecksum(uint16_t initial, const void* data, size_t length);

// Touches the page holding the address before a receive; nothing is needed here.
int ProbeByte(volatile char* address);
