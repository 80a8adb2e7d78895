// `sequence[start:stop]` as Python code writes it: a slice object handed to
// the object's own subscription.
#pragma once

#include <Python.h>

#include "../frame/ref.hpp"

namespace lorvane::construction {

// `start` may be nullptr for an open start (`sequence[:stop]`). An object
// without subscription raises TypeError "'<type>' object is unsliceable".
Ref slice_of(PyObject* sequence, PyObject* start, PyObject* stop);
Ref slice_of(PyObject* sequence, Py_ssize_t start, Py_ssize_t stop);
Ref slice_to(PyObject* sequence, Py_ssize_t stop);

// The slice object `start:stop`.
Ref slice_between(Py_ssize_t start, Py_ssize_t stop);

}  // namespace lorvane::construction
