// Rows of a table object (a pandas DataFrame) by position.
#pragma once

#include <Python.h>

#include "../ref.hpp"

namespace lorvane::outside {

// table.iloc[position]
Ref table_row(PyObject* table, PyObject* position);

}  // namespace lorvane::outside
