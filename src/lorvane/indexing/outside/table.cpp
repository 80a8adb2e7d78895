/*
 * Fetches one row by reading the table's iloc and indexing it with a Python position object.
 */
#include "table.hpp"

#include "../frame/identifier.hpp"
#include "invoke.hpp"

namespace lorvane::outside {

Ref table_row(PyObject* table, PyObject* position) {
    Ref rows = attribute(table, name::iloc);
    return rows ? steal(PyObject_GetItem(rows.get(), position)) : Ref();
}

}  // namespace lorvane::outside
