// The content filter's texts: every check reports why it blocked by appending
// numbered texts of the string table to the caller's message.
#pragma once
#include <cstdint>
#include <string>

// Appends text `number` to the message (nothing without a message).
void AppendFilterText(std::string* message, uint32_t number);
