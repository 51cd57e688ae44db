/*
 * Registers small tables of entry points as named libraries, then loads them, looks up entries
 * through the handle and frees it again. The entry functions are never called: a lookup is right
 * when it gives the registered address. Each test uses a library name of its own, so a
 * registration left by one cannot satisfy a load in another.
 */
#include "os/oslib.h"

#include <gtest/gtest.h>

namespace {
// The differing return values keep a linker that folds identical functions from giving two of them
// one address.
int Alpha() { return 1; }
int Beta() { return 2; }
int Gamma() { return 3; }
void* Addr(int (*f)()) { return reinterpret_cast<void*>(f); }
}  // namespace

TEST(OsLibrary, NamesMatchUpperCasedOnTheFileName) {
  OSLIBENTRY entries[] = {{"Alpha", 1, Addr(Alpha)}};
  ASSERT_TRUE(OsRegisterLibrary("wdtest1.dll", entries, 1));
  HMODULE a = OsLoadLibrary("WDTEST1.DLL");
  ASSERT_NE(a, nullptr);
  for (const char* name :
       {"wdtest1.dll", "WdTest1", "C:\\WINDOWS\\SYSTEM\\WDTEST1.DLL", "/opt/wdtest1.dll"})
    EXPECT_EQ(OsLoadLibrary(name), a) << name;
  // The first load and the four in the loop share one handle, which makes 5.
  EXPECT_EQ(OsLibraryLoadCount("wdtest1"), 5);
  for (const char* name : {"WDTEST1.EXE", "WDTEST", "", "WDTEST1.DLL.OLD"})
    EXPECT_EQ(OsLoadLibrary(name), nullptr) << name;
  EXPECT_EQ(OsLoadLibrary(nullptr), nullptr);
  EXPECT_FALSE(OsRegisterLibrary("", entries, 1));
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(OsFreeLibrary(a));
  EXPECT_FALSE(OsFreeLibrary(a)) << "no load left to release";
  EXPECT_FALSE(OsFreeLibrary(nullptr));
  // A valid pointer that was never handed out as a handle has to be refused too.
  EXPECT_FALSE(OsFreeLibrary(reinterpret_cast<HMODULE>(&entries))) << "not a library";
}

TEST(OsLibrary, EntryPointsByOrdinalOrExactName) {
  OSLIBENTRY entries[] = {
      {"Alpha", 1, Addr(Alpha)}, {"Beta", 0, Addr(Beta)}, {"GAMMA", 7, Addr(Gamma)}};
  ASSERT_TRUE(OsRegisterLibrary("WDTEST2", entries, 3));
  HMODULE m = OsLoadLibrary("WDTEST2");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(OsGetProcByOrdinal(m, 1), Addr(Alpha));
  EXPECT_EQ(OsGetProcByOrdinal(m, 7), Addr(Gamma));
  // Beta is registered with ordinal 0, which leaves it reachable by name only.
  EXPECT_EQ(OsGetProcByOrdinal(m, 0), nullptr) << "0 is no ordinal, not Beta's";
  EXPECT_EQ(OsGetProcByOrdinal(m, 2), nullptr);
  EXPECT_EQ(OsGetProcByName(m, "Beta"), Addr(Beta));
  EXPECT_EQ(OsGetProcByName(m, "BETA"), nullptr) << "entry names are exact";
  EXPECT_EQ(OsGetProcByName(m, "GAMMA"), Addr(Gamma));
  EXPECT_EQ(OsGetProcByName(m, ""), nullptr);
  EXPECT_EQ(OsGetProcByName(m, nullptr), nullptr);
  OsFreeLibrary(m);
}

TEST(OsLibrary, ReRegisteringOrUnregisteringKeepsLoadedHandlesValid) {
  OSLIBENTRY first[] = {{"Alpha", 1, Addr(Alpha)}};
  OSLIBENTRY second[] = {{"Alpha", 1, Addr(Beta)}};
  ASSERT_TRUE(OsRegisterLibrary("WDTEST3", first, 1));
  HMODULE old = OsLoadLibrary("WDTEST3");
  ASSERT_TRUE(OsRegisterLibrary("WDTEST3", second, 1));
  HMODULE fresh = OsLoadLibrary("WDTEST3");
  // Registering a name again makes a new library instead of changing the table behind a handle
  // already given out.
  EXPECT_NE(old, fresh);
  EXPECT_EQ(OsGetProcByName(old, "Alpha"), Addr(Alpha));
  EXPECT_EQ(OsGetProcByName(fresh, "Alpha"), Addr(Beta));
  // Only the name goes away: both handles still resolve their entries and still have one load each
  // to release.
  OsUnregisterLibrary("wdtest3.dll");
  EXPECT_EQ(OsLoadLibrary("WDTEST3"), nullptr);
  EXPECT_EQ(OsGetProcByOrdinal(fresh, 1), Addr(Beta));
  EXPECT_TRUE(OsFreeLibrary(old));
  EXPECT_TRUE(OsFreeLibrary(fresh));
}
