// The records of save2faiss: a list (record i is element i) or a table
// (record i is `datas.iloc[i]`).
#pragma once

#include <Python.h>

#include "../ref.hpp"

namespace lorvane::ingestion {

// The number of records; -1 with an exception set when it cannot be taken.
Py_ssize_t record_count(PyObject* datas);

// The record at `position`, a value the progress bar yielded.
Ref record_at(PyObject* datas, PyObject* position);

}  // namespace lorvane::ingestion
