/*
 * Checks the month-first default of the short date format and that a format once set is read back
 * unchanged.
 */
#include "os/osintl.h"

#include <gtest/gtest.h>

TEST(OsIntl, ShortDateDefaultsToMonthFirst) {
  EXPECT_EQ(OsShortDateFormat(), "M/d/yyyy");
  OsSetShortDateFormat("dd.MM.yyyy");
  EXPECT_EQ(OsShortDateFormat(), "dd.MM.yyyy");
  OsSetShortDateFormat("");
  EXPECT_EQ(OsShortDateFormat().front(), 'M');
}
