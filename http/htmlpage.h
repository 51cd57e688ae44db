// Small pieces the gateway's own pages share: numbers as text, the
// administrator's credential of the page links, the HTTP date of a time.
#pragma once
#include <cstdint>
#include <string>

#include "platform/timevalu.h"

// Decimal and hexadecimal (lower case, no prefix) texts of a number.
std::string PageDecimal(int64_t value);
std::string PageHex(uint32_t value);
// What the administration links carry after "pswd=" (the gateway's
// administration key, never the password itself).
std::string PageAdminCredential();
// A printf-style text with one number or text argument (the page strings with
// a "%ld", "%lu", "%lx" or "%s"), never cut.
std::string PageFormat(const char* pattern, int64_t value);
std::string PageFormat(const char* pattern, const char* text);
// The time as an HTTP date in UTC ("" for an unset time).
std::string PageHttpDate(TIMEVALUE time);
