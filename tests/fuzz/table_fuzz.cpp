// Stored tables, from memory and from a record file: any bytes read as tables or
// are refused, without a crash and within bounded memory; a table read, written
// and read back writes the same bytes again.
#include "fuzz.h"
#include "fuzzstream.h"
#include "platform/filestor.h"
#include "platform/table.h"

namespace {

struct HELD {
  TABLE* table = new TABLE();
  HELD() { table->AddRef(); }
  ~HELD() { table->Release(); }
};

void RoundTrip(TABLE* table) {
  const std::string first = FuzzEncode(table);
  HELD back;
  size_t left = 1;
  FUZZ_CHECK(FuzzDecode(first, back.table, &left) == 1);
  FUZZ_CHECK(left == 0);
  FUZZ_CHECK(FuzzEncode(back.table) == first);
}

}  // namespace

void FuzzOne(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  {
    HELD read;
    if (FuzzDecode(bytes, read.table) == 1) RoundTrip(read.table);
  }

  // The same bytes as a record file of tables.
  const std::string path = FuzzPath("TABLES.DAT");
  FuzzWriteFile(path, bytes);
  FILESTREAM file;
  if (file.Open(path.c_str(), 0, 1) != 0) return;
  for (int i = 0; i < 16 && !file.AtEnd() && file.Result() == 0; ++i) {
    HELD read;
    if (file.ReadObject(read.table) == 1 && file.Result() == 0) RoundTrip(read.table);
  }
  file.Close();
}

std::vector<std::string> FuzzSeeds() {
  std::vector<std::string> seeds;
  HELD made;
  TABLE* table = made.table;
  table->SetName("accounts");
  const char* names[] = {"NAME", "COUNT", "NOTE"};
  const TYPEDESC types[] = {TextTypeDesc, TYPEDESC{TYPE_INT32, 4, 0, 0, 0}, FixedTextTypeDesc};
  COLUMN* columns[3];
  for (int i = 0; i < 3; ++i) {
    columns[i] = table->AddColumn()->As<COLUMN>();
    columns[i]->SetName(names[i]);
    columns[i]->type = types[i];
  }
  columns[2]->SetDefault("none");
  seeds.push_back(FuzzEncode(table));  // columns only
  for (int r = 0; r < 3; ++r) {
    ROW* row = table->AddRow()->As<ROW>();
    row->FieldFor(columns[0])->SetValue(std::string("row ") + char('a' + r));
    const int32_t count = r * 1000;
    row->FieldFor(columns[1])->SetValue(std::string_view(reinterpret_cast<const char*>(&count), 4));
    if (r == 2) row->FieldFor(columns[2])->SetValue(std::string(300, 'x'));
  }
  seeds.push_back(FuzzEncode(table));
  // The same table as a record file: one with a spanning record.
  const std::string path = FuzzPath("SEED.DAT");
  {
    FILESTREAM file;
    file.Open(path.c_str(), 256, 2);
    file.WriteObject(table);
    table->SetWriteRows(0);
    file.WriteObject(table);
    file.Close();
  }
  seeds.push_back(FuzzReadFile(path));
  return seeds;
}
