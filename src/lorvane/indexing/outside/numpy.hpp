// float32 arrays through `np` of the module namespace.
#pragma once

#include <Python.h>

#include "../frame/call.hpp"
#include "../frame/ref.hpp"

namespace lorvane::outside {

// np.array(values, dtype=np.float32)
Ref float32_array(const Call& call, PyObject* values);

// np.empty((rows, columns), dtype=np.float32)
Ref empty_float32_matrix(const Call& call, Py_ssize_t rows, Py_ssize_t columns);

}  // namespace lorvane::outside
