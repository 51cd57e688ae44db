/*
 * Walks the columns of a table row and passes each value to a callback. All values go through one
 * stack buffer that the next column overwrites, so the callback must use or copy the bytes before
 * it returns.
 */
#include "platform/tabtrace.h"

#include "platform/table.h"

namespace {
// The ring keeps at most this much of one value.
constexpr uint32_t kTracedValueBytes = 256;
}  // namespace

int TraceTableRow(const void* rowPointer, TRACECOLUMNSINK column, void* context) {
  ROW* row = const_cast<ROW*>(static_cast<const ROW*>(rowPointer));
  TABLE* table = row ? row->Table() : nullptr;
  if (!table) return 0;
  int count = 0;
  char value[kTracedValueBytes];
  CITERATOR<COLUMN> it;
  for (COLUMN* col = it.First(&table->Columns()); col; col = it.Next()) {
    bSPOINTER* node = row->FindField(col->Id());
    FIELD* field = node != EndNode() ? node->As<FIELD>() : nullptr;
    uint32_t n = field ? field->ReadBytes(0, value, kTracedValueBytes) : 0;
    // A missing field and one that reads as zero bytes look alike to the callback: null with
    // length 0.
    column(context, n ? value : nullptr, n);
    ++count;
  }
  return count;
}
