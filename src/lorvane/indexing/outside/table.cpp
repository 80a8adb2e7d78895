#include "table.hpp"

#include "../identifier.hpp"
#include "invoke.hpp"

namespace lorvane::outside {
namespace {

Identifier kIloc{"iloc"};

}  // namespace

Ref table_row(PyObject* table, PyObject* position) {
    Ref rows = attribute(table, kIloc);
    return rows ? steal(PyObject_GetItem(rows.get(), position)) : Ref();
}

}  // namespace lorvane::outside
