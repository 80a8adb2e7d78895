// The run-time type tests of field names and label collections, with the
// message a typed assignment raises: "Expected str, got int".
#pragma once

#include <Python.h>

namespace lorvane::ingestion {

// True for an exact str or None; otherwise false with TypeError set.
bool expect_str_or_none(PyObject* value) noexcept;

// True for an exact list or None; otherwise false with TypeError set.
bool expect_list_or_none(PyObject* value) noexcept;

}  // namespace lorvane::ingestion
