// The records of save2faiss: a list (record i is element i) or a table
// (record i is `datas.iloc[i]`, whose values a DataFrame gives a column at a
// time).
#pragma once

#include <Python.h>

#include "../frame/ref.hpp"
#include "table_columns.hpp"

namespace lorvane::ingestion {

// The number of records; -1 with an exception set when it cannot be taken.
Py_ssize_t record_count(PyObject* datas);

class Records {
  public:
    // `datas` is the call's argument, alive for the whole call.
    explicit Records(PyObject* datas) : datas_(datas) {}

    // Takes the record at `position`, a value the progress bar yielded;
    // false with an exception set.
    bool take(PyObject* position);

    // Whether a look-up in the current record shows nothing to the caller,
    // so that it may come before the name is appended: an exact dict looked
    // up by an exact str (unless a key of its own type compares equal), or
    // a table's record read from its columns.
    bool quiet_lookup() const noexcept {
        PyObject* row = row_.get();
        return index_ >= 0 || (row != nullptr && PyDict_CheckExact(row));
    }

    // row[name], the lookup of the guarded step: empty, with an exception
    // set or none (a field the record lacks), when it fails.
    Ref text_value(PyObject* name) {
        PyObject* row = row_.get();
        if (row != nullptr && PyDict_CheckExact(row) && PyUnicode_CheckExact(name)) {
            // A missing field, with no KeyError made only to be dropped.
            return borrow(PyDict_GetItemWithError(row, name));
        }
        return lookup(name, false);
    }

    // row[name] for the metadata: empty with the record's own error set.
    Ref value(PyObject* name) {
        PyObject* row = row_.get();
        if (row != nullptr && PyDict_CheckExact(row) && PyUnicode_CheckExact(name)) {
            PyObject* found = PyDict_GetItemWithError(row, name);
            if (found != nullptr) {
                return borrow(found);
            }
            if (PyErr_Occurred()) {
                return Ref();
            }
            // Missing: let the dict raise its own KeyError.
        }
        return lookup(name, true);
    }

    // The record itself, for the warning; a table's row is made here when
    // the record was read from columns.
    Ref row();

  private:
    Ref lookup(PyObject* name, bool raise_missing);

    PyObject* const datas_;
    // 0 not yet known, 1 read from columns, -1 read by rows.
    int by_columns_ = 0;
    TableColumns columns_;
    // The current record: the row object, or (read from columns) its index
    // and the position it was asked for, with the row made on demand.
    Ref row_;
    Ref position_;
    Py_ssize_t index_ = -1;
};

}  // namespace lorvane::ingestion
