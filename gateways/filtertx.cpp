/*
 * Joins numbered string-table texts onto a caller's message.
 */
#include "gateways/filtertx.h"

#include "platform/strtable.h"

void AppendFilterText(std::string* message, uint32_t number) {
  if (!message) return;
  // A number without text adds nothing; no separator is inserted.
  if (const char* text = FindStringResource(number)) *message += text;
}
