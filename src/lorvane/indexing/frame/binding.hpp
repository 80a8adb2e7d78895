// Binding positional and keyword arguments to a function's parameters, with
// messages that are the same on every interpreter version.
#pragma once

#include <Python.h>

#include "call.hpp"
#include "signature.hpp"

namespace lorvane {

// Fills the call's argument slots from a vectorcall argument vector, then
// the defaults (`defaults` is the function's `__defaults__`, or None). False
// with TypeError set when the arguments do not fit the parameters.
bool bind_arguments(const FunctionSpec& spec, PyObject* defaults, PyObject* const* args,
                    Py_ssize_t nargs, PyObject* kwnames, Call& call);

}  // namespace lorvane
