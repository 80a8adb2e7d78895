/*
 * Gives the records one at a time to a caller that first calls take() with a position. An exact
 * list yields its element at once; a table is tried by columns first, in which case take() stores
 * an index and leaves the row unmade. lookup() then reads the columns, falling back on row(),
 * which builds the row once and keeps it until the next take().
 */
#include "records.hpp"

#include "../outside/table.hpp"

namespace lorvane::ingestion {

Py_ssize_t record_count(PyObject* datas) {
    return PyList_CheckExact(datas) ? PyList_GET_SIZE(datas) : PyObject_Size(datas);
}

bool Records::take(PyObject* position) {
    index_ = -1;
    position_.reset();
    if (PyList_CheckExact(datas_) && PyLong_CheckExact(position)) {
        const Py_ssize_t index = PyLong_AsSsize_t(position);
        if (index >= 0 && index < PyList_GET_SIZE(datas_)) {
            row_ = borrow(PyList_GET_ITEM(datas_, index));
            return true;
        }
        // Negative, out of range or too large: the list says what it means.
        PyErr_Clear();
    }
    // Stays empty when the columns serve the record: a row left from the record before would be
    // returned by row() as this one's.
    row_.reset();
    if (PyList_Check(datas_)) {
        row_ = steal(PyObject_GetItem(datas_, position));
        return static_cast<bool>(row_);
    }
    if (by_columns_ == 0) {
        const int opened = columns_.open(datas_);
        if (opened < 0) {
            return false;
        }
        // A refusal is kept as -1, not 0, so that open() is not run again for every record.
        by_columns_ = opened == 1 ? 1 : -1;
    }
    if (by_columns_ == 1 && PyLong_CheckExact(position)) {
        const Py_ssize_t index = PyLong_AsSsize_t(position);
        if (index >= 0 && index < columns_.rows()) {
            index_ = index;
            position_ = borrow(position);
            return true;
        }
        // Negative, out of range or too large: the row says what it means.
        PyErr_Clear();
    }
    row_ = outside::table_row(datas_, position);
    return static_cast<bool>(row_);
}

Ref Records::row() {
    if (!row_ && index_ >= 0) {
        row_ = outside::table_row(datas_, position_.get());
    }
    return row_;
}

Ref Records::lookup(PyObject* name, bool raise_missing) {
    if (index_ >= 0) {
        Ref value;
        switch (columns_.get(index_, name, value)) {
            case TableColumns::Found::value:
                return value;
            case TableColumns::Found::failed:
                return Ref();
            case TableColumns::Found::missing:
                if (!raise_missing) {
                    return Ref();
                }
                break;
            case TableColumns::Found::by_row:
                break;
        }
    }
    Ref record = row();
    return record ? steal(PyObject_GetItem(record.get(), name)) : Ref();
}

}  // namespace lorvane::ingestion
