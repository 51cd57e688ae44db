// Regional settings the program reads: the short-date format whose first letter
// gives the order of day, month and year on screen.
#pragma once
#include <string>

// The short-date format; "M/d/yyyy" (month first) until one is set.
std::string OsShortDateFormat();
// Sets the short-date format (an empty text restores the default).
void OsSetShortDateFormat(const std::string& format);
