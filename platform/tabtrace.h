// Table rows as trace arguments: the reader the trace ring calls for the 'r' letter.
#pragma once
#include "platform/trace.h"

// Hands each column's value of the row (a ROW) to `column`, in column order, and
// answers the number of columns; a column the row has no field for is passed as empty.
int TraceTableRow(const void* row, TRACECOLUMNSINK column, void* context);
