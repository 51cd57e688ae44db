// "REQUESTS.LOG": a table of every local request with its running request, for
// diagnosis. Credentials in the request texts are masked.
#pragma once

inline constexpr const char* kRequestDumpFile = "REQUESTS.LOG";

// 1 written; 0 when the file cannot be opened or a write or the close fails.
int DumpRequests(const char* fileName, int append);
