// Steps whose failure is expected and handled in place: a missing label
// collection, a record value that cannot be joined to its text, and each
// step of preparing a table's columns, whose failure only means reading the
// records by the row.
#pragma once

#include <Python.h>

namespace lorvane::ingestion {

// After a guarded step: drops a pending ordinary exception and returns
// true; leaves an interrupt or exit (a BaseException that is no
// Exception) pending and returns false, since those must reach the caller.
inline bool discard_failure() {
    if (PyErr_Occurred() == nullptr) {
        return true;
    }
    if (!PyErr_ExceptionMatches(PyExc_Exception)) {
        return false;
    }
    PyErr_Clear();
    return true;
}

}  // namespace lorvane::ingestion
