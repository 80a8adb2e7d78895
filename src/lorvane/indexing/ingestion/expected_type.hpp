// The run-time type tests of field names and label collections, with the
// message a typed assignment raises: "Expected str, got int".
#pragma once

#include <Python.h>

namespace lorvane::ingestion {

// Raises the TypeError for `value`, which is not of the `expected` type.
bool refuse_type(const char* expected, PyObject* value);

// True for an exact str or None; otherwise false with TypeError set.
inline bool expect_str_or_none(PyObject* value) {
    return PyUnicode_CheckExact(value) || value == Py_None || refuse_type("str", value);
}

// True for an exact list or None; otherwise false with TypeError set.
bool expect_list_or_none(PyObject* value);

}  // namespace lorvane::ingestion
