#include "table.hpp"

#include "../identifier.hpp"

namespace lorvane::outside {
namespace {

Identifier kIloc{"iloc"};

}  // namespace

Ref table_row(PyObject* table, PyObject* position) noexcept {
    PyObject* name = kIloc.get();
    Ref rows = name == nullptr ? Ref() : steal(PyObject_GetAttr(table, name));
    return rows ? steal(PyObject_GetItem(rows.get(), position)) : Ref();
}

}  // namespace lorvane::outside
