// A pandas table's rows by position.
#pragma once

#include <Python.h>

#include "../frame/ref.hpp"

namespace lorvane::outside {

// table.iloc[position]
Ref table_row(PyObject* table, PyObject* position);

}  // namespace lorvane::outside
