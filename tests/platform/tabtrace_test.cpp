#include "platform/tabtrace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "platform/table.h"
#include "platform/trace.h"

namespace {

// The platform installs the table reader at start-up: a traced row stores one
// value per column of its table, in column order, long values cut to the cap.
TEST(TableTrace, RowArgumentStoresEachColumnValue) {
  TABLE* table = new TABLE();
  table->AddRef();
  COLUMN* first = table->AddColumn(1)->As<COLUMN>();
  table->AddColumn(1);  // the row has no field here
  COLUMN* third = table->AddColumn(1)->As<COLUMN>();
  ROW* row = table->AddRow(1)->As<ROW>();
  row->AddField(first)->As<FIELD>()->SetValue(std::string("alpha"));
  row->AddField(third)->As<FIELD>()->SetValue(std::string(400, 'z'));

  TRACETABLE ring(TRC_APP, 65536);
  auto* rec = static_cast<const uint8_t*>(TraceEvent(&ring, "t", 1, TRC_APP, 1, "r", row));
  ASSERT_NE(rec, nullptr);
  uint16_t length, count;
  std::memcpy(&length, rec, 2);
  std::memcpy(&count, rec + 2, 2);
  EXPECT_EQ(count, 3);

  const uint8_t head[] = {'d', 5, 0, 'a', 'l', 'p', 'h', 'a', 'd', 0, 0, 'd', 0, 1};
  std::vector<uint8_t> expected(sizeof head + 256, 'z');
  std::copy(std::begin(head), std::end(head), expected.begin());
  ASSERT_EQ(length, 28 + expected.size());
  EXPECT_EQ(std::vector<uint8_t>(rec + 28, rec + length), expected);
  table->Release();
}

}  // namespace
