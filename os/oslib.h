// Libraries loaded by name. Nothing is loaded from disk: each library the program
// may ask for is a table of built-in entry points registered under its name by the
// layer that provides it. Names are compared upper-cased, on the file-name part of
// the path, with ".DLL" assumed when the name has no extension.
#pragma once
#include <cstddef>
#include <cstdint>

// One entry point of a built-in library: its name, its ordinal (0 = none) and its
// address.
struct OSLIBENTRY {
  const char* name;
  uint16_t ordinal;
  void* address;
};

// A loaded library.
struct OSLIBRARY;
using HMODULE = OSLIBRARY*;

// Registers (or replaces) the built-in library `name` with `count` entries; the
// table is copied. False when the name is empty.
bool OsRegisterLibrary(const char* name, const OSLIBENTRY* entries, size_t count);
// Removes a registered library: later loads of the name fail; handles already
// loaded stay valid.
void OsUnregisterLibrary(const char* name);

// Loads a library by name: its handle, or null when no library of that name is
// registered (the system error number is then OSERR_FILE_NOT_FOUND).
HMODULE OsLoadLibrary(const char* name);
// The entry point with that ordinal, or null.
void* OsGetProcByOrdinal(HMODULE module, uint16_t ordinal);
// The entry point with that name (compared exactly), or null.
void* OsGetProcByName(HMODULE module, const char* name);
// Releases one load of the library; false for a handle that is not loaded.
bool OsFreeLibrary(HMODULE module);
// How many loads of the library by that name are outstanding (for tests and dumps).
int OsLibraryLoadCount(const char* name);
